#pragma once
// A file of the drive that left it (moved out with `mv` onto the same file system) while its
// bytes were not all on disk: the reads service, which marked it, can still reach it by the
// handle it was marked with and hand it to the agent, so that the agent fills it and the user
// keeps a whole file rather than one that fails every read.
//
// Asked on a connection of its own (socket as reads_wire::socket_path, served by root), so
// that it never takes the marks from the listener's registered connection. The service hands
// out only a file one of this uid's roots folders marked under that very handle that is still
// a regular file of the uid with one link; it opens it O_PATH and writes nothing.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yavorn::host::reopen {

// A file handle as name_to_handle_at gives it (the inode and its generation, so a later file
// with the same inode number is never taken for it).
struct Handle {
  std::int32_t type = 0;
  std::vector<std::uint8_t> bytes;

  bool operator==(const Handle&) const = default;
  // "<type>:<hex bytes>", and back; none for text that does not read.
  std::string text() const;
  static std::optional<Handle> parse(std::string_view text);
};

// The handle of the file open as `fd` (any open, O_PATH too); none when the file system gives
// none.
std::optional<Handle> handle_of(int fd);

// From now on, keeps the handle of every file the reads listener marks, under the file's
// placeholder identity (as its creation gave it, or read from the file as it is marked), until
// its caller takes it to store it (take_unsaved): a file that later leaves the drive is named
// by it. Files marked before have none here; an earlier run's are the ones its caller stored.
void keep_handles();

// The handle kept for the file of `identity` and not taken yet; none when none is.
std::optional<Handle> kept_handle(std::string_view identity);

// The handles kept since the last call, each with its file's identity, oldest first; they
// leave memory, and the caller stores them, so that a file that leaves the drive while the
// agent is down, or just before it is killed, is still named by one.
std::vector<std::pair<std::string, Handle>> take_unsaved();

// What take_unsaved gave and the caller could not store: kept again, and given by the next
// take_unsaved before what was kept since.
void keep_unsaved(std::vector<std::pair<std::string, Handle>> unsaved);

enum class Outcome {
  // `fd` holds the file, O_PATH.
  Reopened,
  // The file is gone (deleted, its inode freed).
  Gone,
  // It is no longer a file this agent may keep (another owner, more links).
  Refused,
  // It is there, but the service holds no mark of it (it lost its marks), so it hands it to
  // nobody: not gone.
  NotHanded,
  // No reads service answered, or one too old to be asked.
  NoService,
};

struct Reopened {
  Outcome outcome = Outcome::NoService;
  int fd = -1;      // the caller's to close
  std::string why;  // for NoService and NotHanded
};

// Asks the service for the file `handle` names, waiting at most `deadline` for its answer.
Reopened reopen(const Handle& handle,
                std::chrono::milliseconds deadline = std::chrono::seconds(30));

// Opens the file `path_fd` (an O_PATH descriptor) holds for reading and writing, through
// /proc/self/fd, with the permission of `owner` (the calling thread's file-system ids are
// that uid's for the open alone when it runs as root). -1 with errno set on failure.
int open_for_writing(int path_fd, uid_t owner);

}  // namespace yavorn::host::reopen
