/*
 * Creates, inspects, changes and removes cloud placeholders, and turns platform failures into
 * CfError. Operations that change an existing placeholder open it through open_no_recall or
 * open_with_oplock, put an ItemGuard on it and make their platform call while the handle is open.
 * Opening may lift the read-only attribute, and close puts it back, so every opened item has to
 * reach close. Creation needs no handle: create and create_many both end in create_across, which
 * sends one batch and sorts the results back to their items. Removing and renaming work on paths
 * and report the Io form of the error.
 */
#include "cfapi/placeholder.h"

#include <filesystem>

#include "cfapi/identity.h"
#include "cfapi/paths.h"
#include "host/cloud/placeholders.h"
#include "log/log.h"

namespace yavorn::cfapi::placeholder {

namespace {

namespace fs = host::fs;

constexpr std::string_view kTarget = "yavorn_cfapi::placeholder";
// Includes write access to the data, which Windows denies on a read-only file; open_no_recall
// therefore lifts that attribute first.
constexpr std::uint32_t kNoRecallAccess =
    fs::FILE_READ_ATTRIBUTES | fs::FILE_WRITE_ATTRIBUTES | fs::FILE_WRITE_DATA;
// Backup semantics lets folders be opened as well as files, and the no-recall flag keeps the open
// from fetching content.
constexpr std::uint32_t kNoRecallFlags =
    fs::FILE_FLAG_BACKUP_SEMANTICS | fs::FILE_FLAG_OPEN_NO_RECALL;
constexpr std::size_t kInfoBuffer = 4160;

CfError call_error(std::string_view operation, const host::IoError& error) {
  return CfError::from_hresult(operation, error.hresult());
}

// Closes the item on every way out of an operation.
class ItemGuard {
 public:
  // Holds a reference only, so the item must be declared before the guard and outlive it.
  explicit ItemGuard(OpenedItem& item) : item_(item) {}
  ~ItemGuard() { release(); }
  ItemGuard(const ItemGuard&) = delete;
  ItemGuard& operator=(const ItemGuard&) = delete;
  // May be called early, as update does; done_ then makes the destructor's call do nothing.
  void release() {
    if (!done_) close(item_);
    done_ = true;
  }

