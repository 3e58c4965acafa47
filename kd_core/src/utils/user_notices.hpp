#pragma once
// Failures the user must see, not only find in the log: a link that was not
// opened, a copy that never reached the clipboard. Posted from any thread
// (the link opener reports from a thread of its own), shown by the UI.
#include <functional>
#include <string>
#include <vector>

namespace kd_core::utils {

/// Posts `text` for the UI and runs the wake-up set by `on_user_notice`. Only
/// the latest few wait; older ones are dropped.
void post_user_notice(std::string text);

/// The notices posted since the last call, oldest first.
std::vector<std::string> take_user_notices();

/// `wake` runs after every post, on the posting thread (the event loop's
/// wake-up, so that an idle window shows the notice).
void on_user_notice(std::function<void()> wake);

}  // namespace kd_core::utils
