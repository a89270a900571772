/*
 * Builds a log line as text: timestamp, level, target, message, then the fields in the order
 * given. format_line appends each part to one string and passes a single scratch buffer to all
 * fields, so formatted numbers and objects reuse its memory. Names, targets, messages and values
 * go through the escaping helpers of log/text.h.
 */
#include "log/line.h"

#include <fmt/format.h>

#include "log/text.h"

namespace yavorn::log {

namespace {

// Pads with zeros to at least width digits: 7 with width 2 gives "07", while a longer number keeps
// all its digits. A minus sign is not counted in the width.
void append_digits(std::string& out, long long value, int width) {
  char buf[24];
  int n = 0;
  const bool negative = value < 0;
  // Negating as unsigned also handles the smallest long long, whose positive counterpart doesn't
  // fit the signed type.
  unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value)
                                  : static_cast<unsigned long long>(value);
  // Collects the digits from last to first, at least one, so that 0 yields a digit.
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) out.push_back('-');
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

void Field::append_value(std::string& out) const {
  switch (kind_) {
    case Kind::Quoted:
    case Kind::Shown:
      out.append(text_);
      return;
    case Kind::Signed:
      out.append(fmt::format_int(signed_).c_str());
      return;
    case Kind::Unsigned:
      out.append(fmt::format_int(unsigned_).c_str());
      return;
    case Kind::Floating:
      fmt::format_to(std::back_inserter(out), "{}", floating_);
      return;
    case Kind::Erased:
      format_(out, erased_);
      return;
  }
}

void Field::append_to(std::string& line, std::string& scratch) const {
  line.push_back(' ');
  append_display(line, name_);
  line.push_back('=');
  std::string_view value = text_;
  // Text kinds already have their characters in text_ and skip the copy; the others are formatted
  // into scratch first.
  if (kind_ != Kind::Quoted && kind_ != Kind::Shown) {
    scratch.clear();
    append_value(scratch);
    value = scratch;
  }
  if (kind_ == Kind::Quoted) {
    append_quoted(line, value);
  } else {
    append_display(line, value);
  }
}

std::chrono::sys_days utc_day(std::chrono::system_clock::time_point time) {
  // floor rounds toward the past, so a time just before 1970 falls on 1969-12-31, where a plain
  // cast would give 1970-01-01.
  return std::chrono::floor<std::chrono::days>(time);
}

void append_date(std::string& out, std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd{day};
  append_digits(out, static_cast<int>(ymd.year()), 4);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.day()), 2);
}

void append_timestamp(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time);
  // Taking the day by floor keeps the remainder between zero and 24 hours, so the clock parts are
  // not negative even before 1970.
  const sys_days day = floor<days>(micros);
  const hh_mm_ss clock{micros - day};
  append_date(out, day);
  out.push_back('T');
  append_digits(out, clock.hours().count(), 2);
  out.push_back(':');
  append_digits(out, clock.minutes().count(), 2);
  out.push_back(':');
  append_digits(out, clock.seconds().count(), 2);
  out.push_back('.');
  append_digits(out, clock.subseconds().count(), 6);
  out.push_back('Z');
}

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
  std::string line;
  // An estimate to save reallocations; longer lines still grow as needed.
  line.reserve(64 + target.size() + message.size() + 24 * fields.size());
  append_timestamp(line, time);
  line.push_back(' ');
  line.append(level_label(level));
  line.push_back(' ');
  append_display(line, target);
  line.append(": ");
  append_display(line, message);
  std::string scratch;
  for (const Field& field : fields) field.append_to(line, scratch);
  line.push_back('\n');
  return line;
}

}  // namespace yavorn::log