 private:
  OpenedItem& item_;
  bool done_ = false;
};

// The description knows only two times, so last access and change take the modified time. A folder
// is given size 0, and its read_only wish is ignored because the directory attribute is chosen
// first.
host::FsMetadata metadata_of(const PlaceholderSpec& spec) {
  host::FsMetadata m;
  m.creation_time = spec.created;
  m.last_access_time = spec.modified;
  m.last_write_time = spec.modified;
  m.change_time = spec.modified;
  m.file_attributes = spec.is_directory ? fs::FILE_ATTRIBUTE_DIRECTORY
                      : spec.read_only  ? fs::FILE_ATTRIBUTE_READONLY
                                        : fs::FILE_ATTRIBUTE_NORMAL;
  m.file_size = spec.is_directory ? 0 : spec.size;
  return m;
}

PlaceholderState state_of(std::uint32_t bits, std::uint32_t attributes) {
  PlaceholderState s;
  s.is_placeholder = (bits & host::CF_PLACEHOLDER_STATE_PLACEHOLDER) != 0;
  s.in_sync = (bits & host::CF_PLACEHOLDER_STATE_IN_SYNC) != 0;
  // Full means that the partial bit is absent, so an ordinary file that is no placeholder also
  // counts as full.
  s.full = (bits & host::CF_PLACEHOLDER_STATE_PARTIAL) == 0;
  s.partially_on_disk = (bits & host::CF_PLACEHOLDER_STATE_PARTIALLY_ON_DISK) != 0;
  s.read_only = (attributes & fs::FILE_ATTRIBUTE_READONLY) != 0;
  // The numbers match the platform's pin states: 1 pinned, 2 unpinned, 0 unspecified. Pinned wins
  // if both attributes are set.
  s.pin = (attributes & fs::FILE_ATTRIBUTE_PINNED)     ? 1
          : (attributes & fs::FILE_ATTRIBUTE_UNPINNED) ? 2
                                                       : 0;
  return s;
}

// Only negative HRESULTs are failures; positive ones such as S_FALSE pass as success.
CfResult<void> check(std::string_view operation, std::int32_t hresult) {
  if (hresult < 0) return tl::unexpected(CfError::from_hresult(operation, hresult));
  return {};
}

}  // namespace

// Returns the path only when the attribute was set, and the caller then owes the restore, either
// directly or by storing the path in an OpenedItem. The result is an owned copy, so it can outlive
// the view passed in.
std::optional<std::string> lift_read_only(std::string_view path) {
  const auto attributes = fs::get_attributes(to_verbatim_path(path));
  if (!attributes || !(*attributes & fs::FILE_ATTRIBUTE_READONLY)) return std::nullopt;
  (void)set_read_only(path, false);
  return std::string(path);
}

CfResult<OpenedItem> open_no_recall(std::string_view path) {
  auto lifted = lift_read_only(path);
  auto handle = fs::create_file(to_verbatim_path(path), kNoRecallAccess, fs::FILE_SHARE_ALL,
                                fs::OPEN_EXISTING, kNoRecallFlags);
  if (!handle) {
    // No OpenedItem exists on this way out, so close will not run and the attribute has to go back
    // here.
    if (lifted) (void)set_read_only(*lifted, true);
    return tl::unexpected(call_error("CreateFileW", handle.error()));
  }
  // From here on, the lifted path travels with the handle, and close does the restoring.
  return OpenedItem{std::move(*handle), false, std::move(lifted)};
}

CfResult<OpenedItem> open_with_oplock(std::string_view path, std::uint32_t flags) {
  std::optional<std::string> lifted;
  // Plain and exclusive-only opens leave the attribute alone; only flags above the exclusive bit,
  // such as write access, need it lifted. hydrate passes no flags and so never changes it.
  if (flags > fs::CF_OPEN_FILE_FLAG_EXCLUSIVE) lifted = lift_read_only(path);
  auto handle = fs::open_with_oplock(to_verbatim_path(path), flags);
  if (!handle) {
    if (lifted) (void)set_read_only(*lifted, true);
    return tl::unexpected(CfError::from_hresult("CfOpenFileWithOplock", handle.error()));
  }
  return OpenedItem{std::move(*handle), true, std::move(lifted)};
}

// Closes the handle first and then restores the attribute. Both steps check for something to do,
// and the reset keeps a second call from setting read-only again after someone has cleared it.
void close(OpenedItem& item) {
  if (item.handle.valid()) (void)item.handle.close();
  if (item.lifted) {
    (void)set_read_only(*item.lifted, true);
    item.lifted.reset();
  }
}

CfResult<std::size_t> read_present(std::string_view path, std::uint64_t offset,
                                   std::span<std::uint8_t> buffer) {
  const auto read = host::read_present(path, offset, buffer);
  if (!read) return tl::unexpected(CfError::from_hresult("ReadFile", read.error()));
  return *read;
}

// Reads the current attributes and leaves the change to the overload below.
CfResult<void> set_read_only(std::string_view path, bool on) {
  const auto attributes = fs::get_attributes(to_verbatim_path(path));
  if (!attributes) return tl::unexpected(call_error("GetFileAttributesW", attributes.error()));
  return set_read_only(path, on, *attributes);
}

// The whole attribute word is written back, so `attributes` must be fresh: other bits that changed
// since they were read would be undone. With 0x21 and `on` false the wanted value is 0x20.
CfResult<void> set_read_only(std::string_view path, bool on, std::uint32_t attributes) {
  const std::string verbatim = to_verbatim_path(path);
  const std::uint32_t wanted =
      on ? (attributes | fs::FILE_ATTRIBUTE_READONLY) : (attributes & ~fs::FILE_ATTRIBUTE_READONLY);
  // No write goes out when the bit already has the wanted value.
  if (wanted == attributes) return {};
  if (auto set = fs::set_attributes(verbatim, wanted); !set) {
    return tl::unexpected(call_error("SetFileAttributesW", set.error()));
  }
  return {};
}

CfResult<PlaceholderState> state(std::string_view path) {
  const auto found = fs::find_first(to_verbatim_path(path));
  if (!found) return tl::unexpected(call_error("FindFirstFileW", found.error()));
  return state(*found);
}

// Works from the attributes and reparse tag of an earlier look-up, so a caller that lists a folder
// need not search for each file again.
CfResult<PlaceholderState> state(const host::fs::FindData& found) {
  const std::uint32_t bits =
      host::cf_get_placeholder_state_from_attribute_tag(found.attributes, found.reparse_tag);
  // Must come before the single bits are tested: the invalid value has all bits set and would read
  // as every state at once.
  if (bits == host::CF_PLACEHOLDER_STATE_INVALID)
    return tl::unexpected(CfError::message("placeholder state is invalid"));
  return state_of(bits, found.attributes);
}

CfResult<PlaceholderInfo> info(std::string_view path) {
  const auto found = fs::find_first(to_verbatim_path(path));
  if (!found) return tl::unexpected(call_error("FindFirstFileW", found.error()));
  return info(path, *found);
}

CfResult<PlaceholderInfo> info(std::string_view path, const host::fs::FindData& found) {
  auto st = state(found);
  if (!st) return tl::unexpected(st.error());
  PlaceholderInfo out;
  // An item that is no placeholder is not an error; the caller gets the default info and has to
  // look at is_placeholder.
  if (!st->is_placeholder) return out;
  // Reading attributes is all the query needs, so the read-only attribute stays as it is and no
  // ItemGuard is used.
  auto handle =
      fs::create_file(to_verbatim_path(path), fs::FILE_READ_ATTRIBUTES, fs::FILE_SHARE_ALL,
                      fs::OPEN_EXISTING, fs::FILE_FLAG_BACKUP_SEMANTICS);
  if (!handle) return tl::unexpected(call_error("CreateFileW", handle.error()));
  host::PlaceholderStandardInfo raw;
  std::uint32_t returned = 0;
  const std::int32_t hr = host::cf_get_placeholder_info(*handle, host::CF_PLACEHOLDER_INFO_STANDARD,
                                                        kInfoBuffer, &raw, &returned);
  (void)handle->close();
  // Checked after the handle is closed, so a failed query does not leave it open.
  if (hr < 0) return tl::unexpected(CfError::from_hresult("CfGetPlaceholderInfo", hr));
  const std::size_t fixed = host::CF_PLACEHOLDER_STANDARD_INFO_FIXED_SIZE;
  // Guards the unsigned subtraction, which would wrap to a huge number if fewer bytes than the
  // fixed part came back.
  const std::size_t available = returned > fixed ? returned - fixed : 0;
  // Takes the smallest of what was returned, what the length field claims and what the buffer
  // holds. If 10 bytes follow the fixed part but the field says 20, only 10 are copied.
  const std::size_t length = std::min(
      {available, static_cast<std::size_t>(raw.file_identity_length), raw.file_identity.size()});
  out.identity.assign(raw.file_identity.begin(),
                      raw.file_identity.begin() + static_cast<std::ptrdiff_t>(length));
  // A negative size would become an enormous unsigned number, so it counts as 0.
  out.on_disk_size =
      raw.on_disk_data_size < 0 ? 0 : static_cast<std::uint64_t>(raw.on_disk_data_size);
  out.is_placeholder = true;
  out.in_sync = st->in_sync;
  out.full = st->full;
  out.partially_on_disk = st->partially_on_disk;
  // Pin states above the highest known one read as 0, unspecified.
  out.pin_state = raw.pin_state <= host::CF_PIN_STATE_INHERIT ? raw.pin_state : 0;
  return out;
}

CfResult<void> create(std::string_view parent, std::string_view name, const PlaceholderSpec& spec) {
  const PlaceholderToCreate item{std::string(name), spec};
  // A batch of one. create_many gives exactly one result per item, so front() always exists.
  return std::move(create_many(parent, std::span<const PlaceholderToCreate>(&item, 1)).front());
}

std::vector<CfResult<void>> create_many(std::string_view parent,
                                        std::span<const PlaceholderToCreate> items) {
  std::vector<PlaceholderToCreateIn> across;
  across.reserve(items.size());
  // Only the address of each item is stored, so `items` must stay alive until create_across
  // returns.
  for (const PlaceholderToCreate& item : items) across.push_back({parent, &item});
  return create_across(across);
}

std::vector<CfResult<void>> create_across(std::span<const PlaceholderToCreateIn> items) {
  // One result per item, in the order of the input. Each starts as success, and only failures are
  // written over it.
  std::vector<CfResult<void>> results(items.size());
  std::vector<host::PlaceholderCreateInfo> entries;
  // Which item each entry of the call stands for, and where each folder's entries begin.
  std::vector<std::size_t> item_of;
  // Neighbouring items with the same parent share a group. Parents A, A, B, A give three groups
  // starting at entries 0, 2 and 3, so callers who want few groups should pass the items sorted by
  // parent.
  std::vector<std::size_t> group_start;
  std::vector<std::string_view> group_parent;
  entries.reserve(items.size());
  item_of.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const PlaceholderToCreate& item = *items[i].item;
    const PlaceholderSpec& spec = item.spec;
    // An item refused here gets no entry, and entry numbers drift from item numbers: if item 1 of
    // three is too long, item_of is {0, 2}. The other items still go out.
    if (spec.identity.size() > kMaxIdentityBytes) {
      results[i] = tl::unexpected(CfError::message("file identity exceeds the platform cap"));
      continue;
    }
    const std::string_view parent = items[i].parent;
    log::debug(kTarget, "CfCreatePlaceholders",
               {log::display("base", parent), log::display("name", item.name),
                log::display("directory", spec.is_directory)});
    // Compares with the last group only, and runs before the entry is pushed, so entries.size() is
    // the index this entry will get.
    if (group_parent.empty() || group_parent.back() != parent) {
      group_start.push_back(entries.size());
      group_parent.push_back(parent);
    }
    host::PlaceholderCreateInfo entry;
    entry.relative_file_name = item.name;
    entry.fs_metadata = metadata_of(spec);
    entry.file_identity = spec.identity;
    // Column values belong to files; a folder's columns are ignored.
    if (!spec.is_directory && !spec.columns.empty()) {
      entry.properties = item_properties::kept_values(spec.columns, spec.column_icon);
    }
    entry.flags = host::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    // Tells the platform not to ask the provider for this folder's children when the folder is
    // opened.
    if (spec.is_directory)
      entry.flags |= host::CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION;
    entries.push_back(std::move(entry));
    item_of.push_back(i);
  }
  // Reached with no entries when the input is empty or every item was refused; the platform is
  // then not called.
  if (entries.empty()) return results;
  std::vector<host::PlaceholderCreateGroup> groups;
  groups.reserve(group_start.size());
  // A group ends where the next one starts, and the last ends with the entries. The spans point
  // into `entries`, which must not grow or move from here on, because the results are read back
  // through them.
  for (std::size_t g = 0; g < group_start.size(); ++g) {
    const std::size_t end = g + 1 < group_start.size() ? group_start[g + 1] : entries.size();
    groups.push_back(host::PlaceholderCreateGroup{
        group_parent[g],
        std::span(entries).subspan(group_start[g], end - group_start[g])});
  }
  // Each entry stands on its own: a failure of one never stops the others.
  host::cf_create_placeholders_in_folders(groups, host::CF_CREATE_FLAG_NONE);
  // Runs on across all groups. The groups cover the entries in the order they were pushed, so k is
  // also the index into item_of.
  std::size_t k = 0;
  for (const host::PlaceholderCreateGroup& group : groups) {
    for (const host::PlaceholderCreateInfo& entry : group.entries) {
      CfResult<void>& result = results[item_of[k++]];
      // A failure of the whole group goes to each of its items and takes precedence over the entry
      // results.
      if (group.result < 0) {
        result = tl::unexpected(CfError::from_hresult("CfCreatePlaceholders", group.result));
      } else if (entry.result < 0) {
        result = tl::unexpected(CfError::from_hresult("CfCreatePlaceholders entry", entry.result));
      }
    }
  }
  return results;
}

