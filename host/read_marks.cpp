/*
 * Keeps one process-wide marker in an atomic and passes mode requests to it.
 */
#include "host/read_marks.h"

#include <atomic>

namespace yavorn::host::read_marks {

namespace {

std::atomic<Marker>& current() {
  static std::atomic<Marker> marker{nullptr};
  return marker;
}

}  // namespace

void install(Marker marker) {
  current().store(marker);
}

bool installed() {
  return current().load() != nullptr;
}

std::uint32_t incomplete_mode(int fd, std::uint32_t mode) {
  // Loaded once, so an install(nullptr) between the check and the call cannot null it.
  const Marker marker = current().load();
  return marker != nullptr ? marker(fd, mode) : 0;
}

}  // namespace yavorn::host::read_marks
