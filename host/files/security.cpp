/*
 * Emulates Windows access tokens, SIDs and ACLs over POSIX files, keeping the DACL of an item as
 * text in an extended attribute. Reads go through load, which parses the attribute and ignores a
 * record bound to another item; writes end in store, which binds the record to the inode and birth
 * time of the item it opened. Entries travel between the two as raw ACE bytes, so building,
 * merging and inheriting them all work on the same layout. The creation path uses the folder's
 * record: check_create looks for a denial, inherit_dacl gives the new item its entries, and the
 * give_to functions hand it to the folder's owner.
 */
#include "host/files/security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <utility>

#include "host/beneath/beneath.h"
#include "host/beneath/euid.h"
#include "host/common/codes.h"
#include "host/common/faults.h"
#include "host/files/record.h"
#include "host/files/xattr.h"

namespace yavorn::host::security {

namespace {

constexpr const char* kDaclAttribute = "user.yavorn.dacl";
// Compared as a whole line by parse_record, so changing this text makes records already on disk
// unreadable, and load then reports them as ERROR_INVALID_DATA.
constexpr std::string_view kDaclHeader = "yavorn-dacl 1";
// The size of TOKEN_USER before the SID it points to.
constexpr std::uint32_t kTokenUserHeader = 16;
constexpr std::uint32_t kFileAllAccess = 0x1F01FF;
constexpr std::uint32_t kGenericAll = 0x10000000;
constexpr std::uint32_t kGenericWrite = 0x40000000;

// For functions that return Win32 codes while the injected fault is an HRESULT. A code that
// win32_of_hresult does not map falls back to its low 16 bits: 0x80004005 would become 0x4005.
std::uint32_t win32_of_fault(std::int32_t code) {
  if (const auto win32 = win32_of_hresult(code)) return *win32;
  return static_cast<std::uint32_t>(code) & 0xFFFFu;
}

// Does no bounds check: the caller must know that at + 4 bytes exist. view_ace ensures it with its
// size test, and convert_sid_to_string_sid with get_length_sid.
std::uint32_t read_le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

void put_le32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Lays out the binary SID: revision 1, the count of sub-authorities, the authority as 6 bytes with
// the highest first, then each sub-authority as 4 bytes with the lowest first. Authority 22 with
// {1, 1000} gives 8 + 2 * 4 = 16 bytes. The count is not checked here, so callers must pass at
// most 15 or get_length_sid will reject the result.
Sid make_sid(std::uint64_t authority, std::span<const std::uint32_t> subs) {
  Sid sid;
  sid.push_back(1);
  sid.push_back(static_cast<std::uint8_t>(subs.size()));
  for (int i = 5; i >= 0; --i) sid.push_back(static_cast<std::uint8_t>(authority >> (8 * i)));
  for (std::uint32_t s : subs) put_le32(sid, s);
  return sid;
}

// S-1-1-0, the well-known SID that every user matches.
Sid everyone_sid() {
  const std::uint32_t subs[] = {0};
  return make_sid(1, subs);
}

// A decoded look at one ACE. The sid span points into the ACE's own bytes, so a view must not
// outlive or survive a change of the entry it came from.
struct AceView {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t mask = 0;
  std::span<const std::uint8_t> sid;
};

// Returns nothing for an entry too short to hold a type, flags, size and mask. Types other than
// plain allow and deny come back with mask 0 and an empty sid, since their bodies may be laid out
// differently; an empty sid equals no valid SID, so trustee comparisons pass over them.
std::optional<AceView> view_ace(std::span<const std::uint8_t> ace) {
  if (ace.size() < 8) return std::nullopt;
  AceView v;
  v.type = ace[0];
  v.flags = ace[1];
  if (v.type != ACCESS_ALLOWED_ACE_TYPE && v.type != ACCESS_DENIED_ACE_TYPE) return v;
  v.mask = read_le32(ace, 4);
  v.sid = ace.subspan(8);
  return v;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::uint8_t value = 0;
    // The end pointer must be checked as well as the error: for "1g", from_chars succeeds on the
    // "1" and stops early, which would otherwise pass as 0x01.
    const auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    if (ec != std::errc() || ptr != text.data() + i + 2) return std::nullopt;
    out.push_back(value);
  }
  return out;
}

// The parsed form of the attribute. The entries keep their order from the text, because an ACL's
// meaning depends on it.
struct DaclRecord {
  bool is_protected = false;
  std::vector<std::vector<std::uint8_t>> aces;
  // The item the record was written on (inode and birth time in ns); none in a record
  // written without them.
  std::optional<std::pair<std::uint64_t, std::int64_t>> bound;
};

// The line order is fixed, because parse_record tells lines apart by their position: header,
// protected, an optional bound line, then one ace line per entry. A protected record without
// entries or binding is the header line followed by "protected 1". The last newline is required
// too, as the parser rejects an unterminated line.
std::string encode_record(const DaclRecord& record) {
  std::string out(kDaclHeader);
  out += "\nprotected ";
  out += record.is_protected ? "1" : "0";
  if (record.bound) {
    out += "\nbound " + std::to_string(record.bound->first) + " " +
           std::to_string(record.bound->second);
  }
  for (const auto& ace : record.aces) out += "\nace " + to_hex(ace);
  out += "\n";
  return out;
}

// Expects exactly two decimal numbers with one space between them. For "12 5 7" the second part is
// "5 7", where parsing stops at the space before the end, so the text is refused. The birth time
// is signed and may be negative, for times before 1970.
std::optional<std::pair<std::uint64_t, std::int64_t>> parse_bound(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::uint64_t inode = 0;
  std::int64_t birth = 0;
  const std::string_view a = text.substr(0, space);
  const std::string_view b = text.substr(space + 1);
  const auto ra = std::from_chars(a.data(), a.data() + a.size(), inode);
  const auto rb = std::from_chars(b.data(), b.data() + b.size(), birth);
  if (a.empty() || b.empty() || ra.ec != std::errc() || ra.ptr != a.data() + a.size() ||
      rb.ec != std::errc() || rb.ptr != b.data() + b.size()) {
    return std::nullopt;
  }
  return std::make_pair(inode, birth);
}

// Strict on purpose of wholeness: one bad line rejects the entire record, so a damaged DACL is not
// applied with some of its entries lost.
std::optional<DaclRecord> parse_record(std::string_view text) {
  DaclRecord record;
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    // A last line without its newline counts as a cut-off record.
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line_no == 0) {
      if (line != kDaclHeader) return std::nullopt;
    } else if (line_no == 1) {
      if (line == "protected 0")
        record.is_protected = false;
      else if (line == "protected 1")
        record.is_protected = true;
      else
        return std::nullopt;
    } else if (line_no == 2 && line.starts_with("bound ")) {
      record.bound = parse_bound(line.substr(6));
      if (!record.bound) return std::nullopt;
    } else {
      if (line.substr(0, 4) != "ace ") return std::nullopt;
      auto bytes = from_hex(line.substr(4));
      if (!bytes || bytes->size() < 4) return std::nullopt;
      // Bytes 2 and 3 of an ACE hold its own size, low byte first, as make_ace writes it. An entry
      // of 24 bytes must carry 0x18 0x00 there. The minimum of 4 bytes just makes this field
      // readable, so users of the entries still have to check for the 8 bytes that a mask needs.
      const std::size_t declared =
          static_cast<std::size_t>((*bytes)[2]) | (static_cast<std::size_t>((*bytes)[3]) << 8);
      if (declared != bytes->size()) return std::nullopt;
      record.aces.push_back(std::move(*bytes));
    }
    ++line_no;
  }
  // Empty text, or a header alone, is not a record; the protected line is mandatory, while entries
  // are not.
  if (line_no < 2) return std::nullopt;
  return record;
}

