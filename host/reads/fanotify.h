#pragma once
// Reads of online-only files by real programs, served through fanotify pre-content events
// that the reads service (a separate privileged process, `reads/`) holds for this agent.
//
// At start the agent connects to the service (its socket: YAVORN_READS_SOCKET, else
// /run/yavorn-reads/reads.sock; the server must be uid 0) and registers its roots folder.
// Every placeholder file whose bytes are not all on disk is marked through the service. A
// program's read (or write) of it stops in the kernel while the service hands the access
// here:
//   - accesses of full or ordinary files (or of ranges already on disk) are allowed at once;
//     the service allows this process's own accesses itself;
//   - any other raises FETCH_DATA (through hydrate_hook, as the reading program: its pid and
//     executable) on a thread of this module, one per file being fetched, at most
//     `max_waiters` at a time, the rest queued. The thread that reads an event fetches its
//     file itself: the other threads of the pool wait on the service's socket already, and
//     its next message wakes one of them (none is woken for the fetch). A fetch of a file
//     already being fetched joins it. Success allows the read; a failure, a deadline or no
//     provider denies it with EIO.
//
// An incomplete file gets its read permission only once the service confirms its mark;
// without the service (or when the mark is refused) it keeps mode 0, so a program gets
// "permission denied" and never reads zeros. The service keeps the marks when this agent
// stops or dies, and denies their reads with EIO until an agent of the same roots folder
// is back. A root agent that finds no service starts one, detached from itself.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "host/files/read_marks.h"

namespace yavorn::host::fanotify {

struct Options {
  // Files fetched at once at most; further files wait in the listener's queue.
  std::size_t max_waiters = 16;
  // The folder holding every sync root of this agent: what it registers with the service.
  std::string roots_folder;
  // How long a thread with nothing to fetch stays for the next file (two always stay).
  std::chrono::milliseconds linger{10'000};
};

// Starts the listener. Empty when it runs (started now or earlier); else why it is off.
std::optional<std::string> start(Options options = {});

// `start`, then `settle` on every registered root: what the agent calls at start-up.
std::optional<std::string> start_and_settle(Options options = {});

// Makes every incomplete placeholder file below `root` agree with the service: marked and
// readable while the agent is connected to it, mode 0 while it is not. Returns how many
// files changed mode.
std::size_t settle(const std::string& root);

// Stops the listener: pending reads are denied with EIO, waiting fetches abandoned, every
// thread joined. Modes stay as they are: the service denies reads of marked files until an
// agent of this roots folder is back.
void stop();

bool running();

// How long the listener waits before it tries the service again after `failures` attempts in a
// row that brought no working connection: at once after losing one that worked, then longer
// with each failure, up to a bound.
std::chrono::milliseconds reconnect_delay(std::uint32_t failures);

// The mode an incomplete file, open as `fd`, may carry now. While connected to the service,
// has it mark the inode and gives `mode`, the mode of the complete file (a writable document
// keeps its write bits: a write into the file waits for its bytes as a read does); when the
// service refuses the mark, read_marks::kRefused with the reason (a named file refused is told
// once); without a service, 0. The marker installed for the placeholder side.
std::uint32_t incomplete_mode_of(int fd, std::uint32_t mode);

// The same for many files at once: one request to the service per kMostMarks files, answered
// file by file. `modes[i]` holds the complete mode of the file open as `fds[i]` and receives
// the mode it may carry now. The batch marker installed for the placeholder side.
void incomplete_modes_of(std::span<const int> fds, std::span<std::uint32_t> modes);

// The same split in two, installed beside it (read_marks::BatchSending): the request for at most
// kMostMarks files sent without waiting (none without a connected service that takes batches),
// and its answer awaited, given as incomplete_modes_of gives it.
std::unique_ptr<read_marks::Sent> send_marks(std::span<const int> fds);
void await_marks(read_marks::Sent& sent, std::span<const int> fds,
                 std::span<std::uint32_t> modes);

// Asks the service again for the marks it refused since the last call: the files it then
// marks open up. What each sync pass calls; nothing when no mark was refused.
void mark_refused_again();

// Has the service drop the mark of the file open as `fd` (marked, then let go without a name),
// without waiting for its reply. Nothing while no listener runs.
void drop_mark_of(int fd);

// Has the reads service forget the roots folder: its marks and its record of it. For a folder
// no agent serves any more. Empty when that is done, or when there is neither the folder nor a
// service's socket; otherwise why it could not be done (a service not running now keeps what
// it stored of the folder).
std::optional<std::string> unregister(const std::string& roots_folder);

// Counters for tests: events answered at once, files fetched or queued now.
struct Stats {
  std::uint64_t allowed_at_once = 0;
  std::uint64_t fetches_raised = 0;
  std::uint64_t denied = 0;
  // Threads fetching a file now.
  std::size_t running_waiters = 0;
  std::size_t queued_files = 0;
  // Events waiting for a fetch (joined or queued).
  std::size_t pending_events = 0;
  // Events the service handed to this agent.
  std::uint64_t events = 0;
  bool connected = false;
  // Connections to the service made since the start (a first one and each one made again).
  std::uint64_t sessions = 0;
  // Threads woken or started by a thread about to fetch a file, so that the service's socket
  // is still read while it fetches.
  std::uint64_t threads_woken_for_a_fetch = 0;
  // Threads of the pool now.
  std::size_t threads = 0;
};
Stats stats();

}  // namespace yavorn::host::fanotify
