#pragma once
// UTC time text of the vault, built without time zones or locale:
//   now_iso_utc()                -> "2023-11-14T22:13:20.999Z" (milliseconds)
//   whole_second_utc_text(secs)  -> "2023-11-14T22:13:20.000Z" (file times)
// Stable API: the trash, owner claim and listing all write these forms.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quarn_desktop::vault {

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  bool operator==(const CivilDate&) const = default;
};

// Proleptic Gregorian date of `days` since 1970-01-01 (negative before it).
CivilDate civil_from_days(std::int64_t days);

// Whole milliseconds since 1970 of a clock reading, sub-millisecond parts
// dropped; 0 for a reading before 1970.
std::int64_t unix_millis_of(std::chrono::system_clock::time_point reading);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" for milliseconds since 1970 (negative counts as 0).
// Years past 9999 are written with all their digits.
std::string iso_utc_from_millis(std::int64_t unix_millis);

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ". Never fails.
std::string now_iso_utc();

// "YYYY-MM-DDTHH:MM:SS.000Z" for a file time given as whole seconds since 1970
// (fraction already dropped); none for a time before 1970.
std::optional<std::string> whole_second_utc_text(std::int64_t unix_seconds);

// Nanoseconds since 1970 of the wall clock now; 0 before 1970.
std::uint64_t unix_nanos_now();

}  // namespace quarn_desktop::vault