CfResult<void> convert(std::string_view path, const std::vector<std::uint8_t>& identity) {
  // Checked before the open, so an identity that is too long leaves the file untouched.
  if (identity.size() > kMaxIdentityBytes) {
    return tl::unexpected(CfError::message("file identity exceeds the platform cap"));
  }
  auto item = open_with_oplock(path, kOplockExclusiveWrite);
  if (!item) return tl::unexpected(item.error());
  ItemGuard guard(*item);
  // The platform call finishes before the guard closes the handle, since locals are destroyed only
  // after the return value is made.
  return check(
      "CfConvertToPlaceholder",
      host::cf_convert_to_placeholder(item->handle, identity, host::CF_CONVERT_FLAG_MARK_IN_SYNC));
}

CfResult<void> update(std::string_view path, const PlaceholderSpec& spec, bool dehydrate) {
  // Only a starting value: each branch below assigns the result of an open.
  CfResult<OpenedItem> item = tl::unexpected(CfError::message(""));
  std::uint32_t flags = host::CF_UPDATE_FLAG_MARK_IN_SYNC;
  // Dropping content applies to files only. A file known to be partial is opened without recall; a
  // full one, or one whose state cannot be read, takes the exclusive oplock. The verify flag makes
  // the platform refuse the update if the file is not in sync, which protects local edits.
  if (dehydrate && !spec.is_directory) {
    const auto current = state(path);
    if (current && !current->full) {
      item = open_no_recall(path);
    } else {
      item = open_with_oplock(path, kOplockExclusiveWrite);
    }
    // A file only partly here too: its bytes, and those of a fetch still open, are the old
    // content's.
    flags = host::CF_UPDATE_FLAG_MARK_IN_SYNC | host::CF_UPDATE_FLAG_DEHYDRATE |
            host::CF_UPDATE_FLAG_VERIFY_IN_SYNC;
  } else {
    item = open_no_recall(path);
  }
  if (!item) return tl::unexpected(item.error());
  ItemGuard guard(*item);
  const std::string verbatim = to_verbatim_path(path);
  // Read for the pin bits alone. The read-only bit may already be lifted at this point and says
  // nothing about the file's earlier state.
  const auto before = fs::get_attributes(verbatim);
  const host::FsMetadata metadata = metadata_of(spec);
  const std::int32_t hr =
      host::cf_update_placeholder(item->handle, &metadata, spec.identity, flags);
  if (hr < 0) return tl::unexpected(CfError::from_hresult("CfUpdatePlaceholder", hr));
  // Must come before the attributes are read and set below. close puts a lifted read-only
  // attribute back, and if that happened last, it would override a spec that wants the file
  // writable.
  guard.release();
  const auto current = fs::get_attributes(verbatim);
  if (!current) return tl::unexpected(call_error("GetFileAttributesW", current.error()));
  std::uint32_t wanted = *current;
  constexpr std::uint32_t kPinBits = fs::FILE_ATTRIBUTE_PINNED | fs::FILE_ATTRIBUTE_UNPINNED;
  // Puts the earlier pin choice back if the update left neither pin bit set; a pin bit that is
  // present now stays as it is.
  if (!(wanted & kPinBits) && before) wanted |= *before & kPinBits;
  // Files follow the spec in both directions, while a folder keeps the read-only bit it has.
  if (!spec.is_directory) {
    if (spec.read_only)
      wanted |= fs::FILE_ATTRIBUTE_READONLY;
    else
      wanted &= ~fs::FILE_ATTRIBUTE_READONLY;
  }
  if (wanted != *current) {
    if (auto set = fs::set_attributes(verbatim, wanted); !set) {
      return tl::unexpected(call_error("SetFileAttributesW", set.error()));
    }
  }
  return {};
}

