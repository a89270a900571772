/*
 * Stores an item's placeholder state in its extended attributes: a text record, plus a list of the
 * byte ranges on disk for a file that is not full. save binds the record to the item's inode and
 * birth time, and load accepts it only while both still fit. The size and mtime stamps in the
 * record let in_sync_now notice a later change to the file. The range helpers share one form,
 * sorted and disjoint, which merge produces. Errors travel as errno values, and load turns
 * unreadable content into RecordKind::Invalid instead of an error.
 */
#include "host/files/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>

#include "host/beneath/beneath.h"
#include "host/beneath/by_folder.h"
#include "host/files/xattr.h"

namespace yavorn::host::record {

namespace {

constexpr std::string_view kHeader = "yavorn-cf 1";

// The whole text must be the number: an empty text, "12x", a leading space or a value too large
// for T all fail.
template <class T>
bool parse_number(std::string_view text, T& out, int base = 10) {
  if (text.empty()) return false;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool parse_flag(std::string_view text, bool& out) {
  if (text == "0")
    out = false;
  else if (text == "1")
    out = true;
  else
    return false;
  return true;
}

}  // namespace

// Must write every key that parse lists, since parse refuses a record with one missing. Each line
// brings its newline in front, so the last one is added at the end.
std::string encode(const CfRecord& r) {
  std::string out(kHeader);
  auto line = [&](std::string_view key, const std::string& value) {
    out += '\n';
    out += key;
    out += '=';
    out += value;
  };
  line("placeholder", "1");
  line("directory", r.directory ? "1" : "0");
  line("in_sync", r.in_sync ? "1" : "0");
  line("full", r.full ? "1" : "0");
  line("pin", std::to_string(r.pin));
  line("size", std::to_string(r.size));
  line("stamp_size", std::to_string(r.stamp_size));
  line("stamp_mtime", std::to_string(r.stamp_mtime));
  line("inode", std::to_string(r.inode));
  line("birth", std::to_string(r.birth));
  line("created", std::to_string(r.created));
  if (r.held_mode) {
    char octal[16];
    // A mode up to 07777, the highest parse accepts, takes four octal digits, so the buffer cannot
    // run short. 0644 is written as "644".
    const auto [ptr, ec] = std::to_chars(octal, octal + sizeof octal, *r.held_mode, 8);
    (void)ec;
    line("held_mode", std::string(octal, ptr));
  } else {
    line("held_mode", "-");
  }
  out += '\n';
  return out;
}

std::optional<CfRecord> parse(std::string_view text) {
  // The closing newline also guarantees that each search for a line end in the loop below
  // succeeds.
  if (text.empty() || text.back() != '\n') return std::nullopt;
  // Every key exactly once, in any order; read on every look at an item, so without a map.
  static constexpr std::string_view kKeys[] = {
      "placeholder", "directory",   "in_sync", "full",  "pin",     "size",
      "stamp_size",  "stamp_mtime", "inode",   "birth", "created", "held_mode"};
  constexpr std::size_t kCount = std::size(kKeys);
  std::string_view values[kCount];
  bool seen[kCount] = {};
  std::size_t found = 0;
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (first) {
      if (line != kHeader) return std::nullopt;
      first = false;
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, eq);
    const auto* at = std::find(std::begin(kKeys), std::end(kKeys), key);
    if (at == std::end(kKeys)) return std::nullopt;
    const auto index = static_cast<std::size_t>(at - std::begin(kKeys));
    if (seen[index]) return std::nullopt;
    seen[index] = true;
    values[index] = line.substr(eq + 1);
    ++found;
  }
  // Unknown and repeated keys were refused above, so a full count means that every key has its
  // value.
  if (found != kCount) return std::nullopt;
  const auto field = [&](std::string_view key) {
    return values[static_cast<std::size_t>(std::find(std::begin(kKeys), std::end(kKeys), key) -
                                           std::begin(kKeys))];
  };
  CfRecord r;
  bool placeholder = false;
  if (!parse_flag(field("placeholder"), placeholder) || !placeholder) return std::nullopt;
  if (!parse_flag(field("directory"), r.directory) || !parse_flag(field("in_sync"), r.in_sync) ||
      !parse_flag(field("full"), r.full)) {
    return std::nullopt;
  }
  // The pin is checked against the highest known state, so that a number outside the range never
  // reaches a caller as a pin state.
  if (!parse_number(field("pin"), r.pin) || r.pin > CF_PIN_STATE_INHERIT) return std::nullopt;
  if (!parse_number(field("size"), r.size) || !parse_number(field("stamp_size"), r.stamp_size) ||
      !parse_number(field("stamp_mtime"), r.stamp_mtime) ||
      !parse_number(field("inode"), r.inode) || !parse_number(field("birth"), r.birth) ||
      !parse_number(field("created"), r.created)) {
    return std::nullopt;
  }
  const std::string_view held = field("held_mode");
  if (held != "-") {
    std::uint32_t mode = 0;
    if (!parse_number(held, mode, 8) || mode > 07777) return std::nullopt;
    r.held_mode = mode;
  }
  return r;
}

int stat_node(const Node& node, struct stat& st) {
  return beneath::stat_at(node.path, node.follow, st);
}

// Whole nanoseconds, so stamps compare exactly: 2 s and 5 ns give 2000000005.
std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::int64_t birth_ns(const Node& node) {
  return beneath::birth_at(node.path, node.follow);
}

tl::expected<Loaded, int> load(const Node& item) {
  // An item path is reached from its folder once, for every look below.
  const beneath::ShortPath at = item.follow ? beneath::ShortPath{} : beneath::short_path(item.path);
  const Node node = item.follow ? item : Node{at.path, false};
  Loaded loaded;
  // The birth time comes with the stat: one call, and both of the same inode.
  std::int64_t birth = 0;
  if (const int err = beneath::stat_with_birth_at(node.path, node.follow, loaded.st, birth);
      err != 0)
    return tl::unexpected(err);
  loaded.birth = birth;
  auto value = xattr::get(node.path, kRecordAttribute, node.follow);
  if (!value) {
    // Symbolic links and file systems without user attributes hold no placeholders.
    if (value.error() == ENOTSUP || value.error() == EPERM) return loaded;
    if (value.error() == EBADMSG) {
      loaded.kind = RecordKind::Invalid;
      return loaded;
    }
    return tl::unexpected(value.error());
  }
  // No record: the item is returned with its stat and birth time only, as an ordinary one.
  if (!*value) return loaded;
  auto parsed = parse(**value);
  if (!parsed) {
    loaded.kind = RecordKind::Invalid;
    return loaded;
  }
  // Bound to another inode: copied with its attributes (cp -a), so not this item's state.
  if (parsed->inode != static_cast<std::uint64_t>(loaded.st.st_ino)) return loaded;
  // Inode numbers are reused after a deletion, and a different birth time gives that away. A 0 on
  // either side skips this test and leaves the inode number to decide.
  if (parsed->birth != 0 && birth != 0 && birth != parsed->birth) return loaded;
  const bool is_dir = S_ISDIR(loaded.st.st_mode);
  const bool is_reg = S_ISREG(loaded.st.st_mode);
  // Attributes belong to the inode, so a file with a second hard link would show the same record
  // under both names; such a file is not accepted as a placeholder.
  if ((!is_dir && !is_reg) || parsed->directory != is_dir || (is_reg && loaded.st.st_nlink > 1)) {
    loaded.kind = RecordKind::Invalid;
    return loaded;
  }
  if (is_reg && !parsed->full) {
    // The range list is part of the state: without it nothing tells data from holes.
    auto ranges = load_ranges(node);
    if (!ranges) {
      // Only a malformed list makes the item Invalid. Other errors go to the caller, since a
      // failed read says nothing about the state.
      if (ranges.error() != EBADMSG) return tl::unexpected(ranges.error());
      loaded.kind = RecordKind::Invalid;
      return loaded;
    }
    loaded.ranges = std::move(*ranges);
  }
  // Set after every check has passed, so a Placeholder always carries its record, and an Invalid
  // item carries none.
  loaded.kind = RecordKind::Placeholder;
  loaded.record = std::move(parsed);
  return loaded;
}

// The inode and birth time the caller left in the record are overwritten. The record is a copy, so
// the caller's own keeps its old values.
int save(const Node& node, CfRecord record) {
  struct stat st {};
  std::int64_t birth = 0;
  if (const int err = beneath::stat_with_birth_at(node.path, node.follow, st, birth); err != 0)
    return err;
  record.inode = static_cast<std::uint64_t>(st.st_ino);
  record.birth = birth;
  return xattr::set(node.path, kRecordAttribute, encode(record), node.follow);
}

// Spares the stat that save makes. `st` and `birth` must be those of the item at `node`, or load
// will take the record for one copied from another inode.
int save_new(const Node& node, CfRecord record, const struct stat& st, std::int64_t birth) {
  record.inode = static_cast<std::uint64_t>(st.st_ino);
  record.birth = birth;
  return xattr::set(node.path, kRecordAttribute, encode(record), node.follow);
}

// The record goes first: without it load looks at none of the others, so a failure further on
// leaves an ordinary item with leftovers, not a placeholder lacking its ranges.
int clear(const Node& node) {
  for (const char* name :
       {kRecordAttribute, kIdentityAttribute, kRangesAttribute, kPropsAttribute}) {
    if (const int err = xattr::remove(node.path, name, node.follow); err != 0 && err != ENOTSUP)
      return err;
  }
  return 0;
}

// The stored flag alone is not enough for a file: with stamp_size 100 and a file grown to 120
// bytes the answer is false, though the flag is still set. A folder has only its flag.
bool in_sync_now(const CfRecord& record, const struct stat& st) {
  if (!record.in_sync) return false;
  if (record.directory) return true;
  return static_cast<std::uint64_t>(st.st_size) == record.stamp_size &&
         mtime_ns(st) == record.stamp_mtime;
}

// `was_in_sync` has to be judged before the file is changed, because in_sync_now fails against the
// old stamps afterwards. Only the record in memory changes; it still has to be saved.
void restamp(CfRecord& record, bool was_in_sync, const struct stat& st) {
  record.in_sync = was_in_sync;
  record.stamp_size = static_cast<std::uint64_t>(st.st_size);
  record.stamp_mtime = mtime_ns(st);
  if (!record.directory) record.size = static_cast<std::uint64_t>(st.st_size);
}

bool read_only(const CfRecord* record, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return false;
  // The held mode takes precedence, as the mode on disk may be 0 while the file is incomplete and
  // would look read-only. 0444 has no write bit for anyone and is read-only; 0644 keeps 0200 and
  // is not.
  const std::uint32_t mode =
      record != nullptr && record->held_mode ? *record->held_mode : st.st_mode;
  return (mode & 0222) == 0;
}

// Overlapping and touching ranges become one: 0+10, 10+5 and 20+5 give 0+15 and 20+5. The ends are
// plain sums, so offset plus length must not overflow in what callers pass.
std::vector<ByteRange> merge(std::vector<ByteRange> ranges) {
  std::erase_if(ranges, [](const ByteRange& r) { return r.length == 0; });
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
  std::vector<ByteRange> out;
  for (const ByteRange& r : ranges) {
    if (!out.empty() && r.offset <= out.back().offset + out.back().length) {
      // The larger end wins, so a range lying inside the previous one does not shorten it: 0+100
      // followed by 10+5 stays 0+100.
      const std::uint64_t end =
          std::max(out.back().offset + out.back().length, r.offset + r.length);
      out.back().length = end - out.back().offset;
    } else {
      out.push_back(r);
    }
  }
  return out;
}

std::string encode_ranges(const std::vector<ByteRange>& ranges) {
  std::string out;
  for (const ByteRange& r : ranges) {
    if (!out.empty()) out += ',';
    out += std::to_string(r.offset) + "+" + std::to_string(r.length);
  }
  return out;
}

std::optional<std::vector<ByteRange>> parse_ranges(std::string_view text) {
  std::vector<ByteRange> out;
  if (text.empty()) return out;
  std::size_t pos = 0;
  // Position and size may be equal, so that a trailing comma yields an empty last item, which is
  // refused.
  while (pos <= text.size()) {
    const std::size_t end = std::min(text.find(',', pos), text.size());
    const std::string_view item = text.substr(pos, end - pos);
    const std::size_t plus = item.find('+');
    if (plus == std::string_view::npos) return std::nullopt;
    ByteRange r;
    if (!parse_number(item.substr(0, plus), r.offset) ||
        !parse_number(item.substr(plus + 1), r.length)) {
      return std::nullopt;
    }
    // An unsigned sum that wraps comes out below the offset; merge and the functions after it rely
    // on ends that do not wrap.
    if (r.offset + r.length < r.offset) return std::nullopt;
    out.push_back(r);
    if (end == text.size()) break;
    pos = end + 1;
  }
  return merge(std::move(out));
}

tl::expected<std::vector<ByteRange>, int> load_ranges(const Node& node) {
  auto value = xattr::get(node.path, kRangesAttribute, node.follow);
  if (!value) return tl::unexpected(value.error());
  // A missing attribute means that no range is on disk, which is how save_ranges stores an empty
  // list.
  if (!*value) return std::vector<ByteRange>{};
  auto parsed = parse_ranges(**value);
  if (!parsed) return tl::unexpected(EBADMSG);
  return std::move(*parsed);
}

int save_ranges(const Node& node, const std::vector<ByteRange>& ranges) {
  if (ranges.empty()) return xattr::remove(node.path, kRangesAttribute, node.follow);
  return xattr::set(node.path, kRangesAttribute, encode_ranges(ranges), node.follow);
}

// Needs merged ranges, as it stops at the first gap. With 0+10 and 20+5 and a size of 30, from 4
// gives 10 and from 22 gives 25. The size itself comes back when nothing is missing from there on.
std::uint64_t first_missing(const std::vector<ByteRange>& ranges, std::uint64_t from,
                            std::uint64_t size) {
  std::uint64_t at = from;
  for (const ByteRange& r : ranges) {
    if (r.offset > at) break;
    at = std::max(at, r.offset + r.length);
  }
  return std::min(at, size);
}

// Counts the bytes on disk within `size`: 0+10 and 20+50 with a size of 30 give 10 + 10 = 20.
// Overlapping ranges would be counted twice, so they must be merged.
std::uint64_t covered(const std::vector<ByteRange>& ranges, std::uint64_t size) {
  std::uint64_t total = 0;
  for (const ByteRange& r : ranges) {
    // Also keeps the subtraction below from going under zero.
    if (r.offset >= size) continue;
    total += std::min(r.offset + r.length, size) - r.offset;
  }
  return total;
}

// umask(2) can tell the mask only by setting a new one, which would affect files other threads
// create meanwhile, so it is read from procfs. When it cannot be read, the customary 022 is
// assumed.
mode_t current_umask() {
  // Read on every create: one read of the status text, no stream.
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 022;
  char buffer[4096];
  std::size_t filled = 0;
  // A read may return less than asked, so it goes on until the end, an error or a full buffer. The
  // line wanted stands near the top of the text.
  while (filled < sizeof buffer) {
    const ssize_t n = ::read(fd, buffer + filled, sizeof buffer - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::string_view text(buffer, filled);
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with("Umask:")) continue;
    line.remove_prefix(6);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    unsigned mask = 0;
    // The kernel prints the mask in octal, so "0022" is read as 022. Text that does not parse ends
    // the search and leaves the default.
    if (parse_number(line, mask, 8)) return static_cast<mode_t>(mask & 0777);
    break;
  }
  return 022;
}

}  // namespace yavorn::host::record
