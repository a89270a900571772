#pragma once
// The last segment of an item path and the path of another name in the same folder.

#include <string>
#include <string_view>

namespace yavorn::writeback {

// The text after the last "/", or the whole path without one; a view into `path`.
std::string_view file_name(std::string_view path);
// The path's folder, "/", then `name`; `name` alone when the path has no "/".
std::string sibling_path(std::string_view path, std::string_view name);

}  // namespace yavorn::writeback
