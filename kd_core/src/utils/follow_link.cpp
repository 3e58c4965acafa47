/*
 * Follows a document's links, either to a place in the document through the `fit` action or out to
 * the desktop's opener, and copies text to the clipboard. An outside link passes
 * `external_uri_refusal` before `spawn_xdg_open` starts a process; a detached thread then waits
 * for that process, so the caller is not held up. Failures are logged and shown as user notices,
 * on that thread too when the opener itself fails.
 */
#include "utils/follow_link.hpp"

#include <SDL2/SDL_clipboard.h>
#include <SDL2/SDL_error.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "kd/log.hpp"
#include "utils/user_notices.hpp"

extern char** environ;

namespace kd_core::utils {
namespace {

constexpr kd::log::Target log{"kd_core::utils::follow_link"};

constexpr std::array<std::string_view, 3> kSchemes = {"http", "https", "mailto"};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // Sizes are compared first because `std::equal` takes no end for the second text and would read
  // past a shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The opener is a shell script on many desktops: characters a shell gives a
// meaning to never reach it, even inside one argument.
bool is_refused_char(unsigned char c) {
  if (c < 0x20 || c == 0x7f) return true;
  return std::string_view(" \"'`$\\<>").find(static_cast<char>(c)) != std::string_view::npos;
}

// Waits for the opener, which can block for as long as the handler runs.
void reap(pid_t pid, std::string uri) {
  // An empty text means the opener ended well. This wait also collects the child, which would
  // otherwise stay a zombie.
  if (std::string why = wait_for_xdg_open(pid); !why.empty()) {
    log.warn("Failed to follow external link \"{}\": {}", uri, why);
    post_user_notice("Failed to open the link: " + why);
  }
}

}  // namespace

kd::Result<pid_t, std::string> spawn_xdg_open(const std::string& argument) {
  std::string program = "xdg-open";
  std::string arg = argument;
  // The argument is passed as one item with no shell in between. The local copies exist because
  // `argv` wants writable strings.
  std::array<char*, 3> argv = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (err != 0) return kd::Err{std::string(std::strerror(err)) + " (" + std::to_string(err) + ")"};
  return pid;
}

std::string wait_for_xdg_open(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::string("waiting for the opener failed: ") + std::strerror(errno);
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return "the opener exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "the opener ended by signal " + std::to_string(WTERMSIG(status));
  return {};
}

// Returns the reason for refusing, or an empty string when the link may be opened.
std::string external_uri_refusal(std::string_view uri) {
  const size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return "it has no scheme";
  const std::string_view scheme = uri.substr(0, colon);
  if (std::none_of(kSchemes.begin(), kSchemes.end(), [&](std::string_view s) { return equals_ignoring_case(s, scheme); }))
    return "only http, https and mailto links are opened";
  // For "mailto:" the colon is at 6 and the size is 7, so nothing follows the scheme.
  if (uri.size() == colon + 1) return "it names nothing";
  if (std::any_of(uri.begin(), uri.end(), [](char c) { return is_refused_char(static_cast<unsigned char>(c)); }))
    return "it holds a space, a control character or a shell character";
  return {};
}

// True means only that the opener was started; whether it succeeds is known later, in `reap`.
bool open_external_uri(std::string uri) {
  if (std::string why = external_uri_refusal(uri); !why.empty()) {
    log.warn("Not opening the link {:?}: {}", uri, why);
    post_user_notice("Not opening the link: " + why);
    return false;
  }
  auto started = spawn_xdg_open(uri);
  if (!started) {
    log.warn("Failed to follow external link \"{}\": {}", uri, started.error());
    post_user_notice("Failed to open the link: " + started.error());
    return false;
  }
  std::thread(reap, *started, std::move(uri)).detach();
  return true;
}

void follow_link(const PageLink& link, Action<FitLinkTarget>& fit) {
  switch (link.kind) {
    // The target is only handed to the action here; moving the view is left to whoever handles it.
    case 0: fit.set(FitLinkTarget{link.target.page, link.target.kind, link.target.params}); break;
    case 1: open_external_uri(link.uri); break;
    default: log.warn("The link leads nowhere in this document"); break;
  }
}

bool copy_to_clipboard(std::string_view text) {
  const std::string owned(text);  // SDL wants a terminated string
  // Finds where a C string would end: for "ab", a NUL and "cd" it gives 2 of 5 bytes. The
  // shortened text is still copied.
  const size_t cut = std::strlen(owned.c_str());
  if (cut < owned.size())
    log.warn("The copied text holds a NUL byte: only its first {} of {} bytes are copied", cut, owned.size());
  if (SDL_SetClipboardText(owned.c_str()) != 0) {
    // Copied at once, since SDL keeps the message in its own buffer, which a later SDL error can
    // overwrite.
    const std::string why = SDL_GetError();
    log.error("Failed to set clipboard contents: {}", why);
    post_user_notice("Failed to copy to the clipboard: " + why);
    return false;
  }
  return true;
}

}  // namespace kd_core::utils