// Lets a caller that got ENOENT tell a missing item from a missing folder above it. A path with no
// parent part, such as a bare name, counts as missing.
bool parent_missing(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  struct stat st {};
  return parent.empty() || beneath::stat_at(parent, true, st) != 0;
}

// The record of the item `node` names, whose stat is `st`; none when it has none. Errors are
// Win32 codes.
tl::expected<std::optional<DaclRecord>, std::uint32_t> load_record(const record::Node& node,
                                                                   const struct stat& st) {
  auto value = xattr::get(node.path, kDaclAttribute, node.follow);
  if (!value) {
    // Where the attribute cannot be kept or read for these reasons, the item is treated as having
    // no record, so callers carry on instead of failing.
    if (value.error() == ENOTSUP || value.error() == EPERM) return std::optional<DaclRecord>{};
    if (value.error() == EBADMSG) return tl::unexpected(ERROR_INVALID_DATA);
    return tl::unexpected(win32_from_errno(value.error()));
  }
  if (!*value) return std::optional<DaclRecord>{};
  auto record = parse_record(**value);
  if (!record) return tl::unexpected(ERROR_INVALID_DATA);
  // Written on another item, it came along with a copy (`cp -a`): a copy does not take its
  // source's entries, as on Windows.
  if (record->bound) {
    // Inode numbers can be reused after a deletion, so the birth time is compared as well. It
    // counts only when both sides have one: 0 means the file system keeps none, and then the inode
    // decides alone.
    const std::int64_t birth = record::birth_ns(node);
    if (record->bound->first != static_cast<std::uint64_t>(st.st_ino) ||
        (birth != 0 && record->bound->second != 0 && birth != record->bound->second)) {
      return std::optional<DaclRecord>{};
    }
  }
  return std::optional<DaclRecord>{std::move(*record)};
}

