#pragma once
// The operations on single items of an attached root: placeholders created, updated, moved,
// removed and converted; what lies at a path; local files read and copied; an item carried
// out of the drive; the tree listed; the in-use test.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "cfapi/placeholder.h"
#include "host/files/fs.h"
#include "platform/cloud_filter_state.h"
#include "platform/platform.h"

namespace yavorn::platform {

// The full path of an item path below the root, or the "illegal engine path" refusal.
Result<std::string> resolve(const DriveRoot& root, std::string_view path);

// A folder that is neither a link nor a mount point.
bool is_plain_folder(const host::fs::FindData& data);

// How an entry's placeholder is described: its identity, size, times (the row's modification
// time, else now), folder or file, read-only.
cfapi::PlaceholderSpec placeholder_spec(const state::EntryRow& entry);

// Folder, project root, project inbox.
bool is_folder_type(state::EntityType type);

// Whether the entry's folder refuses creates: a project root always, a folder when read-only,
// a project inbox never (and no document).
bool refuses_creates(const state::EntryRow& entry);

Result<void> create_placeholder(Platform& platform, CloudFilterState& state, const DriveRoot& root,
                                const state::EntryRow& entry);
// The entries created in order: a run of entries whose folders carry no deny-create rule in
// one host call spanning their folders (a folder made by the call is there for the entries
// after it), and a run of entries of one folder with the rule in one host call, the rule lifted
// once around it. One result per entry, each as `create_placeholder` gives it.
std::vector<Result<void>> create_placeholders(Platform& platform, CloudFilterState& state,
                                              const DriveRoot& root,
                                              std::span<const state::EntryRow> entries);
// A run of creations begins and ends; the rule lifted for it is set again at its end.
void begin_creations(CloudFilterState& state);
void end_creations(CloudFilterState& state);
// Sets again, now, a rule held lifted for a run of creations (a later creation lifts it anew).
void set_held_rule_again(CloudFilterState& state);
Result<void> update_placeholder(const std::shared_ptr<CloudFilterState>& state,
                                const DriveRoot& root, const state::EntryRow& entry);
Result<void> move_path(CloudFilterState& state, const DriveRoot& root, std::string_view from,
                       std::string_view to);
Result<void> remove_path(const DriveRoot& root, std::string_view path);
Result<LocalItem> inspect(const DriveRoot& root, std::string_view path);
Result<void> convert_to_placeholder(Platform& platform, const DriveRoot& root,
                                    const state::EntryRow& entry);
Result<std::vector<std::uint8_t>> read_file(const DriveRoot& root, std::string_view path);
Result<std::vector<std::uint8_t>> read_range(const DriveRoot& root, std::string_view path,
                                             std::uint64_t offset, std::uint64_t length);
Result<std::size_t> read_into(const DriveRoot& root, std::string_view path, std::uint64_t offset,
                              std::span<std::uint8_t> buffer);
Result<void> copy_file(const DriveRoot& root, std::string_view from, std::string_view to);
Result<std::filesystem::path> carry_out(const DriveRoot& root, std::string_view path,
                                        const std::filesystem::path& destination);
std::vector<std::string> list_tree(const DriveRoot& root);
// Appends every item below `folder` as `prefix` + "/" + name, a folder before its contents;
// links and mount points are listed, never entered.
void collect_tree(const std::string& folder, const std::string& prefix,
                  std::vector<std::string>& list);
bool is_file_free(const DriveRoot& root, std::string_view path);

void hand_to_writeback(CloudFilterState& state, std::string_view organisation_id,
                       std::string_view path);
std::vector<std::string> take_handed_paths(CloudFilterState& state,
                                           std::string_view organisation_id);

}  // namespace yavorn::platform
