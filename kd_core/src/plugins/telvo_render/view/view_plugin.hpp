#pragma once
// What every document view binds: its clip-from-world matrix (the framework's
// shared dynamic uniform buffer, one slot per view, chosen by the view's
// `ViewUniformOffset` at bind time) and its textures, in four bind groups made
// once per combination of buffer and textures and reused while it lasts.
//
//   group                         layout                  bindings
//   TelvoViewBindGroup            TelvoViewLayout         0 matrix (vertex)
//   TelvoViewTargetBindGroup      TelvoViewTargetLayout   0 current main texture (fragment, multisampled)
//   TelvoViewTargetOtherBindGroup TelvoViewTargetLayout   0 the other main texture
//   TelvoViewAndDepthBindGroup    TelvoViewAndDepthLayout 0 matrix, 1 depth texture (both stages)
//
// Each layout comes twice: with multisampled textures (document views draw at 4
// samples) and with 2-D ones for 1-sample views (`for_samples` picks).
#include <array>
#include <cstdint>
#include <unordered_map>

#include "kd/app/app.hpp"
#include "kd/gpu/gpu.hpp"

namespace kd_core::plugins::telvo_render::view {

/// The layout of the view matrix group (both worlds).
struct TelvoViewLayout {
  kd::gpu::BindGroupLayout layout;
};
/// The layout of a main-texture group (both worlds).
struct TelvoViewTargetLayout {
  kd::gpu::BindGroupLayout layout;                ///< multisampled main texture
  kd::gpu::BindGroupLayout single_sample_layout;  ///< 1-sample main texture
  const kd::gpu::BindGroupLayout& for_samples(uint32_t samples) const {
    return samples > 1 ? layout : single_sample_layout;
  }
};
/// The layout of the matrix-and-depth group (both worlds).
struct TelvoViewAndDepthLayout {
  kd::gpu::BindGroupLayout layout;                ///< multisampled depth
  kd::gpu::BindGroupLayout single_sample_layout;  ///< 1-sample depth
  const kd::gpu::BindGroupLayout& for_samples(uint32_t samples) const {
    return samples > 1 ? layout : single_sample_layout;
  }
};

/// A view's four bind groups, this frame.
struct TelvoViewBindGroups {
  kd::gpu::BindGroup view;
  kd::gpu::BindGroup view_target;
  kd::gpu::BindGroup view_target_other;
  kd::gpu::BindGroup view_and_depth;
};

/// Bind groups by the objects they bind; an entry no view used this frame is dropped.
struct TelvoViewBindGroupsCache {
  struct Key {
    std::array<uint64_t, 4> ids;  // views buffer, main view, other main view, depth view
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Entry {
    TelvoViewBindGroups groups;
    bool used = false;
  };
  std::unordered_map<Key, Entry, KeyHash> entries;
};

/// The three layouts, the bind-group cache and its preparing system.
class TelvoViewPlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
};

/// PrepareBindGroups: `TelvoViewBindGroups` on every view with a target, a depth texture and a slot.
void prepare_telvo_view_bind_groups(kd::app::SystemContext& ctx);

}  // namespace kd_core::plugins::telvo_render::view