// The record of an item; none when it has none. Errors are Win32 codes.
tl::expected<std::optional<DaclRecord>, std::uint32_t> load(const std::string& posix) {
  // A NUL would cut the path short in the system calls below and make them act on a different
  // item.
  if (beneath::holds_nul(posix)) return tl::unexpected(ERROR_INVALID_NAME);
  struct stat st {};
  if (const int err = beneath::stat_at(posix, false, st); err != 0) {
    return tl::unexpected(win32_from_errno(err, false, err == ENOENT && parent_missing(posix)));
  }
  return load_record(record::Node{posix, false}, st);
}

// Counts the store calls that reached the write on a folder, whether or not the write succeeded.
std::atomic<std::uint64_t> folder_records_written{0};

// Replaces the whole record; a binding already in `record` is overwritten with that of the item
// opened here.
std::uint32_t store(const std::string& posix, DaclRecord record) {
  if (beneath::holds_nul(posix)) return ERROR_INVALID_NAME;
  // Bound to and written on the item opened here, never through a link put in its place.
  auto item = beneath::open_path(posix, O_PATH);
  if (!item) return win32_from_errno(item.error());
  // The descriptor's /proc path is itself a link, so the birth time and attribute calls below must
  // follow it to reach the opened inode. That is why both pass true.
  const std::string at = beneath::fd_path(item->fd.get());
  record.bound = std::make_pair(static_cast<std::uint64_t>(item->st.st_ino),
                                record::birth_ns(record::Node{at, true}));
  const int err = xattr::set(at, kDaclAttribute, encode_record(record), true);
  if (item->folder()) folder_records_written.fetch_add(1);
  return err == 0 ? ERROR_SUCCESS : win32_from_errno(err);
}

bool is_inherited(std::span<const std::uint8_t> ace) {
  return ace.size() >= 2 && (ace[1] & INHERITED_ACE) != 0;
}

