#include "plugins/telvo_app/ui/toolbar/log_file.hpp"

#include <system_error>

#include "kd/app/global_task_pools.hpp"
#include "kd/log.hpp"
#include "utils/follow_link.hpp"

namespace kd_core::plugins::telvo_app::ui::toolbar {
namespace {
constexpr kd::log::Target log{"kd_core::plugins::telvo_app::ui::toolbar"};
}  // namespace

LogFileOpener::LogFileOpener() : shared_(std::make_shared<Shared>()) {}

void LogFileOpener::open(const std::filesystem::path& path, std::function<void()> wake) {
  kd::app::AsyncComputeTaskPool::get().spawn_detached(0, [shared = shared_, path, wake = std::move(wake)] {
    std::string why = open_log_file(path);
    if (why.empty()) return;
    std::string text = "Failed to show log file: " + why;
    log.warn("{}", text);
    {
      std::lock_guard lock(shared->failure_mutex);
      shared->failure = std::move(text);
    }
    if (wake) wake();
  });
}

std::optional<std::string> LogFileOpener::failure() const {
  std::lock_guard lock(shared_->failure_mutex);
  return shared_->failure;
}

void LogFileOpener::dismiss() {
  std::lock_guard lock(shared_->failure_mutex);
  shared_->failure.reset();
}

std::string log_file_refusal(const std::filesystem::path& path) {
  if (path.empty() || !path.is_absolute()) return "the path " + path.string() + " is not absolute";
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return path.string() + ": " + ec.message() + " (" + std::to_string(ec.value()) + ")";
  if (!std::filesystem::is_regular_file(status)) return path.string() + " is not a regular file";
  return {};
}

std::string open_log_file(const std::filesystem::path& path) {
  if (std::string why = log_file_refusal(path); !why.empty()) return why;
  auto started = utils::spawn_xdg_open(path.string());
  if (!started) return "xdg-open could not start: " + started.error();
  return utils::wait_for_xdg_open(*started);
}

}  // namespace kd_core::plugins::telvo_app::ui::toolbar
