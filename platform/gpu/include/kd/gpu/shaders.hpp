#pragma once
// SPIR-V compiled at build time from the GLSL files beside the modules that
// load them, looked up by file name ("output.frag").
#include <cstdint>
#include <span>
#include <string_view>

namespace kd::gpu {

class Device;
class ShaderModule;

/// The SPIR-V words of an embedded shader; empty (and logged) when unknown.
std::span<const uint32_t> shader_spirv(std::string_view name);

/// True when a shader of this name is embedded.
bool has_shader(std::string_view name);

/// A module of an embedded shader, labelled with its name. The program's own
/// shaders are built with it, so a failure ends the program with `what`
/// ("the output shaders") named in the message.
ShaderModule embedded_shader_module(const Device& device, std::string_view name, std::string_view what);

/// Registers an embedded shader; the generated shader tables call it at start-up.
/// A second registration of one name with other words ends the program.
void register_shader(std::string_view name, std::span<const uint32_t> words);

}  // namespace kd::gpu
