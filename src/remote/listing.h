#pragma once
// The orders in which listings are applied, and the filters that pick the items to order or
// compare. Every order is stable: items that compare equal keep their order.
//
// - entry order: shallower paths first (depth = number of "/"), then the paths' bytes;
// - change-kind order: folders, then documents, then the three project kinds;
// - part order: ascending part number;
// - row-depth order: deeper paths first, nothing else compared.

#include <vector>

#include "state/entries.h"
#include "wire/change_feed.h"
#include "wire/drive_entry.h"
#include "wire/multipart.h"

namespace yavorn::remote {

// Whether `a` comes before `b` in the entry order.
bool tree_order(const wire::DriveEntry& a, const wire::DriveEntry& b);

void sort_entries_by_depth(std::vector<wire::DriveEntry>& entries);
void sort_changes_by_kind(std::vector<wire::DeltaChange>& changes);
void sort_parts_by_number(std::vector<wire::UploadPart>& parts);
void sort_rows_by_depth(std::vector<state::EntryRow>& rows);

// The parts whose number the session still lists, in their order, in the same storage.
std::vector<wire::UploadPart> retain_listed_parts(std::vector<wire::UploadPart> parts,
                                                  const std::vector<wire::PartUrl>& listed);
// The project roots among the rows, in their order, in the same storage.
std::vector<state::EntryRow> retain_project_roots(std::vector<state::EntryRow> rows);
// Copies of the project roots among the rows; the rows are left as they are.
std::vector<state::EntryRow> clone_project_roots(const std::vector<state::EntryRow>& rows);

}  // namespace yavorn::remote
