/*
 * Tests the date helpers. civil_from_days turns days since 1970-01-01 into a date, across leap
 * days, negatives and year 0. The millisecond and whole-second formatters write fixed ISO UTC text
 * even past year 9999, and clock readings are truncated, with readings before 1970 clamped to
 * zero. now_iso_utc never goes backwards.
 */
#include "src/vault/time_stamps.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace quarn_desktop::vault {
namespace {

using namespace std::chrono;

TEST(CivilFromDays, KnownDays) {
  struct Case {
    std::int64_t days;
    CivilDate date;
  };
  // 10957 days reach 2000-01-01, and 59 more land on its leap day. 2100 is not a leap year, so Feb
  // 28 is followed by Mar 1. -146097, one 400-year cycle, lands on 1570-01-01.
  const Case cases[] = {
      {0, {1970, 1, 1}},       {-1, {1969, 12, 31}},      {59, {1970, 3, 1}},
      {11016, {2000, 2, 29}},  {11017, {2000, 3, 1}},     {47540, {2100, 2, 28}},
      {47541, {2100, 3, 1}},   {2932896, {9999, 12, 31}}, {-719468, {0, 3, 1}},
      {-719469, {0, 2, 29}},   {19675, {2023, 11, 14}},   {-146097, {1570, 1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(civil_from_days(c.days), c.date) << c.days;
  }
}

TEST(TimeText, MillisecondText) {
  struct Case {
    std::int64_t millis;
    const char* text;
  };
  // 253402300800000 is one millisecond past 9999-12-31T23:59:59.999, so the year grows to five
  // digits rather than being capped.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1970-01-01T00:00:00.000Z"},  // before 1970 reads as the epoch
      {1700000000999, "2023-11-14T22:13:20.999Z"},
      {951782400007, "2000-02-29T00:00:00.007Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, "10000-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso_utc_from_millis(c.millis), c.text) << c.millis;
}

TEST(TimeText, ClockReadingDropsSubMillisecondParts) {
  // 1,700,000,000.9999999 s after 1970.
  system_clock::time_point reading{duration_cast<system_clock::duration>(nanoseconds(1700000000999999900LL))};
  EXPECT_EQ(unix_millis_of(reading), 1700000000999);
  EXPECT_EQ(iso_utc_from_millis(unix_millis_of(reading)), "2023-11-14T22:13:20.999Z");
  // One interval before 1970, and a reading far before it.
  EXPECT_EQ(unix_millis_of(system_clock::time_point{} - nanoseconds(100)), 0);
  EXPECT_EQ(unix_millis_of(system_clock::time_point{} - hours(24 * 365)), 0);
}

TEST(TimeText, WholeSecondFileTimes) {
  EXPECT_EQ(whole_second_utc_text(1700000000), "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(whole_second_utc_text(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(whole_second_utc_text(951868799), "2000-02-29T23:59:59.000Z");
  EXPECT_EQ(whole_second_utc_text(253402300800), "10000-01-01T00:00:00.000Z");
  // The five-digit year makes the text 25 characters, one more than the usual 24.
  EXPECT_EQ(whole_second_utc_text(253402300800)->size(), 25u);
  // Negative seconds give no text at all, unlike the millisecond form, which reads them as the
  // epoch.
  EXPECT_EQ(whole_second_utc_text(-1), std::nullopt);
}

TEST(TimeText, NowHasTheFixedFormAndNeverGoesBack) {
  const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
  std::string previous = now_iso_utc();
  for (int i = 0; i < 200; ++i) {
    std::string now = now_iso_utc();
    ASSERT_TRUE(std::regex_match(now, form)) << now;
    // Comparing strings works as time order here because every field of the form has a fixed
    // width.
    EXPECT_GE(now, previous);
    previous = now;
  }
  // 1700000000 s is 2023-11-14T22:13:20Z, as the earlier cases show, so a working clock reads
  // beyond it.
  EXPECT_GT(unix_nanos_now(), 1700000000000000000ULL);
}

}  // namespace
}  // namespace quarn_desktop::vault
