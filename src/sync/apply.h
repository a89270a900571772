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

// Whether applying the entry is a plain creation of a new folder: no recorded row, a folder
// that takes creations (not read-only), so nothing made in it waits for its rule. Such a
// folder may be made in one call with plain new files (SyncContext::apply_new_files).
bool is_plain_new_folder(const std::optional<state::EntryRow>& recorded,
                         const state::EntryRow& entry);

// An existing file at a file row's path that this computer made: an ordinary file, or a
// placeholder of another entity. Such a file is never removed or replaced by the service.
bool is_foreign(const state::EntryRow& row, const platform::LocalItem& item);

}  // namespace yavorn::sync
