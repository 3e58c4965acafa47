#pragma once
// SPIR-V compiled at build time from the GLSL files beside the modules that
// load them, looked up by file name ("output.frag").
#include <cstdint>
#include <span>
#include <string_view>

namespace kd::gpu {

/// The SPIR-V words of an embedded shader; empty (and logged) when unknown.
std::span<const uint32_t> shader_spirv(std::string_view name);

/// True when a shader of this name is embedded.
bool has_shader(std::string_view name);

/// Registers an embedded shader; the generated shader tables call it at start-up.
/// A second registration of one name with other words ends the program.
void register_shader(std::string_view name, std::span<const uint32_t> words);

}  // namespace kd::gpu
