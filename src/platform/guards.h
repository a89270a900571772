#pragma once
// Read-only guards and directory placeholders. A folder that is read-only for this computer
// refuses new files and folders through the deny-create rule; every folder of the drive is
// kept an in-sync directory placeholder that never populates on demand.
//
// Most failures here are logged and go no further: the walks leave a folder as it is and go
// on with the next one.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "cfapi/placeholder.h"
#include "platform/cloud_filter_state.h"
#include "platform/platform.h"
#include "state/store.h"

namespace yavorn::platform {

// Whether the folder at the item path refuses creates: "Organisation" when the drive is not
// writable; a folder inside it when its row is a project root or a read-only folder;
// "Projects" and everything below it except the project inboxes and what lies under them.
Result<bool> is_guarded_dir(const state::Store& store, std::string_view organisation_id,
                            std::string_view path);

// Sets the folder's deny-create rule; a failure is logged at WARN and gives false.
bool set_guard(const std::string& folder);

// Lifts the rule of a folder inside "Projects" that should accept creates (every explicit
// entry goes); a failure is logged at DEBUG.
void lift_stray_guard(const std::filesystem::path& root_folder, std::string_view path);

// The "guard reconciliation" stage: rules set on every guarded folder of "Projects", stray
// ones lifted there and in "Organisation".
Result<void> reconcile_guards(CloudFilterState& state, const DriveRoot& root);

// Puts the read-only attribute back on listed in-sync placeholders that lost it.
void restore_read_only(const DriveRoot& root, const std::vector<std::string>& paths);

// The "directory repair" stage, once per organisation per run.
Result<void> repair_directories(CloudFilterState& state, const DriveRoot& root);

// Makes an existing folder an in-sync directory placeholder described by `spec`; the
// folder's own rule is lifted meanwhile when it is `guarded`. Failures are logged.
void restamp_directory(CloudFilterState& state, bool guarded, const std::string& folder,
                       const cfapi::PlaceholderSpec& spec);

// Makes a folder the agent owns a directory placeholder with the projected identity, once per
// run. Failures are logged and tried again at the next call.
void project_directory(CloudFilterState& state, const DriveRoot& root, std::string_view path,
                       const std::string& folder);

// Whether the folder at `path` was made or found a placeholder in this run of the root: only
// the mark, no look at the disk. forget_projected drops it, so the folder is looked at again.
bool is_projected(CloudFilterState& state, const DriveRoot& root, std::string_view path);
void forget_projected(CloudFilterState& state, const DriveRoot& root, std::string_view path);

// Every folder of the item path exists and is a directory placeholder; missing ones are made
// one level at a time, guarded where their rows say so.
Result<void> ensure_parent_placeholders(CloudFilterState& state, const DriveRoot& root,
                                        std::string_view path);

// Folders made whole in the organisation's current pass (see `CloudFilterState::made_folders`):
// noted as they are made, dropped with everything below them once a change is reported at or
// under their path, and forgotten when the pass attaches the root again.
void note_made_folder(CloudFilterState& state, const DriveRoot& root, std::string_view path);
bool is_made_folder(CloudFilterState& state, const DriveRoot& root, std::string_view path);
void drop_made_folders(CloudFilterState& state, const DriveRoot& root, std::string_view path);
void forget_made_folders(CloudFilterState& state, const DriveRoot& root);

// What this run remembers of the root's folders: its repair mark, its projected folders and
// the reported failures of folders below it.
void forget_root_state(CloudFilterState& state, const DriveRoot& root);

}  // namespace yavorn::platform
