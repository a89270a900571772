/*
 * Keeps a lock-free bitmap of descriptor numbers: note sets a bit, forget clears it and holds
 * reads it. A number outside 0 to 65,535 is never recorded and reads as not held, before any index
 * or shift is worked out.
 */
#include "host/beneath/path_only.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace yavorn::host::path_only {

namespace {

// One bit for each of the first 65,536 descriptor numbers.
constexpr int kHinted = 1 << 16;
std::array<std::atomic<std::uint64_t>, kHinted / 64> bits{};

// Descriptor 70 is bit 6 of word 1.
std::uint64_t bit_of(int fd) {
  return std::uint64_t{1} << (fd % 64);
}

std::atomic<std::uint64_t>& word_of(int fd) {
  return bits[static_cast<std::size_t>(fd / 64)];
}

}  // namespace

void note(int fd) {
  if (fd >= 0 && fd < kHinted) word_of(fd).fetch_or(bit_of(fd), std::memory_order_relaxed);
}

void forget(int fd) {
  if (fd >= 0 && fd < kHinted) word_of(fd).fetch_and(~bit_of(fd), std::memory_order_relaxed);
}

bool holds(int fd) {
  return fd >= 0 && fd < kHinted && (word_of(fd).load(std::memory_order_relaxed) & bit_of(fd)) != 0;
}

}  // namespace yavorn::host::path_only
