/*
 * Checks, repairs, measures and builds UTF-8 byte strings. Validity is decided by sequence_length:
 * is_valid stops at its first 0, while to_lossy copies what it accepts and otherwise asks
 * maximal_subpart how far to skip. Counting works differently: count_scalars and prefix_bytes
 * check nothing and merely count the bytes that are not continuation bytes, so their results mean
 * something only for text that is already valid.
 */
#include "base/utf8.h"

#include <cstdlib>

namespace yavorn::utf8 {

namespace {

bool continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// How many bytes of a sequence starting at `pos` form a valid prefix (a "maximal subpart"),
// at least 1; used to decide how much one U+FFFD replaces.
std::size_t maximal_subpart(std::string_view text, std::size_t pos) {
  const auto c0 = static_cast<unsigned char>(text[pos]);
  std::size_t need = 0;
  // These bounds apply to the second byte alone, where overlong forms, surrogates and values above
  // U+10FFFF show. ED A0 80 would be U+D800: A0 is above the 9F limit, so the subpart is just the
  // byte ED.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t len = 1;
  for (std::size_t i = 0; i < need; ++i) {
    // A sequence cut off by the end of the text counts as one subpart: a final E2 82 gives 2.
    if (pos + len >= text.size()) return len;
    const auto c = static_cast<unsigned char>(text[pos + len]);
    const unsigned char l = i == 0 ? lo : 0x80;
    const unsigned char h = i == 0 ? hi : 0xBF;
    if (c < l || c > h) return len;
    ++len;
  }
  return len;  // unreachable for an invalid sequence
}

}  // namespace

std::size_t sequence_length(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  const auto c0 = static_cast<unsigned char>(text[pos]);
  if (c0 < 0x80) return 1;
  const std::size_t sub = maximal_subpart(text, pos);
  std::size_t want = 0;
  if (c0 >= 0xC2 && c0 <= 0xDF)
    want = 2;
  else if (c0 >= 0xE0 && c0 <= 0xEF)
    want = 3;
  else if (c0 >= 0xF0 && c0 <= 0xF4)
    want = 4;
  // A broken or truncated sequence leaves `sub` below `want`. A byte that can start nothing leaves
  // `want` at 0, so it gives 0 as well.
  return sub == want ? want : 0;
}

bool is_valid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t len = sequence_length(text, pos);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string to_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++pos;
      continue;
    }
    const std::size_t len = sequence_length(text, pos);
    if (len != 0) {
      out.append(text.substr(pos, len));
      pos += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // The subpart is at least 1 byte long, so the loop moves on even over garbage. E2 82 41
      // becomes one U+FFFD followed by "A".
      pos += maximal_subpart(text, pos);
    }
  }
  return out;
}

std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0;
  for (const char ch : text) {
    if (!continuation(static_cast<unsigned char>(ch))) ++n;
  }
  return n;
}

std::size_t prefix_bytes(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  std::size_t seen = 0;
  while (pos < text.size()) {
    if (!continuation(static_cast<unsigned char>(text[pos]))) {
      // Tested before counting, so the cut falls on the first byte of scalar n + 1 and splits no
      // character: for C3 A9 61 and n = 1 the result is 2.
      if (seen == n) return pos;
      ++seen;
    }
    ++pos;
  }
  return text.size();
}

// The value is not checked, so the caller must pass a real scalar value. U+20AC takes the
// three-byte branch and becomes E2 82 AC.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // A variable that is set but empty gives an empty string, not none.
  std::string text(value);
  if (!is_valid(text)) return std::nullopt;
  return text;
}

}  // namespace yavorn::utf8
