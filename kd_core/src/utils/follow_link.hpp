#pragma once
// Following a link: an internal one becomes a `FitLinkTarget` request, an
// external one is handed to the desktop's URI opener, but only for web and
// mail addresses, never through a shell.
#include <string>
#include <string_view>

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

/// Internal links set `fit`; external ones go to `open_external_uri`.
void follow_link(const PageLink& link, Action<FitLinkTarget>& fit);

/// Puts `text` on the system clipboard; false, with the reason logged and
/// posted for the user, when SDL cannot. SDL takes C strings, so text stops at its first NUL byte (logged).
bool copy_to_clipboard(std::string_view text);

}  // namespace kd_core::utils
