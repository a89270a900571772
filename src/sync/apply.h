#pragma once
// The pure rules of applying one service change: which kinds are files, how the service's row
// differs from the recorded one, and whether what lies at a file's path is the user's.

#include "platform/platform.h"
#include "state/entries.h"

namespace yavorn::sync {

// How the service's row differs from the recorded one.
enum class RemoteChange { Same, Modified, Moved, ModifiedAndMoved };

// Documents and project documents.
bool is_file_kind(state::EntityType type);

// Moved: the path differs. Modified: size, both checksums, version or modification time
// differ; a changed read-only flag alone counts as modified too.
RemoteChange remote_change(const state::EntryRow& recorded, const state::EntryRow& entry);

// An existing file at a file row's path that this computer made: an ordinary file, or a
// placeholder of another entity. Such a file is never removed or replaced by the service.
bool is_foreign(const state::EntryRow& row, const platform::LocalItem& item);

}  // namespace yavorn::sync
