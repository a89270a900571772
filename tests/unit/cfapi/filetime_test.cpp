// FILETIME conversions and the RFC 3339 reader.
#include "cfapi/filetime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace yavorn::cfapi::filetime {
namespace {

// 2024-03-05T10:20:30Z.
constexpr std::int64_t kSample = 1709634030;

TEST(Rfc3339, ReadsTheAcceptedForms) {
  // An offset is subtracted to reach UTC, so 11:20:30+01:00 and 05:50:30-04:30 both mean
  // 10:20:30Z. Fractions are dropped, not rounded. White space around the text is skipped,
  // including U+00A0 and U+3000. A day past the month's end runs on into the next month:
  // 2023-02-31 gives 3 March. Second 60 likewise becomes the first second of the next minute, here
  // the start of 2017.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"2024-03-05T10:20:30Z", kSample},
      {"2024-03-05 11:20:30.123+01:00", kSample},
      {"2024-03-05 10:20:30.123+01:00", kSample - 3600},
      {"2024-03-05t10:20:30z", kSample},
      {"2024-03-05T10:20:30.000000001Z", kSample},
      {"2024-03-05T05:50:30-04:30", kSample},
      {"  2024-03-05T10:20:30Z\n", kSample},
      {"\xC2\xA0"
       "2024-03-05T10:20:30Z\xE3\x80\x80",
       kSample},
      {"2016-12-31T23:59:60Z", 1483228800},
      {"2023-02-31T00:00:00Z", 1677801600},
      {"2024-02-31T00:00:00Z", 1709337600},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"0000-01-01T00:00:00Z", -62167219200},
      {"2024-03-05T10:20:30+-1:00", kSample + 3600},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(parse_rfc3339(text), seconds) << text;
}

TEST(Rfc3339, RefusesEveryDeviation) {
  // These sit just past what the reader accepts: second 61 where 60 passes, and day 32 where 31
  // passes in February. Fields have fixed widths, a dot needs digits after it, and the text must
  // end in one zone, either Z or an offset with a colon. White space is refused once it stands
  // inside the text.
  for (const char* text : {
           "",
           "2024-03-05T10:20:30",
           "2024-03-05T10:20:30.Z",
           "2024-03-05T10:20:30.123",
           "2024-3-05T10:20:30Z",
           "2024-03-05T24:00:00Z",
           "2024-03-05T10:60:00Z",
           "2024-03-05T10:20:61Z",
           "2024-13-05T10:20:30Z",
           "2024-00-05T10:20:30Z",
           "2024-03-00T10:20:30Z",
           "2024-03-32T10:20:30Z",
           "2024-03-05T10:20:30+0100",
           "2024-03-05T10:20:30+24:00",
           "2024-03-05T10:20:30+01:60",
           "2024-03-05T10:20:30+01:00Z",
           "2024-03-05T10:20:30ZZ",
           "2024-03-05X10:20:30Z",
           "2024/03/05T10:20:30Z",
           "2024-03-05T10-20-30Z",
           "+024-03-05T10:20:30Z",
           "2024-03-05T10:20:30 Z",
           "2024-03-05T1a:20:30Z",
           "2024-03-05T10:20:30\xC2\x80Z",
       }) {
    EXPECT_EQ(parse_rfc3339(text), std::nullopt) << text;
  }
}

TEST(Filetime, ConversionsFromUnixTime) {
  // FILETIME counts 100-nanosecond units from 1601, so the Unix epoch is 11644473600 seconds times
  // 10000000. The same number of seconds before 1970 must therefore give exactly 0.
  EXPECT_EQ(from_unix_seconds(0), 116444736000000000);
  EXPECT_EQ(from_unix_seconds(1), 116444736010000000);
  EXPECT_EQ(from_unix_seconds(-11644473600), 0) << "1601-01-01";
  EXPECT_EQ(from_unix_seconds(kSample), kSample * 10000000 + kUnixEpoch);

  // Days are counted from 1970-01-01 and go negative before it. The neighbours 2024-02-29 and
  // 2024-03-01 give 19782 and 19783, which shows that the leap day is counted once.
  const std::vector<std::pair<std::array<std::int64_t, 3>, std::int64_t>> days = {
      {{1970, 1, 1}, 0},      {{1969, 12, 31}, -1}, {{2000, 3, 1}, 11017},
      {{2024, 2, 29}, 19782}, {{1, 1, 1}, -719162}, {{2024, 3, 1}, 19783},
  };
  for (const auto& [date, count] : days)
    EXPECT_EQ(days_from_civil(date[0], date[1], date[2]), count) << date[0];

  // The exact time cannot be known, so the call is bracketed by two clock readings. The check
  // relies on the system clock not being set back in between.
  const auto before = std::chrono::system_clock::now();
  const std::int64_t now_ft = now();
  const auto after = std::chrono::system_clock::now();
  // Divides nanoseconds into whole 100-nanosecond units, dropping the remainder, then moves the
  // start from 1970 to 1601.
  const auto to_ft = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() /
               100 +
           kUnixEpoch;
  };
  EXPECT_GE(now_ft, to_ft(before));
  EXPECT_LE(now_ft, to_ft(after));
}

}  // namespace
}  // namespace yavorn::cfapi::filetime
