/*
 * Hands out GPU samplers from a sharded hash map, so that equal settings reuse one sampler. A
 * description is reduced to a key, the key's hash picks a shard, and a lookup takes that shard's
 * lock alone, so work in different shards does not wait. A hit needs the shared lock; a miss
 * creates the sampler unlocked and stores it under the exclusive lock. A creation error is
 * returned and not stored, so a later call tries again.
 */
#include "plugins/telvo_render/sampler_cache.hpp"

#include <bit>
#include <cmath>
#include <mutex>
#include <random>

#include "kd/app/global_task_pools.hpp"

namespace kd_core::plugins::telvo_render::sampler_cache {

std::uint32_t canonical_float_bits(float value) {
  if (std::isnan(value)) return 0x7FC00000u;
  // -0.0 compares equal to 0.0, so its bits 0x80000000 become 0 here too.
  if (value == 0.0f) return 0;
  return std::bit_cast<std::uint32_t>(value);
}

SamplerKey SamplerKey::of(const kd::gpu::SamplerDescriptor& d) {
  return {d.address_mode_u, d.address_mode_v, d.address_mode_w, d.mag_filter, d.min_filter, d.mipmap_filter,
          canonical_float_bits(d.lod_min_clamp), canonical_float_bits(d.lod_max_clamp), d.compare,
          d.anisotropy_clamp, d.border_color};
}

std::size_t TelvoSamplersCache::KeyHash::operator()(const SamplerKey& k) const {
  std::uint64_t h = seed;
  auto mix = [&h](std::uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h *= 0xFF51AFD7ED558CCDull;
  };
  mix(std::uint64_t(k.address_mode_u));
  mix(std::uint64_t(k.address_mode_v));
  mix(std::uint64_t(k.address_mode_w));
  mix(std::uint64_t(k.mag_filter));
  mix(std::uint64_t(k.min_filter));
  mix(std::uint64_t(k.mipmap_filter));
  mix(k.lod_min_clamp_bits);
  mix(k.lod_max_clamp_bits);
  // Absent gives 0 and a present value v gives v + 1, so a present enumerator 0 is mixed
  // differently from none.
  mix(k.compare ? 1 + std::uint64_t(*k.compare) : 0);
  mix(k.anisotropy_clamp);
  mix(k.border_color ? 1 + std::uint64_t(*k.border_color) : 0);
  return std::size_t(h ^ (h >> 29));
}

TelvoSamplersCache::TelvoSamplersCache(std::size_t shards) : state_(std::make_shared<State>()) {
  if (shards == 0) shards = 4 * kd::app::logical_processors();
  // 5 gives 8 and 1 gives 2; the mask in `get_or_create` needs the power of two.
  shards = std::bit_ceil(std::max<std::size_t>(shards, 2));
  // Set before the loop below, because each shard copies the hasher with its seed.
  state_->hash.seed = (std::uint64_t(std::random_device{}()) << 32) | std::random_device{}();
  for (std::size_t i = 0; i < shards; ++i) state_->shards.push_back(std::make_unique<Shard>(state_->hash));
}

kd::gpu::GpuResult<kd::gpu::Sampler> TelvoSamplersCache::get_or_create(const kd::gpu::SamplerDescriptor& desc,
                                                                      const kd::gpu::Device& device) const {
  const SamplerKey key = SamplerKey::of(desc);
  Shard& shard = *state_->shards[state_->hash(key) & (state_->shards.size() - 1)];
  {
    std::shared_lock lock(shard.lock);
    if (auto it = shard.samplers.find(key); it != shard.samplers.end()) return it->second;
  }
  auto made = device.create_sampler(desc);
  if (!made) return made;
  std::unique_lock lock(shard.lock);
  // Another task may have stored one first: it wins, ours is released.
  auto [it, inserted] = shard.samplers.try_emplace(key, *made);
  return it->second;
}

std::size_t TelvoSamplersCache::size() const {
  std::size_t n = 0;
  for (const auto& shard : state_->shards) {
    // Shards are locked one at a time, so a sampler stored meanwhile may be missed.
    std::shared_lock lock(shard->lock);
    n += shard->samplers.size();
  }
  return n;
}

void TelvoSamplersCachePlugin::build(kd::app::App& app) {
  kd::app::SubApp& render = app.render_app();
  if (!render.world().contains_resource<TelvoSamplersCache>()) render.insert_resource(TelvoSamplersCache{});
}

}  // namespace kd_core::plugins::telvo_render::sampler_cache
