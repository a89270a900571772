#pragma once
// Whether an organisation's root folder still stands where the drive was placed.

#include <filesystem>

namespace yavorn::writeback {

// True when `root` is a folder, reached without following a link in its own name, and the very
// folder the drive was attached to (same device and inode: the folder attached in this process,
// else the one the sync-root registry recorded). A root renamed away or removed, or a link, a
// file or another folder put in its place, is not the drive any more: an item it no longer
// holds was not deleted by anyone, and no change is read from it.
bool root_folder_stands(const std::filesystem::path& root);

// True when another folder than the one the drive was attached to stands at `root`'s path: a
// user's folder, never to be filled with the drive nor read as it.
bool root_folder_replaced(const std::filesystem::path& root);

}  // namespace yavorn::writeback