// What a child inherits of its folder's entries.
std::vector<std::vector<std::uint8_t>> inheritable(const DaclRecord& parent,
                                                   bool child_is_directory) {
  // The mask and SID are copied unchanged; just the flags byte is rebuilt. With object (0x01) and
  // container (0x02) inheritance on the parent entry, a child folder gets 0x10 | 0x03 = 0x13 and a
  // child file gets 0x10. With object inheritance alone, a child folder gets 0x10 | 0x01 | 0x08 =
  // 0x19. An inherit-only flag on the parent is not carried to a container-inheriting child, so
  // the entry takes effect there.
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& ace : parent.aces) {
    // parse_record accepts entries from 4 bytes up, so short ones can arrive here.
    if (ace.size() < 8) continue;
    const std::uint8_t flags = ace[1];
    std::uint8_t child_flags = 0;
    if (child_is_directory) {
      if (flags & CONTAINER_INHERIT_ACE) {
        // With no-propagate set, the child keeps INHERITED_ACE alone, which ends the inheritance
        // at this level.
        child_flags = INHERITED_ACE;
        if (!(flags & NO_PROPAGATE_INHERIT_ACE))
          child_flags |= flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
      } else if ((flags & OBJECT_INHERIT_ACE) && !(flags & NO_PROPAGATE_INHERIT_ACE)) {
        // Passed on to the files below, not applying to the folder itself.
        child_flags = INHERITED_ACE | OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE;
      } else {
        continue;
      }
    } else {
      if (!(flags & OBJECT_INHERIT_ACE)) continue;
      child_flags = INHERITED_ACE;
    }
    std::vector<std::uint8_t> copy = ace;
    copy[1] = child_flags;
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace

// ---- Token and SID.

Sid process_user_sid() {
  // Maps the effective uid into S-1-22-1-uid, so uid 1000 becomes S-1-22-1-1000. Entries match
  // this process by comparing these bytes, so changing the mapping would orphan the entries
  // already stored.
  const std::uint32_t subs[] = {1, static_cast<std::uint32_t>(euid::get())};
  return make_sid(22, subs);
}

tl::expected<Token, std::int32_t> open_process_token(std::uint32_t desired_access) {
  if (const auto fault = faults::take("OpenProcessToken")) return tl::unexpected(*fault);
  // Without the query right there is nothing this token could be used for, so the request is
  // denied at once.
  if ((desired_access & TOKEN_QUERY) == 0)
    return tl::unexpected(hresult_from_win32(ERROR_ACCESS_DENIED));
  return Token{process_user_sid()};
}

std::int32_t get_token_information(const Token& token, std::uint32_t information_class,
                                   TokenUser* buffer, std::uint32_t buffer_length,
                                   std::uint32_t* return_length) {
  if (const auto fault = faults::take("GetTokenInformation")) return *fault;
  if (information_class != TOKEN_USER_CLASS) return E_INVALIDARG;
  // The length is reported before the buffer is checked, which supports the usual two calls: the
  // first with a null buffer fails with ERROR_INSUFFICIENT_BUFFER but delivers the size. For a
  // 16-byte SID that is 16 + 16 = 32.
  const std::uint32_t needed = kTokenUserHeader + static_cast<std::uint32_t>(token.user.size());
  if (return_length != nullptr) *return_length = needed;
  if (buffer == nullptr || buffer_length < needed)
    return hresult_from_win32(ERROR_INSUFFICIENT_BUFFER);
  buffer->sid = token.user;
  buffer->attributes = 0;
  return S_OK;
}

// Returns 0 for anything malformed or cut short. Bytes after the SID are allowed and not counted,
// so it can measure a SID at the start of a larger buffer; is_valid_sid adds the demand for an
// exact fit.
std::uint32_t get_length_sid(std::span<const std::uint8_t> sid) {
  if (sid.size() < 8 || sid[0] != 1 || sid[1] > 15) return 0;
  const std::uint32_t length = 8 + 4u * sid[1];
  return sid.size() >= length ? length : 0;
}

bool is_valid_sid(std::span<const std::uint8_t> sid) {
  const std::uint32_t length = get_length_sid(sid);
  return length != 0 && length == sid.size();
}

tl::expected<std::u16string, std::int32_t> convert_sid_to_string_sid(
    std::span<const std::uint8_t> sid) {
  if (const auto fault = faults::take("ConvertSidToStringSidW")) return tl::unexpected(*fault);
  if (get_length_sid(sid) == 0) return tl::unexpected(hresult_from_win32(ERROR_INVALID_SID));
  std::uint64_t authority = 0;
  // The authority is stored with its highest byte first, unlike the sub-authorities, which
  // read_le32 reads lowest first.
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | sid[static_cast<std::size_t>(i)];
  std::string text = "S-1-" + std::to_string(authority);
  for (std::size_t i = 0; i < sid[1]; ++i) text += "-" + std::to_string(read_le32(sid, 8 + 4 * i));
  return std::u16string(text.begin(), text.end());
}

// Accepts decimal parts only. "S-1-5-32-544" yields the numbers 5, 32 and 544: the first is the
// authority, the rest are sub-authorities. An empty part, as in "S-1-5-" or "S-1-5--32", is
// invalid.
tl::expected<Sid, std::int32_t> convert_string_sid_to_sid(std::string_view text) {
  const auto invalid = tl::unexpected(hresult_from_win32(ERROR_INVALID_SID));
  if (text.substr(0, 4) != "S-1-") return invalid;
  std::vector<std::uint64_t> numbers;
  std::size_t pos = 4;
  while (true) {
    // find gives npos for the last part, and min turns that into the end of the text, which also
    // ends the loop below.
    const std::size_t end = std::min(text.find('-', pos), text.size());
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data() + pos, text.data() + end, value);
    if (ec != std::errc() || ptr != text.data() + end || end == pos) return invalid;
    numbers.push_back(value);
    if (end == text.size()) break;
    pos = end + 1;
  }
  // One authority plus at most 15 sub-authorities makes 16 numbers. The authority must fit its 6
  // bytes and each sub-authority its 4, since make_sid would silently drop higher bits.
  if (numbers.size() > 16 || numbers[0] > 0xFFFFFFFFFFFFull) return invalid;
  std::vector<std::uint32_t> subs;
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] > 0xFFFFFFFFull) return invalid;
    subs.push_back(static_cast<std::uint32_t>(numbers[i]));
  }
  return make_sid(numbers[0], subs);
}

