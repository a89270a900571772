#pragma once
// The orders in which the sync engine walks drive paths and rows, the filters it applies to
// them, and the records it builds from rows. Plain functions without state; every comparison
// is on the bytes of the paths.

#include <algorithm>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "state/entries.h"
#include "state/kept_files.h"
#include "state/organisations.h"
#include "writeback/drive_paths.h"

namespace yavorn::sync {

// Every sort is stable: equal keys keep the order they had.

// By the path's bytes, a prefix before its extensions.
void sort_paths(std::vector<std::string>& paths);
// Deepest first (more "/" first): children before their folders.
void sort_deepest_first(std::vector<std::string>& paths);
void sort_deepest_first(std::vector<state::EntryRow>& rows);
// Parents first: fewer "/" first, then by the path's bytes (the order of `Store::entries`).
void sort_parents_first(std::vector<std::string>& paths);
void sort_parents_first(std::vector<state::EntryRow>& rows);

// The paths whose last component is not an ignored local name, in byte order, each once.
std::set<std::string> sorted_unique_paths(const std::vector<std::string>& paths);
// The same, made of the list itself: the list holds them afterwards, in byte order.
void sort_unique_paths(std::vector<std::string>& paths);

// The paths of the list that lie under the folder, in list order, one by one...
inline auto paths_under(const std::vector<std::string>& paths, std::string folder) {
  return paths | std::views::filter([folder = std::move(folder)](const std::string& path) {
           return is_under(path, folder);
         });
}
// ...or collected.
std::vector<std::string> retain_under(const std::vector<std::string>& paths,
                                      std::string_view folder);

// True when at least one row's path lies under the folder.
bool entries_under(const std::vector<state::EntryRow>& rows, std::string_view folder);

// In row order, the paths of read-only document rows not in local state dirty and not held.
std::vector<std::string> read_only_candidates(const std::vector<state::EntryRow>& rows,
                                              const std::set<std::string>& held);
// Whether the row is one of those.
bool read_only_candidate(const state::EntryRow& row, const std::set<std::string>& held);

// The root folders recorded for every other organisation that has one.
std::set<std::string> taken_root_names(const std::vector<state::OrganisationRow>& organisations,
                                       std::string_view organisation_id);

// The set without the members that begin with the prefix (a plain byte prefix).
std::set<std::string> retain_by_prefix(std::set<std::string> texts, std::string_view prefix);

// An edit to set aside for the row: its keys and name, no local baseline yet.
state::RetractedEdit retracted_edit_from(const state::EntryRow& row);
// A file kept on disk for the row, with the row's version and local baseline.
state::KeptFile kept_file_from(const state::EntryRow& row);
// A file kept on disk that no row knows.
state::KeptFile kept_file_at(std::string_view organisation_id, std::string_view path);

}  // namespace yavorn::sync
