#pragma once
// What a SPIR-V module's entry points use: their resource bindings and vertex
// inputs, so that a pipeline whose layout does not fit its shaders is refused
// before the driver sees it.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kd::gpu::detail {

enum class ShaderStageKind : uint8_t { vertex, fragment, compute, other };

enum class ShaderResourceKind : uint8_t { uniform_buffer, storage_buffer, sampled_texture, storage_texture, sampler, combined };

struct ShaderBinding {
  uint32_t group = 0;
  uint32_t binding = 0;
  ShaderResourceKind kind = ShaderResourceKind::uniform_buffer;
  bool multisampled = false;
};

struct ShaderEntryPoint {
  ShaderStageKind stage = ShaderStageKind::other;
  /// The resources the entry point uses; complete only when `bindings_known`.
  std::vector<ShaderBinding> bindings;
  bool bindings_known = false;
  /// Locations of its inputs (vertex attributes for a vertex shader).
  std::vector<uint32_t> input_locations;
};

struct ShaderReflection {
  std::map<std::string, ShaderEntryPoint, std::less<>> entry_points;
};

/// Reads the entry points of a module; nothing when the words are malformed.
std::optional<ShaderReflection> reflect_spirv(std::span<const uint32_t> words);

}  // namespace kd::gpu::detail
