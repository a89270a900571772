#pragma once
// Which descriptors the host opened O_PATH. Calls on an item itself (f*xattr, fchmod, futimens)
// refuse such a descriptor, so they go by its /proc/self/fd name at once instead of failing
// first. A hint only: a number closed and reused elsewhere may still read as one, and the name
// reaches the item it stands for all the same.

namespace yavorn::host::path_only {

// Notes an O_PATH descriptor just opened.
void note(int fd);

// Forgets a descriptor about to be closed.
void forget(int fd);

bool holds(int fd);

}  // namespace yavorn::host::path_only
