#pragma once
// Reads of online-only files by real programs, served through fanotify pre-content events.
//
// Every placeholder file whose bytes are not all on disk carries an inode FAN_PRE_ACCESS
// mark. A program's read (or write) of it stops in the kernel until the listener answers:
//   - events of this process, and of full or ordinary files (or of ranges already on disk),
//     are allowed at once on the listener's thread;
//   - any other raises FETCH_DATA (through hydrate_hook, as the reading program: its pid and
//     executable) on a waiter thread of this module, one per file being fetched, at most
//     `max_waiters` at a time, the rest queued in the listener. A fetch of a file already
//     being fetched joins it. Success allows the read; a failure, a deadline or no provider
//     denies it with EIO.
//
// An incomplete file gets its read permission only once its mark is in place; without the
// listener (or when the kernel refuses the mark) it keeps mode 0, so a program gets
// "permission denied" and never reads zeros. Needs root (CAP_SYS_ADMIN) and a kernel with
// pre-content events (6.14 on); `start` tells why it is off otherwise.
//
// Closing the group lets the kernel allow what is still pending and drops every mark, so
// `stop` first denies what waits and takes the read permission back from the incomplete
// files it opened up. A crash cannot do that: files opened up then stay readable (as zeros)
// until the agent starts again and `settle` marks them or takes the permission back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace yavorn::host::fanotify {

struct Options {
  // Waiter threads at most; further files wait in the listener's queue.
  std::size_t max_waiters = 16;
};

// Starts the listener. Empty when it runs (started now or earlier); else why it is off.
std::optional<std::string> start(Options options = {});

// `start`, then `settle` on every registered root: what the agent calls at start-up.
std::optional<std::string> start_and_settle(Options options = {});

// Makes every incomplete placeholder file below `root` agree with the listener: marked and
// readable while it runs (files made by an earlier run, or left readable by one that ended
// without `stop`), mode 0 while it does not. Returns how many files changed.
std::size_t settle(const std::string& root);

// Stops the listener: pending reads are denied with EIO, waiting fetches abandoned, every
// thread joined, and incomplete files opened up for readers become mode 0 again.
void stop();

bool running();

// The mode an incomplete file may carry now. With the listener running, marks the inode
// (`path` followed when `follow`, as "/proc/self/fd/N" is) and gives the read bits of `mode`;
// when the mark is refused, or the listener is off, 0. The first refusal is logged once.
std::uint32_t incomplete_mode(const std::string& path, bool follow, std::uint32_t mode);

// Counters for tests: events answered at once, files fetched or queued now.
struct Stats {
  std::uint64_t allowed_at_once = 0;
  std::uint64_t fetches_raised = 0;
  std::uint64_t denied = 0;
  std::size_t running_waiters = 0;
  std::size_t queued_files = 0;
  // Events waiting for a fetch (joined or queued).
  std::size_t pending_events = 0;
  // Incomplete files opened up for readers that `stop` would close again.
  std::size_t opened_files = 0;
};
Stats stats();

}  // namespace yavorn::host::fanotify