// ---- ACLs.

std::vector<std::uint8_t> make_ace(std::uint8_t type, std::uint8_t flags, std::uint32_t mask,
                                   std::span<const std::uint8_t> sid) {
  std::vector<std::uint8_t> ace;
  // The size covers the 8 fixed bytes and the SID, so a 16-byte SID gives 24. parse_record refuses
  // an entry whose stored size differs from its real length.
  const std::size_t size = 8 + sid.size();
  ace.push_back(type);
  ace.push_back(flags);
  ace.push_back(static_cast<std::uint8_t>(size & 0xFF));
  ace.push_back(static_cast<std::uint8_t>(size >> 8));
  put_le32(ace, mask);
  ace.insert(ace.end(), sid.begin(), sid.end());
  return ace;
}

tl::expected<Acl, std::int32_t> initialize_acl(std::uint32_t size, std::uint32_t revision) {
  if (const auto fault = faults::take("InitializeAcl")) return tl::unexpected(*fault);
  // The size is checked against the header and then dropped: the returned Acl starts empty and
  // does not remember it as a limit.
  if (size < ACL_HEADER_SIZE) return tl::unexpected(hresult_from_win32(ERROR_INSUFFICIENT_BUFFER));
  if (revision != ACL_REVISION && revision != ACL_REVISION_DS) return tl::unexpected(E_INVALIDARG);
  Acl acl;
  acl.revision = static_cast<std::uint8_t>(revision);
  return acl;
}

