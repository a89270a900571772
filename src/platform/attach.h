#pragma once
// Bringing an organisation's root into service and taking it out again: the folders, the
// sync-root registration, the connection with its callbacks and the recursive watcher; and
// on the way out the tree turned back into ordinary files (bytes kept), empty folders gone.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "host/watch/watch.h"
#include "platform/cloud_filter_state.h"
#include "platform/platform.h"

namespace yavorn::platform {

Result<void> attach_root(const std::shared_ptr<CloudFilterState>& state, const DriveRoot& root);

// Connects the root and starts its watcher, unless the organisation is connected already.
Result<void> connect_root(const std::shared_ptr<CloudFilterState>& state, const DriveRoot& root);

// The watcher's callback: every reported path goes to the hand-over set; a file (or a path
// that is gone) also gets its pin step.
void watch_handler(const std::weak_ptr<CloudFilterState>& state, const DriveRoot& root,
                   const host::WatchNotice& notice);

Result<void> detach_root(CloudFilterState& state, const DriveRoot& root);

// The steps of the detach.
Result<void> revert_tree(CloudFilterState& state, const DriveRoot& root);
std::uint64_t revert_directories(CloudFilterState& state, const DriveRoot& root,
                                 const std::string& path);
void lift_guards_on_the_way_out(const DriveRoot& root, const std::string& path);
// Every plain folder below `folder`, each folder's sub-folders before the folder itself.
void collect_folders(const std::string& folder, std::vector<std::string>& list);

// Disconnects every root and stops its watcher (the end of the adapter).
void disconnect_all(CloudFilterState& state);

}  // namespace yavorn::platform
