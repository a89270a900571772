#pragma once
// Times as the binding hands them over: FILETIME, 100-nanosecond intervals since 1601.

#include <cstdint>
#include <optional>
#include <string_view>

namespace yavorn::cfapi::filetime {

// 1970-01-01 00:00 UTC as a FILETIME.
inline constexpr std::int64_t kUnixEpoch = 116444736000000000;

// A subset of RFC 3339 date-times, to Unix seconds; none on any deviation.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// Seconds * 10,000,000 + the 1970 epoch, with no range check (wraps like the platform would).
std::int64_t from_unix_seconds(std::int64_t seconds);

// The system clock as a FILETIME; a clock before 1970 gives the 1970 epoch.
std::int64_t now();

// Days since 1970-01-01 (negative before) of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

}  // namespace yavorn::cfapi::filetime
