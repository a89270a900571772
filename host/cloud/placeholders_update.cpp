// Conversion, updates, reverts, hydration and dehydration, pin and in-sync states, and info.
#include "host/cloud/placeholders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "host/beneath/beneath.h"
#include "host/cloud/placeholders_shared.h"
#include "host/common/codes.h"
#include "host/common/faults.h"
#include "host/files/hydrate_hook.h"
#include "host/files/read_marks.h"
#include "host/files/record.h"
#include "host/files/xattr.h"
#include "host/user/sync_roots.h"

namespace yavorn::host {

using namespace placeholders_detail;

namespace {

// The answer where a record's state rules the request out: a resize over bytes that are present,
// or a revert while some are still missing.
const std::int32_t kInvalidRequest = hresult_from_nt(STATUS_CLOUD_FILE_INVALID_REQUEST);

}  // namespace

// Turns an ordinary file or directory into a placeholder, or refreshes the identity of one that
// already is. The identity is written before the record, so a failure there on an ordinary file
// leaves it without a record. The record lock is held to the end, across the optional dehydration
// too.
std::int32_t cf_convert_to_placeholder(const fs::Handle& handle,
                                       std::span<const std::uint8_t> identity,
                                       std::uint32_t flags) {
  // A fault set for this call answers before any check or change, so the file is left as it was.
  if (const auto fault = faults::take("CfConvertToPlaceholder")) return *fault;
  if (!handle.valid()) return hresult_from_win32(ERROR_INVALID_HANDLE);
  if (identity.size() > CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH) return E_INVALIDARG;
  if (!root_of_handle(handle)) return kNotUnderRoot;
  const Node node = node_of(handle);
  std::unique_lock guard(record_lock());
  auto loaded = record::load(node);
  if (!loaded) return hr_errno(loaded.error());
  const bool directory = S_ISDIR(loaded->st.st_mode);
  if (!directory && !S_ISREG(loaded->st.st_mode)) return E_INVALIDARG;
  // Only files are held to a single link: a directory commonly has a link count above one through
  // its own entries.
  if (!directory && loaded->st.st_nlink > 1)
    return hresult_from_nt(STATUS_CLOUD_FILE_INCOMPATIBLE_HARDLINKS);
  CfRecord r;
  bool was_in_sync = false;
  // Converting a placeholder again keeps its record, with its pin, creation time and fullness, and
  // only remembers whether it was in sync. Any other kind, an invalid record included, is cleared
  // and starts afresh.
  if (loaded->kind == RecordKind::Placeholder) {
    r = *loaded->record;
    was_in_sync = record::in_sync_now(r, loaded->st);
  } else {
    // Attributes a copy brought along (ranges, properties) belong to the copy's source.
    if (const int err = record::clear(node); err != 0) return hr_errno(err);
    r.directory = directory;
    // A file that was ordinary until now has all its bytes, so it starts full and needs no range
    // list.
    r.full = true;
    const std::int64_t birth = record::birth_ns(node);
    // A birth time of 0 means none could be had; the last-write time then stands in as the
    // creation time.
    r.created = filetime_of(birth != 0 ? birth : record::mtime_ns(loaded->st));
  }
  if (const std::int32_t code = set_identity(node, identity); code != S_OK) return code;
  // The mark is added by the flag but never taken away by its absence: a placeholder that was in
  // sync stays so, while a newly converted file without the flag starts out of sync.
  record::restamp(r, (flags & CF_CONVERT_FLAG_MARK_IN_SYNC) != 0 || was_in_sync, loaded->st);
  if (const int err = record::save(node, r); err != 0) return hr_errno(err);
  if ((flags & CF_CONVERT_FLAG_DEHYDRATE) && !directory) {
    // Loaded anew because the record was only just saved. From here on a failure, the pinned
    // answer included, leaves the conversion in place: the file is a placeholder that kept its
    // bytes.
    auto again = load_placeholder(node);
    if (!again) return again.error();
    if (again->record->pin == CF_PIN_STATE_PINNED) return kPinned;
    return dehydrate_range(node, *again, 0, std::numeric_limits<std::uint64_t>::max());
  }
  return S_OK;
}

// Applies the changes in a fixed order under the record lock: content and size first, then times,
// pin and mode, then identity, and last the in-sync stamp. Truncating moves the last-write time,
// so the caller's times must come after it, and the stamp must come after both. A failure midway
// returns at once and does not undo the steps already taken.
std::int32_t cf_update_placeholder(const fs::Handle& handle, const FsMetadata* metadata,
                                   std::span<const std::uint8_t> identity, std::uint32_t flags) {
  if (const auto fault = faults::take("CfUpdatePlaceholder")) return *fault;
  if (!handle.valid()) return hresult_from_win32(ERROR_INVALID_HANDLE);
  if (identity.size() > CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH) return E_INVALIDARG;
  const Node node = node_of(handle);
  std::lock_guard guard(record_lock());
  auto loaded = load_placeholder(node);
  if (!loaded) return loaded.error();
  CfRecord& r = *loaded->record;
  // Judged before anything is changed, since the steps below alter the very stat that the answer
  // is drawn from.
  const bool was_in_sync = record::in_sync_now(r, loaded->st);
  const bool dehydrate = (flags & CF_UPDATE_FLAG_DEHYDRATE) != 0 && !r.directory;
  if (dehydrate && r.pin == CF_PIN_STATE_PINNED) return kPinned;
  // The content is another one now: what a fetch still open writes is not it.
  if (dehydrate) drop_generation(loaded->st);
  if (!r.directory) {
    const auto current_size = static_cast<std::uint64_t>(loaded->st.st_size);
    // Null metadata or a negative size means the size stays as it is; 0 is a real request to empty
    // the file.
    const std::uint64_t new_size = metadata != nullptr && metadata->file_size >= 0
                                       ? static_cast<std::uint64_t>(metadata->file_size)
                                       : current_size;
    auto ranges = ranges_of(node, r, current_size);
    if (!ranges) return hr_errno(ranges.error());
    const bool data_present = record::covered(*ranges, current_size) > 0;
    // Bytes already present belong to the old content, so a new size is accepted only when they
    // are dropped in the same call. With 4096 bytes present, a change from 8192 to 10000 is
    // refused without the dehydrate flag; with none present it goes through.
    if (new_size != current_size && data_present && !dehydrate) return kInvalidRequest;
    if (dehydrate && data_present) {
      // Decided on a file the caller found unchanged: an edit saved since is not punched.
      PunchLease lease;
      if (flags & CF_UPDATE_FLAG_VERIFY_IN_SYNC) {
        if (const std::int32_t code = lease.take(node); code != S_OK) return code;
        // Looked at again once the lease is held: the stat from the load may be older than a write
        // that finished before the lease was taken.
        if (const int err = record::stat_node(node, loaded->st); err != 0) return hr_errno(err);
        if (!record::in_sync_now(r, loaded->st)) return kNotInSync;
      }
      if (const std::int32_t code = dehydrate_range(node, *loaded, 0, current_size, &lease);
          code != S_OK)
        return code;
      // The steps below must build on what dehydrate_range left behind, not on the record and stat
      // read before it.
      auto again = load_placeholder(node);
      if (!again) return again.error();
      *loaded = std::move(*again);
    }
    if (new_size != current_size) {
      int fd = -1;
      if (const int err = open_for_write(node, fd); err != 0) return hr_errno(err);
      // Needed for a resize without the dehydrate flag as well: a fetch opened for the old size
      // may still be writing, and expose_written refuses a transfer whose generation no longer
      // matches.
      drop_generation(loaded->st);
      const int rc = ::ftruncate(fd, static_cast<off_t>(new_size));
      const int err = rc == 0 ? 0 : errno;
      ::close(fd);
      if (err != 0) return hr_errno(err);
      record::save_ranges(node, {});
      // No byte is present at this point, so the file is complete only if it has none to miss. A
      // new size of 0 makes it full and gives it back; a new size of 4096 leaves it withheld with
      // an empty range list.
      r.full = new_size == 0;
      if (r.full) {
        if (const int gerr = give_back(node, r); gerr != 0) return hr_errno(gerr);
      } else if (const int werr = withhold(node, r, loaded->st); werr != 0) {
        return hr_errno(werr);
      }
    }
  }
  if (metadata != nullptr) {
    const timespec times[2] = {timespec_of(metadata->last_access_time),
                               timespec_of(metadata->last_write_time)};
    if (::utimensat(AT_FDCWD, node.path.c_str(), times, 0) != 0) return hr_errno(errno);
    if (metadata->creation_time != 0) r.created = metadata->creation_time;
    const std::uint32_t a = metadata->file_attributes;
    // The pin state is replaced, not merged: metadata with neither attribute resets a pinned item
    // to unspecified, and if both are set, pinned wins.
    r.pin = (a & fs::FILE_ATTRIBUTE_PINNED)     ? CF_PIN_STATE_PINNED
            : (a & fs::FILE_ATTRIBUTE_UNPINNED) ? CF_PIN_STATE_UNPINNED
                                                : CF_PIN_STATE_UNSPECIFIED;
    if (!r.directory) {
      const bool read_only = (a & fs::FILE_ATTRIBUTE_READONLY) != 0;
      // A held mode is the one kept in the record, so the read-only attribute is applied there and
      // not read off the file, whose present bits may differ. Read-only turns a held 0644 into
      // 0444; without it the default bits are added.
      if (r.held_mode) {
        const std::uint32_t held =
            (read_only ? (*r.held_mode & ~0222u) : (*r.held_mode | default_file_mode(false))) &
            0777u;
        // An online-only file being served carries the write bits its document gives.
        if (held != *r.held_mode && !r.full) {
          const std::uint32_t given = incomplete_mode(node, held);
          if (const int err = xattr::set_mode(node.path, given); err != 0) return hr_errno(err);
        }
        r.held_mode = held;
      } else {
        // A fresh look, because the resize above may have changed the mode since the load. A file
        // with any write bit keeps its mode when read-only is not asked for; one with none gains
        // the default bits.
        struct stat now {};
        if (const int err = record::stat_node(node, now); err != 0) return hr_errno(err);
        const mode_t mode = now.st_mode & 07777;
        const mode_t next =
            read_only ? (mode & ~0222) : ((mode & 0222) ? mode : mode | default_file_mode(false));
        // A setuid or setgid bit is never kept, even where nothing else changes.
        if ((next & 0777) != mode) {
          if (const int err = xattr::set_mode(node.path, next); err != 0) return hr_errno(err);
        }
      }
    }
  }
  // An empty identity keeps the stored one here, whereas a conversion passes even an empty one on
  // to set_identity.
  if (!identity.empty()) {
    if (const std::int32_t code = set_identity(node, identity); code != S_OK) return code;
  }
  bool in_sync = was_in_sync;
  if (flags & CF_UPDATE_FLAG_MARK_IN_SYNC) in_sync = true;
  // Tested last, so clearing wins when both flags are given.
  if (flags & CF_UPDATE_FLAG_CLEAR_IN_SYNC) in_sync = false;
  struct stat after {};
  if (const int err = record::stat_node(node, after); err != 0) return hr_errno(err);
  record::restamp(r, in_sync, after);
  if (const int err = record::save(node, r); err != 0) return hr_errno(err);
  return S_OK;
}

// Makes a placeholder ordinary again by removing its record. It uses record::load and not
// load_placeholder, so that an invalid record gets through to the clearing too, without the checks
// that need a readable one.
std::int32_t cf_revert_placeholder(const fs::Handle& handle, std::uint32_t /*flags*/) {
  if (const auto fault = faults::take("CfRevertPlaceholder")) return *fault;
  if (!handle.valid()) return hresult_from_win32(ERROR_INVALID_HANDLE);
  const Node node = node_of(handle);
  std::lock_guard guard(record_lock());
  auto loaded = record::load(node);
  if (!loaded) return hr_errno(loaded.error());
  if (loaded->kind == RecordKind::Ordinary) return kNotPlaceholder;
  if (loaded->kind == RecordKind::Placeholder) {
    CfRecord& r = *loaded->record;
    // Without its record, nothing would tell the holes of an incomplete file from real zeros, so
    // such a file is refused.
    if (!r.directory && !r.full) return kInvalidRequest;
    // This needs the record, so it comes before the clearing; if it fails, the item is still a
    // placeholder.
    if (const int err = give_back(node, r); err != 0) return hr_errno(err);
  }
  if (const int err = record::clear(node); err != 0) return hr_errno(err);
  // An ordinary file from now on: a mark still held since its hydration is of no use.
  if (loaded->kind == RecordKind::Placeholder && !loaded->record->directory) {
    read_marks::drop_mark(handle.fd());
  }
  return S_OK;
}

// Fetches a range and waits for the outcome. Directories, full files, ranges already present and
// offsets at or past the end succeed without a fetch.
std::int32_t cf_hydrate_placeholder(const fs::Handle& handle, std::int64_t offset,
                                    std::int64_t length, std::uint32_t /*flags*/) {
  if (const auto fault = faults::take("CfHydratePlaceholder")) return *fault;
  if (!handle.valid()) return hresult_from_win32(ERROR_INVALID_HANDLE);
  if (offset < 0 || length < -1) return E_INVALIDARG;
  const std::string path = current_path(handle);
  if (!sync_roots::root_of(path)) return kNotUnderRoot;
  const Node node = node_of(handle);
  std::uint64_t want = 0;
  {
    std::lock_guard guard(record_lock());
    auto loaded = load_placeholder(node);
    if (!loaded) return loaded.error();
    if (loaded->record->directory || loaded->record->full) return S_OK;
    // A length of -1 means up to the end. The largest value serves, as fd_range_present cuts it to
    // the size: offset 4096 in a file of 10000 bytes gives the range 4096 to 10000.
    want = length == -1 ? std::numeric_limits<std::uint64_t>::max()
                        : static_cast<std::uint64_t>(length);
  }
  // Judged on the handle's own file: it may be moved while its fetch runs.
  auto present = fd_range_present(handle.fd(), static_cast<std::uint64_t>(offset), want);
  if (!present) return present.error();
  if (*present) return S_OK;
  // Raised with the record lock released: expose_written takes that lock to record what a transfer
  // wrote, and would be stuck if it were still held here.
  const std::int32_t status =
      raise_fetch(path, static_cast<std::uint64_t>(offset), want, FETCH_FLAG_EXPLICIT_HYDRATION);
  if (status != 0) return hresult_from_nt(status);
  // A fetch that reports success is not taken at its word: the range is looked up again, and a
  // byte still missing makes the call fail.
  present = fd_range_present(handle.fd(), static_cast<std::uint64_t>(offset), want);
  if (!present) return present.error();
  return *present ? S_OK : kUnsuccessful;
}

// Drops the bytes of a range, but only from a file that is unpinned and in sync, so that no local
// edit is lost.
std::int32_t cf_dehydrate_placeholder(const fs::Handle& handle, std::int64_t offset,
                                      std::int64_t length, std::uint32_t /*flags*/) {
  if (const auto fault = faults::take("CfDehydratePlaceholder")) return *fault;
  if (!handle.valid()) return hresult_from_win32(ERROR_INVALID_HANDLE);
  if (offset < 0 || length < -1) return E_INVALIDARG;
  const Node node = node_of(handle);
  std::lock_guard guard(record_lock());
  auto loaded = load_placeholder(node);
  if (!loaded) return loaded.error();
  const CfRecord& r = *loaded->record;
  if (r.directory) return E_INVALIDARG;
  if (r.pin == CF_PIN_STATE_PINNED) return kPinned;
  // Checked under the lease: a write between the check and the punch would be lost.
  PunchLease lease;
  const auto size = static_cast<std::uint64_t>(loaded->st.st_size);
  auto ranges = ranges_of(node, r, size);
  if (!ranges) return hr_errno(ranges.error());
  // Without a byte here there is nothing to lose, and nothing to open the file for.
  if (record::covered(*ranges, size) > 0) {
    if (const std::int32_t code = lease.take(node); code != S_OK) return code;
    if (const int err = record::stat_node(node, loaded->st); err != 0) return hr_errno(err);
  }
  if (!record::in_sync_now(r, loaded->st)) return kNotInSync;
  const auto start = static_cast<std::uint64_t>(offset);
  // Both values are non-negative and signed 64-bit, so their unsigned sum cannot wrap.
  const std::uint64_t end = length == -1 ? std::numeric_limits<std::uint64_t>::max()
                                         : start + static_cast<std::uint64_t>(length);
  return dehydrate_range(node, *loaded, start, end, &lease);
}

// Sets the pin on the item, on what lies below it, or on both. The handle's item must be a
// placeholder even when only its children are to change.
std::int32_t cf_set_pin_state(const fs::Handle& handle, std::uint32_t pin_state,
                              std::uint32_t flags) {
  if (const auto fault = faults::take("CfSetPinState")) return *fault;
  if (!handle.valid()) return hresult_from_win32(ERROR_INVALID_HANDLE);
  if (pin_state > CF_PIN_STATE_INHERIT) return E_INVALIDARG;
  const Node node = node_of(handle);
  bool directory = false;
  {
    std::lock_guard guard(record_lock());
    auto loaded = load_placeholder(node);
    if (!loaded) return loaded.error();
    directory = loaded->record->directory;
    if (!(flags & CF_SET_PIN_FLAG_RECURSE_ONLY)) {
      loaded->record->pin = pin_state;
      if (const int err = record::save(node, *loaded->record); err != 0) return hr_errno(err);
    }
  }
  if ((flags & (CF_SET_PIN_FLAG_RECURSE | CF_SET_PIN_FLAG_RECURSE_ONLY)) && directory) {
    // The walk takes the lock for one item at a time: a long walk holds up nobody.
    std::error_code ec;
    for (stdfs::recursive_directory_iterator it(current_path(handle), ec), end; !ec && it != end;
         it.increment(ec)) {
      // Each item is changed through a descriptor of it, resolved beneath its root.
      auto item = beneath::open_path(it->path().string(), O_PATH);
      // Items that cannot be opened, and below those that are not placeholders, are passed over. A
      // failed save ends the walk, and the items changed before it keep their new pin.
      if (!item) continue;
      // The path goes through the open descriptor, so item must stay alive until the save is done.
      const Node child{beneath::fd_path(item->fd.get()), true};
      std::lock_guard guard(record_lock());
      auto child_loaded = record::load(child);
      if (!child_loaded || child_loaded->kind != RecordKind::Placeholder) continue;
      child_loaded->record->pin = pin_state;
      if (const int err = record::save(child, *child_loaded->record); err != 0)
        return hr_errno(err);
    }
  }
  return S_OK;
}

std::int32_t cf_set_in_sync_state(const fs::Handle& handle, std::uint32_t in_sync_state,
                                  std::uint32_t /*flags*/) {
  if (const auto fault = faults::take("CfSetInSyncState")) return *fault;
  if (!handle.valid()) return hresult_from_win32(ERROR_INVALID_HANDLE);
  if (in_sync_state > CF_IN_SYNC_STATE_IN_SYNC) return E_INVALIDARG;
  const Node node = node_of(handle);
  std::lock_guard guard(record_lock());
  auto loaded = load_placeholder(node);
  if (!loaded) return loaded.error();
  // Stamped against the stat from this load, so the mark speaks for the file as it is now; content
  // and times are not touched.
  record::restamp(*loaded->record, in_sync_state == CF_IN_SYNC_STATE_IN_SYNC, loaded->st);
  if (const int err = record::save(node, *loaded->record); err != 0) return hr_errno(err);
  return S_OK;
}

// Reads the state without the record lock and changes nothing. An identity too long for the buffer
// is cut, not refused.
std::int32_t cf_get_placeholder_info(const fs::Handle& handle, std::uint32_t info_class,
                                     std::size_t buffer_length, PlaceholderStandardInfo* info,
                                     std::uint32_t* returned_length) {
  // Zeroed before the first check, so an early failure never leaves an old length with the caller.
  if (returned_length != nullptr) *returned_length = 0;
  if (const auto fault = faults::take("CfGetPlaceholderInfo")) return *fault;
  if (!handle.valid()) return hresult_from_win32(ERROR_INVALID_HANDLE);
  if (info_class != CF_PLACEHOLDER_INFO_STANDARD || info == nullptr) return E_INVALIDARG;
  if (buffer_length < CF_PLACEHOLDER_STANDARD_INFO_FIXED_SIZE)
    return hresult_from_win32(ERROR_INSUFFICIENT_BUFFER);
  const Node node = node_of(handle);
  auto loaded = load_placeholder(node);
  if (!loaded) return loaded.error();
  const CfRecord& r = *loaded->record;
  const std::uint64_t size = r.directory ? 0 : static_cast<std::uint64_t>(loaded->st.st_size);
  auto ranges = ranges_of(node, *loaded, size);
  if (!ranges) return hr_errno(ranges.error());
  auto identity = xattr::get(node.path, record::kIdentityAttribute, true);
  if (!identity) return hr_errno(identity.error());
  const std::string bytes = *identity ? **identity : std::string();
  *info = PlaceholderStandardInfo{};
  info->on_disk_data_size = static_cast<std::int64_t>(record::covered(*ranges, size));
  info->validated_data_size = info->on_disk_data_size;
  info->pin_state = r.pin;
  info->in_sync_state =
      record::in_sync_now(r, loaded->st) ? CF_IN_SYNC_STATE_IN_SYNC : CF_IN_SYNC_STATE_NOT_IN_SYNC;
  info->file_id = static_cast<std::int64_t>(loaded->st.st_ino);
  // Without a root, or if its stat fails, the root's id keeps its initial value and the call still
  // succeeds.
  if (const auto root = root_of_handle(handle)) {
    struct stat root_st {};
    if (::stat(fs::to_posix_path(root->path).c_str(), &root_st) == 0) {
      info->sync_root_file_id = static_cast<std::int64_t>(root_st.st_ino);
    }
  }
  info->file_identity_length = static_cast<std::uint32_t>(bytes.size());
  // This cannot wrap, as shorter buffers were refused above. With room for 10 bytes and an
  // identity of 16, 10 are copied, the full length 16 is reported in the info, and the call
  // returns ERROR_MORE_DATA.
  const std::size_t room = buffer_length - CF_PLACEHOLDER_STANDARD_INFO_FIXED_SIZE;
  const std::size_t copied = std::min(room, bytes.size());
  info->file_identity.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(copied));
  if (returned_length != nullptr) {
    *returned_length = static_cast<std::uint32_t>(CF_PLACEHOLDER_STANDARD_INFO_FIXED_SIZE + copied);
  }
  return copied < bytes.size() ? hresult_from_win32(ERROR_MORE_DATA) : S_OK;
}

}  // namespace yavorn::host
