#pragma once
// Following a link: an internal one becomes a `FitLinkTarget` request, an
// external one is handed to the desktop's URI opener, but only for web and
// mail addresses, never through a shell.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "kd/result.hpp"

#include "utils/actions.hpp"
#include "utils/link.hpp"

namespace kd_core::utils {

/// Why an external URI is not opened; empty when it may be.
std::string external_uri_refusal(std::string_view uri);

/// Starts `xdg-open uri` on a thread of its own, which waits for it and logs
/// a failure. A URI that is not plainly http, https or mailto is refused with
/// a logged warning. Either way the user is told too (`post_user_notice`).
/// True when the opener was started.
bool open_external_uri(std::string uri);

/// Starts `xdg-open argument` by argument vector, no shell between: the
/// process, or why it could not start.
kd::Result<pid_t, std::string> spawn_xdg_open(const std::string& argument);
/// Waits for an opener started by `spawn_xdg_open`: empty when it ended well,
/// else how it ended.
std::string wait_for_xdg_open(pid_t pid);

/// Internal links set `fit`; external ones go to `open_external_uri`.
void follow_link(const PageLink& link, Action<FitLinkTarget>& fit);

/// Puts `text` on the system clipboard; false, with the reason logged and
/// posted for the user, when SDL cannot. SDL takes C strings, so text stops at its first NUL byte (logged).
bool copy_to_clipboard(std::string_view text);

}  // namespace kd_core::utils
