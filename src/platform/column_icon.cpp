/*
 * Draws a small table icon in code and lays it out as a Windows .ico file in memory. The directory
 * comes first, with each image's size and offset computed ahead, then the images in that same
 * order. All numbers pass through little-endian writers, and the finished bytes are built once and
 * shared by later callers.
 */
#include "platform/column_icon.h"

#include <array>

namespace yavorn::platform {

namespace {

// Low byte first; bits above the sixteenth are dropped, which put32 relies on for neither half
// since it splits the value beforehand.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// Bytes of one image: the bitmap header, the pixels bottom row first, the AND mask.
std::uint32_t image_size(std::uint32_t side) {
  // One bit per pixel, each row padded to a multiple of four bytes: 24 pixels need 3 bytes but
  // take 4.
  const std::uint32_t mask_row = (side + 31) / 32 * 4;
  return 40 + side * side * 4 + mask_row * side;
}

// A small table: a dark blue frame, a header row, and rule lines on white.
std::array<std::uint8_t, 4> pixel(std::uint32_t side, std::uint32_t x, std::uint32_t y) {
  constexpr std::array<std::uint8_t, 4> clear{0, 0, 0, 0};
  constexpr std::array<std::uint8_t, 4> frame{0x8B, 0x4A, 0x1F, 0xFF};  // BGRA
  constexpr std::array<std::uint8_t, 4> paper{0xFF, 0xFF, 0xFF, 0xFF};
  constexpr std::array<std::uint8_t, 4> rule{0xC8, 0xB4, 0xA0, 0xFF};
  const std::uint32_t margin = side / 8;
  if (x < margin || y < margin || x >= side - margin || y >= side - margin) return clear;
  if (x == margin || y == margin || x == side - margin - 1 || y == side - margin - 1) return frame;
  const std::uint32_t header = margin + side / 5;
  if (y <= header) return frame;
  // Only rows below the header get here, so the unsigned subtraction cannot wrap. At side 16 the
  // header ends at row 5 and rules fall on rows 8 and 11.
  if ((y - header) % (side / 6 + 1) == 0) return rule;
  return paper;
}

void put_image(std::vector<std::uint8_t>& out, std::uint32_t side) {
  const std::uint32_t mask_row = (side + 31) / 32 * 4;
  put32(out, 40);
  put32(out, side);
  put32(out, side * 2);  // the colour rows and the mask rows
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);
  // Must stay equal to image_size less the 40 header bytes, or the directory's offsets go wrong.
  put32(out, side * side * 4 + mask_row * side);
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);
  for (std::uint32_t row = 0; row < side; ++row) {
    const std::uint32_t y = side - 1 - row;
    for (std::uint32_t x = 0; x < side; ++x) {
      const auto p = pixel(side, x, y);
      out.insert(out.end(), p.begin(), p.end());
    }
  }
  // The alpha channel decides transparency; the mask stays clear.
  out.insert(out.end(), static_cast<std::size_t>(mask_row) * side, 0);
}

std::vector<std::uint8_t> build_icon() {
  constexpr std::array<std::uint32_t, 3> sides{16, 24, 32};
  std::vector<std::uint8_t> out;
  out.reserve(kColumnIconSize);
  put16(out, 0);
  put16(out, 1);  // an icon
  put16(out, sides.size());
  // The first image follows the 6-byte header and three 16-byte entries, so offsets run 54, 1182,
  // 3622 and the file ends at 7886, the reserved size.
  std::uint32_t offset = 6 + 16 * sides.size();
  for (const std::uint32_t side : sides) {
    out.push_back(static_cast<std::uint8_t>(side));
    out.push_back(static_cast<std::uint8_t>(side));
    out.push_back(0);
    out.push_back(0);
    put16(out, 1);
    put16(out, 32);
    put32(out, image_size(side));
    put32(out, offset);
    offset += image_size(side);
  }
  for (const std::uint32_t side : sides) put_image(out, side);
  return out;
}

}  // namespace

const std::vector<std::uint8_t>& column_icon_bytes() {
  // Built on the first call; initialisation of a local static is thread-safe.
  static const std::vector<std::uint8_t> bytes = build_icon();
  return bytes;
}

}  // namespace yavorn::platform
