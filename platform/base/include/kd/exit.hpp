#pragma once
// Ending the program for a failure of its surroundings, not of its own code.
#include <string_view>

namespace kd {

/// Ends the program for a failure the user can act on (no usable GPU), not an
/// internal fault: the message is logged as an error and written to standard
/// error, and the process exits with status 1.
[[noreturn]] void exit_with_error(std::string_view message);

}  // namespace kd
