/*
 * Turns date-time text and clock readings into the numbers the binding uses for times.
 * parse_rfc3339 trims the text, checks its fixed layout, reads the fields and the zone, and counts
 * days through days_from_civil to give Unix seconds. from_unix_seconds then scales such seconds to
 * 100-nanosecond ticks, while now goes straight from the system clock to ticks. Nothing here keeps
 * state, and malformed text gives an empty optional instead of an exception.
 */
#include "cfapi/filetime.h"

#include <chrono>

namespace yavorn::cfapi::filetime {

namespace {

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// The White_Space property.
bool white(char32_t c) {
  return (c >= 0x9 && c <= 0xD) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The character a UTF-8 sequence of `length` bytes at the start of `s` encodes, or none.
std::optional<char32_t> decode(std::string_view s, std::size_t length) {
  // A length of 0 is what sequence_length gives for a byte that cannot start a sequence, so
  // callers may pass its result on unchecked.
  if (length == 0 || length > 4 || s.size() < length) return std::nullopt;
  const auto lead = static_cast<unsigned char>(s[0]);
  if (length == 1) return lead < 0x80 ? std::optional<char32_t>(lead) : std::nullopt;
  static constexpr unsigned char kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
  static constexpr unsigned char kLeadBits[] = {0, 0, 0xC0, 0xE0, 0xF0};
  // The bits outside the payload mask must be exactly the marker for this length. For C2 A0, C2
  // passes as a two-byte lead with payload 2, and the next byte makes it (2 << 6) | 0x20 = 0xA0, a
  // no-break space.
  if ((lead & ~kLeadMask[length]) != kLeadBits[length]) return std::nullopt;
  char32_t c = lead & kLeadMask[length];
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(s[i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (next & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kSmallest[length]) return std::nullopt;  // an overlong form is not UTF-8
  return c;
}

// Returns 0 for continuation bytes (0x80 to 0xBF) and for 0xF8 and above; decode refuses that
// length, which stops the trimming.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// The text without white space (any character of the property, not only ASCII) at its ends.
std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = sequence_length(static_cast<unsigned char>(text.front()));
    const auto c = decode(text, length);
    if (!c || !white(*c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    // Steps back over continuation bytes to the lead byte, looking at no more than four bytes, the
    // longest sequence there is.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const std::size_t length = text.size() - start;
    const auto c = decode(text.substr(start), length);
    if (!c || length != sequence_length(static_cast<unsigned char>(text[start])) || !white(*c))
      break;
    text.remove_suffix(length);
  }
  return text;
}

// Exactly `count` ASCII digits at `at`.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // There is no bounds check: the caller must make sure that at + count lies within the text.
    // parse_rfc3339 does so by its minimum length of 20.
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

// Division in C++ rounds toward zero, but eras before year 0 need rounding down: -1 / 400 is 0,
// while this gives -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  // Years are counted from March, so that a leap day falls at the end of a year and January and
  // February belong to the year before.
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t year_of_era = y - era * 400;
  // (153 * m + 2) / 5 is the number of days before month m counted from March = 0: April (m = 1)
  // gives 31, January (m = 10) gives 306.
  const std::int64_t day_of_year = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era is 400 years or 146097 days. For 1970-01-01, y is 1969, era 4, year_of_era 369 and
  // day_of_era 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + day_of_era - 719468;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  text = trim(text);
  // The shortest accepted form, "1970-01-01T00:00:00Z", has 20 characters. The fixed offsets read
  // below, up to text[19], rely on this check.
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
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  if (text[pos] == '.') {
    ++pos;
    const std::size_t first_digit = pos;
    while (pos < text.size() && digit(text[pos])) ++pos;
    // At least one digit must follow the point, and a zone must follow the digits. The fraction
    // itself is dropped, so "00:00:00.9Z" counts as second 0.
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
    // The zone is taken off to reach UTC: 12:00 at "+02:00" is 10:00 UTC, so the offset is -7200.
    offset = zone[0] == '+' ? -span : span;
  } else {
    return std::nullopt;
  }
  return days_from_civil(*year, *month, *day) * 86400 + std::int64_t{*hour} * 3600 +
         std::int64_t{*minute} * 60 + *second + offset;
}

// Works in unsigned integers because signed overflow would be undefined behaviour. Negative
// seconds still come out right: -11644473600 gives 0, the start of 1601.
std::int64_t from_unix_seconds(std::int64_t seconds) {
  // Wrapping arithmetic, as the unchecked conversion it stands for.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(seconds) * 10000000u +
                                   static_cast<std::uint64_t>(kUnixEpoch));
}

std::int64_t now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return kUnixEpoch;
  // One tick is 100 nanoseconds, so a second after the epoch adds 10,000,000.
  return ns / 100 + kUnixEpoch;
}

}  // namespace yavorn::cfapi::filetime
