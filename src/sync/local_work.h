#pragma once
// Whether a recorded file holds anything of the user's, for callers with or without a pass.

#include "platform/platform.h"
#include "state/entries.h"

namespace yavorn::sync {

// False only when the entry's path holds a placeholder file with nothing of its own: one whose
// bytes are not all on disk, or a full one equal to its recorded baseline with no queued
// operation. Anything that cannot be established counts as the user's.
bool file_differs_from_record(platform::Platform& platform, const platform::DriveRoot& root,
                              const state::EntryRow& entry, bool queued);

}  // namespace yavorn::sync
