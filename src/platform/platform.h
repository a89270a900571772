#pragma once
// The platform adapter's interface: every act of the agent on the local projected drive goes
// through these 23 operations, in this slot order (`read_into` is `read_range` without its
// copy), and a listener of the hand-over. One instance exists per process, shared by the engine,
// the control channel, the sync engine and the write-back.
//
// Item paths are relative to the organisation's root folder with "/" separators; one that has
// a component ".", "..", or one holding ":" or "\" fails with EngineError::Other
// "illegal engine path {}" and touches nothing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "state/entries.h"

namespace yavorn::platform {

// The organisation an operation concerns.
struct DriveRoot {
  std::string organisation_id;
  // The sync root's display name.
  std::string organisation_name;
  // The organisation's root folder on disk.
  std::filesystem::path root;

  bool operator==(const DriveRoot&) const = default;
};

enum class PlaceholderKnown : std::uint8_t { No, Yes, Unknown };

// What lies at one item path.
struct LocalItem {
  std::string path;
  // The entity id of the placeholder's file identity, when it parses.
  std::optional<std::string> entity;
  // Left empty by `inspect`; a caller that computes the content checksum keeps it here.
  std::optional<std::string> checksum;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  bool exists = false;
  bool in_sync = false;
  // All of the file's bytes are on disk.
  bool full = false;
  // A folder that is no link and no mount point.
  bool is_directory = false;
  // A symbolic link or a mount point (any name-surrogate reparse point), read without
  // following it; or a socket, FIFO or device, which is handled as a link is.
  bool is_link = false;
  PlaceholderKnown is_placeholder = PlaceholderKnown::No;
};

// Which file stands at a path, and when it last changed (see `Platform::standing`).
struct FileStanding {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t change_ns = 0;
  bool operator==(const FileStanding&) const = default;
};

class Platform {
 public:
  virtual ~Platform() = default;

  virtual Result<void> attach_root(const DriveRoot& root) = 0;
  // Takes the organisation's sync root off this computer: placeholders become ordinary files
  // (bytes on disk kept), the root is disconnected and unregistered, empty folders removed.
  virtual Result<void> detach_root(const DriveRoot& root) = 0;
  virtual Result<void> create_placeholder(const DriveRoot& root, const state::EntryRow& entry) = 0;
  // Creates the entries in their order, one result per entry, each as `create_placeholder`
  // gives it; entries of several parent folders are made in one call of the host, which asks
  // the read marks of their files together (a folder among them is made before the entries
  // after it). The default creates them one by one, for adapters that have nothing better.
  virtual std::vector<Result<void>> create_placeholders(const DriveRoot& root,
                                                        std::span<const state::EntryRow> entries) {
    std::vector<Result<void>> results;
    results.reserve(entries.size());
    for (const state::EntryRow& entry : entries) results.push_back(create_placeholder(root, entry));
    return results;
  }
  virtual Result<void> update_placeholder(const DriveRoot& root, const state::EntryRow& entry) = 0;
  virtual Result<void> move_path(const DriveRoot& root, std::string_view from,
                                 std::string_view to) = 0;
  virtual Result<void> remove_path(const DriveRoot& root, std::string_view path) = 0;
  // Sets the pin of a file or (recursively) a folder tree and brings a file's content in line.
  virtual Result<void> set_pinned(const DriveRoot& root, std::string_view path, bool pinned) = 0;
  virtual Result<void> reconcile_pins(const DriveRoot& root) = 0;
  virtual Result<void> reconcile_guards(const DriveRoot& root) = 0;
  virtual Result<void> restore_read_only(const DriveRoot& root,
                                         const std::vector<std::string>& paths) = 0;
  virtual Result<void> repair_directories(const DriveRoot& root) = 0;
  virtual Result<LocalItem> inspect(const DriveRoot& root, std::string_view path) = 0;
  virtual Result<void> convert_to_placeholder(const DriveRoot& root,
                                              const state::EntryRow& entry) = 0;
  virtual Result<std::vector<std::uint8_t>> read_file(const DriveRoot& root,
                                                      std::string_view path) = 0;
  virtual Result<std::vector<std::uint8_t>> read_range(const DriveRoot& root, std::string_view path,
                                                       std::uint64_t offset,
                                                       std::uint64_t length) = 0;
  // Reads the file's bytes from `offset` straight into `buffer`, opening the file once and
  // never through a link: answers how many were read, fewer than the buffer only where the
  // file ends. Large reads go into the caller's memory, reused from read to read. The default
  // goes through `read_range`, for adapters that have nothing better.
  virtual Result<std::size_t> read_into(const DriveRoot& root, std::string_view path,
                                        std::uint64_t offset, std::span<std::uint8_t> buffer);
  virtual Result<void> copy_file(const DriveRoot& root, std::string_view from,
                                 std::string_view to) = 0;
  // The full path the item ended up at.
  virtual Result<std::filesystem::path> carry_out(const DriveRoot& root, std::string_view path,
                                                  const std::filesystem::path& destination) = 0;
  // Adds the path to the organisation's hand-over set for the write-back.
  virtual void hand_to_writeback(std::string_view organisation_id, std::string_view path) = 0;
  // Removes and returns the organisation's hand-over set, in no particular order.
  virtual std::vector<std::string> take_handed_paths(std::string_view organisation_id) = 0;
  // `handed` is called after every path added to a hand-over set, on the thread that handed
  // it, and must not call the adapter; it replaces an earlier listener. The default keeps none.
  virtual void on_hand_over(std::function<void()> handed) { (void)handed; }
  // The write-back finished a file it sent (made it an in-sync placeholder of the bytes it
  // has `size` and `mtime_ms`): until the file changes again, what the watcher reports of it
  // is the agent's own doing. Nothing is kept when the file no longer has those bytes' size
  // and time. The default keeps nothing.
  virtual void note_finished(const DriveRoot& root, std::string_view path, std::uint64_t size,
                             std::int64_t mtime_ms) {
    (void)root, (void)path, (void)size, (void)mtime_ms;
  }
  // Whether the file still stands exactly as the agent last left it (see `note_finished`):
  // a look at it could find nothing to do. The default: never.
  virtual bool stands_as_left(const DriveRoot& root, std::string_view path) {
    (void)root, (void)path;
    return false;
  }
  // The file at `path` as it stands: which file it is and its change time, which any write to
  // it moves, its time put back or not. Two looks that agree saw the file untouched between
  // them. nullopt where nothing stands there or nothing tells; the default tells nothing.
  virtual std::optional<FileStanding> standing(const DriveRoot& root, std::string_view path) {
    (void)root, (void)path;
    return std::nullopt;
  }
  virtual Result<std::vector<std::string>> list_tree(const DriveRoot& root) = 0;
  virtual bool is_file_free(const DriveRoot& root, std::string_view path) = 0;
  virtual Result<void> stamp_register_columns(const DriveRoot& root,
                                              const state::EntryRow& entry) = 0;
  // A run of creations (a page of a listing) begins and ends: a folder's deny-create rule is
  // lifted once for the run, not per item, and set again when it ends.
  virtual void begin_creations() {}
  virtual void end_creations() {}
  // The organisation's pass is over: what the adapter kept for that pass alone is let go now,
  // rather than by the next pass, which would pay for a first pass's million items.
  virtual void end_pass(const DriveRoot& root) { (void)root; }
};

// The failure of an item path that may not be joined onto a root.
EngineError illegal_path(std::string_view path);

}  // namespace yavorn::platform
