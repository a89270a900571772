/*
 * Rewrites paths as text only, without touching the file system. to_verbatim_path may be applied
 * twice, since a path that already has the prefix comes back with only its slashes changed.
 */
#include "cfapi/paths.h"

#include <algorithm>

namespace yavorn::cfapi {

namespace {

bool ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string to_verbatim_path(std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '/', '\\');
  if (text.size() > 3 && text.starts_with("\\\\?\\")) return text;
  if (text.size() <= 1) return text;
  // A share keeps its server name behind the UNC marker: "\\srv\share" becomes
  // "\\?\UNC\srv\share".
  if (text.starts_with("\\\\")) return "\\\\?\\UNC\\" + text.substr(2);
  if (text.size() >= 3 && ascii_letter(text[0]) && text[1] == ':' && text[2] == '\\')
    return "\\\\?\\" + text;
  return text;
}

std::optional<std::string> join_relative(std::string_view root, std::string_view item_path) {
  std::string out(root);
  std::size_t pos = 0;
  while (pos <= item_path.size()) {
    // With no further "/", find gives npos and min turns it into the end of the text.
    const std::size_t end = std::min(item_path.find('/', pos), item_path.size());
    const std::string_view component = item_path.substr(pos, end - pos);
    pos = end + 1;
    // Empty components are skipped, so "a//b/" joins like "a/b" and an empty item path gives the
    // root back.
    if (component.empty()) {
      if (end == item_path.size()) break;
      continue;
    }
    if (component == "." || component == ".." || component.find(':') != std::string_view::npos ||
        component.find('\\') != std::string_view::npos) {
      return std::nullopt;
    }
    if (!out.empty() && out.back() != kPathSeparator) out.push_back(kPathSeparator);
    out.append(component);
    if (end == item_path.size()) break;
  }
  return out;
}

std::string long_path_name(std::string_view path) {
  return std::string(path);
}

}  // namespace yavorn::cfapi
