#pragma once
// Every item of a part of the drive with its identity, read in one walk: for the write-back,
// which finds moved entities by the identity they carry instead of asking path by path.

#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "platform/platform.h"

namespace yavorn::platform {

// The items below `folder` (an item path; with an empty one, both fixed folders and all they
// hold), each as `inspect` describes it, in walk order. A folder's listing gives its items'
// sizes and times and each placeholder record is read once; links and mount points are
// listed, never entered. A folder that cannot be listed (gone meanwhile) adds nothing.
Result<std::vector<LocalItem>> inspect_tree(const DriveRoot& root, std::string_view folder);

// A placeholder file written while nothing kept its record (a program saved over it while the
// agent was down and no reads were served): the record goes and the bytes stay, the user's
// file. True when the item's size or time was not its stamp and the record went.
Result<bool> drop_written_record(const DriveRoot& root, std::string_view path);

// A placeholder file whose bytes are all on disk becomes an ordinary file: its document is gone
// from the service, and the bytes are the user's, to be sent as new.
Result<void> release_placeholder(const DriveRoot& root, std::string_view path);

}  // namespace yavorn::platform
