/*
 * Turns calls on the adapter into calls of free functions in this namespace, handing them the
 * shared record in `state_` where they work on it. `create` settles the icon file first, then
 * starts the two pools and builds the record from both, so a usable object starts there.
 * `shutdown` takes things down in a fixed order: the held rule, the roots, the hydrator, then the
 * pools; the destructor runs it as well. What is worked out here rather than forwarded is the icon
 * file, a file's standing, the hand-over listener, and the two conversions at the end, for
 * identities and for times.
 */
#include "platform/cloud_filter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "cfapi/filetime.h"
#include "cfapi/identity.h"
#include "host/beneath/beneath.h"
#include "log/log.h"
#include "log/private_file.h"
#include "platform/attach.h"
#include "platform/column_icon.h"
#include "platform/guards.h"
#include "platform/local_ops.h"

namespace yavorn::platform {

namespace {

constexpr std::string_view kTarget = "yavorn_sync::platform::cloud_filter";
constexpr std::string_view kFetchThreadName = "yavorn-sync-fetch";
constexpr std::string_view kHydrateThreadName = "yavorn-sync-hydrate";
// FETCH_DATA requests served at once; pinned files hydrated at once. Separate pools: a
// pinned hydration waits until a fetch worker serves the FETCH_DATA it raised.
constexpr std::size_t kFetchThreads = 8;
constexpr std::size_t kHydrateThreads = 4;

// A link under the icon's name is never read through: it is not the icon, so it is replaced.
bool icon_is_current(const std::filesystem::path& path) {
  const int fd = log::open_private_file(path, O_RDONLY, false);
  if (fd < 0) return false;
  const auto& expected = column_icon_bytes();
  // One byte more than the icon has, so a longer file is noticed without being read to its end.
  // With an icon of 100 bytes the buffer holds 101; a file of 5000 bytes fills all 101 and
  // compares unequal.
  std::vector<std::uint8_t> bytes(expected.size() + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both stop here. After an error the bytes read so far are still
    // compared, and a shortened set counts as not current, which leads to a rewrite.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Cut to what was really read, so that the comparison below covers the length as well as the
  // content.
  bytes.resize(got);
  return bytes == expected;
}

// Empty on success, else the failure's text. Written beside the icon under a fresh name and
// renamed over it: whatever was planted under the icon's name (a link included) is replaced,
// never written through.
std::string write_icon(const std::filesystem::path& data_dir, const std::filesystem::path& path) {
  // The folder has to exist before the temporary file can be created in it. An `error_code` is
  // true when it holds an error, so success falls through.
  if (const std::error_code ec = log::make_private_folders(data_dir)) return ec.message();
  // The temporary name sits in the icon's own folder because `rename` works only within one file
  // system.
  std::string temp = path.native() + ".XXXXXX";
  // mkstemp creates exclusively (so never through a link) with mode 0600.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  const auto& bytes = column_icon_bytes();
  std::size_t done = 0;
  int write_errno = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no `errno`, so EIO stands in. Otherwise the failure could pass
      // as 0, and the short file would be renamed into place.
      write_errno = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Closing can report a write that failed late, so its result counts too, but an earlier error is
  // kept because it is nearer the cause.
  if (::close(fd) != 0 && write_errno == 0) write_errno = errno;
  // Reached with the file fully written and closed. The rename swaps the name in one step, so a
  // reader finds either the old icon or the complete new one.
  if (write_errno == 0 && ::rename(temp.c_str(), path.c_str()) != 0) write_errno = errno;
  if (write_errno != 0) {
    ::unlink(temp.c_str());
    // Uses the saved number, since the `unlink` above may have changed `errno`.
    return std::strerror(write_errno);
  }
  return {};
}

// An empty text counts as blank too: the search finds no other character and returns `npos`.
bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

CloudFilter::CloudFilter(std::shared_ptr<CloudFilterState> state) : state_(std::move(state)) {}

CloudFilter::~CloudFilter() {
  // The body runs before the members are destroyed, so `state_` is still held here. After an
  // explicit `shutdown` this is a second run, so every step in it must bear repeating.
  shutdown();
}

std::shared_ptr<CloudFilter> CloudFilter::create(state::Store store,
                                                 std::shared_ptr<hydration::Hydrator> hydrator,
                                                 std::string icon_resource,
                                                 const std::filesystem::path& data_dir) {
  const std::filesystem::path icon = data_dir / "register-column.ico";
  std::string column_icon;
  // A current icon is left untouched; the write happens when the file is missing, unreadable or
  // different.
  bool usable = icon_is_current(icon);
  if (!usable) {
    const std::string error = write_icon(data_dir, icon);
    if (error.empty()) {
      usable = true;
    } else {
      log::warn(kTarget, "could not write the register columns' icon, so the columns stay empty",
                {log::display("path", icon), log::display("error", error)});
    }
  }
  // `column_icon` stays empty unless the file is usable, and that emptiness is how the record
  // learns that there is no icon.
  if (usable && !is_blank(icon.string())) column_icon = icon.string();
  Workers workers{WorkerPool::create(std::string(kFetchThreadName), kFetchThreads),
                  WorkerPool::create(std::string(kHydrateThreadName), kHydrateThreads)};
  auto state = std::make_shared<CloudFilterState>(std::move(workers), std::move(icon_resource),
                                                  std::move(column_icon), std::move(store),
                                                  std::move(hydrator));
  // The constructor is private, which `make_shared` cannot reach, hence the plain `new`.
  return std::shared_ptr<CloudFilter>(new CloudFilter(std::move(state)));
}

void CloudFilter::shutdown() {
  // A rule lifted for a run of creations is set again before anything else stops.
  platform::set_held_rule_again(*state_);
  // Roots first: their disconnection fails the requests in flight, so running jobs end.
  disconnect_all(*state_);
  // A download waiting on a stalled server would otherwise hold the join for minutes.
  if (state_->hydrator) state_->hydrator->shutdown();
  // The pools come last, because joining their threads waits for running jobs, and the steps above
  // are what let those jobs end.
  state_->runtime.fetch->shutdown();
  state_->runtime.hydrate->shutdown();
}

Result<void> CloudFilter::attach_root(const DriveRoot& root) {
  // Passes the shared pointer itself, not a reference to the record, because a weak reference like
  // the one `watch_handler` takes can be made only from a shared pointer.
  return platform::attach_root(state_, root);
}

void CloudFilter::end_pass(const DriveRoot& root) {
  forget_made_folders(*state_, root);
}

Result<void> CloudFilter::detach_root(const DriveRoot& root) {
  // Set again before the way out lifts every rule, never after it.
  platform::set_held_rule_again(*state_);
  return platform::detach_root(*state_, root);
}

Result<void> CloudFilter::create_placeholder(const DriveRoot& root, const state::EntryRow& entry) {
  // The helper receives the adapter besides the record, so it can call back into the public
  // methods.
  return platform::create_placeholder(*this, *state_, root, entry);
}

std::vector<Result<void>> CloudFilter::create_placeholders(
    const DriveRoot& root, std::span<const state::EntryRow> entries) {
  return platform::create_placeholders(*this, *state_, root, entries);
}

Result<void> CloudFilter::update_placeholder(const DriveRoot& root, const state::EntryRow& entry) {
  return platform::update_placeholder(state_, root, entry);
}

Result<void> CloudFilter::move_path(const DriveRoot& root, std::string_view from,
                                    std::string_view to) {
  return platform::move_path(*state_, root, from, to);
}

Result<void> CloudFilter::remove_path(const DriveRoot& root, std::string_view path) {
  return platform::remove_path(root, path);
}

Result<void> CloudFilter::set_pinned(const DriveRoot& root, std::string_view path, bool pinned) {
  return platform::set_pinned(state_, root, path, pinned);
}

Result<void> CloudFilter::reconcile_pins(const DriveRoot& root) {
  return platform::reconcile_pins(state_, root);
}

Result<void> CloudFilter::reconcile_guards(const DriveRoot& root) {
  return platform::reconcile_guards(*state_, root);
}

Result<void> CloudFilter::restore_read_only(const DriveRoot& root,
                                            const std::vector<std::string>& paths) {
  // No outcome is passed on: the caller gets success whatever happened to the single paths.
  platform::restore_read_only(root, paths);
  return {};
}

Result<void> CloudFilter::repair_directories(const DriveRoot& root) {
  return platform::repair_directories(*state_, root);
}

Result<LocalItem> CloudFilter::inspect(const DriveRoot& root, std::string_view path) {
  return platform::inspect(root, path);
}

Result<void> CloudFilter::convert_to_placeholder(const DriveRoot& root,
                                                 const state::EntryRow& entry) {
  return platform::convert_to_placeholder(*this, root, entry);
}

Result<std::vector<std::uint8_t>> CloudFilter::read_file(const DriveRoot& root,
                                                         std::string_view path) {
  return platform::read_file(root, path);
}

Result<std::vector<std::uint8_t>> CloudFilter::read_range(const DriveRoot& root,
                                                          std::string_view path,
                                                          std::uint64_t offset,
                                                          std::uint64_t length) {
  return platform::read_range(root, path, offset, length);
}

Result<std::size_t> CloudFilter::read_into(const DriveRoot& root, std::string_view path,
                                           std::uint64_t offset, std::span<std::uint8_t> buffer) {
  return platform::read_into(root, path, offset, buffer);
}

Result<void> CloudFilter::copy_file(const DriveRoot& root, std::string_view from,
                                    std::string_view to) {
  return platform::copy_file(root, from, to);
}

Result<std::filesystem::path> CloudFilter::carry_out(const DriveRoot& root, std::string_view path,
                                                     const std::filesystem::path& destination) {
  return platform::carry_out(root, path, destination);
}

void CloudFilter::hand_to_writeback(std::string_view organisation_id, std::string_view path) {
  platform::hand_to_writeback(*state_, organisation_id, path);
}

std::vector<std::string> CloudFilter::take_handed_paths(std::string_view organisation_id) {
  return platform::take_handed_paths(*state_, organisation_id);
}

void CloudFilter::note_finished(const DriveRoot& root, std::string_view path, std::uint64_t size,
                                std::int64_t mtime_ms) {
  // The key is the full path, joined exactly as in `stands_as_left`; change both together or the
  // lookup no longer matches the note. `path` must be relative, as joining an absolute path would
  // drop the root.
  platform::note_finished(*state_, root, (root.root / path).string(), size, mtime_ms);
}

bool CloudFilter::stands_as_left(const DriveRoot& root, std::string_view path) {
  return platform::stands_as_left(*state_, root, (root.root / path).string());
}

std::optional<FileStanding> CloudFilter::standing(const DriveRoot& root, std::string_view path) {
  struct stat st {};
  // Any failure of the stat gives no standing, not just a file that is gone.
  if (host::beneath::stat_at((root.root / path).string(), false, st) != 0) return std::nullopt;
  // Device and inode tell which file it is, and the change time tells whether it was touched
  // since. The time is one count of nanoseconds: 5 s and 250 ns become 5'000'000'250.
  return FileStanding{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 +
                          st.st_ctim.tv_nsec};
}

void CloudFilter::on_hand_over(std::function<void()> handed) {
  std::lock_guard lock(state_->hand_over_listener.mutex);
  // There is room for one listener: a later call replaces the earlier one, and an empty function
  // clears it. The mutex must be held for the swap.
  state_->hand_over_listener.value = std::move(handed);
}

Result<std::vector<std::string>> CloudFilter::list_tree(const DriveRoot& root) {
  return platform::list_tree(root);
}

bool CloudFilter::is_file_free(const DriveRoot& root, std::string_view path) {
  return platform::is_file_free(root, path);
}

void CloudFilter::begin_creations() {
  platform::begin_creations(*state_);
}

void CloudFilter::end_creations() {
  platform::end_creations(*state_);
}

Result<void> CloudFilter::stamp_register_columns(const DriveRoot& root,
                                                 const state::EntryRow& entry) {
  return platform::stamp_register_columns(*state_, root, entry);
}

std::string entry_identity(const state::EntryRow& entry) {
  // The project is part of the identity when the entry has one, so the same entity with and
  // without a project is encoded from different parts.
  const cfapi::FileIdentity identity =
      entry.project_id ? cfapi::FileIdentity::with_project(entry.organisation_id, *entry.project_id,
                                                           entry.entity_id)
                       : cfapi::FileIdentity::new_identity(entry.organisation_id, entry.entity_id);
  const std::vector<std::uint8_t> bytes = identity.encode();
  // The string is a container for raw bytes, not text. It may hold zero bytes, so use its size and
  // never treat it as a C string.
  return {bytes.begin(), bytes.end()};
}

std::int64_t modified_ms(std::int64_t last_write_filetime) {
  // Times before the Unix epoch, an unset 0 among them, give 0, so the result is never negative.
  if (last_write_filetime < cfapi::filetime::kUnixEpoch) return 0;
  const std::int64_t since = last_write_filetime - cfapi::filetime::kUnixEpoch;
  constexpr std::int64_t kPerSecond = 10'000'000;
  // The input counts ticks of 100 ns. Whole seconds and the rest are converted apart, because
  // multiplying the full count by 100 would overflow about 292 years after the epoch. For
  // 12'345'678 ticks: 1 s gives 1000, the remaining 2'345'678 give 234, together 1234 ms, with the
  // fraction cut off.
  return (since / kPerSecond) * 1000 + (since % kPerSecond) * 100 / 1'000'000;
}

}  // namespace yavorn::platform
