#pragma once
// The command line: GPU back-end options, "--version", "--" and the document path.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/text.hpp"

namespace kd_core {

using utils::Backend;
using utils::backend_name;
using utils::is_valid_utf8;

/// What the command line asked for; inserted once at start-up, read-only after.
struct CliArgs {
  /// Back ends named on the command line, in order of first mention, each once.
  std::vector<Backend> backends;
  /// The first argument that is not an option, exactly as written.
  std::optional<std::filesystem::path> path;
  bool version = false;

  /// Parses the argument vector; the first entry (the program's path) is skipped.
  static CliArgs parse(std::span<const std::string> argv);
  static CliArgs parse(int argc, const char* const* argv);

  /// `backends`, or Vulkan, Direct3D 12, Metal when none was named.
  std::vector<Backend> backend_preference() const;

  friend bool operator==(const CliArgs&, const CliArgs&) = default;
};

/// The program's version triple.
struct ProgramVersion {
  uint16_t major = 1;
  uint16_t minor = 0;
  uint16_t patch = 0;
  std::string to_string() const;
};

inline constexpr ProgramVersion kProgramVersion{1, 0, 0};

/// "1.0.0 (YYYY-MM-DD)" with the build date, without the line feed.
std::string version_line();

}  // namespace kd_core
