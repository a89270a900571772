/*
 * Converts strictly between UTF-8 and UTF-16: one malformed sequence makes the whole result none,
 * with no replacement characters, while empty input gives an empty string.
 */
#include "host/common/utf16.h"

namespace yavorn::host {

std::optional<std::string> to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
      // Each surrogate carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      // A low surrogate reached here has no high one before it, since a valid pair is consumed
      // whole above.
      return std::nullopt;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::optional<std::u16string> to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c0 = static_cast<unsigned char>(text[i]);
    char32_t c = 0;
    std::size_t extra = 0;
    char32_t least = 0;  // the smallest value a sequence of this length may carry
    if (c0 < 0x80) {
      c = c0;
    } else if ((c0 & 0xE0) == 0xC0) {
      c = c0 & 0x1F;
      extra = 1;
      least = 0x80;
    } else if ((c0 & 0xF0) == 0xE0) {
      c = c0 & 0x0F;
      extra = 2;
      least = 0x800;
    } else if ((c0 & 0xF8) == 0xF0) {
      c = c0 & 0x07;
      extra = 3;
      least = 0x10000;
    } else {
      return std::nullopt;
    }
    // Checked before the loop so that text[i + k] can't run past the end of a truncated sequence.
    if (text.size() - i <= extra && extra > 0) return std::nullopt;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below the least value 0x80), values past the
    // Unicode limit, and surrogates encoded as UTF-8.
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    i += extra + 1;
    if (c >= 0x10000) {
      // 0x1F600 becomes 0xF600 here, which splits into 0x3D and 0x200, giving D83D DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

}  // namespace yavorn::host
