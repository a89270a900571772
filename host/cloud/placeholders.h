#pragma once
// Placeholder state, kept in extended attributes on the item so that it follows the inode
// as a reparse point would (a rename keeps it, unlink drops it, a copy or a save-by-replace
// is an ordinary file):
//   user.yavorn.cf      versioned text record: flags, pin, logical size, the in-sync stamp
//                       (size and mtime in ns), the inode and birth time it is bound to, the
//                       creation FILETIME, the mode withheld from an incomplete file
//   user.yavorn.id      the file identity (<= 4096 bytes)
//   user.yavorn.ranges  present byte ranges of a partial file
//   user.yavorn.props   item property values
// A value over 1 KiB is kept in a content-addressed blob in the host state folder and the
// attribute names it. A record (or range list) that does not parse, or a file with several
// hard links, reads as INVALID; a record bound to another inode, or to an earlier file that
// had this inode number (another birth time), came with a copy (`cp -a`) and reads as no
// placeholder.
//
// An incomplete file carries no permission bits (its mode is kept in the record and given
// back when the last byte arrives), so a program gets "permission denied", never zeros.
//
// The Cf* functions keep the shapes of the calls they stand for and return HRESULTs
// (cloud NTSTATUS values in their 0xD000CFxx form). The plain functions below them serve the
// cloud filter and the simulated programs.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "host/files/fs.h"
#include "host/files/record.h"

