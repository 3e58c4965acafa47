/*
 * Keeps one process-wide table from shader name to SPIR-V words and builds shader modules from it.
 * Registration fills the table and the lookups read it, both under one mutex. The table stores
 * spans and copies no words, so registered words must outlive every later lookup.
 */
#include "kd/gpu/shaders.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "kd/assert.hpp"
#include "kd/gpu/gpu.hpp"
#include "kd/log.hpp"

namespace kd::gpu {
namespace {

constexpr kd::log::Target log{"kd_gpu"};

struct Registry {
  std::mutex mutex;
  // std::less<> lets find() take a string_view without building a std::string.
  std::map<std::string, std::span<const uint32_t>, std::less<>> shaders;
};

// Built on first use: registrations run during static initialisation.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void register_shader(std::string_view name, std::span<const uint32_t> words) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // try_emplace leaves an existing entry alone, so registering the same words twice is harmless;
  // only differing words trip the assertion.
  auto [it, inserted] = r.shaders.try_emplace(std::string(name), words);
  if (!inserted) {
    KD_ASSERT(std::equal(it->second.begin(), it->second.end(), words.begin(), words.end()),
              "two different shaders are named {}", name);
  }
}

bool has_shader(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.shaders.find(name) != r.shaders.end();
}

std::span<const uint32_t> shader_spirv(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.shaders.find(name);
  if (it == r.shaders.end()) {
    log.error("no embedded shader named {}", name);
    return {};
  }
  return it->second;
}

// An unknown name reaches create_shader_module as an empty span; a failed creation then stops at
// the assertion, before m is dereferenced.
ShaderModule embedded_shader_module(const Device& device, std::string_view name, std::string_view what) {
  auto m = device.create_shader_module({std::string(name), shader_spirv(name)});
  KD_ASSERT(m.ok(), "{} are built into the program ({})", what, name);
  return *m;
}

}  // namespace kd::gpu