CfResult<void> revert(std::string_view path) {
  auto item = open_with_oplock(path, kOplockExclusiveWrite);
  if (!item) return tl::unexpected(item.error());
  // The guard closes the item after the revert, and a read-only attribute that the open lifted
  // comes back then.
  ItemGuard guard(*item);
  (void)set_read_only(path, false);
  return check("CfRevertPlaceholder", host::cf_revert_placeholder(item->handle, 0));
}

CfResult<void> hydrate(std::string_view path) {
  auto item = open_with_oplock(path, fs::CF_OPEN_FILE_FLAG_NONE);
  if (!item) return tl::unexpected(item.error());
  ItemGuard guard(*item);
  // Offset 0 with length -1 covers the whole file.
  return check("CfHydratePlaceholder", host::cf_hydrate_placeholder(item->handle, 0, -1, 0));
}

CfResult<void> dehydrate(std::string_view path) {
  auto item = open_with_oplock(path, kOplockExclusiveWrite);
  if (!item) return tl::unexpected(item.error());
  ItemGuard guard(*item);
  // Covers the whole file, as in hydrate, but through a handle opened for exclusive writing.
  return check("CfDehydratePlaceholder", host::cf_dehydrate_placeholder(item->handle, 0, -1, 0));
}

CfResult<void> set_pin_state(std::string_view path, std::uint32_t pin_state,
                             std::uint32_t pin_flags) {
  // Opened without recall, so changing the pin state does not itself fetch content through the
  // open.
  auto item = open_no_recall(path);
  if (!item) return tl::unexpected(item.error());
  ItemGuard guard(*item);
  return check("CfSetPinState", host::cf_set_pin_state(item->handle, pin_state, pin_flags));
}

