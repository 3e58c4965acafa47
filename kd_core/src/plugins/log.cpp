/*
 * Sets up the program's log and its last-resort error reporting. `setup_logging` installs the
 * panic and terminate hooks first, then tries the path with `open_log_file` and hands it to the kd
 * logger, which becomes the writer for spdlog's default logger too. If either step fails, the log
 * goes to standard output and the reason is reported both there and on standard error.
 */
#include "plugins/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>

#include "kd/assert.hpp"
#include "kd/log.hpp"

namespace kd_core::plugins::log {
namespace {
namespace dirs = utils::directories;
using dirs::DirectoriesError;

static constexpr kd::log::Target log{"kd_core::plugins::log"};

int open_truncating(const std::filesystem::path& path) {
  int fd;
  // A signal can interrupt the open before it succeeds, so EINTR means try again.
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

DirectoriesError errno_error(int err) { return DirectoriesError::io(std::error_code(err, std::generic_category())); }

// An exception that escapes everything still reaches the log before the abort.
[[noreturn]] void on_terminate() {
  std::string message;
  // Null when terminate was called without an exception, for example by destroying a joinable
  // thread; the message then stays empty, as it does for a type not derived from std::exception.
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
  }
  log.error("[panic] <unknown>: {}", message);
  // A terminate handler must not return.
  std::abort();
}

// Libraries that log through spdlog's default logger reach the same filter and
// writer; their target is "spdlog::<logger name>".
class ForwardSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    kd::log::Level level = kd::log::Level::trace;
    switch (msg.level) {
      case spdlog::level::trace: level = kd::log::Level::trace; break;
      case spdlog::level::debug: level = kd::log::Level::debug; break;
      case spdlog::level::info: level = kd::log::Level::info; break;
      case spdlog::level::warn: level = kd::log::Level::warn; break;
      case spdlog::level::err:
      case spdlog::level::critical: level = kd::log::Level::error; break;
      // Drops messages at `off`, which has no counterpart among the levels here.
      default: return;
    }
    std::string target = "spdlog::";
    target.append(msg.logger_name.data(), msg.logger_name.size());
    kd::log::write(level, target, std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

void forward_spdlog() {
  auto logger = std::make_shared<spdlog::logger>("", std::make_shared<ForwardSink>());
  // spdlog's default level is info, which would drop debug and trace lines before they reach the
  // filter in `kd::log`.
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace

void panic_hook(const std::source_location& where, std::string_view message) {
  log.error("[panic] {}:{}:{}: {}", where.file_name(), where.line(), where.column(), message);
}

kd::Status<DirectoriesError> open_log_file(const std::optional<std::filesystem::path>& path) {
  if (!path) return kd::Err{DirectoriesError::path_not_found()};
  int fd = open_truncating(*path);
  // Folders are created only after the open reports a missing path, and the open is then tried
  // once more. Other errors go straight to the report below.
  if (fd < 0 && errno == ENOENT) {
    std::filesystem::path parent = path->parent_path();
    // A bare file name has no folder to create.
    if (parent.empty()) return kd::Err{DirectoriesError::no_parent()};
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return kd::Err{DirectoriesError::io(ec)};
    fd = open_truncating(*path);
  }
  // `errno` still belongs to the last failed open, as no other call comes between.
  if (fd < 0) return kd::Err{errno_error(errno)};
  ::close(fd);
  // The descriptor only proved that the file can be written; `kd::log::open_file` opens the path
  // itself.
  return kd::Unit{};
}

bool setup_logging(const std::optional<std::filesystem::path>& path) {
  kd::set_panic_hook(&panic_hook);
  std::set_terminate(&on_terminate);

  auto opened = open_log_file(path);
  std::string writer_error;
  // `opened` is tested first: it is true only when `path` holds a value, which makes the
  // dereference valid.
  if (opened && kd::log::open_file(*path, &writer_error)) {
    forward_spdlog();
    return true;
  }
  std::string text = opened ? writer_error : opened.error().display();

  // Has to come before the error lines below, so that they have a writer.
  kd::log::use_stdout();
  if (!path) {
    log.error("Failed to open log file: {}", text);
    std::fprintf(stderr, "Failed to open log file: %s; logging to standard output\n", text.c_str());
  } else {
    log.error("Failed to open log file in \"{}\": {}", path->string(), text);
    std::fprintf(stderr, "Failed to open log file in \"%s\": %s; logging to standard output\n",
                 path->c_str(), text.c_str());
  }
  return false;
}

void TelvoLogPlugin::build(kd::app::App&) { setup_logging(dirs::log_file_path()); }

}  // namespace kd_core::plugins::log
