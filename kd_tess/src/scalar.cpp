#include "kd_tess/scalar.hpp"

#include <charconv>
#include <cmath>

#include "kd_tess/sweep_error.hpp"

namespace kd_tess {

std::string format_scalar(Scalar v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The shortest round-trip digits, then written out without an exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  std::size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  // digits d0 d1 d2 ... with the decimal point after d0, shifted by exp.
  int point = 1 + exp;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
  }
  return neg ? "-" + out : out;
}

void scalar_compare_failed(Scalar a, Scalar b) {
  sweep_invariant_failed(
      fmt::format("Partial compare for Scalar failed: ({}, {})", format_scalar(a), format_scalar(b)));
}

}  // namespace kd_tess
