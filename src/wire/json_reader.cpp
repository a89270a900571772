/*
 * Reads JSON text in place, one token at a time, for callers that pull values through a cursor.
 * Each reading method starts at pos_, moves it past what it accepted and returns false on a fault;
 * the first fault is kept as an offset and a message, and error() turns it into a line and column
 * on request. Values that are not wanted go through pass_value, which walks nested data with its
 * own stack. The free functions at the top word the messages and format numbers and strings for
 * them.
 */
#include "wire/json_reader.h"

#include <fmt/format.h>

#include <locale.h>
#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "base/utf8.h"

namespace yavorn::wire {

namespace {

// Bytes that end the plain run of a string: the quote, the backslash, control characters.
constexpr std::array<bool, 256> kStringStop = [] {
  // Bytes from 0x80 up are not stops, so multi-byte UTF-8 runs through as plain text and is
  // validated, where required, on the finished string.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Gives -1 for a byte that is no hex digit; upper and lower case are both accepted.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kControlInString =
    "control character (\\u0000-\\u001F) found while parsing a string";

// Parses the text of a JSON number that is not an integer. The grammar was checked by the
// caller, so only range remains: infinity is refused, an underflow reads as zero.
bool parse_float(std::string_view literal, double& out) {
  // from_chars does not depend on the locale, but reports overflow and underflow with the same
  // error and leaves `out` unset, hence the second attempt below.
  const auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), out);
  if (ec == std::errc() && ptr == literal.data() + literal.size()) return std::isfinite(out);
  // Out of range one way or the other: strtod tells which (infinity or a tiny value).
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  // The literal is a view into a longer text with no terminator of its own, and strtod needs one.
  // With it, 1e400 becomes infinity and is refused, while 1e-400 becomes 0 and is accepted. The
  // fixed "C" locale keeps the decimal point a dot whatever the process has set.
  const std::string copy(literal);
  out = strtod_l(copy.c_str(), nullptr, c_locale);
  return std::isfinite(out);
}

}  // namespace

std::string ReadError::text() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

ReadError make_read_error(std::string_view text, std::size_t offset, std::string message) {
  ReadError e;
  e.message = std::move(message);
  const std::string_view before = text.substr(0, offset);
  const std::size_t last_lf = before.rfind('\n');
  const std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  std::size_t lines = 1;
  for (std::size_t i = 0; i < line_start; ++i) {
    if (before[i] == '\n') ++lines;
  }
  e.line = lines;
  e.column = offset - line_start;
  return e;
}

