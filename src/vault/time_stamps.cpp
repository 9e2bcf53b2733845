/*
 * Turns wall-clock readings into UTC text by splitting a second count into whole days, turned into
 * a calendar date by civil_from_days, and the second within the day, formatted with snprintf; each
 * public entry clamps times before 1970, so the formatter only sees non-negative values.
 */
#include "src/vault/time_stamps.hpp"

#include <cinttypes>
#include <cstdio>

namespace quarn_desktop::vault {
namespace {

std::string format_time(std::int64_t unix_seconds, std::int64_t millis) {
  std::int64_t days = unix_seconds / 86400;
  // Non-negative input keeps this remainder in 0..86399; for example 90061 seconds is day 1 and
  // second 3661, giving 1970-01-02T01:01:01.
  std::int64_t second_of_day = unix_seconds % 86400;
  CivilDate date = civil_from_days(days);
  char text[64];
  int n = std::snprintf(text, sizeof text, "%04" PRId64 "-%02u-%02uT%02d:%02d:%02d.%03dZ", date.year, date.month,
                        date.day, static_cast<int>(second_of_day / 3600), static_cast<int>(second_of_day % 3600 / 60),
                        static_cast<int>(second_of_day % 60), static_cast<int>(millis));
  return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace

CivilDate civil_from_days(std::int64_t days) {
  // Years counted from March 1 so the leap day falls last; 400-year eras.
  const std::int64_t z = days + 719468;
  // Shifting a negative z before dividing makes the division round down, so dates before the epoch
  // land in the era before.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // Tracing day 0: z=719468, era 4, doe 135080, yoe 369, doy 306, mp 10, so day 1, month 1 and
  // year 369+1600+1 = 1970.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{year, static_cast<unsigned>(month), static_cast<unsigned>(day)};
}

std::int64_t unix_millis_of(std::chrono::system_clock::time_point reading) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(reading.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

std::string iso_utc_from_millis(std::int64_t unix_millis) {
  if (unix_millis < 0) unix_millis = 0;
  return format_time(unix_millis / 1000, unix_millis % 1000);
}

std::string now_iso_utc() { return iso_utc_from_millis(unix_millis_of(std::chrono::system_clock::now())); }

std::optional<std::string> whole_second_utc_text(std::int64_t unix_seconds) {
  if (unix_seconds < 0) return std::nullopt;
  return format_time(unix_seconds, 0);
}

std::uint64_t unix_nanos_now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace quarn_desktop::vault
