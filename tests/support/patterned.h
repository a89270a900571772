#pragma once
// Bytes no two parts of a large file share, so that a part sent twice or out of place, a mix
// of two versions or zeros show. `start` picks the sequence (never zero).

#include <cstddef>
#include <cstdint>
#include <string>

namespace yavorn::test {

inline std::string patterned(std::size_t size, std::uint64_t start = 0x9E3779B97F4A7C15ull) {
  std::string bytes(size, '\0');
  std::uint64_t x = start;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) {
      bytes[i + k] = static_cast<char>(x >> (8 * k));
    }
  }
  return bytes;
}

}  // namespace yavorn::test
