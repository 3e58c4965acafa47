#pragma once
// A day of the proleptic Gregorian calendar packed into 32 bits:
// year in bits 31..13 (signed), day of the year in bits 12..4, and the year's
// flags in bits 3..0 (bit 3 set for a common year; bits 2..0 encode the
// weekday of 1 January).
#include <cstdint>
#include <optional>
#include <string>

namespace kd_date_core {

class CalendarDate {
 public:
  /// The date, or none when month or day is out of range or the year does not
  /// fit into 19 signed bits.
  static std::optional<CalendarDate> from_ymd(int32_t year, uint32_t month, uint32_t day);
  /// The date for a packed value (taken as it is).
  static constexpr CalendarDate from_packed(int32_t packed) { return CalendarDate(packed); }

  constexpr int32_t packed() const { return packed_; }
  constexpr int32_t year() const { return packed_ >> 13; }
  constexpr uint32_t ordinal() const { return (static_cast<uint32_t>(packed_) >> 4) & 0x1ffu; }
  constexpr uint32_t flags() const { return static_cast<uint32_t>(packed_) & 0xfu; }
  constexpr bool is_leap_year() const { return (flags() & 0x8u) == 0; }

  /// 1 to 12.
  uint32_t month() const;
  /// 1 to 31.
  uint32_t day() const;

  /// ISO 8601: YYYY-MM-DD for years 0 to 9999, else a sign and at least four
  /// digits (-0001-01-01, +10000-01-01).
  std::string to_string() const;

  friend constexpr bool operator==(CalendarDate, CalendarDate) = default;

 private:
  constexpr explicit CalendarDate(int32_t packed) : packed_(packed) {}
  int32_t packed_;
};

/// The year's four flag bits: bit 3 for a common year, bits 2..0 from the
/// weekday of 1 January (Wednesday 1, Thursday 2 ... Tuesday 7).
uint32_t year_flags(int32_t year);

/// The English name of a month, "Unknown Month" outside 1 to 12.
const char* month_name(uint32_t month);

/// Day, month name and year joined by "-": 5-March-2026; the year has at
/// least four digits (0987, -0001, 10000).
std::string fmt_date_with_month_name(CalendarDate date);

/// The day the program was built.
CalendarDate build_date();

}  // namespace kd_date_core