CfResult<void> set_in_sync(std::string_view path, bool in_sync) {
  auto item = open_no_recall(path);
  if (!item) return tl::unexpected(item.error());
  ItemGuard guard(*item);
  return check(
      "CfSetInSyncState",
      host::cf_set_in_sync_state(
          item->handle,
          in_sync ? host::CF_IN_SYNC_STATE_IN_SYNC : host::CF_IN_SYNC_STATE_NOT_IN_SYNC, 0));
}

CfResult<void> remove_path(std::string_view path, bool is_directory) {
  if (is_directory) {
    if (auto removed = fs::remove_directory(path); !removed)
      return tl::unexpected(CfError::io(removed.error()));
    return {};
  }
  // A file that stays (held open, say) must not stay writable: the attribute goes back.
  const auto lifted = lift_read_only(path);
  // Windows refuses to delete a read-only file, which is why the lift comes first. After a
  // successful delete there is nothing left to restore.
  if (auto removed = fs::delete_file(path); !removed) {
    if (lifted) (void)set_read_only(*lifted, true);
    return tl::unexpected(CfError::io(removed.error()));
  }
  return {};
}

CfResult<void> rename_path(std::string_view from, std::string_view to) {
  // Never over an existing item: a move onto a file made here would delete that file.
  if (fs::exists(to)) {
    return tl::unexpected(CfError::io(host::IoError::from_win32(host::ERROR_ALREADY_EXISTS)));
  }
  // std::filesystem needs the host's separators here: "\tmp\r\a.txt" becomes "/tmp/r/a.txt", whose
  // parent is "/tmp/r". A bare file name has an empty parent, and no folder is made for it.
  const std::string parent = std::filesystem::path(fs::to_posix_path(to)).parent_path().string();
  if (!parent.empty()) {
    if (auto made = fs::create_directories(parent); !made)
      return tl::unexpected(CfError::io(made.error()));
  }
  // Folders made above stay in place if the move fails.
  if (auto moved = fs::move(from, to, false); !moved)
    return tl::unexpected(CfError::io(moved.error()));
  return {};
}

}  // namespace yavorn::cfapi::placeholder
