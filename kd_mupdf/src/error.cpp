/*
 * Turns MuPDF's C error records and the document errors into owned C++ values and text. A record
 * is copied into a MuPdfError, its message repaired to valid UTF-8 on the way, and that error can
 * then be one alternative of DocumentError. The three DocumentError formatters visit the same
 * variant but word it differently, so a new alternative needs a branch in each.
 */
#include "kd_mupdf/error.hpp"

#include "kd/assert.hpp"

#include <cstdlib>
#include <cstring>

namespace kd_mupdf {

std::string MuPdfError::display() const {
  return fmt::format("MuPDF error, code: {}, message: {}", code, message);
}

std::string MuPdfError::debug() const {
  return fmt::format("MuPdfError {{ code: {}, message: {:?} }}", code, message);
}

std::string lossy_utf8(const char* bytes) {
  std::string out;
  if (!bytes) return out;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes);
  size_t n = std::strlen(bytes);
  out.reserve(n);
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    // Bounds for the second byte only. E0 and F0 raise the lower one to refuse overlong forms, ED
    // lowers the upper one to refuse surrogates, and F4 lowers it to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // A maximal valid prefix of a broken sequence is replaced as one unit.
    size_t j = 1;
    // Stops at the first byte that cannot continue the sequence, or at the end of the text. For E2
    // 82 41, j ends at 2: one replacement is written and 41 is read again as "A".
    for (; j < len && i + j < n; ++j) {
      unsigned char cc = s[i + j];
      unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (cc < l || cc > h) break;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (j == len) {
      out.append(bytes + i, len);
    } else {
      out += kReplacement;
    }
    i += j;
  }
  return out;
}

// Consumes the record: the message is copied before both blocks are freed, so the pointer is dead
// afterwards. A null message becomes an empty string.
MuPdfError take_mupdf_error(KdMuPdfErrorRecord* record) {
  KD_ASSERT(record != nullptr, "take_mupdf_error needs a record");
  MuPdfError e{record->code, lossy_utf8(record->message)};
  std::free(record->message);
  std::free(record);
  return e;
}

namespace {
// Merges the lambdas into one callable, so std::visit picks the branch by the alternative's type.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::string DocumentError::display() const {
  return std::visit(
      Overload{
          [](const IoError& e) { return e.text; },
          [](const InvalidLanguage& e) { return fmt::format("invalid language {}", e.language); },
          [](const InvalidPdfDocument&) { return std::string("invalid pdf document"); },
          [](const MuPdfError& e) { return e.display(); },
          [](const NulError& e) {
            return fmt::format("nul byte found in provided data at position: {}", e.position);
          },
      },
      value);
}

std::string DocumentError::debug() const {
  return std::visit(
      Overload{
          [](const IoError& e) { return fmt::format("Io({:?})", e.text); },
          [](const InvalidLanguage& e) { return fmt::format("InvalidLanguage({:?})", e.language); },
          [](const InvalidPdfDocument&) { return std::string("InvalidPdfDocument"); },
          [](const MuPdfError& e) { return fmt::format("MuPdf({})", e.debug()); },
          [](const NulError& e) { return fmt::format("Nul(NulError({}, {:?}))", e.position, e.bytes); },
      },
      value);
}

std::string document_error_to_string(const DocumentError& error) {
  return std::visit(
      Overload{
          [](const IoError& e) { return fmt::format("IO Error: {}", e.text); },
          [](const InvalidLanguage& e) { return fmt::format("Invalid Language: {}", e.language); },
          [](const InvalidPdfDocument&) { return std::string("Invalid PDF Document"); },
          [](const MuPdfError& e) { return fmt::format("Error {}: {}", e.code, e.message); },
          [&](const NulError&) { return fmt::format("Null Error: {}", error.display()); },
      },
      error.value);
}

// A std::string may hold a NUL where a C string would end. "ab\0c" gives position 2, the first
// NUL, along with the whole text.
std::variant<std::monostate, NulError> check_c_string(const std::string& text) {
  auto pos = text.find('\0');
  if (pos == std::string::npos) return std::monostate{};
  return NulError{text, pos};
}

}  // namespace kd_mupdf
