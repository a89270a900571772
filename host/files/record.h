#pragma once
// The placeholder record of an item (`user.yavorn.cf`) and its range list
// (`user.yavorn.ranges`): text forms, reading and writing. Shared by host/fs (attributes,
// read-only, recall) and host/placeholders (the Cf* calls).

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace yavorn::host {

// CF_PIN_STATE.
inline constexpr std::uint32_t CF_PIN_STATE_UNSPECIFIED = 0;
inline constexpr std::uint32_t CF_PIN_STATE_PINNED = 1;
inline constexpr std::uint32_t CF_PIN_STATE_UNPINNED = 2;
inline constexpr std::uint32_t CF_PIN_STATE_EXCLUDED = 3;
inline constexpr std::uint32_t CF_PIN_STATE_INHERIT = 4;

// What an item's record makes it.
enum class RecordKind { Ordinary, Placeholder, Invalid };

struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  bool operator==(const ByteRange&) const = default;
};

}  // namespace yavorn::host

namespace yavorn::host::record {

inline constexpr const char* kRecordAttribute = "user.yavorn.cf";
inline constexpr const char* kIdentityAttribute = "user.yavorn.id";
inline constexpr const char* kRangesAttribute = "user.yavorn.ranges";
inline constexpr const char* kPropsAttribute = "user.yavorn.props";

// Where an item is: an item path (not followed: a symbolic link is never a placeholder) or
// "/proc/self/fd/N" of an open handle (followed to the opened inode).
struct Node {
  std::string path;
  bool follow = false;
};

struct CfRecord {
  bool directory = false;
  bool in_sync = false;
  bool full = true;
  std::uint32_t pin = CF_PIN_STATE_UNSPECIFIED;
  std::uint64_t size = 0;
  std::uint64_t stamp_size = 0;
  std::int64_t stamp_mtime = 0;  // ns since 1970
  std::uint64_t inode = 0;
  std::int64_t birth = 0;    // ns since 1970; 0 when the file system keeps none
  std::int64_t created = 0;  // FILETIME
  // The mode withheld from a file whose bytes are not all on disk (it has mode 0 meanwhile).
  std::optional<std::uint32_t> held_mode;
};

std::string encode(const CfRecord& record);
std::optional<CfRecord> parse(std::string_view text);

struct Loaded {
  RecordKind kind = RecordKind::Ordinary;
  // Set for Placeholder.
  std::optional<CfRecord> record;
  struct stat st {};
  // birth_ns of the item, read with its stat (to check the record's binding).
  std::optional<std::int64_t> birth;
  // The range list of an incomplete file's placeholder, as the load read it to check it.
  std::optional<std::vector<ByteRange>> ranges;
};

// The item's record. Errors are errno values (ENOENT for a missing item).
tl::expected<Loaded, int> load(const Node& node);

// Writes the record, binding it to the item's current inode and birth time.
int save(const Node& node, CfRecord record);
// The same for an item just made, whose stat and birth time (birth_ns) the caller holds.
int save_new(const Node& node, CfRecord record, const struct stat& st, std::int64_t birth);

// Drops every placeholder attribute (record, identity, ranges, properties).
int clear(const Node& node);

int stat_node(const Node& node, struct stat& st);
std::int64_t mtime_ns(const struct stat& st);
std::int64_t birth_ns(const Node& node);

// Files: the flag and a stamp matching the current size and mtime. Folders: the flag.
bool in_sync_now(const CfRecord& record, const struct stat& st);
// After a write by the host: the record keeps its in-sync state with a fresh stamp.
void restamp(CfRecord& record, bool was_in_sync, const struct stat& st);

// Whether writing the item is refused: no write bits (the withheld mode for an incomplete
// file). Folders are never read-only here.
bool read_only(const CfRecord* record, const struct stat& st);

// Ranges: "offset+length" joined by ",", merged and in order.
std::vector<ByteRange> merge(std::vector<ByteRange> ranges);
std::string encode_ranges(const std::vector<ByteRange>& ranges);
std::optional<std::vector<ByteRange>> parse_ranges(std::string_view text);
tl::expected<std::vector<ByteRange>, int> load_ranges(const Node& node);
int save_ranges(const Node& node, const std::vector<ByteRange>& ranges);
// The first byte at or after `from` that no range covers (`size` when none is missing).
std::uint64_t first_missing(const std::vector<ByteRange>& ranges, std::uint64_t from,
                            std::uint64_t size);
std::uint64_t covered(const std::vector<ByteRange>& ranges, std::uint64_t size);

// The process umask, read without changing it.
mode_t current_umask();

}  // namespace yavorn::host::record
