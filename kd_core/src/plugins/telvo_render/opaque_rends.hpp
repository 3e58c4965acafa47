#pragma once
// The shown page's opaque and highlight draw records in the render world: the
// main world's `OpaqueRends<K>` is copied (as ids) when it changes, and every
// camera gets a draw list with one pipeline per rend, rebuilt only when the
// records, any prepared material or the camera's sample count change, or while
// some material is still missing. Rends whose material is not prepared are left
// out until it is; rends whose mesh is not uploaded stay and are skipped at draw.
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "kd/app/app.hpp"
#include "kd/render/pipeline_cache.hpp"
#include "plugins/telvo_render/rends.hpp"

namespace kd_core::plugins::telvo_render::opaque_rends {

/// A rend by ids (render world).
struct RenderOpaqueRend {
  kd::app::UntypedAssetId mesh;
  kd::app::UntypedAssetId material;
  uint64_t start = 0, end = 0;  // into `index_ranges`
};
/// The copy of `OpaqueRends<K>`.
template <class K>
struct RenderOpaqueRends {
  std::vector<RenderOpaqueRend> rends;
  std::vector<rend::IndexRange> index_ranges;
};

/// One entry of a view's draw list.
struct PreparedOpaqueRend {
  kd::app::UntypedAssetId mesh;
  kd::app::UntypedAssetId material;
  kd::render::CachedPipelineId pipeline;
  uint64_t start = 0, end = 0;
};
struct PreparedOpaqueList {
  std::vector<PreparedOpaqueRend> rends;
  std::vector<rend::IndexRange> index_ranges;
  bool left_out = false;  // some record's material was not prepared yet
};
/// A view's draw list of kind K (shared with the list kept between frames).
template <class K>
struct PreparedOpaqueRends {
  std::shared_ptr<const PreparedOpaqueList> list;
};

/// Copies and prepares both kinds of rends.
class TelvoOpaqueRendPlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
};

}  // namespace kd_core::plugins::telvo_render::opaque_rends
