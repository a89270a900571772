/*
 * Puts drive paths and entry rows into the orders a walk needs, filters them, and copies row
 * fields into the records for retracted edits and kept files. Paths and rows share one template
 * for each order by depth, which reads its key through `path_of`. Functions that return nothing
 * change the caller's list in place; the others hand back a result and leave the caller's
 * arguments as they were.
 */
#include "sync/orders.h"

#include "base/item_path.h"
#include "base/naming.h"

namespace yavorn::sync {

namespace {

// A negative size becomes none; a plain cast would turn -1 into 18446744073709551615.
std::optional<std::uint64_t> unsigned_size(std::optional<std::int64_t> size) {
  if (!size || *size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*size);
}

const std::string& path_of(const std::string& path) {
  return path;
}
const std::string& path_of(const state::EntryRow& row) {
  return row.path;
}

// Depth is the whole key: "a/b/c" comes before "a/b", and "x/y" and "a/b" stay as the caller had
// them.
template <class T>
void deepest_first(std::vector<T>& items) {
  std::stable_sort(items.begin(), items.end(), [](const T& a, const T& b) {
    return path_depth(path_of(a)) > path_depth(path_of(b));
  });
}

// Depth decides first and bytes break ties: "b" comes before "a/z", which plain byte order would
// turn round. Only items with the same path depend on the order they came in.
template <class T>
void parents_first(std::vector<T>& items) {
  std::stable_sort(items.begin(), items.end(), [](const T& a, const T& b) {
    const std::size_t da = path_depth(path_of(a));
    const std::size_t db = path_depth(path_of(b));
    if (da != db) return da < db;
    return path_of(a) < path_of(b);
  });
}

}  // namespace

void sort_paths(std::vector<std::string>& paths) {
  std::stable_sort(paths.begin(), paths.end());
}

void sort_deepest_first(std::vector<std::string>& paths) {
  deepest_first(paths);
}

void sort_deepest_first(std::vector<state::EntryRow>& rows) {
  deepest_first(rows);
}

void sort_parents_first(std::vector<std::string>& paths) {
  parents_first(paths);
}

void sort_parents_first(std::vector<state::EntryRow>& rows) {
  parents_first(rows);
}

// Only the last component is tested, so a path inside a folder with an ignored name stays in.
std::set<std::string> sorted_unique_paths(const std::vector<std::string>& paths) {
  std::set<std::string> out;
  for (const std::string& path : paths) {
    if (!naming::is_ignored_name(file_name(path))) out.insert(path);
  }
  return out;
}

void sort_unique_paths(std::vector<std::string>& paths) {
  std::erase_if(paths,
                [](const std::string& path) { return naming::is_ignored_name(file_name(path)); });
  // `std::unique` drops only neighbours that are equal, so the sort has to come first: b, a, b
  // becomes a, b, b and then a, b.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

std::vector<std::string> retain_under(const std::vector<std::string>& paths,
                                      std::string_view folder) {
  std::vector<std::string> out;
  for (const std::string& path : paths_under(paths, std::string(folder))) out.push_back(path);
  return out;
}

bool entries_under(const std::vector<state::EntryRow>& rows, std::string_view folder) {
  return std::any_of(rows.begin(), rows.end(),
                     [&](const state::EntryRow& row) { return is_under(row.path, folder); });
}

std::vector<std::string> read_only_candidates(const std::vector<state::EntryRow>& rows,
                                              const std::set<std::string>& held) {
  std::vector<std::string> out;
  for (const state::EntryRow& row : rows) {
    if (read_only_candidate(row, held)) out.push_back(row.path);
  }
  return out;
}

// `held` is matched against the row's exact path; a held folder does not hold the documents below
// it.
bool read_only_candidate(const state::EntryRow& row, const std::set<std::string>& held) {
  const bool document = row.entity_type == state::EntityType::Document ||
                        row.entity_type == state::EntityType::ProjectDocument;
  return row.read_only && document && row.local_state != state::LocalState::Dirty &&
         !held.contains(row.path);
}

// The organisation's own root is left out, so that it does not count as taken by itself.
std::set<std::string> taken_root_names(const std::vector<state::OrganisationRow>& organisations,
                                       std::string_view organisation_id) {
  std::set<std::string> out;
  for (const state::OrganisationRow& row : organisations) {
    if (row.id != organisation_id && row.root_path) out.insert(*row.root_path);
  }
  return out;
}

// What matches is dropped, not kept, and "/" has no special meaning: "a/b" also removes "a/bc". An
// empty prefix empties the set.
std::set<std::string> retain_by_prefix(std::set<std::string> texts, std::string_view prefix) {
  std::erase_if(texts, [&](const std::string& text) { return text.starts_with(prefix); });
  return texts;
}

state::RetractedEdit retracted_edit_from(const state::EntryRow& row) {
  state::RetractedEdit edit;
  edit.organisation_id = row.organisation_id;
  edit.path = row.path;
  edit.entity_id = row.entity_id;
  edit.project_id = row.project_id;
  edit.name = row.name;
  return edit;
}

// A negative recorded size is carried over as no size, through `unsigned_size`.
state::KeptFile kept_file_from(const state::EntryRow& row) {
  state::KeptFile kept;
  kept.organisation_id = row.organisation_id;
  kept.path = row.path;
  kept.entity_id = row.entity_id;
  kept.version = row.version;
  kept.local_size = unsigned_size(row.local_size);
  kept.local_mtime = row.local_mtime;
  kept.local_checksum = row.local_checksum;
  return kept;
}

state::KeptFile kept_file_at(std::string_view organisation_id, std::string_view path) {
  state::KeptFile kept;
  kept.organisation_id = std::string(organisation_id);
  kept.path = std::string(path);
  return kept;
}

}  // namespace yavorn::sync
