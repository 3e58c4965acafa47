#pragma once
// The password prompt: its window and the authentication of a document.
#include <cstdint>
#include <string>

#include "kd/result.hpp"
#include "kd_mupdf/context.hpp"
#include "kd_mupdf/error.hpp"

namespace kd_core::plugins::telvo_app {

/// What the user did in one frame of the prompt; the last widget drawn wins.
enum class PasswordAnswer : uint8_t { None = 0, Submit = 1, Cancel = 2 };

/// The prompt's fields that its window edits.
struct PasswordFields {
  std::string password;
  /// A submitted password was rejected; stays for the rest of the prompt.
  bool incorrect = false;
  /// The password is shown in clear.
  bool show = false;
  /// The field takes the keyboard in the next frame drawn: when the prompt
  /// appears and after a rejected password, so the user can type at once.
  bool focus_field = true;
};

/// Draws the "Password" window for this frame.
PasswordAnswer password_window(PasswordFields& fields);

/// The window's contents (labels, the field row, the two buttons).
void password_window_contents(PasswordFields& fields, PasswordAnswer& answer);

/// The row of the visibility toggle and the password field.
void password_visibility_toggle(PasswordFields& fields, PasswordAnswer& answer);

/// Tries `password` on `doc` with the calling thread's context: true when
/// accepted, false when rejected, an error for a NUL byte or a MuPDF failure.
kd::Result<bool, kd_mupdf::DocumentError> authenticate(fz_document* doc, const std::string& password);

}  // namespace kd_core::plugins::telvo_app
