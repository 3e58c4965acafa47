#pragma once
// One GPU sampler per distinct sampler setting, shared by every image of the
// run. The key is the description without its label, with the two LOD clamps
// compared as values (every NaN alike, -0 as +0): two descriptions differing
// only in label share the sampler first made, under that first label.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "kd/app/app.hpp"
#include "kd/gpu/gpu.hpp"

namespace kd_core::plugins::telvo_render::sampler_cache {

/// Every sampler field but the label.
struct SamplerKey {
  kd::gpu::AddressMode address_mode_u, address_mode_v, address_mode_w;
  kd::gpu::FilterMode mag_filter, min_filter, mipmap_filter;
  std::uint32_t lod_min_clamp_bits, lod_max_clamp_bits;  // canonical bit patterns
  std::optional<kd::gpu::CompareFunction> compare;
  std::uint16_t anisotropy_clamp;
  std::optional<kd::gpu::SamplerBorderColor> border_color;

  static SamplerKey of(const kd::gpu::SamplerDescriptor& desc);
  bool operator==(const SamplerKey&) const = default;
};

/// The bits a float is keyed by: every NaN as 0x7FC00000, both zeros as +0.
std::uint32_t canonical_float_bits(float value);

/// The shared cache (render-world resource); copies share one map.
class TelvoSamplersCache {
 public:
  /// `shards` is rounded up to a power of two of at least 2; 0 takes four
  /// times the logical processors.
  explicit TelvoSamplersCache(std::size_t shards = 0);

  /// The sampler of the description's key, made on first use. The sampler is
  /// created with no lock held; when another caller stored one for the key
  /// meanwhile, that one is returned and the new one released.
  kd::gpu::GpuResult<kd::gpu::Sampler> get_or_create(const kd::gpu::SamplerDescriptor& desc,
                                                     const kd::gpu::Device& device) const;

  /// The number of samplers held.
  std::size_t size() const;
  std::size_t shard_count() const { return state_->shards.size(); }

 private:
  struct KeyHash {
    std::uint64_t seed;
    std::size_t operator()(const SamplerKey& k) const;
  };
  struct Shard {
    mutable std::shared_mutex lock;  // guards samplers
    std::unordered_map<SamplerKey, kd::gpu::Sampler, KeyHash> samplers;
    explicit Shard(KeyHash h) : samplers(0, h) {}
  };
  struct State {
    KeyHash hash;
    std::vector<std::unique_ptr<Shard>> shards;
  };
  std::shared_ptr<State> state_;
};

/// Inserts an empty `TelvoSamplersCache` into the render world.
class TelvoSamplersCachePlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
};

}  // namespace kd_core::plugins::telvo_render::sampler_cache
