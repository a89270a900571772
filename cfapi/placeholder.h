#pragma once
// Placeholder operations on full paths. Every operation opens what it needs without
// triggering a hydration (an open without recall, or an oplock handle), acts, and closes it
// again; the read-only attribute is lifted while a handle with write access is open and put
// back when it closes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cfapi/error.h"
#include "cfapi/item_properties.h"
#include "host/files/fs.h"

namespace yavorn::cfapi {

struct PlaceholderSpec {
  std::vector<std::uint8_t> identity;
  std::int64_t size = 0;
  std::int64_t created = 0;   // FILETIME
  std::int64_t modified = 0;  // FILETIME: last access, last write and change
  bool is_directory = false;
  bool read_only = false;
  // A file's column values, on it from its creation (each with `column_icon`): nothing about
  // a new read-only file then changes once it has its name.
  std::vector<ColumnValue> columns = {};
  std::string column_icon = {};
};

struct PlaceholderState {
  bool is_placeholder = false;
  bool in_sync = false;
  bool full = true;
  bool partially_on_disk = false;
  bool read_only = false;
  // 1 pinned, 2 unpinned, 0 otherwise.
  std::uint32_t pin = 0;

  bool operator==(const PlaceholderState&) const = default;
};

struct PlaceholderInfo {
  std::vector<std::uint8_t> identity;
  std::uint64_t on_disk_size = 0;
  bool is_placeholder = false;
  bool in_sync = false;
  bool full = true;
  bool partially_on_disk = false;
  std::uint32_t pin_state = 0;
};

// An open item: a cloud handle or a plain one, and the path whose read-only attribute was
// lifted for it.
struct OpenedItem {
  host::fs::Handle handle;
  bool cloud = false;
  std::optional<std::string> lifted;
};

// One item of a batched creation: its name in the parent folder and how it is described.
struct PlaceholderToCreate {
  std::string name;
  PlaceholderSpec spec;
};

namespace placeholder {

inline constexpr std::uint32_t kOplockExclusiveWrite = 0x3;

CfResult<PlaceholderState> state(std::string_view path);
// The state the item's find data (fs::find_first) shows, for a caller that already holds it.
CfResult<PlaceholderState> state(const host::fs::FindData& found);
CfResult<PlaceholderInfo> info(std::string_view path);
// As info(path), taking the state from the item's find data instead of looking again.
CfResult<PlaceholderInfo> info(std::string_view path, const host::fs::FindData& found);
CfResult<void> create(std::string_view parent, std::string_view name, const PlaceholderSpec& spec);
// Creates many items in one folder in one call, in their order: one result per item, each
// failing on its own as `create` would. The read marks of the new online-only files are asked
// together, so a batch costs the reads listener one sync rather than one per file.
std::vector<CfResult<void>> create_many(std::string_view parent,
                                        std::span<const PlaceholderToCreate> items);
// An item of a creation that spans folders: made in `parent`.
struct PlaceholderToCreateIn {
  std::string_view parent;
  const PlaceholderToCreate* item = nullptr;
};
// create_many for items of several folders, in their order (each consecutive run of one folder
// answers as create_many there would): the read marks of the new online-only files of every
// folder are asked together. A folder made here is there for the items after it.
std::vector<CfResult<void>> create_across(std::span<const PlaceholderToCreateIn> items);
CfResult<void> convert(std::string_view path, const std::vector<std::uint8_t>& identity);
CfResult<void> update(std::string_view path, const PlaceholderSpec& spec, bool dehydrate);
CfResult<void> revert(std::string_view path);
CfResult<void> hydrate(std::string_view path);
CfResult<void> dehydrate(std::string_view path);
CfResult<void> set_pin_state(std::string_view path, std::uint32_t pin_state,
                             std::uint32_t pin_flags);
CfResult<void> set_in_sync(std::string_view path, bool in_sync);
CfResult<void> set_read_only(std::string_view path, bool on);
// The same from the item's attributes as just read.
CfResult<void> set_read_only(std::string_view path, bool on, std::uint32_t attributes);
CfResult<void> remove_path(std::string_view path, bool is_directory);
// Makes the target's missing folders and renames; an existing target is never replaced
// (ERROR_ALREADY_EXISTS, nothing moves).
CfResult<void> rename_path(std::string_view from, std::string_view to);

// The module's own steps, shown for the operations above.
CfResult<OpenedItem> open_no_recall(std::string_view path);
CfResult<OpenedItem> open_with_oplock(std::string_view path, std::uint32_t flags);
std::optional<std::string> lift_read_only(std::string_view path);
void close(OpenedItem& item);

// Bytes of a file already on disk, read without ever raising a fetch: up to `buffer.size()`
// at `offset`, fewer at the end of the file. A byte of the range not on disk (or written by a
// fetch still open, so not checked yet) fails with HRESULT 0x8007001E; a file this user may
// not open yet (an incomplete file of an unprivileged user) with 0x80070005.
CfResult<std::size_t> read_present(std::string_view path, std::uint64_t offset,
                                   std::span<std::uint8_t> buffer);

}  // namespace placeholder

}  // namespace yavorn::cfapi
