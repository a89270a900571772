/*
 * Turns arbitrary bytes into text that stays on one log line, and checks UTF-8 by hand. Both
 * append functions share one scanner, which copies runs of harmless bytes whole and replaces the
 * rest with escapes. At each non-ASCII byte the scanner asks utf8_sequence_length for a length,
 * and only a nonzero answer lets it decode or step over several bytes. Nothing here keeps state
 * between calls; output is only added to the end of the caller's string.
 */
#include "log/text.h"

#include <cstdint>

namespace yavorn::log {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Digits come out lowest first and are then pushed in reverse: 0x1b is stored as 'b', '1' and
// written as "1b". Testing after the first digit makes zero give "0", and eight digits hold any
// 32-bit value.
void append_hex(std::string& out, std::uint32_t value) {
  char digits[8];
  int n = 0;
  do {
    digits[n++] = kHex[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

void append_braced(std::string& out, char kind, std::uint32_t value) {
  out.push_back('\\');
  out.push_back(kind);
  out.push_back('{');
  append_hex(out, value);
  out.push_back('}');
}

// Does no checking: `len` must be a result of 2 to 4 from utf8_sequence_length at the same `pos`.
// For example C2 85 gives 2 << 6 | 5 = 0x85.
std::uint32_t decode(std::string_view text, std::size_t pos, std::size_t len) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  switch (len) {
    case 2:
      return (std::uint32_t{byte(0)} & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3:
      return (std::uint32_t{byte(0)} & 0x0F) << 12 | (std::uint32_t{byte(1)} & 0x3F) << 6 |
             (byte(2) & 0x3F);
    default:
      return (std::uint32_t{byte(0)} & 0x07) << 18 | (std::uint32_t{byte(1)} & 0x3F) << 12 |
             (std::uint32_t{byte(2)} & 0x3F) << 6 | (byte(3) & 0x3F);
  }
}

void append_escaped(std::string& out, std::string_view text, bool quoting) {
  std::size_t plain = 0;  // start of the run of bytes copied unchanged
  std::size_t pos = 0;
  const auto flush = [&] { out.append(text.data() + plain, pos - plain); };
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x20 && c < 0x7F) {
      // Escaping the backslash as well keeps a value that ends in one from cancelling the closing
      // quote.
      if (quoting && (c == '"' || c == '\\')) {
        flush();
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
        plain = ++pos;
      } else {
        ++pos;
      }
      continue;
    }
    if (c < 0x80) {
      flush();
      switch (c) {
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          append_braced(out, 'u', c);
      }
      plain = ++pos;
      continue;
    }
    const std::size_t len = utf8_sequence_length(text, pos);
    // Only one byte is consumed, so scanning resumes at the very next: E2 82 41 becomes
    // \x{e2}\x{82}A.
    if (len == 0) {
      flush();
      append_braced(out, 'x', c);
      plain = ++pos;
      continue;
    }
    // U+0080..U+009F always take two bytes, so longer sequences need no decoding.
    if (len == 2) {
      const std::uint32_t scalar = decode(text, pos, len);
      if (scalar <= 0x9F) {  // C1 controls
        flush();
        append_braced(out, 'u', scalar);
        plain = pos += len;
        continue;
      }
    }
    pos += len;
  }
  flush();
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  // The bounds test makes a sequence cut off by the end of the text invalid instead of reading
  // past it.
  const auto continuation = [&](std::size_t i) {
    return pos + i < text.size() && (at(i) & 0xC0) == 0x80;
  };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (lead == 0xE0 && at(1) < 0xA0) return 0;   // overlong
    if (lead == 0xED && at(1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (lead == 0xF0 && at(1) < 0x90) return 0;   // overlong
    if (lead == 0xF4 && at(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t len = utf8_sequence_length(text, pos);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  append_escaped(out, text, true);
  out.push_back('"');
}

void append_display(std::string& out, std::string_view text) {
  append_escaped(out, text, false);
}

}  // namespace yavorn::log
