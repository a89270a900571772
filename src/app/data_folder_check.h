#pragma once
// Whether another local user could swap the data folder or plant names in it: the agent (root
// for on-demand reads, or the user) must not take its state and log from a folder someone else
// controls.

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace yavorn::app {

// The first folder, from the data folder up to "/", that is owned by someone other than `uid`
// or root, or that others may write without the sticky bit; none when every folder is sound.
// Folders not made yet are passed over (the agent makes them itself, 0700). Group write counts
// as others' write unless the group is `gid`. Both the path as given (taken from the current
// folder when relative) and the one its links lead to are walked.
std::optional<std::filesystem::path> folder_others_can_change(const std::filesystem::path& data_dir,
                                                              uid_t uid, gid_t gid);

}  // namespace yavorn::app
