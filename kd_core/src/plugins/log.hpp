#pragma once
// The program's log: "Log.txt" in the data folder, created afresh at every
// start, and the panic hook that writes internal errors there first.
#include <filesystem>
#include <optional>
#include <source_location>
#include <string_view>

#include "kd/app/plugin.hpp"
#include "kd/result.hpp"
#include "utils/directories.hpp"

namespace kd_core::plugins::log {

/// Creates or truncates the log file, creating missing folders on the way.
kd::Status<utils::directories::DirectoriesError> open_log_file(const std::optional<std::filesystem::path>& path);

/// Installs the panic hook and sends the log to `path`. When the file cannot be
/// opened the failure is logged, said on standard error, and lines keep going
/// to standard output. Returns whether the file is the writer.
bool setup_logging(const std::optional<std::filesystem::path>& path);

/// Logs "[panic] file:line:column: message" as an error.
void panic_hook(const std::source_location& where, std::string_view message);

/// Sets up the log before every other plugin builds.
class TelvoLogPlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
};

}  // namespace kd_core::plugins::log
