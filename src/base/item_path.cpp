/*
 * Takes item paths apart and puts them together as plain text, without touching the disk. Only the
 * last two functions check components; the others accept what they are given.
 */
#include "base/item_path.h"

#include <algorithm>

namespace yavorn {

std::size_t path_depth(std::string_view path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string sibling_path(std::string_view path, std::string_view name) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(name);
  // Keeps the slash: "a/b.txt" with "c.txt" gives "a/c.txt".
  std::string out(path.substr(0, slash + 1));
  out += name;
  return out;
}

std::string join_item_path(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string out(parent);
  out += '/';
  out += name;
  return out;
}

bool is_refused_component(std::string_view component) {
  // The dots are compared with the whole component, so "..." and "..a" pass.
  return component == "." || component == ".." ||
         component.find_first_of(":\\") != std::string_view::npos;
}

std::optional<std::vector<std::string_view>> item_path_components(std::string_view path) {
  std::vector<std::string_view> components;
  std::size_t start = 0;
  // For "a//b" the starts are 0, 2 and 3, giving "a", an empty piece that is skipped, and "b"; the
  // next start, 5, is past the size and ends the loop.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto component = path.substr(start, end - start);
    if (!component.empty()) {
      if (is_refused_component(component)) return std::nullopt;
      components.push_back(component);
    }
    start = end + 1;
  }
  return components;
}

std::optional<std::filesystem::path> join_drive_path(const std::filesystem::path& root,
                                                     std::string_view item_path) {
  const auto components = item_path_components(item_path);
  if (!components) return std::nullopt;
  std::filesystem::path out = root;
  // No component holds a "/", so none is an absolute path that would replace the root in this
  // append.
  for (const auto component : *components) out /= std::filesystem::path(component);
  return out;
}

}  // namespace yavorn
