#pragma once
// Owned error values of the MuPDF bridge.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <variant>

#include "kd_mupdf/wrappers.h"

namespace kd_mupdf {

/// A MuPDF error with its code and message, owned.
struct MuPdfError {
  int32_t code = 0;
  std::string message;

  /// "MuPDF error, code: {}, message: {}".
  std::string display() const;
  /// Names the structure and both fields.
  std::string debug() const;
  bool operator==(const MuPdfError&) const = default;
};

/// Converts and frees a record from a wrapper (both heap blocks). Invalid UTF-8
/// in the message becomes U+FFFD.
MuPdfError take_mupdf_error(KdMuPdfErrorRecord* record);

/// Decodes bytes up to their terminating zero as UTF-8, each invalid sequence
/// replaced by U+FFFD. A null pointer gives an empty text.
std::string lossy_utf8(const char* bytes);

struct IoError {
  std::string text;
};
struct InvalidLanguage {
  std::string language;
};
struct InvalidPdfDocument {};
/// A text bound for MuPDF held a zero byte at `position`.
struct NulError {
  std::string bytes;
  size_t position = 0;
};

/// The error of every document operation of the bridge.
struct DocumentError {
  std::variant<IoError, InvalidLanguage, InvalidPdfDocument, MuPdfError, NulError> value;

  /// The display text ("invalid pdf document", "MuPDF error, code: ...").
  std::string display() const;
  std::string debug() const;
};

/// The warning text: "IO Error: {}", "Error {}: {}", "Invalid PDF Document", ...
std::string document_error_to_string(const DocumentError& error);
/// The same text for a MuPDF error: "Error {}: {}".
inline std::string document_error_to_string(MuPdfError error) {
  return document_error_to_string(DocumentError{std::move(error)});
}

/// Checks that a text can go to MuPDF as a C string.
std::variant<std::monostate, NulError> check_c_string(const std::string& text);

}  // namespace kd_mupdf
