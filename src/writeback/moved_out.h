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

namespace yavorn::writeback::detail {

enum class MovedOut {
  // Filled and let go (or nothing of it is reachable but its name here): the delete goes.
  Kept,
  // The file no longer exists anywhere: the delete goes.
  Gone,
  // No handle of it was kept (marked by an earlier run, or never): the delete goes.
  NotKept,
  // It may still exist, and nothing can reach it now (the reads service gone, a file no
  // longer the user's alone): the delete is not sent.
  Waits,
};

Result<MovedOut> keep_moved_out_bytes(remote::RemoteClient& client, const platform::DriveRoot& root,
                                      const state::EntryRow& entry, std::stop_token stop);

}  // namespace yavorn::writeback::detail
