#pragma once
// The seam between the placeholder side, which gives an incomplete file its mode, and the reads
// listener (`host/fanotify`), which must have the file watched before any reader may open it.
// The listener installs the marker; the placeholder side hands it the descriptor it already
// holds, so no unit below the listener calls up to it.

#include <cstdint>

namespace yavorn::host::read_marks {

// Has the inode open as `fd` marked and returns the mode an incomplete file may carry now:
// `mode` once marked, 0 when the mark is refused or nothing listens.
using Marker = std::uint32_t (*)(int fd, std::uint32_t mode);

// Installs the marker (nullptr removes it).
void install(Marker marker);

bool installed();

// The installed marker's answer; 0 without one: an incomplete file nobody serves stays closed.
std::uint32_t incomplete_mode(int fd, std::uint32_t mode);

}  // namespace yavorn::host::read_marks
