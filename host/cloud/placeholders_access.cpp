// Plain access: records, identities and present ranges read by path, and item properties.
#include "host/cloud/placeholders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "host/beneath/beneath.h"
#include "host/cloud/placeholders_shared.h"
#include "host/common/codes.h"
#include "host/common/faults.h"
#include "host/files/record.h"
#include "host/files/xattr.h"

namespace yavorn::host {

using namespace placeholders_detail;

namespace {

// Gives a quoted, escaped JSON string. Bytes that are not valid UTF-8 become the replacement
// character instead of making dump throw, so such a value does not read back byte for byte.
std::string json_text(std::string_view bytes) {
  return nlohmann::json(std::string(bytes))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

namespace placeholders_detail {

// Writes the values as one compact array of triples, in the order id, value, icon resource; an
// entry with id 7, value a and icon b gives [[7,"a","b"]]. item_properties picks the fields by
// position, so the order must change in both places or in neither.
std::string properties_text(const std::vector<ItemProperty>& values) {
  std::string text = "[";
  for (const ItemProperty& v : values) {
    // The text is longer than its opening bracket only once an entry has been written, so the
    // first entry gets no comma before it.
    if (text.size() > 1) text += ",";
    text += "[" + std::to_string(v.id) + "," + json_text(v.value) + "," +
            json_text(v.icon_resource) + "]";
  }
  text += "]";
  return text;
}

}  // namespace placeholders_detail

tl::expected<PlaceholderRecord, std::int32_t> read_record(std::string_view path) {
  // A NUL inside the path would end it early in the system calls, which would then act on another
  // name.
  if (fs::holds_nul(path)) return tl::unexpected(hresult_from_win32(ERROR_INVALID_NAME));
  const std::string posix = fs::to_posix_path(path);
  const Node node{posix, false};
  auto loaded = record::load(node);
  if (!loaded) return tl::unexpected(hr_missing(loaded.error(), posix));
  PlaceholderRecord out;
  out.kind = loaded->kind;
  out.directory = S_ISDIR(loaded->st.st_mode);
  // What stat reports as the size of a folder is file system bookkeeping, not content, so a folder
  // counts as 0 bytes.
  const std::uint64_t size = out.directory ? 0 : static_cast<std::uint64_t>(loaded->st.st_size);
  out.logical_size = size;
  out.on_disk_size = size;
  // Without a record the defaults stand: not in sync, full, pin unspecified, creation time 0, and
  // on-disk size equal to the logical size.
  const CfRecord* r = loaded->record ? &*loaded->record : nullptr;
  out.read_only = record::read_only(r, loaded->st);
  if (r != nullptr) {
    out.in_sync = record::in_sync_now(*r, loaded->st);
    out.full = out.directory || r->full;
    out.pin = r->pin;
    out.created = r->created;
    auto ranges = ranges_of(node, *r, size);
    if (!ranges) return tl::unexpected(hr_errno(ranges.error()));
    out.on_disk_size = record::covered(*ranges, size);
  }
  return out;
}

tl::expected<std::vector<std::uint8_t>, std::int32_t> read_identity(std::string_view path) {
  if (fs::holds_nul(path)) return tl::unexpected(hresult_from_win32(ERROR_INVALID_NAME));
  const std::string posix = fs::to_posix_path(path);
  auto loaded = record::load(Node{posix, false});
  if (!loaded) return tl::unexpected(hr_missing(loaded.error(), posix));
  // An item whose record is invalid gets the same empty answer as an ordinary one; a caller that
  // must tell them apart needs the kind from read_record.
  if (loaded->kind != RecordKind::Placeholder) return std::vector<std::uint8_t>{};
  auto value = xattr::get(posix, record::kIdentityAttribute, false);
  if (!value) return tl::unexpected(hr_errno(value.error()));
  if (!*value) return std::vector<std::uint8_t>{};
  return std::vector<std::uint8_t>((*value)->begin(), (*value)->end());
}

tl::expected<bool, std::int32_t> drop_written_record(std::string_view path) {
  if (fs::holds_nul(path)) return tl::unexpected(hresult_from_win32(ERROR_INVALID_NAME));
  const std::string posix = fs::to_posix_path(path);
  const Node node{posix, false};
  // Held from the load to the last change, so the record judged here is the one that is repaired
  // or cleared.
  std::lock_guard guard(record_lock());
  auto loaded = record::load(node);
  if (!loaded) return tl::unexpected(hr_missing(loaded.error(), posix));
  if (loaded->kind != RecordKind::Placeholder || !S_ISREG(loaded->st.st_mode)) return false;
  CfRecord& r = *loaded->record;
  const bool same_size = static_cast<std::uint64_t>(loaded->st.st_size) == r.stamp_size;
  // Both halves of the stamp must match. Only when the size still matches can a moved time mean
  // something other than a write by a program, which the next case sorts out by whether the file
  // is full.
  if (same_size && record::mtime_ns(loaded->st) == r.stamp_mtime) return false;
  if (same_size && !r.full) {
    // Only the time moved on a file still being filled: a fill cut short (the process killed
    // between its write and putting the time back) looks like this, and its bytes lie where
    // the record says nothing is yet, so no reader gets them. Taking the file for the user's
    // would hand readers the zeros of the ranges never filled; the stamp's time goes back.
    int fd = -1;
    if (const int err = open_for_write(node, fd); err != 0) return tl::unexpected(hr_errno(err));
    // futimens sets both times, so the access time just loaded is handed back unchanged. The stamp
    // is split into seconds and nanoseconds: 1700000000123456789 becomes 1700000000 and 123456789.
    const timespec times[2] = {loaded->st.st_atim,
                               {static_cast<time_t>(r.stamp_mtime / 1000000000),
                                static_cast<long>(r.stamp_mtime % 1000000000)}};
    // errno is saved before close, which could overwrite it.
    const int err = ::futimens(fd, times) == 0 ? 0 : errno;
    ::close(fd);
    if (err != 0) return tl::unexpected(hr_errno(err));
    return false;
  }
  // The withheld mode is kept in the record, so it has to be given back before the record is
  // cleared. If this step fails the record is still there and still holds the mode.
  if (const int err = give_back(node, r); err != 0) return tl::unexpected(hr_errno(err));
  if (const int err = record::clear(node); err != 0) return tl::unexpected(hr_errno(err));
  return true;
}

tl::expected<std::vector<ByteRange>, std::int32_t> present_ranges(std::string_view path) {
  if (fs::holds_nul(path)) return tl::unexpected(hresult_from_win32(ERROR_INVALID_NAME));
  const std::string posix = fs::to_posix_path(path);
  const Node node{posix, false};
  auto loaded = record::load(node);
  if (!loaded) return tl::unexpected(hr_missing(loaded.error(), posix));
  const std::uint64_t size =
      S_ISDIR(loaded->st.st_mode) ? 0 : static_cast<std::uint64_t>(loaded->st.st_size);
  if (loaded->kind != RecordKind::Placeholder) {
    // An empty file gives an empty list, not a range of length zero.
    return size == 0 ? std::vector<ByteRange>{} : std::vector<ByteRange>{ByteRange{0, size}};
  }
  auto ranges = ranges_of(node, *loaded->record, size);
  if (!ranges) return tl::unexpected(hr_errno(ranges.error()));
  return std::move(*ranges);
}

tl::expected<std::uint64_t, std::int32_t> first_missing_byte(std::string_view path) {
  auto ranges = present_ranges(path);
  if (!ranges) return tl::unexpected(ranges.error());
  auto rec = read_record(path);
  if (!rec) return tl::unexpected(rec.error());
  // The search runs from byte 0 to the logical size and answers that size when it meets no gap, so
  // a result equal to the size means nothing is missing.
  return record::first_missing(*ranges, 0, rec->logical_size);
}

tl::expected<bool, std::int32_t> range_present(std::string_view path, std::uint64_t offset,
                                               std::uint64_t length) {
  auto ranges = present_ranges(path);
  if (!ranges) return tl::unexpected(ranges.error());
  auto rec = read_record(path);
  if (!rec) return tl::unexpected(rec.error());
  const std::uint64_t size = rec->logical_size;
  // A start at or past the end asks for no bytes, so nothing can be missing. This also keeps the
  // subtraction on the next line from wrapping.
  if (rec->full || offset >= size) return true;
  // The length is compared with what remains because offset + length could overflow. With size
  // 10000, offset 8192 and length 4096, only 1808 bytes remain and the end is 10000.
  const std::uint64_t end = length > size - offset ? size : offset + length;
  return record::first_missing(*ranges, offset, end) >= end;
}

tl::expected<std::size_t, std::int32_t> read_present(std::string_view path, std::uint64_t offset,
                                                     std::span<std::uint8_t> buffer) {
  if (fs::holds_nul(path)) return tl::unexpected(hresult_from_win32(ERROR_INVALID_NAME));
  const std::string posix = fs::to_posix_path(path);
  // No lending of permission bits: an incomplete file stays closed to everyone.
  auto item = beneath::open_path(posix, O_RDONLY);
  if (!item) return tl::unexpected(hr_missing(item.error(), posix));
  // From here the descriptor is closed by hand: every return below must close it, directly or
  // through fail.
  const int fd = item->fd.release();
  // Names the opened inode, not the path, so a rename or a replaced file cannot make the record
  // and the bytes come from different files.
  const Node node{"/proc/self/fd/" + std::to_string(fd), true};
  // Judged on the opened inode before and after the read: a punch in between would have
  // handed out zeros.
  auto covered = [&](std::uint64_t end) -> tl::expected<bool, std::int32_t> {
    auto loaded = record::load(node);
    if (!loaded) return tl::unexpected(hr_errno(loaded.error()));
    if (loaded->kind == RecordKind::Invalid) return tl::unexpected(kCorrupt);
    if (S_ISDIR(loaded->st.st_mode)) return tl::unexpected(E_INVALIDARG);
    if (loaded->kind == RecordKind::Ordinary) return true;
    const auto size = static_cast<std::uint64_t>(loaded->st.st_size);
    auto ranges = ranges_of(node, *loaded->record, size);
    if (!ranges) return tl::unexpected(hr_errno(ranges.error()));
    // The end is cut to the size just loaded, since the file may have become shorter after the
    // fstat below.
    return record::first_missing(*ranges, offset, std::min(end, size)) >= std::min(end, size);
  };
  auto fail = [&](std::int32_t code) {
    ::close(fd);
    return tl::unexpected(code);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(hr_errno(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Answered before the record is looked at, so an empty buffer gives 0 even where bytes are
  // missing.
  if (offset >= size || buffer.empty()) {
    ::close(fd);
    return std::size_t{0};
  }
  // With size 10000, offset 8192 and a buffer of 4096 bytes, the end is 10000 and 1808 bytes are
  // wanted.
  const std::uint64_t end = offset + std::min<std::uint64_t>(buffer.size(), size - offset);
  auto before = covered(end);
  if (!before) return fail(before.error());
  if (!*before) return fail(E_BYTES_NOT_PRESENT);
  std::size_t done = 0;
  const std::size_t want = static_cast<std::size_t>(end - offset);
  while (done < want) {
    const ssize_t n =
        ::pread(fd, buffer.data() + done, want - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(hr_errno(errno));
    }
    // The file was cut shorter during the read; what was read so far is the result.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Checks just the bytes really read. The buffer is already written by now, so its content counts
  // only when a size is returned.
  auto after = covered(offset + done);
  if (!after) return fail(after.error());
  if (!*after) return fail(E_BYTES_NOT_PRESENT);
  ::close(fd);
  return done;
}

std::int32_t set_item_properties(std::string_view path, const std::vector<ItemProperty>& values) {
  if (const auto fault = faults::take("StorageProviderItemProperties.SetAsync")) return *fault;
  if (fs::holds_nul(path)) return hresult_from_win32(ERROR_INVALID_NAME);
  const std::string posix = fs::to_posix_path(path);
  // O_PATH needs no permission on the file itself, so an incomplete file with its mode withheld
  // can still be opened here.
  auto item = beneath::open_path(posix, O_PATH);
  if (!item) {
    if (item.error() == ELOOP || item.error() == ENXIO)
      return hresult_from_win32(ERROR_ACCESS_DENIED);
    return hr_missing(item.error(), posix);
  }
  // The item just opened names its place already: no second walk of the path to find its root.
  if (!root_of_folder(item->fd.get(), posix)) return kNotUnderRoot;
  // Extended attribute calls on the descriptor itself fail for an O_PATH open, so the attribute is
  // reached through a path made from it, valid while item stays open.
  const std::string at = beneath::fd_path(item->fd.get());
  if (values.empty()) return hr_errno(xattr::remove(at, record::kPropsAttribute, true));
  return hr_errno(xattr::set(at, record::kPropsAttribute, properties_text(values), true));
}

tl::expected<std::vector<ItemProperty>, std::int32_t> item_properties(std::string_view path) {
  if (fs::holds_nul(path)) return tl::unexpected(hresult_from_win32(ERROR_INVALID_NAME));
  const std::string posix = fs::to_posix_path(path);
  struct stat st {};
  // Checked first so that a missing item gives its own error, apart from an existing item with no
  // properties, which gives an empty list.
  if (const int err = beneath::stat_at(posix, false, st); err != 0)
    return tl::unexpected(hr_missing(err, posix));
  auto value = xattr::get(posix, record::kPropsAttribute, false);
  if (!value) return tl::unexpected(hr_errno(value.error()));
  std::vector<ItemProperty> out;
  if (!*value) return out;
  // Broken JSON, an entry with too few fields and a field of the wrong type all throw a json
  // exception, so one bad entry turns the whole answer into the corrupt code and no partial list
  // is returned.
  try {
    const auto doc = nlohmann::json::parse(**value);
    for (const auto& item : doc) {
      out.push_back(ItemProperty{item.at(0).get<std::int32_t>(), item.at(1).get<std::string>(),
                                 item.at(2).get<std::string>()});
    }
  } catch (const nlohmann::json::exception&) {
    return tl::unexpected(hresult_from_nt(STATUS_CLOUD_FILE_PROPERTY_CORRUPT));
  }
  return out;
}

}  // namespace yavorn::host
