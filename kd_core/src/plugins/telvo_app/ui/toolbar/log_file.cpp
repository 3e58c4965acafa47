/*
 * Checks a log path, hands it to xdg-open and waits for the outcome on a pool thread. Each step
 * reports failure as text and success as an empty string, which show_log_file turns into a log
 * line and a notice.
 */
#include "plugins/telvo_app/ui/toolbar/log_file.hpp"

#include <system_error>

#include "kd/app/global_task_pools.hpp"
#include "kd/log.hpp"
#include "utils/follow_link.hpp"
#include "utils/user_notices.hpp"

namespace kd_core::plugins::telvo_app::ui::toolbar {
namespace {
constexpr kd::log::Target log{"kd_core::plugins::telvo_app::ui::toolbar"};
}  // namespace

void show_log_file(const std::filesystem::path& path) {
  // The path is captured by copy, since the task can outlive the caller's reference.
  kd::app::AsyncComputeTaskPool::get().spawn_detached(0, [path] {
    std::string why = open_log_file(path);
    if (why.empty()) return;
    std::string text = "Failed to show log file: " + why;
    log.warn("{}", text);
    utils::post_user_notice(std::move(text));
  });
}

std::string log_file_refusal(const std::filesystem::path& path) {
  if (path.empty() || !path.is_absolute()) return "the path " + path.string() + " is not absolute";
  std::error_code ec;
  // The error_code overload does not throw, and status follows symbolic links, so a link to a
  // regular file passes.
  const auto status = std::filesystem::status(path, ec);
  if (ec) return path.string() + ": " + ec.message() + " (" + std::to_string(ec.value()) + ")";
  if (!std::filesystem::is_regular_file(status)) return path.string() + " is not a regular file";
  return {};
}

std::string open_log_file(const std::filesystem::path& path) {
  // The refusal is tested first so that a refused path never starts a process.
  if (std::string why = log_file_refusal(path); !why.empty()) return why;
  auto started = utils::spawn_xdg_open(path.string());
  if (!started) return "xdg-open could not start: " + started.error();
  return utils::wait_for_xdg_open(*started);
}

}  // namespace kd_core::plugins::telvo_app::ui::toolbar
