#pragma once
// The seam between the placeholder side, which gives an incomplete file its mode, and the reads
// listener (`host/fanotify`), which must have the file watched before any reader may open it.
// The listener installs the marker; the placeholder side hands it the descriptor it already
// holds, so no unit below the listener calls up to it.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace yavorn::host::read_marks {

// A marker's answer for a file whose mark a connected service refused, the service's errno in
// its low bits. Such a file is never to be named (root ignores its mode 0 and would read its
// holes as zeros); one named already stays at mode 0 until its mark is taken.
inline constexpr std::uint32_t kRefused = 0x8000'0000u;

constexpr bool refused(std::uint32_t answer) {
  return (answer & kRefused) != 0;
}

// The errno a refusal carries.
constexpr int refusal_of(std::uint32_t answer) {
  return static_cast<int>(answer & 0xffffu);
}

// The mode an answer gives the file.
constexpr std::uint32_t mode_of(std::uint32_t answer) {
  return refused(answer) ? 0u : answer;
}

// Has the inode open as `fd` marked and returns the mode an incomplete file may carry now:
// `mode` once marked, kRefused (with the reason) when a connected service refuses the mark, 0
// when nothing serves it.
using Marker = std::uint32_t (*)(int fd, std::uint32_t mode);

// The same for many files in one request: `modes[i]` holds the complete mode of the file open
// as `fds[i]` and receives the mode it may carry now, each file answered on its own.
using BatchMarker = void (*)(std::span<const int> fds, std::span<std::uint32_t> modes);

// Has the mark of the file open as `fd` dropped, without waiting: a file marked and then let go
// unnamed, which nobody can reach.
using Unmarker = void (*)(int fd);

// Installs the marker (nullptr removes it).
void install(Marker marker);

// Installs the batch marker (nullptr removes it); without one a batch is marked file by file.
void install_batch(BatchMarker marker);

// Installs the unmarker (nullptr removes it).
void install_unmark(Unmarker unmarker);

bool installed();

// Told of each file the installed markers marked (its descriptor, still open), after the mark:
// what keeps the handles of marked files (host/reopen). `identity` is the file's identity where
// the caller holds it, empty where the observer is to read it. nullptr removes it.
using MarkObserver = void (*)(int fd, std::string_view identity);
void install_observer(MarkObserver observer);

// The batch marker installed now (nullptr without one), for one that hands its requests on.
BatchMarker batch_marker();

// The installed marker's answer (as Marker gives it); 0 without one: an incomplete file nobody
// serves stays closed.
std::uint32_t incomplete_mode(int fd, std::uint32_t mode);

// Drops the mark of the file open as `fd` through the installed unmarker; nothing without one.
void drop_mark(int fd);

// The installed markers' answers for many files (`modes` as BatchMarker takes them);
// `identities`, when given, holds each file's identity for the observer.
void incomplete_modes(std::span<const int> fds, std::span<std::uint32_t> modes,
                      std::span<const std::string_view> identities = {});

// A request of marks sent and not answered yet, as its sender left it. Dropped unanswered, it
// lets go of what waits for the answer.
struct Sent {
  virtual ~Sent() = default;
};

// The batch marker split in two, so that the caller works on while the service marks: the
// sender sends the request for `fds` without waiting (none when it could not: the files are
// then asked of the batch marker), the awaiter waits for its answer and gives `modes` as
// BatchMarker does. `owner` is the batch marker they stand for: while another is installed in
// its place (one that hands its requests on), requests go through that one.
struct BatchSending {
  BatchMarker owner = nullptr;
  std::unique_ptr<Sent> (*send)(std::span<const int> fds) = nullptr;
  void (*await)(Sent& sent, std::span<const int> fds, std::span<std::uint32_t> modes) = nullptr;
};

// Installs the split marker (a static object; nullptr removes it).
void install_sending(const BatchSending* sending);

// Marks asked and not answered yet: begun by begin_modes, answered by end_modes.
struct Pending {
  std::unique_ptr<Sent> sent;
  const BatchSending* by = nullptr;
};

// Asks for the marks of `fds` without waiting where the split marker stands for the installed
// batch marker; otherwise asks nothing yet.
Pending begin_modes(std::span<const int> fds);

// The answers to what begin_modes asked, for the same `fds` (`modes` and `identities` as
// incomplete_modes takes them): awaited, or asked now when nothing was sent.
void end_modes(Pending pending, std::span<const int> fds, std::span<std::uint32_t> modes,
               std::span<const std::string_view> identities = {});

}  // namespace yavorn::host::read_marks
