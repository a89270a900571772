/*
 * Cuts and joins item paths as plain text, without looking at the disk.
 */
#include "writeback/item_names.h"

namespace yavorn::writeback {

std::string_view file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string sibling_path(std::string_view path, std::string_view name) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(name);
  // The slash is kept: "a/b.txt" with "c.txt" gives "a/c.txt".
  std::string out(path.substr(0, slash + 1));
  out += name;
  return out;
}

}  // namespace yavorn::writeback
