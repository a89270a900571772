#pragma once
// Item paths: paths relative to an organisation's root folder with "/" between components.
// They become file-system paths only when joined onto the root folder, and a path that could
// leave the root or name something other than a plain item is refused there.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yavorn {

// The number of "/" in the path, wherever they stand (leading, trailing and doubled ones
// included): the depth of an item in the listing orders.
std::size_t path_depth(std::string_view path);

// The text after the last "/", or the whole path; empty for a path ending in "/". A view
// into `path`.
std::string_view file_name(std::string_view path);

// `name` in the folder of `path`: the text before the last "/" of the path, "/", the name;
// just the name for a path without "/". The name is taken as it is.
std::string sibling_path(std::string_view path, std::string_view name);

// "parent/name", or the name alone when the parent is empty (the root folder).
std::string join_item_path(std::string_view parent, std::string_view name);

// A component that may not appear in an item path: ".", "..", or one holding ":" or "\".
bool is_refused_component(std::string_view component);

// The non-empty components of the path in order (leading, trailing and doubled "/" add
// nothing), or none when one of them is refused. Views into `path`.
std::optional<std::vector<std::string_view>> item_path_components(std::string_view path);

// The root folder joined with the item path's components; the root itself for an empty path
// (or a lone "/"); none when the item path is refused.
std::optional<std::filesystem::path> join_drive_path(const std::filesystem::path& root,
                                                     std::string_view item_path);

}  // namespace yavorn
