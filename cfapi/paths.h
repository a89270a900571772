#pragma once
// Path helpers of the binding.
//
// On this host the root folders are POSIX paths. `join_relative` joins with "/" (the host's
// separator), so a joined path is usable by every file call. `to_verbatim_path` computes the
// verbatim text exactly as its rules say ("/tmp/r/a" becomes "\tmp\r\a"); the host's file
// functions read such a text back as the POSIX path (a "\\?\" prefix dropped, "\" read as
// "/"). `long_path_name` has no short names to expand here and gives its input back.

#include <optional>
#include <string>
#include <string_view>

namespace yavorn::cfapi {

// The separator join_relative puts between components.
inline constexpr char kPathSeparator = '/';

std::string to_verbatim_path(std::string_view path);

// The root joined with the item path's components; none when a component is ".", "..", or
// holds ":" or "\".
std::optional<std::string> join_relative(std::string_view root, std::string_view item_path);

std::string long_path_name(std::string_view path);

}  // namespace yavorn::cfapi