// Merges the entries, in the order given, into a copy of the old ACL. Explicit denials, explicit
// grants and inherited entries are kept in separate lists and joined in that order at the end, so
// a denial comes before a grant. An invalid entry returns an error with no partial result, and
// old_acl stays unchanged.
tl::expected<Acl, std::uint32_t> set_entries_in_acl(std::span<const ExplicitAccess> entries,
                                                    const Acl* old_acl) {
  if (const auto fault = faults::take("SetEntriesInAclW"))
    return tl::unexpected(win32_of_fault(*fault));
  std::vector<std::vector<std::uint8_t>> denies;
  std::vector<std::vector<std::uint8_t>> allows;
  std::vector<std::vector<std::uint8_t>> inherited;
  if (old_acl != nullptr) {
    for (const auto& ace : old_acl->aces) {
      // Inherited entries are set aside first, so a later change to the same trustee leaves them
      // alone; they belong to the parent's settings.
      if (is_inherited(ace))
        inherited.push_back(ace);
      else if (!ace.empty() && ace[0] == ACCESS_DENIED_ACE_TYPE)
        denies.push_back(ace);
      else
        allows.push_back(ace);
    }
  }
  auto drop_trustee = [](std::vector<std::vector<std::uint8_t>>& list, const Sid& sid) {
    std::erase_if(list, [&](const std::vector<std::uint8_t>& ace) {
      const auto v = view_ace(ace);
      return v && std::equal(v->sid.begin(), v->sid.end(), sid.begin(), sid.end());
    });
  };
  // Widens an existing entry when type, flags and SID all match: mask 0x1 plus 0x2 becomes one
  // entry with 0x3. Different flags keep entries apart, since they apply to different children.
  auto add = [](std::vector<std::vector<std::uint8_t>>& list, std::uint8_t type, std::uint8_t flags,
                std::uint32_t mask, const Sid& sid) {
    for (auto& ace : list) {
      const auto v = view_ace(ace);
      if (v && v->type == type && v->flags == flags &&
          std::equal(v->sid.begin(), v->sid.end(), sid.begin(), sid.end())) {
        const std::uint32_t merged = v->mask | mask;
        ace = make_ace(type, flags, merged, sid);
        return;
      }
    }
    list.push_back(make_ace(type, flags, mask, sid));
  };
  for (const ExplicitAccess& entry : entries) {
    if (entry.trustee.form != TRUSTEE_IS_SID ||
        entry.trustee.multiple_trustee_operation != NO_MULTIPLE_TRUSTEE ||
        !is_valid_sid(entry.trustee.sid)) {
      return tl::unexpected(ERROR_INVALID_PARAMETER);
    }
    // INHERITED_ACE is masked out because an entry set here is explicit. If it were left in,
    // set_named_security_info would take the entry for an inherited one and leave it out.
    const auto flags =
        static_cast<std::uint8_t>(entry.inheritance & VALID_INHERIT_FLAGS & ~INHERITED_ACE);
    switch (entry.access_mode) {
      case GRANT_ACCESS:
        add(allows, ACCESS_ALLOWED_ACE_TYPE, flags, entry.access_permissions, entry.trustee.sid);
        break;
      case SET_ACCESS:
        // Setting replaces what the trustee had, so its explicit denials go as well; otherwise
        // they would still come first and override the new grant. GRANT_ACCESS, in contrast, keeps
        // them.
        drop_trustee(allows, entry.trustee.sid);
        drop_trustee(denies, entry.trustee.sid);
        add(allows, ACCESS_ALLOWED_ACE_TYPE, flags, entry.access_permissions, entry.trustee.sid);
        break;
      case DENY_ACCESS:
        add(denies, ACCESS_DENIED_ACE_TYPE, flags, entry.access_permissions, entry.trustee.sid);
        break;
      case REVOKE_ACCESS:
        // Takes away grants alone; the trustee's explicit denials stay.
        drop_trustee(allows, entry.trustee.sid);
        break;
      default:
        return tl::unexpected(ERROR_INVALID_PARAMETER);
    }
  }
  Acl acl;
  acl.revision = old_acl != nullptr ? old_acl->revision : static_cast<std::uint8_t>(ACL_REVISION);
  for (auto* list : {&denies, &allows, &inherited}) {
    for (auto& ace : *list) acl.aces.push_back(std::move(ace));
  }
  return acl;
}

std::uint32_t acl_entry_count(const Acl& acl) {
  return static_cast<std::uint32_t>(acl.aces.size());
}

// The span points into `acl` and is valid only while that entry is neither changed nor destroyed.
tl::expected<std::span<const std::uint8_t>, std::int32_t> get_ace(const Acl& acl,
                                                                  std::uint32_t index) {
  if (index >= acl.aces.size()) return tl::unexpected(E_INVALIDARG);
  return std::span<const std::uint8_t>(acl.aces[index]);
}

tl::expected<SecurityDescriptor, std::uint32_t> get_named_security_info(
    std::string_view path, std::uint32_t object_type, std::uint32_t security_information) {
  if (const auto fault = faults::take("GetNamedSecurityInfoW"))
    return tl::unexpected(win32_of_fault(*fault));
  if (object_type != SE_FILE_OBJECT) return tl::unexpected(ERROR_INVALID_PARAMETER);
  const std::string posix = beneath::to_posix_path(path);
  // Loaded before the DACL flag is looked at, so a missing item is an error even when the caller
  // asks for nothing else.
  auto record = load(posix);
  if (!record) return tl::unexpected(record.error());
  SecurityDescriptor descriptor;
  if ((security_information & DACL_SECURITY_INFORMATION) == 0) return descriptor;
  descriptor.control |= SE_DACL_PRESENT;
  Acl acl;
  if (*record) {
    if ((*record)->is_protected) descriptor.control |= SE_DACL_PROTECTED;
    acl.aces = std::move((*record)->aces);
  }
  descriptor.dacl = std::move(acl);
  return descriptor;
}

