#include "cfapi/filetime.h"

#include <chrono>

namespace yavorn::cfapi::filetime {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Exactly `count` ASCII digits at `at`.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!digit(s[at + i])) return std::nullopt;
    value = value * 10 + (s[at + i] - '0');
  }
  return value;
}

// A two-character integer read the standard way: two digits, or a sign and one digit.
std::optional<int> two_char_integer(std::string_view s) {
  if (s.size() != 2) return std::nullopt;
  if (digit(s[0]) && digit(s[1])) return (s[0] - '0') * 10 + (s[1] - '0');
  if ((s[0] == '+' || s[0] == '-') && digit(s[1])) return s[0] == '-' ? -(s[1] - '0') : s[1] - '0';
  return std::nullopt;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t year_of_era = y - era * 400;
  const std::int64_t day_of_year = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  while (!text.empty() && white(text.front())) text.remove_prefix(1);
  while (!text.empty() && white(text.back())) text.remove_suffix(1);
  if (text.size() < 20) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  if (text[pos] == '.') {
    ++pos;
    const std::size_t first_digit = pos;
    while (pos < text.size() && digit(text[pos])) ++pos;
    if (pos == first_digit || pos == text.size()) return std::nullopt;
  }
  const std::string_view zone = text.substr(pos);
  std::int64_t offset = 0;
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const auto hh = two_char_integer(zone.substr(1, 2));
    const auto mm = two_char_integer(zone.substr(4, 2));
    if (!hh || !mm || *hh >= 24 || *mm >= 60) return std::nullopt;
    const std::int64_t span = std::int64_t{*hh} * 3600 + std::int64_t{*mm} * 60;
    offset = zone[0] == '+' ? -span : span;
  } else {
    return std::nullopt;
  }
  return days_from_civil(*year, *month, *day) * 86400 + std::int64_t{*hour} * 3600 + std::int64_t{*minute} * 60 +
         *second + offset;
}

std::int64_t from_unix_seconds(std::int64_t seconds) {
  // Wrapping arithmetic, as the unchecked conversion it stands for.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(seconds) * 10000000u +
                                   static_cast<std::uint64_t>(kUnixEpoch));
}

std::int64_t now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return kUnixEpoch;
  return ns / 100 + kUnixEpoch;
}

}  // namespace yavorn::cfapi::filetime
