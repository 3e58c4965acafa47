/*
 * Checks the packed layout, the year flags, the conversion back to month and day, the rejected
 * inputs and both text forms against fixed dates. The build date differs with each build, so it is
 * only held between a lower year and the current UTC day.
 */
#include "kd_date_core/calendar_date.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace {
using kd_date_core::CalendarDate;

TEST(CalendarDate, PacksYearOrdinalAndFlags) {
  auto d = CalendarDate::from_ymd(2026, 3, 20);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->year(), 2026);
  EXPECT_EQ(d->ordinal(), 79u);
  EXPECT_EQ(d->flags(), 0b1010u);
  // Pins the exact bit layout: 20 March is 59 + 20 = 79, and 1010 is the common-year bit plus 2
  // for a Thursday start.
  EXPECT_EQ(d->packed(), (2026 << 13) | (79 << 4) | 0b1010);
  EXPECT_EQ(d->to_string(), "2026-03-20");
  EXPECT_FALSE(d->is_leap_year());
}

TEST(CalendarDate, FlagsFollowLeapYearAndFirstWeekday) {
  // 2024: leap, 1 Jan a Monday; 2023: common, Sunday; 2000: leap, Saturday;
  // 1900: common, Monday.
  struct Case { int32_t year; uint32_t flags; } cases[] = {
      {2024, 0b0110}, {2023, 0b1101}, {2000, 0b0100}, {1900, 0b1110}, {2026, 0b1010}};
  for (auto c : cases) EXPECT_EQ(kd_date_core::year_flags(c.year), c.flags) << c.year;
}

TEST(CalendarDate, MonthAndDayFromOrdinal) {
  // The rows cover both sides of the leap day, the first and last day of a year, padding of small
  // years, negative years, and the step from 9999 to 10000 where the plus sign appears.
  struct Case { int32_t year; uint32_t month, day; const char* text; } cases[] = {
      {2024, 2, 29, "2024-02-29"}, {2023, 3, 1, "2023-03-01"},   {2024, 12, 31, "2024-12-31"},
      {2023, 12, 31, "2023-12-31"}, {2023, 1, 1, "2023-01-01"},  {5, 6, 7, "0005-06-07"},
      {12345, 1, 2, "+12345-01-02"}, {-1, 12, 31, "-0001-12-31"}, {0, 2, 29, "0000-02-29"},
      {9999, 12, 31, "9999-12-31"},  {10000, 1, 1, "+10000-01-01"}};
  for (auto c : cases) {
    auto d = CalendarDate::from_ymd(c.year, c.month, c.day);
    // Ends the test here on an empty result, before the lines below dereference it.
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(d->month(), c.month) << c.text;
    EXPECT_EQ(d->day(), c.day) << c.text;
    EXPECT_EQ(d->to_string(), c.text);
  }
  // Ordinal 60 is 29 February in a leap year and 1 March in a common one.
  EXPECT_EQ(CalendarDate::from_ymd(2024, 2, 29)->ordinal(), 60u);
  EXPECT_EQ(CalendarDate::from_ymd(2023, 3, 1)->ordinal(), 60u);
  // The largest ordinal there is, which needs all nine bits of its field.
  EXPECT_EQ(CalendarDate::from_ymd(2024, 12, 31)->ordinal(), 366u);
}

TEST(CalendarDate, RejectsDaysThatDoNotExist) {
  EXPECT_FALSE(CalendarDate::from_ymd(2023, 2, 29));
  EXPECT_FALSE(CalendarDate::from_ymd(2023, 13, 1));
  EXPECT_FALSE(CalendarDate::from_ymd(2023, 4, 31));
  EXPECT_FALSE(CalendarDate::from_ymd(2023, 0, 1));
  // Beyond 262143, the largest year that 19 signed bits hold.
  EXPECT_FALSE(CalendarDate::from_ymd(300000, 1, 1));
}

TEST(CalendarDate, BuildDateIsAPlausibleDay) {
  // Stamped when the build ran: a real day, not after today.
  auto d = kd_date_core::build_date();
  EXPECT_GE(d.year(), 2020);
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
  auto today = CalendarDate::from_ymd(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
  ASSERT_TRUE(today);
  // Shifting out the flags leaves the year above the ordinal, so comparing the integers compares
  // the dates.
  EXPECT_LE(d.packed() >> 4, today->packed() >> 4);
}
}  // namespace

// The About panel's form: day without padding, English month, four-digit year.
TEST(CalendarDate, WritesDayMonthNameAndYear) {
  // Year -1 yields two hyphens in a row, separator then sign, and 10000 takes no plus sign here,
  // unlike to_string.
  struct Case {
    int32_t year;
    uint32_t month, day;
    const char* text;
  } cases[] = {{2026, 3, 5, "5-March-2026"},    {2026, 11, 20, "20-November-2026"}, {2027, 1, 1, "1-January-2027"},
               {987, 12, 31, "31-December-0987"}, {-1, 6, 15, "15-June--0001"},      {10000, 2, 29, "29-February-10000"}};
  for (const Case& c : cases) {
    auto d = kd_date_core::CalendarDate::from_ymd(c.year, c.month, c.day);
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(kd_date_core::fmt_date_with_month_name(*d), c.text);
  }
  EXPECT_STREQ(kd_date_core::month_name(0), "Unknown Month");
  EXPECT_STREQ(kd_date_core::month_name(13), "Unknown Month");
}