std::string missing_field_message(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

std::string duplicate_field_message(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

// The wording depends on how many texts there are: two are joined by "or", three or more are
// listed after "one of".
std::string unknown_variant_message(std::string_view text,
                                    std::span<const std::string_view> texts) {
  std::string expected;
  if (texts.empty()) {
    expected = "there are no variants";
  } else if (texts.size() == 1) {
    expected = fmt::format("`{}`", texts[0]);
  } else if (texts.size() == 2) {
    expected = fmt::format("`{}` or `{}`", texts[0], texts[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", texts[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", text, expected);
}

std::string format_float(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
  // Shortest round-trip digits and exponent, then laid out as decimal for moderate exponents
  // and as d.ddde±x otherwise.
  char buf[64];
  // Without a precision argument to_chars writes the fewest digits that read back as the same
  // double, 1500 as 1.5e+03. The sign, digits and exponent are then taken apart and laid out
  // again. The longest such text is 24 bytes, well within the buffer.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  const std::string_view mant = sci.substr(0, e_pos);
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  std::string digits;
  for (const char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  // value = 0.digits × 10^kk
  const int length = static_cast<int>(digits.size());
  // kk is where the decimal point falls, counted from the first digit, and k is how many zeros an
  // integer needs after its digits. 1500 has digits "15", kk 4 and k 2, giving "1500.0"; 12.5 has
  // "125" and kk 2, giving "12.5"; 0.00012 has "12" and kk -3, giving three zeros after "0.". 1e16
  // has kk 17 and so stays "1e16".
  const int kk = exp10 + 1;
  const int k = kk - length;
  if (digits == "0") {
    out += "0.0";
  } else if (0 <= k && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string JsonNumber::describe() const {
  switch (cls) {
    case Class::Unsigned:
      return fmt::format("integer `{}`", u);
    case Class::Signed:
      return fmt::format("integer `{}`", i);
    case Class::Float:
      break;
  }
  return fmt::format("floating point `{}`", format_float(f));
}

std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  out.reserve(text.size() + 10);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Only the first fault is recorded; later calls while the failure unwinds cannot replace it. The
// result is false on every path, so callers can return the call itself.
bool JsonReader::fail_at(std::size_t offset, std::string_view message) {
  if (!failed_) {
    failed_ = true;
    error_offset_ = offset;
    error_message_ = message;
  }
  return false;
}

// For faults found after the offending byte was consumed: pos_ already counts it.
bool JsonReader::fail_here(std::string_view message) {
  return fail_at(pos_, message);
}

// For faults found by peeking, where the offending byte is still ahead. Counting it here gives the
// same column as fail_here would after consuming it; in `{"a"1}` the missing colon is reported at
// offset 5, just past the 1. At the end of the text there is nothing to add.
bool JsonReader::fail_past(std::string_view message) {
  return fail_at(pos_ < text_.size() ? pos_ + 1 : text_.size(), message);
}

ReadError JsonReader::error() const {
  // Finding the line means scanning the text from its start, so that cost falls on failed reads
  // only.
  return make_read_error(text_, error_offset_, error_message_);
}

bool JsonReader::read_hex4(std::uint32_t& out) {
  // With fewer than four bytes left the text ends inside the escape, so this counts as an early
  // end even if one of those bytes is no hex digit.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail_here("EOF while parsing a string");
  }
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    const int v = hex_value(text_[pos_++]);
    if (v < 0) return fail_here("invalid escape");
    n = (n << 4) | static_cast<std::uint32_t>(v);
  }
  out = n;
  return true;
}

// With the backslash consumed; appends the decoded character to the scratch text.
bool JsonReader::read_escape() {
  if (pos_ == text_.size()) return fail_here("EOF while parsing a string");
  const char c = text_[pos_++];
  switch (c) {
    case '"':
      scratch_.push_back('"');
      return true;
    case '\\':
      scratch_.push_back('\\');
      return true;
    case '/':
      scratch_.push_back('/');
      return true;
    case 'b':
      scratch_.push_back('\b');
      return true;
    case 'f':
      scratch_.push_back('\f');
      return true;
    case 'n':
      scratch_.push_back('\n');
      return true;
    case 'r':
      scratch_.push_back('\r');
      return true;
    case 't':
      scratch_.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return fail_here("invalid escape");
  }
  std::uint32_t n1 = 0;
  if (!read_hex4(n1)) return false;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  // Outside the surrogate range the four digits are the whole character. Below this point n1 is a
  // leading surrogate and half a character.
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    utf8::append(scratch_, static_cast<char32_t>(n1));
    return true;
  }
  // A leading surrogate: the trailing one must follow as another \u escape.
  if (pos_ == text_.size()) return fail_here("EOF while parsing a string");
  if (text_[pos_] != '\\') {
    ++pos_;
    return fail_here("unexpected end of hex escape");
  }
  ++pos_;
  if (pos_ == text_.size()) return fail_here("EOF while parsing a string");
  if (text_[pos_] != 'u') {
    ++pos_;
    return fail_here("unexpected end of hex escape");
  }
  ++pos_;
  std::uint32_t n2 = 0;
  if (!read_hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  const std::uint32_t scalar = (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  utf8::append(scratch_, static_cast<char32_t>(scalar));
  return true;
}

// Expects pos_ on the opening quote. A string without escapes comes back as a view into the text
// itself; one with escapes is built in scratch_ and the view points there. Such a view lasts only
// until the next string with an escape is read, so copy it, or finish with it, before reading on.
bool JsonReader::read_string(std::string_view& out) {
  ++pos_;  // the opening quote
  std::size_t start = pos_;
  bool copied = false;
  const std::size_t size = text_.size();
  const char* data = text_.data();
  for (;;) {
    std::size_t i = pos_;
    while (i < size && !kStringStop[static_cast<unsigned char>(data[i])]) ++i;
    if (i == size) {
      pos_ = size;
      return fail_here("EOF while parsing a string");
    }
    const char c = data[i];
    if (c == '"') {
      if (copied) {
        scratch_.append(data + start, i - start);
        out = scratch_;
      } else {
        out = std::string_view(data + start, i - start);
      }
      pos_ = i + 1;
      // Checked once on the decoded result; the fault is therefore placed after the closing quote,
      // not at the bad byte.
      if (require_utf8_ && !utf8::is_valid(out)) return fail_here("invalid unicode code point");
      return true;
    }
    if (c == '\\') {
      // scratch_ is cleared at the first escape, not on entry, so strings without escapes never
      // touch it. For `a\nb` it receives "a", then the decoded line feed, then "b" when the
      // closing quote is met.
      if (!copied) {
        scratch_.clear();
        copied = true;
      }
      scratch_.append(data + start, i - start);
      pos_ = i + 1;
      if (!read_escape()) return false;
      // The next plain run begins after the escape; otherwise its raw characters would be copied
      // in as well.
      start = pos_;
      continue;
    }
    pos_ = i + 1;
    return fail_here(kControlInString);
  }
}

// A skipped string's escapes are checked for form only; what a \u escape holds is not looked
// at.
bool JsonReader::skip_escape() {
  if (pos_ == text_.size()) return fail_here("EOF while parsing a string");
  switch (text_[pos_++]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return true;
    case 'u': {
      std::uint32_t ignored = 0;
      return read_hex4(ignored);
    }
    default:
      return fail_here("invalid escape");
  }
}

// Finds the closing quote without decoding. Neither scratch_ nor UTF-8 validity is involved, so a
// view from read_string stays usable across it.
bool JsonReader::skip_string() {
  ++pos_;
  const std::size_t size = text_.size();
  const char* data = text_.data();
  for (;;) {
    std::size_t i = pos_;
    while (i < size && !kStringStop[static_cast<unsigned char>(data[i])]) ++i;
    if (i == size) {
      pos_ = size;
      return fail_here("EOF while parsing a string");
    }
    pos_ = i + 1;
    if (data[i] == '"') return true;
    if (data[i] != '\\') return fail_here(kControlInString);
    if (!skip_escape()) return false;
  }
}

bool JsonReader::read_number(JsonNumber& out) {
  return scan_number(out, true);
}

// Expects pos_ on a minus sign or a digit. One pass checks the grammar and adds up the integer; a
// fraction, an exponent or too many digits turn the number into a float, which is then parsed
// again from its text. With check_range false only the grammar counts and `out` is not a usable
// value.
bool JsonReader::scan_number(JsonNumber& out, bool check_range) {
  const std::size_t start = pos_;
  const std::size_t size = text_.size();
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ == size) return fail_here("EOF while parsing a value");
  const char first = text_[pos_++];
  std::uint64_t significand = 0;
  bool nonzero = false;
  bool is_float = false;
  if (first == '0') {
    // JSON allows no leading zeros, so "01" fails at its second digit.
    if (pos_ < size && is_digit(text_[pos_])) return fail_past("invalid number");
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    nonzero = true;
    while (pos_ < size && is_digit(text_[pos_])) {
      const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
      if (!is_float) {
        // Tests before multiplying, since the product itself could wrap. With 1844674407370955161
        // so far, a next digit of 5 still fits and gives the largest 64-bit value, while 6 does
        // not. The remaining digits are then consumed without being added up.
        if (significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          is_float = true;  // too long for an integer: a floating-point value
        } else {
          significand = significand * 10 + d;
        }
      }
      ++pos_;
    }
  } else {
    return fail_here("invalid number");
  }
  if (pos_ < size && text_[pos_] == '.') {
    ++pos_;
    const std::size_t digits_from = pos_;
    while (pos_ < size && is_digit(text_[pos_])) {
      // Only whether some digit before the exponent is nonzero matters here: zero stays zero under
      // any exponent, so it must not be refused for a huge one.
      if (text_[pos_] != '0') nonzero = true;
      ++pos_;
    }
    if (pos_ == digits_from) {
      return pos_ == size ? fail_here("EOF while parsing a value") : fail_past("invalid number");
    }
    is_float = true;
  }
  bool exponent_overflow = false;
  if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    bool positive_exp = true;
    if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-')) {
      positive_exp = text_[pos_] == '+';
      ++pos_;
    }
    if (pos_ == size) return fail_here("EOF while parsing a value");
    const char c = text_[pos_++];
    if (!is_digit(c)) return fail_here("invalid number");
    std::int64_t exp = c - '0';
    while (pos_ < size && is_digit(text_[pos_])) {
      const int d = text_[pos_++] - '0';
      if (!exponent_overflow) {
        exp = exp * 10 + d;
        // Stopping at the 32-bit limit also keeps `exp` from overflowing, however many digits
        // follow. 1e9999999999 is refused, while 0e9999999999 and 1e-9999999999 read as zero. The
        // exponent is used for nothing else; parse_float takes it from the text.
        if (exp > std::numeric_limits<std::int32_t>::max()) {
          if (nonzero && positive_exp && check_range) return fail_here("number out of range");
          exponent_overflow = true;  // reads as zero
        }
      }
    }
    is_float = true;
  }
  if (!is_float) {
    if (!negative) {
      out.cls = JsonNumber::Class::Unsigned;
      out.u = significand;
      return true;
    }
    constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
    // Negative integers go down to -2^63; a larger magnitude falls through to a float. So does
    // "-0", because an integer could not keep its sign.
    if (significand != 0 && significand <= min_magnitude) {
      out.cls = JsonNumber::Class::Signed;
      // The magnitude 2^63 has no positive int64_t counterpart, so it cannot be converted and
      // negated like the others.
      out.i = significand == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(significand);
      return true;
    }
  }
  out.cls = JsonNumber::Class::Float;
  if (exponent_overflow) {
    out.f = negative ? -0.0 : 0.0;
    return true;
  }
  if (!check_range) return true;
  if (!parse_float(text_.substr(start, pos_ - start), out.f)) {
    return fail_here("number out of range");
  }
  return true;
}

bool JsonReader::skip_number() {
  // Only the grammar matters for a skipped number: its range is not looked at.
  JsonNumber ignored;
  return scan_number(ignored, false);
}

// The caller has peeked the first letter and `rest` holds the others. What follows the word is not
// looked at: in "nullx" the x is left for the next read to refuse.
bool JsonReader::read_word(std::string_view rest) {
  ++pos_;
  for (const char expected : rest) {
    if (pos_ == text_.size()) return fail_here("EOF while parsing a value");
    if (text_[pos_++] != expected) return fail_here("expected ident");
  }
  return true;
}

bool JsonReader::read_colon() {
  const int c = peek();
  if (c == ':') {
    ++pos_;
    return true;
  }
  return fail_past(c < 0 ? "EOF while parsing an object" : "expected `:`");
}

// Called before each element, with the opening bracket consumed and `first` true at the start. It
// steps over the comma but leaves the closing bracket for the caller when `more` is false. For
// `1,2]` it stops at 1, then at 2, then on the bracket. A comma before the first element is not
// refused here; it is left in place as the start of a value, which no value can be.
bool JsonReader::next_element(bool& first, bool& more) {
  int c = peek();
  if (c == ']') {
    more = false;
    return true;
  }
  if (c == ',' && !first) {
    ++pos_;
    c = peek();
  } else if (c >= 0) {
    if (!first) return fail_past("expected `,` or `]`");
    first = false;
  } else {
    return fail_past("EOF while parsing a list");
  }
  if (c == ']') return fail_past("trailing comma");
  if (c < 0) return fail_past("EOF while parsing a value");
  more = true;
  return true;
}

// For callers that have read all the elements they accept: it consumes the closing bracket and
// treats a further element as a fault.
bool JsonReader::end_array() {
  const int c = peek();
  if (c == ']') {
    ++pos_;
    return true;
  }
  if (c == ',') {
    ++pos_;
    return fail_past(peek() == ']' ? "trailing comma" : "trailing characters");
  }
  return fail_past(c < 0 ? "EOF while parsing a list" : "trailing characters");
}

// Follows the same protocol as next_element, but also reads the key and leaves the colon to
// read_colon. The key may point into scratch_, so it has to be matched or copied before the
// member's value is read.
bool JsonReader::next_key(bool& first, bool& more, std::string_view& key) {
  int c = peek();
  if (c == '}') {
    more = false;
    return true;
  }
  if (c == ',' && !first) {
    ++pos_;
    c = peek();
  } else if (c >= 0) {
    if (!first) return fail_past("expected `,` or `}`");
    first = false;
  } else {
    return fail_past("EOF while parsing an object");
  }
  if (c == '"') {
    more = true;
    return read_string(key);
  }
  if (c == '}') return fail_past("trailing comma");
  return fail_past(c < 0 ? "EOF while parsing a value" : "key must be a string");
}

// Passes over a key and its colon, leaving the cursor where the member's value starts. `whole`
// selects full decoding of the key or a check of its form only.
bool JsonReader::skip_member_key(bool whole) {
  const int c = peek();
  if (c == '"') {
    std::string_view ignored;
    if (!(whole ? read_string(ignored) : skip_string())) return false;
    return read_colon();
  }
  return fail_past(c < 0 ? "EOF while parsing an object" : "key must be a string");
}

// Checks form only: 1e400 or a lone surrogate escape passes here but fails in check_value, which
// reads strings and numbers as if they were kept. check_value may also overwrite scratch_, and
// with it a key still held as a view.
bool JsonReader::skip_value() {
  return pass_value(false);
}

bool JsonReader::check_value() {
  return pass_value(true);
}

// Walks one value of any depth without recursion, keeping an entry in frames_ for each open list
// or object, so deep nesting cannot exhaust the call stack. For `[{"a":1},2]` it pushes the list,
// then the object, pops the object after 1, reads 2 and pops the list. It stops right behind the
// value and does not look at what follows.
bool JsonReader::pass_value(bool whole) {
  frames_.clear();
  for (;;) {
    // A value starts here.
    const int c = peek();
    // Becomes false when a non-empty list or object has just been opened: its first value comes
    // next, so the closing loop must be left out for this round.
    bool done_value = true;
    switch (c) {
      case -1:
        return fail_past("EOF while parsing a value");
      case 'n':
        if (!read_word("ull")) return false;
        break;
      case 't':
        if (!read_word("rue")) return false;
        break;
      case 'f':
        if (!read_word("alse")) return false;
        break;
      case '"': {
        std::string_view ignored;
        if (!(whole ? read_string(ignored) : skip_string())) return false;
        break;
      }
      case '[': {
        ++pos_;
        const int next = peek();
        // An empty list is complete at once and gets no frame; an empty object is treated alike
        // below.
        if (next == ']') {
          ++pos_;
        } else if (next < 0) {
          return fail_past("EOF while parsing a list");
        } else {
          frames_.push_back('[');
          done_value = false;
        }
        break;
      }
      case '{': {
        ++pos_;
        if (peek() == '}') {
          ++pos_;
        } else {
          frames_.push_back('{');
          if (!skip_member_key(whole)) return false;
          done_value = false;
        }
        break;
      }
      default:
        if (c == '-' || is_digit(static_cast<char>(c))) {
          JsonNumber ignored;
          if (!(whole ? read_number(ignored) : skip_number())) return false;
          break;
        }
        return fail_past("expected value");
    }
    if (!done_value) continue;
    // After a value: close frames or move to the next element or member.
    for (;;) {
      // No frame left means the value asked for has ended, be it a scalar or the outermost
      // container.
      if (frames_.empty()) return true;
      const bool in_list = frames_.back() == '[';
      const int n = peek();
      if (n == ',') {
        ++pos_;
        const int after = peek();
        if (after == (in_list ? ']' : '}')) return fail_past("trailing comma");
        // Where a member must begin after a comma, the end of the text reads as `next_key`
        // reports it, so a fault is named alike whether its value is kept or skipped.
        if (!in_list && after < 0) return fail_past("EOF while parsing a value");
        if (!in_list && !skip_member_key(whole)) return false;
        // The comma, and in an object the next key and colon, are consumed, so the outer loop can
        // read the next value.
        break;
      }
      if (n == (in_list ? ']' : '}')) {
        ++pos_;
        frames_.pop_back();
        // A closed container is itself a finished value of the one around it, so the same checks
        // run again one level up.
        continue;
      }
      if (n < 0)
        return fail_past(in_list ? "EOF while parsing a list" : "EOF while parsing an object");
      return fail_past(in_list ? "expected `,` or `]`" : "expected `,` or `}`");
    }
  }
}

// Reports that a well-formed value of the wrong kind was found, for example "invalid type: null,
// expected" and the caller's text. Scalars are read first, so the fault lies behind them, and a
// malformed one reports its own syntax fault instead. Lists and objects are only peeked at, which
// puts the fault at their opening bracket. The result is false on every path.
bool JsonReader::invalid_type(std::string_view expected) {
  const int c = peek();
  std::string found;
  switch (c) {
    case 'n':
      if (!read_word("ull")) return false;
      found = "null";
      break;
    case 't':
      if (!read_word("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      if (!read_word("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      std::string_view s;
      if (!read_string(s)) return false;
      found = describe_string(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        JsonNumber n;
        if (!read_number(n)) return false;
        found = n.describe();
        break;
      }
      return fail_past(c < 0 ? "EOF while parsing a value" : "expected value");
  }
  return fail_here(invalid_type_message(found, expected));
}

// For a number already read whose kind fits but whose value does not; the fault is placed where
// the cursor stands.
bool JsonReader::invalid_value(const JsonNumber& found, std::string_view expected) {
  return fail_here(invalid_value_message(found.describe(), expected));
}

// To be called after the outermost value, since the value readers accept whatever follows them.
bool JsonReader::finish() {
  if (peek() >= 0) return fail_past("trailing characters");
  return true;
}

}  // namespace yavorn::wire
