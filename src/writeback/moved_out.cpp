/*
 * Fills a file that left the drive with its whole content and turns it from a placeholder into an
 * ordinary file, or tells why that has to wait. Both entry points first store the handles still in
 * memory, then find the entry's handle and reopen the file through it. keep_moved_out_bytes goes
 * on to write the content, strip the placeholder attributes and forget the handle, in that order;
 * look_for_left_file only reports whether the file can be reached. The handle is forgotten only
 * once the file is done or gone, so a failed attempt can be repeated.
 */
#include "writeback/moved_out.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/url.h"
#include "cfapi/identity.h"
#include "host/files/read_marks.h"
#include "host/files/record.h"
#include "host/files/xattr.h"
#include "host/reads/reopen.h"
#include "hydration/digest.h"
#include "log/log.h"

namespace yavorn::writeback::detail {
namespace {

constexpr std::string_view kTarget = "yavorn_sync::writeback";
constexpr std::uint64_t kChunk = 8u << 20;

// Owns one descriptor and closes it on every return path; a negative value means there is nothing
// to close. Copying is deleted because two owners would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Lets calls that take a path reach the open file itself, wherever it has been moved to. Valid
// only while `fd` stays open in this process.
std::string proc_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

EngineError io_error(std::string_view what, int error) {
  return EngineError::other(std::string(what) + ": " + std::strerror(error));
}

// Writes the document's current bytes into `fd` (the whole file: what was on disk is the
// service's bytes too), checked against the checksum the service gives; its length is the
// document's.
Result<void> fill(remote::RemoteClient& client, const state::EntryRow& entry, int fd,
                  std::stop_token stop) {
  auto read = client.drive_read(entry.organisation_id, entry.entity_id, stop);
  if (!read) return fail(read.error());
  auto url = Url::parse(read->url);
  if (!url) return fail(EngineError::other("the read URL: " + url.error()));
  if (auto fetchable = url->check_fetchable(); !fetchable) {
    return fail(EngineError::other(fetchable.error()));
  }
  hydration::ContentDigest digest;
  const std::uint64_t size = read->content_length;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(size, kChunk)) + 1);
  // Ranges are inclusive at both ends: a size of 20971520 is fetched as 0-8388607,
  // 8388608-16777215 and 16777216-20971519. An empty document fetches nothing and goes straight to
  // the checksum and the truncation.
  for (std::uint64_t position = 0; position < size;) {
    const std::uint64_t length = std::min(kChunk, size - position);
    auto got = client.http().get_range(*url, position, position + length - 1, buffer, stop);
    if (!got) return fail(got.error());
    if ((got->status != 200 && got->status != 206) || got->received != length) {
      return fail(EngineError::other("the document's bytes did not come whole"));
    }
    const std::span<const std::uint8_t> body(buffer.data(), static_cast<std::size_t>(length));
    digest.update(body);
    // pwrite may take fewer bytes than offered, so it is repeated from where it stopped; an
    // interrupted call is simply tried again.
    for (std::size_t done = 0; done < body.size();) {
      const ssize_t n =
          ::pwrite(fd, body.data() + done, body.size() - done, static_cast<off_t>(position + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(io_error("cannot write the moved file", errno));
      done += static_cast<std::size_t>(n);
    }
    position += length;
  }
  // Checked after the bytes are already in the file: on a mismatch the caller returns before
  // let_go, so the file still has its placeholder record. Without a checksum from the service,
  // only the lengths have been compared.
  if (read->checksum && digest.finish() != *read->checksum) {
    return fail(EngineError::other("the document's bytes do not match its checksum"));
  }
  // Writing never shortens a file, so any tail beyond the document's length is cut here. The sync
  // has to succeed before let_go removes the record, otherwise a crash could leave an ordinary
  // file without its content.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0 || ::fsync(fd) != 0) {
    return fail(io_error("cannot keep the moved file's bytes", errno));
  }
  return {};
}

// The placeholder's record, range list, identity and properties go; the mode it withheld comes
// back (its own when it was never withheld).
Result<void> let_go(int path_fd, int fd) {
  const std::string path = proc_path(path_fd);
  std::optional<std::uint32_t> held;
  // Must be read before the loop below removes the record, which is where the withheld mode is
  // kept. A record that is absent or does not parse leaves `held` empty, and the file keeps its
  // present mode.
  if (auto text = host::xattr::get(path, host::record::kRecordAttribute, true); text && *text) {
    if (auto record = host::record::parse(**text)) held = record->held_mode;
  }
  // The record goes last: if an earlier removal fails, the next attempt can still read the
  // withheld mode from it.
  for (const char* name : {host::record::kRangesAttribute, host::record::kPropsAttribute,
                           host::record::kIdentityAttribute, host::record::kRecordAttribute}) {
    if (const int err = host::xattr::remove(path, name, true); err != 0) {
      return fail(io_error("cannot take the placeholder record off the moved file", err));
    }
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(io_error("cannot look at the moved file", errno));
  // Only the permission bits are carried over: 0100644 becomes 0644, and setuid, setgid and sticky
  // bits are dropped.
  const mode_t mode = held ? static_cast<mode_t>(*held & 0777) : (st.st_mode & 0777);
  if (::fchmod(fd, mode) != 0) return fail(io_error("cannot give the moved file its mode", errno));
  return {};
}

// Once per file: the wait is stored, and set again only after the file was marked again.
void log_waits(const state::Store& store, const state::EntryRow& entry, std::string_view why) {
  auto first = store.set_marked_handle_waits(entry.organisation_id, entry.entity_id);
  // Silent only when the store says the wait was already set; if the store call itself fails, the
  // warning is still written.
  if (first && !*first) return;
  log::warn(kTarget,
            "a file left the drive with bytes still on the server, and nothing can reach it; "
            "its delete waits for the next full enumeration",
            {log::text("path", entry.path), log::text("why", why)});
}

// Looks in memory by the encoded identity first, then in the store by the plain ids. A store error
// gives the same empty result as no stored handle. The lookup uses the root's organisation while
// log_waits and forget_handle use the entry's, so both must name the same one.
std::optional<host::reopen::Handle> handle_for(const state::Store& store,
                                               const platform::DriveRoot& root,
                                               const state::EntryRow& entry) {
  const auto identity =
      entry.project_id ? cfapi::FileIdentity::with_project(root.organisation_id, *entry.project_id,
                                                           entry.entity_id)
                       : cfapi::FileIdentity::new_identity(root.organisation_id, entry.entity_id);
  const std::vector<std::uint8_t> bytes = identity.encode();
  if (auto handle = host::reopen::kept_handle(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
    return handle;
  }
  auto stored = store.marked_handle(root.organisation_id, entry.entity_id);
  if (!stored || !*stored) return std::nullopt;
  return host::reopen::Handle::parse((*stored)->handle);
}

// A failure here is only logged, since the caller's outcome is already settled by then.
void forget_handle(const state::Store& store, const state::EntryRow& entry) {
  if (auto dropped = store.drop_marked_handle(entry.organisation_id, entry.entity_id); !dropped) {
    log::debug(kTarget, "could not forget a marked file's handle",
               {log::text("path", entry.path), log::display("error", dropped.error())});
  }
}

}  // namespace

Result<MovedOut> keep_moved_out_bytes(remote::RemoteClient& client, const state::Store& store,
                                      const platform::DriveRoot& root, const state::EntryRow& entry,
                                      std::stop_token stop) {
  save_marked_handles(store);
  const auto handle = handle_for(store, root, entry);
  if (!handle) return MovedOut::NotKept;
  auto found = host::reopen::reopen(*handle);
  switch (found.outcome) {
    // Nothing is left to reopen, so the handle is of no more use. The waiting outcomes below keep
    // it for a later try.
    case host::reopen::Outcome::Gone:
      forget_handle(store, entry);
      return MovedOut::Gone;
    case host::reopen::Outcome::NoService:
    case host::reopen::Outcome::NotHanded:
      log_waits(store, entry, found.why);
      return MovedOut::Waits;
    case host::reopen::Outcome::Refused:
      log_waits(store, entry, "the file is no longer the user's alone");
      return MovedOut::Waits;
    case host::reopen::Outcome::Reopened:
      break;
  }
  // From here the descriptor from reopen is owned and closed on every return. It serves for the
  // attribute paths and the read mark, while content and mode are changed through the second one,
  // opened for writing.
  const Fd path_fd(found.fd);
  struct stat st {};
  if (::fstat(path_fd.fd, &st) != 0) return fail(io_error("cannot look at the moved file", errno));
  const Fd fd(host::reopen::open_for_writing(path_fd.fd, st.st_uid));
  if (fd.fd < 0) return fail(io_error("cannot open the moved file", errno));
  if (auto filled = fill(client, entry, fd.fd, stop); !filled) return fail(filled.error());
  if (auto gone = let_go(path_fd.fd, fd.fd); !gone) return fail(gone.error());
  // Reached only when the bytes are written and the placeholder attributes are off; any earlier
  // failure returns with the mark and the handle left as they were.
  host::read_marks::drop_mark(path_fd.fd);
  forget_handle(store, entry);
  log::info(kTarget, "a file that left the drive keeps its bytes", {log::text("path", entry.path)});
  return MovedOut::Kept;
}

}  // namespace yavorn::writeback::detail

namespace yavorn::writeback {

void save_marked_handles(const state::Store& store) {
  // One save at a time: a caller that finds the handles taken waits until they are stored,
  // so that it finds them in the store.
  static std::mutex saving;
  std::lock_guard lock(saving);
  auto unsaved = host::reopen::take_unsaved();
  if (unsaved.empty()) return;
  // Not stored: kept for the next save, and found in memory meanwhile.
  const auto keep_for_later = [&](std::string_view what, const EngineError& error) {
    log::debug(detail::kTarget, what, {log::display("error", error)});
    // Hands back the whole set, including handles written before the failure. `unsaved` is moved
    // from here, so each caller has to return at once.
    host::reopen::keep_unsaved(std::move(unsaved));
  };
  auto page = store.page_transaction();
  if (!page) return keep_for_later("could not store the handles of marked files", page.error());
  std::optional<EngineError> failed;
  for (const auto& [identity, handle] : unsaved) {
    const auto parsed = cfapi::FileIdentity::parse(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(identity.data()), identity.size()));
    // An identity that does not parse has no key to be stored under; it is skipped without failing
    // the others, and is not kept for the next save.
    if (!parsed) continue;
    if (auto kept = store.keep_marked_handle(parsed->organisation, parsed->entity, handle.text());
        !kept) {
      failed = kept.error();
      break;
    }
  }
  // Tested after the loop, because keep_for_later moves away the set being iterated.
  if (failed) return keep_for_later("could not store the handle of a marked file", *failed);
  if (auto committed = page->commit(); !committed) {
    return keep_for_later("could not store the handles of marked files", committed.error());
  }
}

// Answers whether the file can still be reached, without changing it: a reopened descriptor is
// closed again straight away. Unlike keep_moved_out_bytes, it leaves the handle stored even when
// the file is gone.
LeftDrive look_for_left_file(const state::Store& store, const platform::DriveRoot& root,
                             const state::EntryRow& entry) {
  save_marked_handles(store);
  const auto handle = detail::handle_for(store, root, entry);
  if (!handle) return LeftDrive::NotKept;
  auto found = host::reopen::reopen(*handle);
  switch (found.outcome) {
    case host::reopen::Outcome::Reopened:
      ::close(found.fd);
      return LeftDrive::Reachable;
    case host::reopen::Outcome::Gone:
      return LeftDrive::Gone;
    case host::reopen::Outcome::NoService:
    case host::reopen::Outcome::NotHanded:
      detail::log_waits(store, entry, found.why);
      return LeftDrive::Waits;
    case host::reopen::Outcome::Refused:
      detail::log_waits(store, entry, "the file is no longer the user's alone");
      return LeftDrive::Waits;
  }
  return LeftDrive::Gone;
}

}  // namespace yavorn::writeback
