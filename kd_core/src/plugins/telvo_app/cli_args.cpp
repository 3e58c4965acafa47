/*
 * Reads the program's arguments into a `CliArgs` and formats the version line. The `argc` overload
 * of `parse` copies its strings into a vector and hands them to the span overload, which walks
 * them once from left to right. An argument that matches no option falls through to the path.
 */
#include "plugins/telvo_app/cli_args.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kd_date_core/calendar_date.hpp"

namespace kd_core {

CliArgs CliArgs::parse(std::span<const std::string> argv) {
  CliArgs out;
  bool options_allowed = true;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // After `--`, or when the bytes are not valid UTF-8, no option is matched, so the argument can
    // only become the path.
    if (options_allowed && is_valid_utf8(arg)) {
      std::optional<Backend> backend;
      if (arg == "--") {
        options_allowed = false;
        continue;
      }
      if (arg == "--version") {
        out.version = true;
        continue;
      }
      if (arg == "--vulkan") backend = Backend::Vulkan;
      if (arg == "--metal") backend = Backend::Metal;
      if (arg == "--dx12") backend = Backend::Dx12;
      if (backend) {
        // A repeated option keeps its first place: `--dx12 --vulkan --dx12` gives Dx12, then
        // Vulkan.
        if (std::find(out.backends.begin(), out.backends.end(), *backend) == out.backends.end())
          out.backends.push_back(*backend);
        continue;
      }
    }
    if (!out.path) out.path = std::filesystem::path(arg);
  }
  return out;
}

CliArgs CliArgs::parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  args.reserve(argc > 0 ? static_cast<size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return parse(args);
}

std::vector<Backend> CliArgs::backend_preference() const {
  if (!backends.empty()) return backends;
  return {Backend::Vulkan, Backend::Dx12, Backend::Metal};
}

std::string ProgramVersion::to_string() const { return fmt::format("{}.{}.{}", major, minor, patch); }

std::string version_line() {
  return fmt::format("{} ({})", kProgramVersion.to_string(), kd_date_core::build_date().to_string());
}

}  // namespace kd_core
