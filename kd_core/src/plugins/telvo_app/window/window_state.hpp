#pragma once
// The primary window's placement as kept in "Window.toml" between runs.
#include <cstdint>
#include <string>
#include <string_view>
#include <filesystem>
#include <optional>

#include "kd/result.hpp"
#include "utils/directories.hpp"

namespace kd_core::plugins::telvo_app::window {

/// The window's normal (not maximised) rectangle and whether it is maximised.
struct WindowState {
  int32_t x = 320;
  int32_t y = 180;
  uint32_t width = 1280;
  uint32_t height = 720;
  bool is_maximized = false;

  friend bool operator==(const WindowState&, const WindowState&) = default;
};

/// The built-in placement: 1280 x 720 at (320, 180), not maximised.
inline constexpr WindowState kDefaultWindowState{};

/// The five lines of the file, in the order x, y, width, height, is_maximized.
std::string window_state_to_toml(const WindowState& state);

/// Reads the file's text: all five keys required, others ignored, any order.
/// Errors are `Deserialization` with the reader's message.
kd::Result<WindowState, utils::directories::DirectoriesError> window_state_from_toml(std::string_view text);

/// Writes the record to "Window.toml" (through a temporary file renamed over
/// the old one); a failure is logged with "Failed to save window state".
void save_window_state(const WindowState& state);

/// Reads "Window.toml", creating it with the built-in placement when missing.
/// Reports nothing; the caller logs a failure.
kd::Result<WindowState, utils::directories::DirectoriesError> load_window_state();

/// Both operations on an explicit path (absent: the data folder is unknown).
kd::Status<utils::directories::DirectoriesError> save_window_state_at(const std::optional<std::filesystem::path>& path,
                                                                      const WindowState& state);
kd::Result<WindowState, utils::directories::DirectoriesError> load_window_state_at(
    const std::optional<std::filesystem::path>& path);

}  // namespace kd_core::plugins::telvo_app::window
