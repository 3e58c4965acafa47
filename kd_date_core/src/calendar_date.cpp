/*
 * Turns year, month and day into a packed date and back by way of the day of the year. One table
 * of cumulative month lengths, with a row each for common and leap years, serves packing and
 * unpacking alike. The leap flag stored when packing later picks the row, so decoding never
 * recomputes the leap rule.
 */
#include "kd_date_core/calendar_date.hpp"

#include <fmt/format.h>

#include <array>

#include "kd_date_core/build_date.hpp"
#include "kd/assert.hpp"

namespace kd_date_core {
namespace {

constexpr bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days before each month, common and leap year.
constexpr std::array<std::array<uint32_t, 13>, 2> kCumulative{{
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
}};

// Days from 1970-01-01 to y-m-d (proleptic Gregorian).
constexpr int64_t days_from_civil(int64_t y, uint32_t m, uint32_t d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: -1 gives
  // era -1 and yoe 399, keeping yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Months count from March, which puts the leap day last in the year; 1 January becomes day 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr int32_t kMinYear = -(1 << 18);
constexpr int32_t kMaxYear = (1 << 18) - 1;

}  // namespace

uint32_t year_flags(int32_t year) {
  // 1970-01-01 was a Thursday; weekday with Monday = 0.
  int64_t days = days_from_civil(year, 1, 1);
  // The remainder can be negative, so 7 is added before the Thursday offset of 3.
  int64_t weekday = ((days % 7) + 7 + 3) % 7;
  uint32_t low = static_cast<uint32_t>((weekday + 6) % 7);
  if (low == 0) low = 7;
  return (leap(year) ? 0u : 8u) | low;
}

std::optional<CalendarDate> CalendarDate::from_ymd(int32_t year, uint32_t month, uint32_t day) {
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1) return std::nullopt;
  const auto& cum = kCumulative[leap(year) ? 1 : 0];
  // Safe to index only because the month was checked above.
  if (day > cum[month] - cum[month - 1]) return std::nullopt;
  uint32_t ordinal = cum[month - 1] + day;
  uint32_t bits = (static_cast<uint32_t>(year) << 13) | (ordinal << 4) | year_flags(year);
  return CalendarDate(static_cast<int32_t>(bits));
}

uint32_t CalendarDate::month() const {
  const auto& cum = kCumulative[is_leap_year() ? 1 : 0];
  uint32_t ord = ordinal();
  // The first month whose running total reaches the ordinal wins: 60 stops at February (60) in a
  // leap year, but at March in a common one (59, then 90).
  for (uint32_t m = 1; m <= 12; ++m) {
    if (ord <= cum[m]) return m;
  }
  return 12;  // an ordinal past the year's end (not built by from_ymd)
}

uint32_t CalendarDate::day() const {
  return ordinal() - kCumulative[is_leap_year() ? 1 : 0][month() - 1];
}

std::string CalendarDate::to_string() const {
  int32_t y = year();
  // The minus sign stays outside the padded field, since a width of four would count it and give
  // -001.
  std::string year_text = (y >= 0 && y <= 9999) ? fmt::format("{:04}", y)
                          : y < 0               ? fmt::format("-{:04}", -static_cast<int64_t>(y))
                                                : fmt::format("+{:04}", y);
  return fmt::format("{}-{:02}-{:02}", year_text, month(), day());
}

const char* month_name(uint32_t month) {
  static constexpr const char* kNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                           "July",    "August",   "September", "October", "November", "December"};
  return month >= 1 && month <= 12 ? kNames[month - 1] : "Unknown Month";
}

std::string fmt_date_with_month_name(CalendarDate date) {
  const int32_t y = date.year();
  const std::string year_text = y < 0 ? fmt::format("-{:04}", -static_cast<int64_t>(y)) : fmt::format("{:04}", y);
  return fmt::format("{}-{}-{}", date.day(), month_name(date.month()), year_text);
}

CalendarDate build_date() {
  static const CalendarDate date = [] {
    auto d = CalendarDate::from_ymd(generated::kBuildYear, generated::kBuildMonth, generated::kBuildDay);
    // Must precede the dereference below, as from_ymd returns none for an impossible date.
    KD_ASSERT(d.has_value(), "the stamped build date {}-{}-{} is not a date", generated::kBuildYear,
              generated::kBuildMonth, generated::kBuildDay);
    return *d;
  }();
  return date;
}

}  // namespace kd_date_core
