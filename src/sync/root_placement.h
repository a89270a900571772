#pragma once
// Where an organisation's root folder goes inside the roots folder.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace yavorn::sync {

// The text form of a folder, as `root_path` stores it.
std::string root_text(const std::filesystem::path& folder);

// The folder name a drive first placed takes: the local form of its name, or that name with
// " (" the first 6 characters of the id ")" when the plain folder is taken or would be the
// kept-files folder.
std::string suffixed_name(std::string_view name, std::string_view organisation_id);
std::string placement_name(std::string_view organisation_name, std::string_view organisation_id,
                           const std::filesystem::path& roots_dir,
                           const std::set<std::string>& taken);

// True when the root's parent is the roots folder, compared component by component (a trailing
// separator ignored).
bool lies_in(const std::filesystem::path& root, const std::filesystem::path& roots_dir);

}  // namespace yavorn::sync
