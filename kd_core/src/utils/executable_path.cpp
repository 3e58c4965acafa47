/*
 * Decides whether a path names the running program. The program's own path comes from the
 * `/proc/self/exe` link; the two are compared as files when both exist, and otherwise by their
 * components.
 */
#include "utils/executable_path.hpp"

#include <unistd.h>

#include <string>
#include <string_view>
#include <system_error>

#include <vector>

namespace kd_core::utils {
namespace {

struct Components {
  bool rooted = false;
  std::vector<std::string_view> names;
};

Components split(const std::string& path) {
  Components c;
  c.rooted = !path.empty() && path[0] == '/';
  size_t i = 0;
  while (i < path.size()) {
    size_t next = path.find('/', i);
    if (next == std::string::npos) next = path.size();
    std::string_view name(path.data() + i, next - i);
    // Empty names and `.` are dropped, except a `.` that opens a relative path: `a/./b//` gives
    // `a`, `b`, but `./a` keeps both parts. `..` stays, since resolving it would need the file
    // system.
    if (!name.empty() && !(name == "." && (c.rooted || !c.names.empty() || i != 0))) c.names.push_back(name);
    i = next + 1;
  }
  return c;
}

}  // namespace

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  const Components ca = split(a.native());
  const Components cb = split(b.native());
  return ca.rooted == cb.rooted && ca.names == cb.names;
}

std::optional<std::filesystem::path> executable_path() {
  std::string buf(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // `readlink` cuts silently, so a completely filled buffer may be incomplete and is doubled.
    if (size_t(n) < buf.size()) {
      buf.resize(size_t(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // Linux appends this once the running file has been unlinked, for example when it is replaced.
  constexpr std::string_view deleted = " (deleted)";
  if (buf.size() > deleted.size() && std::string_view(buf).ends_with(deleted)) buf.resize(buf.size() - deleted.size());
  return std::filesystem::path(buf);
}

bool names_same_file(const std::filesystem::path& path, const std::filesystem::path& executable) {
  std::error_code ec;
  const bool both = std::filesystem::exists(path, ec) && !ec && std::filesystem::exists(executable, ec) && !ec;
  if (both) {
    // Compares file identity, so symbolic and hard links to the program match too.
    const bool same = std::filesystem::equivalent(path, executable, ec);
    if (!ec) return same;
  }
  return paths_equal(std::filesystem::absolute(path, ec), executable);
}

bool is_executable_path(const std::filesystem::path& path) {
  const auto exe = executable_path();
  return exe && names_same_file(path, *exe);
}

}  // namespace kd_core::utils
