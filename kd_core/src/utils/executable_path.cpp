#include "utils/executable_path.hpp"

#include <unistd.h>

#include <string>
#include <string_view>
#include <system_error>

#include "plugins/telvo_app/recent_files.hpp"

namespace kd_core::utils {

std::optional<std::filesystem::path> executable_path() {
  std::string buf(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (size_t(n) < buf.size()) {
      buf.resize(size_t(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  constexpr std::string_view deleted = " (deleted)";
  if (buf.size() > deleted.size() && std::string_view(buf).ends_with(deleted)) buf.resize(buf.size() - deleted.size());
  return std::filesystem::path(buf);
}

bool names_same_file(const std::filesystem::path& path, const std::filesystem::path& executable) {
  std::error_code ec;
  const bool both = std::filesystem::exists(path, ec) && !ec && std::filesystem::exists(executable, ec) && !ec;
  if (both) {
    const bool same = std::filesystem::equivalent(path, executable, ec);
    if (!ec) return same;
  }
  return plugins::telvo_app::paths_equal(std::filesystem::absolute(path, ec), executable);
}

bool is_executable_path(const std::filesystem::path& path) {
  const auto exe = executable_path();
  return exe && names_same_file(path, *exe);
}

}  // namespace kd_core::utils
