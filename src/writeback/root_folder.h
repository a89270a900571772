#pragma once
// Whether an organisation's root folder still stands where the drive was placed.

#include <filesystem>

namespace yavorn::writeback {

// True when `root` is a folder, reached without following a link in its own name. A root
// renamed away or removed, or a link or file put in its place, is not the drive any more: an
// item it no longer holds was not deleted by anyone, and no change is read from it.
bool root_folder_stands(const std::filesystem::path& root);

}  // namespace yavorn::writeback
