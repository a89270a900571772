/*
 * Puts remote listings into the order in which they can be applied and picks out the items a
 * caller still needs. The sorts work in place on the caller's vector and are stable, so ties keep
 * their incoming order. The retain filters take their vector by value and hand it back shortened,
 * while the clone filter copies from rows it leaves alone.
 */
#include "remote/listing.h"

#include <algorithm>

#include "base/item_path.h"

namespace yavorn::remote {

namespace {

// Smaller ranks sort first. The default takes in whatever is neither folder nor document, so an
// entity type added later would land in the last group.
int kind_rank(wire::EntityType type) {
  switch (type) {
    case wire::EntityType::Folder:
      return 0;
    case wire::EntityType::Document:
      return 1;
    default:
      return 2;
  }
}

bool is_project_root(const state::EntryRow& row) {
  return row.entity_type == wire::EntityType::ProjectRoot;
}

}  // namespace

// A folder's path has fewer slashes than the paths below it, so parents precede their children:
// "b" (depth 0) comes before "a/x" (depth 1), though its bytes compare greater.
bool tree_order(const wire::DriveEntry& a, const wire::DriveEntry& b) {
  const auto depth_a = path_depth(a.path);
  const auto depth_b = path_depth(b.path);
  if (depth_a != depth_b) return depth_a < depth_b;
  // std::string compares as unsigned bytes through char_traits<char>::compare.
  return a.path < b.path;
}

void sort_entries_by_depth(std::vector<wire::DriveEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), tree_order);
}

void sort_changes_by_kind(std::vector<wire::DeltaChange>& changes) {
  std::stable_sort(changes.begin(), changes.end(),
                   [](const wire::DeltaChange& a, const wire::DeltaChange& b) {
                     return kind_rank(a.entity_type) < kind_rank(b.entity_type);
                   });
}

void sort_parts_by_number(std::vector<wire::UploadPart>& parts) {
  std::stable_sort(parts.begin(), parts.end(),
                   [](const wire::UploadPart& a, const wire::UploadPart& b) {
                     return a.part_number < b.part_number;
                   });
}

// Deepest first puts the contents of a folder ahead of the folder itself, the reverse of the entry
// order.
void sort_rows_by_depth(std::vector<state::EntryRow>& rows) {
  // Depths are computed once per row: the list can be a whole drive.
  std::vector<std::pair<std::size_t, std::size_t>> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) keys.emplace_back(path_depth(rows[i].path), i);
  // Only the depth is compared, so stability keeps equal depths in index order: depths 1, 3, 1
  // give the indexes 1, 0, 2.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<state::EntryRow> sorted;
  sorted.reserve(rows.size());
  // Each index occurs once in the keys, so no row is moved from twice.
  for (const auto& [depth, index] : keys) sorted.push_back(std::move(rows[index]));
  rows = std::move(sorted);
}

// An empty `listed` drops every part. Each part scans the whole list, so the cost is the product
// of both lengths.
std::vector<wire::UploadPart> retain_listed_parts(std::vector<wire::UploadPart> parts,
                                                  const std::vector<wire::PartUrl>& listed) {
  std::erase_if(parts, [&](const wire::UploadPart& part) {
    return std::none_of(listed.begin(), listed.end(), [&](const wire::PartUrl& url) {
      return url.part_number == part.part_number;
    });
  });
  return parts;
}

std::vector<state::EntryRow> retain_project_roots(std::vector<state::EntryRow> rows) {
  std::erase_if(rows, [](const state::EntryRow& row) { return !is_project_root(row); });
  return rows;
}

std::vector<state::EntryRow> clone_project_roots(const std::vector<state::EntryRow>& rows) {
  std::vector<state::EntryRow> roots;
  std::copy_if(rows.begin(), rows.end(), std::back_inserter(roots), is_project_root);
  return roots;
}

}  // namespace yavorn::remote