std::uint16_t get_security_descriptor_control(const SecurityDescriptor& descriptor) {
  return descriptor.control;
}

// Combines two sources: explicit entries come from `dacl`, inherited ones from the item's stored
// record or its parent. Inherited entries within `dacl` are ignored, so a caller may pass back a
// list it has read without duplicating them. A null `dacl` leaves no explicit entries.
std::uint32_t set_named_security_info(std::string_view path, std::uint32_t object_type,
                                      std::uint32_t security_information, const Acl* dacl) {
  if (const auto fault = faults::take("SetNamedSecurityInfoW")) return win32_of_fault(*fault);
  if (object_type != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
  if ((security_information & DACL_SECURITY_INFORMATION) == 0) return ERROR_SUCCESS;
  const std::string posix = beneath::to_posix_path(path);
  auto current = load(posix);
  // A record that does not parse is overwritten: the new DACL replaces it whole.
  if (!current && current.error() != ERROR_INVALID_DATA) return current.error();
  // No record, or one that did not parse, acts as an unprotected record without entries.
  DaclRecord old = current && *current ? **current : DaclRecord{};
  DaclRecord next;
  if (dacl != nullptr) {
    for (const auto& ace : dacl->aces) {
      if (!is_inherited(ace)) next.aces.push_back(ace);
    }
  }
  std::vector<std::vector<std::uint8_t>> inherited;
  for (const auto& ace : old.aces) {
    if (is_inherited(ace)) inherited.push_back(ace);
  }
  // Protection is tested first, so it wins if both flags are given. With neither flag, the item
  // keeps its protection state and its inherited entries.
  if (security_information & PROTECTED_DACL_SECURITY_INFORMATION) {
    next.is_protected = true;
    inherited.clear();
  } else if (security_information & UNPROTECTED_DACL_SECURITY_INFORMATION) {
    next.is_protected = false;
    if (old.is_protected) {
      // Protection had cut the folder off; inheritance flows again from its parent.
      inherited.clear();
      const std::string parent = std::filesystem::path(posix).parent_path().string();
      // A parent whose record is missing or cannot be loaded leaves the item with no inherited
      // entries; the call itself does not fail for it.
      if (auto parent_record = load(parent); parent_record && *parent_record) {
        struct stat st {};
        const bool is_dir = beneath::stat_at(posix, false, st) == 0 && S_ISDIR(st.st_mode);
        inherited = inheritable(**parent_record, is_dir);
      }
    }
  } else {
    next.is_protected = old.is_protected;
  }
  // Explicit entries go first and inherited ones after them, the same order as set_entries_in_acl
  // produces.
  for (auto& ace : inherited) next.aces.push_back(std::move(ace));
  return store(posix, next);
}

// Stores the descriptor's entries as they are, inherited ones included, without the sorting out
// that set_named_security_info does. The item is checked first so that ENOENT can be told apart
// from a missing folder, which store does not do.
std::uint32_t write_dacl_record(std::string_view path, const SecurityDescriptor& descriptor) {
  const std::string posix = beneath::to_posix_path(path);
  if (beneath::holds_nul(posix)) return ERROR_INVALID_NAME;
  struct stat st {};
  if (const int err = beneath::stat_at(posix, false, st); err != 0) {
    return win32_from_errno(err, false, err == ENOENT && parent_missing(posix));
  }
  DaclRecord record;
  record.is_protected = (descriptor.control & SE_DACL_PROTECTED) != 0;
  if (descriptor.dacl) record.aces = descriptor.dacl->aces;
  return store(posix, record);
}

// Any failure to load counts as having no record, so the callers that check or inherit from the
// folder go on without one.
std::optional<FolderDacl> folder_dacl(std::string_view folder) {
  auto record = load(beneath::to_posix_path(folder));
  if (!record || !*record) return std::nullopt;
  return FolderDacl{std::move((*record)->aces)};
}

// For a folder that is already open: it is reached through its descriptor, so renaming it
// meanwhile does not matter. `st` must be the stat of that same folder, as the record's binding is
// checked against its inode.
std::optional<FolderDacl> folder_dacl(int folder, const struct stat& st) {
  auto record = load_record(record::Node{beneath::fd_path(folder), true}, st);
  if (!record || !*record) return std::nullopt;
  return FolderDacl{std::move((*record)->aces)};
}

// Best effort: the result of store is dropped, so a new item remains usable without its entries.
// When nothing is inheritable, no record is written and the child is left as it is. Otherwise the
// child's whole record is replaced, unprotected.
void inherit_dacl(const std::optional<FolderDacl>& parent, std::string_view child,
                  bool child_is_directory) {
  if (!parent) return;
  DaclRecord from;
  from.aces = parent->aces;
  DaclRecord next;
  next.aces = inheritable(from, child_is_directory);
  if (next.aces.empty()) return;
  store(beneath::to_posix_path(child), next);
}

namespace {

// The process's user never changes; asked once.
bool running_as_root() {
  static const bool root = ::geteuid() == 0;
  return root;
}

}  // namespace

// Only root can give files away, so for other users this does nothing. Failures on the way are
// silent as well.
void give_to_owner_of(const std::string& folder_path, int item) {
  if (!running_as_root()) return;
  // No link followed on the way or at the end: one planted there would name a folder of another
  // user's choosing.
  const auto folder = beneath::open_path(folder_path, O_PATH);
  if (!folder || !folder->folder()) return;
  give_to_folder_owner(folder->fd.get(), item);
}

void give_to_folder_owner(int folder, int item, const char* name) {
  if (!running_as_root()) return;
  struct stat st {};
  if (::fstat(folder, &st) != 0) return;
  give_to_folder_owner(folder, st, item, name);
}

// A folder owned by root needs no change. The descriptor `item` takes precedence when it is not
// negative; otherwise `name` is looked up in `folder`, and a link found there is changed itself,
// not its target. With neither, nothing happens. The group is taken from the folder along with the
// user.
void give_to_folder_owner(int folder, const struct stat& st, int item, const char* name) {
  if (!running_as_root() || st.st_uid == 0) return;
  const int rc = item >= 0 ? ::fchown(item, st.st_uid, st.st_gid)
                 : name != nullptr
                     ? ::fchownat(folder, name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW)
                     : 0;
  // Left root's when refused: the item still works, the user cannot change it.
  static_cast<void>(rc);
}

void inherit_dacl(std::string_view parent, std::string_view child, bool child_is_directory) {
  inherit_dacl(folder_dacl(parent), child, child_is_directory);
}

// A different number than before tells the caller that a folder's record may have been rewritten
// by this process in between; writes by other processes do not show.
std::uint64_t folder_writes() {
  return folder_records_written.load();
}

// Refuses creation on the first denial that applies to the folder itself, names this user or
// Everyone, and covers the right needed. Grants are not consulted, so a folder without a matching
// denial allows it. A denial to Everyone with mask 0x2 stops new files but not new directories,
// which test 0x4.
std::int32_t check_create(const std::optional<FolderDacl>& folder, bool directory) {
  if (!folder) return S_OK;
  const Sid user = process_user_sid();
  const Sid everyone = everyone_sid();
  const std::uint32_t needed = directory ? 0x4u : 0x2u;
  for (const auto& ace : folder->aces) {
    const auto v = view_ace(ace);
    if (!v || v->type != ACCESS_DENIED_ACE_TYPE || (v->flags & INHERIT_ONLY_ACE)) continue;
    const bool for_us = std::equal(v->sid.begin(), v->sid.end(), user.begin(), user.end()) ||
                        std::equal(v->sid.begin(), v->sid.end(), everyone.begin(), everyone.end());
    if (!for_us) continue;
    // The generic bits lie outside the specific ones: a denial with mask 0x40000000 contains
    // neither 0x2 nor 0x4 and would be missed without its own test.
    const bool covers = (v->mask & needed) != 0 || (v->mask & (kGenericAll | kGenericWrite)) != 0 ||
                        (v->mask & kFileAllAccess) == kFileAllAccess;
    if (covers) return E_ACCESSDENIED;
  }
  return S_OK;
}

std::int32_t check_create(std::string_view folder, bool directory) {
  return check_create(folder_dacl(folder), directory);
}

}  // namespace yavorn::host::security