namespace yavorn::host {

inline constexpr std::size_t CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH = 4096;

// CF_PLACEHOLDER_STATE.
inline constexpr std::uint32_t CF_PLACEHOLDER_STATE_NO_STATES = 0x0;
inline constexpr std::uint32_t CF_PLACEHOLDER_STATE_PLACEHOLDER = 0x1;
inline constexpr std::uint32_t CF_PLACEHOLDER_STATE_SYNC_ROOT = 0x2;
inline constexpr std::uint32_t CF_PLACEHOLDER_STATE_ESSENTIAL_PROP_PRESENT = 0x4;
inline constexpr std::uint32_t CF_PLACEHOLDER_STATE_IN_SYNC = 0x8;
inline constexpr std::uint32_t CF_PLACEHOLDER_STATE_PARTIAL = 0x10;
inline constexpr std::uint32_t CF_PLACEHOLDER_STATE_PARTIALLY_ON_DISK = 0x20;
inline constexpr std::uint32_t CF_PLACEHOLDER_STATE_INVALID = 0xFFFFFFFF;

// CF_PIN_STATE_* are with the record (host/record.h).
inline constexpr std::uint32_t CF_SET_PIN_FLAG_NONE = 0;
inline constexpr std::uint32_t CF_SET_PIN_FLAG_RECURSE = 0x1;
inline constexpr std::uint32_t CF_SET_PIN_FLAG_RECURSE_ONLY = 0x2;

inline constexpr std::uint32_t CF_IN_SYNC_STATE_NOT_IN_SYNC = 0;
inline constexpr std::uint32_t CF_IN_SYNC_STATE_IN_SYNC = 1;

inline constexpr std::uint32_t CF_PLACEHOLDER_CREATE_FLAG_NONE = 0;
inline constexpr std::uint32_t CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION = 0x1;
inline constexpr std::uint32_t CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC = 0x2;
inline constexpr std::uint32_t CF_CREATE_FLAG_NONE = 0;
inline constexpr std::uint32_t CF_CREATE_FLAG_STOP_ON_ERROR = 0x1;

inline constexpr std::uint32_t CF_CONVERT_FLAG_NONE = 0;
inline constexpr std::uint32_t CF_CONVERT_FLAG_MARK_IN_SYNC = 0x1;
inline constexpr std::uint32_t CF_CONVERT_FLAG_DEHYDRATE = 0x2;

inline constexpr std::uint32_t CF_UPDATE_FLAG_NONE = 0;
inline constexpr std::uint32_t CF_UPDATE_FLAG_VERIFY_IN_SYNC = 0x1;
inline constexpr std::uint32_t CF_UPDATE_FLAG_MARK_IN_SYNC = 0x2;
inline constexpr std::uint32_t CF_UPDATE_FLAG_DEHYDRATE = 0x4;
inline constexpr std::uint32_t CF_UPDATE_FLAG_CLEAR_IN_SYNC = 0x40;

inline constexpr std::uint32_t CF_PLACEHOLDER_INFO_BASIC = 0;
inline constexpr std::uint32_t CF_PLACEHOLDER_INFO_STANDARD = 1;
// The fixed part of the standard information record; the identity follows it.
inline constexpr std::size_t CF_PLACEHOLDER_STANDARD_INFO_FIXED_SIZE = 60;

// FILE_BASIC_INFO plus the size: the metadata of a placeholder (times are FILETIME).
struct FsMetadata {
  std::int64_t creation_time = 0;
  std::int64_t last_access_time = 0;
  std::int64_t last_write_time = 0;
  std::int64_t change_time = 0;
  std::uint32_t file_attributes = 0;
  std::int64_t file_size = 0;
};

struct ItemProperty;

// CF_PLACEHOLDER_CREATE_INFO.
struct PlaceholderCreateInfo {
  std::string relative_file_name;
  FsMetadata fs_metadata;
  std::vector<std::uint8_t> file_identity;
  std::uint32_t flags = CF_PLACEHOLDER_CREATE_FLAG_NONE;
  // A file's property values (as set_item_properties sets them), on it before it has its name.
  std::vector<ItemProperty> properties;
  // Set by the call: the entry's HRESULT.
  std::int32_t result = 0;
  std::int64_t create_usn = 0;
};

// CF_PLACEHOLDER_STANDARD_INFO; `file_identity` holds at most the bytes that fit the
// caller's buffer.
struct PlaceholderStandardInfo {
  std::int64_t on_disk_data_size = 0;
  std::int64_t validated_data_size = 0;
  std::int64_t modified_data_size = 0;
  std::int64_t properties_size = 0;
  std::uint32_t pin_state = 0;
  std::uint32_t in_sync_state = 0;
  std::int64_t file_id = 0;
  std::int64_t sync_root_file_id = 0;
  std::uint32_t file_identity_length = 0;
  std::vector<std::uint8_t> file_identity;
};

// CfGetPlaceholderStateFromAttributeTag: the state from what a find reported.
std::uint32_t cf_get_placeholder_state_from_attribute_tag(std::uint32_t attributes,
                                                          std::uint32_t reparse_tag);

// CfCreatePlaceholders: each entry under `base_directory` (which must lie under a registered
// root: 0xD000CF13; must exist: 0x80070003). Per entry, in `result`: 0x800700B7 for an
// existing name, 0x80070005 when the folder denies the creation, 0x80070057 for an identity
// over 4096 bytes or a bad name. With STOP_ON_ERROR the first failing entry ends the call.
// The call itself returns S_OK when it could run. Operation "CfCreatePlaceholders".
// Whether `name` is the hidden name a new item of this process has while it is being built,
// before it gets its own name.
bool is_building_name(std::string_view name);

std::int32_t cf_create_placeholders(std::string_view base_directory,
                                    std::span<PlaceholderCreateInfo> entries, std::uint32_t flags,
                                    std::uint32_t* entries_processed);

// The entries of one folder in a creation that spans several.
struct PlaceholderCreateGroup {
  std::string_view base_directory;
  std::span<PlaceholderCreateInfo> entries;
  // Set by the call: what cf_create_placeholders would return for this folder, and how many
  // of its entries were processed.
  std::int32_t result = 0;
  std::uint32_t entries_processed = 0;
};

// cf_create_placeholders for several folders at once, in order: each group's folder is
// resolved in its turn (so a folder made by an earlier group is found) and answers as a call of
// its own would, but the read marks of files of every folder go in shared requests. With
// STOP_ON_ERROR the first failing entry or folder ends the call; the groups after it are left
// unprocessed.
void cf_create_placeholders_in_folders(std::span<PlaceholderCreateGroup> groups,
                                       std::uint32_t flags);

// CfConvertToPlaceholder: an ordinary item (or a placeholder: its identity is replaced)
// becomes a full placeholder; MARK_IN_SYNC sets in-sync; DEHYDRATE then drops a file's
// bytes. Under a registered root only (0xD000CF13). Operation "CfConvertToPlaceholder".
std::int32_t cf_convert_to_placeholder(const fs::Handle& handle,
                                       std::span<const std::uint8_t> identity, std::uint32_t flags);

// CfUpdatePlaceholder: times, attributes (an update without PINNED/UNPINNED resets the pin;
// READONLY sets the read-only attribute of a file), size, identity (empty: kept). A new size
// while bytes are on disk needs DEHYDRATE (else 0xD000CF0B); DEHYDRATE of a pinned file gives
// 0xD000CF15. Not a placeholder: 0x80070178. Operation "CfUpdatePlaceholder".
std::int32_t cf_update_placeholder(const fs::Handle& handle, const FsMetadata* metadata,
                                   std::span<const std::uint8_t> identity, std::uint32_t flags);

// CfRevertPlaceholder: the item becomes ordinary. A file whose bytes are not all on disk is
// refused with 0xD000CF0B (its holes would read as zeros). Operation "CfRevertPlaceholder".
std::int32_t cf_revert_placeholder(const fs::Handle& handle, std::uint32_t flags);

// CfHydratePlaceholder: raises FETCH_DATA with EXPLICIT_HYDRATION for the missing bytes and
// blocks (hydrate_hook); no provider: 0xD000CF01. A full file succeeds at once. Under a
// registered root only (0xD000CF13). Operation "CfHydratePlaceholder".
std::int32_t cf_hydrate_placeholder(const fs::Handle& handle, std::int64_t offset,
                                    std::int64_t length, std::uint32_t flags);

// CfDehydratePlaceholder: punches the bytes out, keeps the mtime, withholds the permission.
// Pinned: 0xD000CF15; not in sync: 0xD000CF08; a folder: 0x80070057. Operation
// "CfDehydratePlaceholder".
std::int32_t cf_dehydrate_placeholder(const fs::Handle& handle, std::int64_t offset,
                                      std::int64_t length, std::uint32_t flags);

// CfSetPinState; RECURSE also sets every placeholder below a folder. Operation
// "CfSetPinState".
std::int32_t cf_set_pin_state(const fs::Handle& handle, std::uint32_t pin_state,
                              std::uint32_t flags);

// CfSetInSyncState; in sync takes a fresh stamp. Operation "CfSetInSyncState".
std::int32_t cf_set_in_sync_state(const fs::Handle& handle, std::uint32_t in_sync_state,
                                  std::uint32_t flags);

// CfGetPlaceholderInfo (STANDARD only; BASIC gives 0x80070057). `buffer_length` is the
// caller's buffer: the identity is cut to what fits after the fixed part; `returned_length`
// receives the bytes written. Not a placeholder: 0x80070178. Operation
// "CfGetPlaceholderInfo".
std::int32_t cf_get_placeholder_info(const fs::Handle& handle, std::uint32_t info_class,
                                     std::size_t buffer_length, PlaceholderStandardInfo* info,
                                     std::uint32_t* returned_length);

// ---- Plain access for the cloud filter and the simulated programs. Paths in either form.

// RecordKind and ByteRange are the record's (host/record.h).

// The placeholder state of an item.
struct PlaceholderRecord {
  RecordKind kind = RecordKind::Ordinary;
  bool directory = false;
  // Files: the flag is set and size and mtime equal the stamp. Folders: the flag.
  bool in_sync = false;
  // Every byte is on disk (always true for an ordinary item and a folder).
  bool full = true;
  std::uint32_t pin = CF_PIN_STATE_UNSPECIFIED;
  std::uint64_t logical_size = 0;
  // Sum of the present ranges (the logical size when full).
  std::uint64_t on_disk_size = 0;
  // FILETIME kept at creation (ext4 cannot set a birth time).
  std::int64_t created = 0;
  bool read_only = false;
  // The CF_PLACEHOLDER_STATE bits (CF_PLACEHOLDER_STATE_INVALID for Invalid).
  std::uint32_t state_bits() const;
};

// The record of an item; a missing item is 0x80070002 / 0x80070003.
tl::expected<PlaceholderRecord, std::int32_t> read_record(std::string_view path);

// The identity of a placeholder (empty for an ordinary item).
tl::expected<std::vector<std::uint8_t>, std::int32_t> read_identity(std::string_view path);

// A placeholder file whose size or time is no longer its stamp was written while nothing kept
// its record (by a program the host never saw): the record goes and the bytes stay, an
// ordinary file's. True when it went; false for an ordinary item, a folder, or one in step.
// A file still being filled whose size is its stamp's took only a fill cut short: its time is
// put back and its record kept (false).
tl::expected<bool, std::int32_t> drop_written_record(std::string_view path);

// The ranges on disk, merged and in order (one range of the whole size when full).
tl::expected<std::vector<ByteRange>, std::int32_t> present_ranges(std::string_view path);

// The first byte not on disk; the logical size when the file is full.
tl::expected<std::uint64_t, std::int32_t> first_missing_byte(std::string_view path);

// Whether the bytes [offset, offset + length) (cut at the end of the file) are on disk.
tl::expected<bool, std::int32_t> range_present(std::string_view path, std::uint64_t offset,
                                               std::uint64_t length);

// What read_present gives for bytes that are not on disk (HRESULT_FROM_WIN32(ERROR_READ_FAULT)).
inline constexpr std::int32_t E_BYTES_NOT_PRESENT = static_cast<std::int32_t>(0x8007001Eu);

// Reads bytes a placeholder (or an ordinary file) already holds on disk, never raising
// FETCH_DATA: up to `buffer.size()` bytes at `offset`, fewer at the end of the file (0 past
// it). Any byte of the range not on disk (or written by a fetch still open, so not yet
// verified): E_BYTES_NOT_PRESENT, nothing read. It never lends a permission: a file the
// caller may not open (an incomplete file of an unprivileged user) gives 0x80070005.
tl::expected<std::size_t, std::int32_t> read_present(std::string_view path, std::uint64_t offset,
                                                     std::span<std::uint8_t> buffer);

// A transfer into a placeholder: the bytes written and exposed at once (write_unexposed,
// then expose_written). Bytes past the logical size are refused (0x80070057). Not a
// placeholder: 0x80070178.
std::int32_t write_transfer(std::string_view path, std::uint64_t offset,
                            std::span<const std::uint8_t> bytes);

// ---- Transfers through a file held open (the cloud filter's requests hold one, so a file
// moved meanwhile still gets its bytes and another file at its old name never does).

// Opens the placeholder file at `path` for transfers (*fd, close it with close(2)). Never
// opens it for reading to anyone else: without the permission, only the owner's write bit is
// lent for the open. A folder: 0x80070057; not a placeholder: 0x80070178.
std::int32_t open_for_transfer(std::string_view path, int* fd);

// Writes bytes into the file without exposing them: the range list does not change, so no
// reader is served them, and the last-write time is kept. Bytes already exposed are left as
// they are; `written` receives (merged) what was written.
std::int32_t write_unexposed(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes,
                             std::vector<ByteRange>* written);

// The count of times the open file's bytes were dropped (dehydration, a new size) in this
// process; taken when a fetch is raised.
std::uint64_t content_generation(int fd);
// The same for the file of device `dev` and inode `ino`, when the caller has them.
std::uint64_t content_generation(dev_t dev, ino_t ino);

// Exposes bytes written before: one fdatasync, then the ranges merged into the record (only
// whole 4 KiB blocks, or the tail up to the end of the file); when they cover the file it is
// full, the range list is dropped and the permission given back. With a `generation` taken
// before the bytes were written, a file whose bytes were dropped since refuses them
// (0xD000CF0B): they are no longer its content.
std::int32_t expose_written(int fd, const std::vector<ByteRange>& written,
                            std::optional<std::uint64_t> generation = std::nullopt);

// Marks an incomplete file full when none of its bytes is missing (a program cut it down to
// what is on disk, or a read fetched the last of them): the permission is given back and the
// range list dropped. Waits for the record lock only when `wait` (never on a thread that
// answers accesses); false when it is busy, a byte is missing, or the state cannot be written.
bool complete_if_nothing_missing(int fd, bool wait = false);

// Punches bytes written but never exposed out of the file again (what was exposed meanwhile
// is kept); the last-write time is kept.
std::int32_t punch_unexposed(int fd, const std::vector<ByteRange>& written);

// range_present for an open file.
tl::expected<bool, std::int32_t> fd_range_present(int fd, std::uint64_t offset,
                                                  std::uint64_t length);

// An item property value (StorageProviderItemProperty).
struct ItemProperty {
  std::int32_t id = 0;
  std::string value;
  std::string icon_resource;

  bool operator==(const ItemProperty&) const = default;
};

// StorageProviderItemProperties.SetAsync: replaces the item's property values (an empty list
// clears them). The item must exist and lie under a registered root (0xD000CF13).
// Operation "StorageProviderItemProperties.SetAsync".
std::int32_t set_item_properties(std::string_view path, const std::vector<ItemProperty>& values);

// The item's property values as last set.
tl::expected<std::vector<ItemProperty>, std::int32_t> item_properties(std::string_view path);

}  // namespace yavorn::host
