#pragma once
// A document whose bytes were not all on disk left the drive: moved out with one rename onto
// the same file system, it keeps its inode, its mark and its placeholder record, and reads
// would fail for good. Before its delete is sent, the reads service hands the file back by the
// handle kept when it was marked; it is filled with the document's bytes (checked against the
// service's checksum), stripped of its placeholder record, given its mode back and unmarked:
// an ordinary file of the user's, as a file moved out of a Windows sync root is.

#include <stop_token>

#include "base/engine_error.h"
#include "platform/platform.h"
#include "remote/client.h"
#include "state/entries.h"
#include "state/store.h"

namespace yavorn::writeback::detail {

enum class MovedOut {
  // Filled and let go (or nothing of it is reachable but its name here): the delete goes.
  Kept,
  // The file no longer exists anywhere: the delete goes.
  Gone,
  // No handle of it was kept (never marked, or marked by a run that stored none): the delete
  // goes.
  NotKept,
  // It may still exist, and nothing can reach it now (the reads service gone, a file no
  // longer the user's alone): the delete is not sent.
  Waits,
};

// Waits is logged once per file, however often its delete is looked at again.
Result<MovedOut> keep_moved_out_bytes(remote::RemoteClient& client, const state::Store& store,
                                      const platform::DriveRoot& root, const state::EntryRow& entry,
                                      std::stop_token stop);

}  // namespace yavorn::writeback::detail

namespace yavorn::writeback {

// Stores the handles the reads listener's marks gave since the last call.
void save_marked_handles(const state::Store& store);

enum class LeftDrive {
  // No handle of it is kept: nothing to ask.
  NotKept,
  // It still exists outside the drive: its delete keeps its bytes first.
  Reachable,
  // It no longer exists.
  Gone,
  // Nothing can tell now (no reads service, a file no longer the user's alone): left as it is
  // until the next full enumeration.
  Waits,
};

// For the catch-up after a start: where a recorded file whose bytes were not all on disk went
// while nothing watched. Asks the reads service as the delete would; nothing is written.
LeftDrive look_for_left_file(const state::Store& store, const platform::DriveRoot& root,
                             const state::EntryRow& entry);

}  // namespace yavorn::writeback
