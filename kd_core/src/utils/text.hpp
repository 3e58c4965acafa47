#pragma once
// Small value types and checks that the command line, the render set-up and the
// settings files share.
#include <cstdint>
#include <string_view>

namespace kd_core::utils {

/// A GPU back end the command line can name.
enum class Backend : uint8_t { Vulkan, Metal, Dx12 };

std::string_view backend_name(Backend backend);

/// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace kd_core::utils
