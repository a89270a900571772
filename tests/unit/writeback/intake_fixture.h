/*
 * Drives the intake from a change on disk to the operations it queues. A test records entries
 * together with their files, changes the files as a user would, hands the changed paths over and
 * runs the intake, then looks at the counts, the rows, the conflicts and the disk. Entries have to
 * be recorded before the change, since the recorded baseline is what the change is measured
 * against. Paths are relative to the one root that the helpers share, with forward slashes.
 */
#pragma once
// The write-back over an attached organisation: its root folder registered as a sync root in a
// temp folder, the organisation recorded with a root and a delta cursor, and helpers to make
// recorded placeholders and files and to run the intake run by run.

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cfapi/syncroot.h"
#include "host/files/fs.h"
#include "platform/content_checksum.h"
#include "platform/roots.h"
#include "unit/writeback/writeback_fixture.h"

namespace yavorn::writeback::testing {

class IntakeTest : public WritebackTest {
 protected:
  // The temp folder belongs to the base class and is already constructed here, so the root is
  // known before SetUp attaches it.
  IntakeTest() { root = platform::DriveRoot{"o1", "Acme", dir / "roots" / "Acme"}; }

  // This body runs before the base class is destroyed, so the root is unregistered while the
  // base's members still exist, even if attaching stopped halfway.
  ~IntakeTest() override {
    if (const auto id = platform::sync_root_id(root.organisation_id); id) {
      (void)cfapi::syncroot::unregister(*id);
    }
  }

  void SetUp() override { attach(); }

  // Only the recorded drive access depends on the flag; folders, registration and cursor are the
  // same either way.
  void attach(bool writable = true) {
    std::filesystem::create_directories(root.root / "Organisation");
    std::filesystem::create_directories(root.root / "Projects");
    const auto id = platform::sync_root_id(root.organisation_id);
    ASSERT_TRUE(id);
    cfapi::SyncRootRegistration record;
    record.id = *id;
    record.path = root.root.string();
    record.display_name = root.organisation_name;
    ASSERT_TRUE(cfapi::syncroot::register_root(record));
    ASSERT_TRUE(store->upsert_organisation(root.organisation_id, root.organisation_name, true));
    ASSERT_TRUE(store->set_drive_access(root.organisation_id, writable, std::nullopt));
    ASSERT_TRUE(store->set_root(root.organisation_id, root.root.string(), *id));
    ASSERT_TRUE(store->set_cursor(root.organisation_id, "cursor-1"));
  }

  // Builds the row in memory only; place or hydrated stores it.
  state::EntryRow row(std::string entity, state::EntityType type, std::string path,
                      std::optional<std::int64_t> size = std::nullopt) const {
    state::EntryRow r;
    r.organisation_id = root.organisation_id;
    r.entity_id = std::move(entity);
    r.entity_type = type;
    // Has to come before the move on the next line, which leaves the path without a dependable
    // value.
    r.name = path.substr(path.rfind('/') + 1);
    r.path = std::move(path);
    r.size = size;
    r.modified_at = "2024-01-02T03:04:05Z";
    return r;
  }
  state::EntryRow folder(std::string entity, std::string path, bool read_only = false) const {
    auto r = row(std::move(entity), state::EntityType::Folder, std::move(path));
    r.read_only = read_only;
    return r;
  }

  // Records the row and makes its online-only placeholder.
  void place(const state::EntryRow& entry) {
    // A failed ASSERT leaves only this helper; the calling test runs on with the failure recorded.
    ASSERT_TRUE(store->upsert_entry(entry)) << entry.path;
    const auto made = platform->create_placeholder(root, entry);
    ASSERT_TRUE(made) << entry.path << ": " << made.error().display();
  }

  // A document whose bytes are on disk and recorded as its baseline (size, time, checksum),
  // the service's checksum the same unless given.
  state::EntryRow hydrated(state::EntryRow entry, const std::string& content,
                           std::optional<std::string> service_checksum = std::nullopt) {
    // The file is written first because the size, time and checksum of the baseline are read back
    // from it.
    yavorn::test::write_file(root.root / entry.path, content);
    entry.size = static_cast<std::int64_t>(content.size());
    const auto sum = checksum_of(entry.path);
    // A different service checksum makes the service's side look changed. With content "abc" and
    // "newer" given, the row holds "newer" as the service's checksum and that of "abc" as the
    // local one.
    entry.checksum = service_checksum ? *service_checksum : sum;
    entry.local_state = state::LocalState::Hydrated;
    entry.local_size = entry.size;
    entry.local_mtime = inspect(entry.path).mtime_ms;
    entry.local_checksum = sum;
    // The caller's own row stays as it was; the completed one is returned, and tests take its
    // checksum from there.
    EXPECT_TRUE(store->upsert_entry(entry));
    const auto converted = platform->convert_to_placeholder(root, entry);
    EXPECT_TRUE(converted) << converted.error().display();
    return entry;
  }

  // Uses the platform's own checksum over the size inspected just now, so it is comparable with
  // what the intake computes.
  std::string checksum_of(const std::string& path) {
    const auto sum = platform::content_checksum(*platform, root, path, inspect(path).size);
    EXPECT_TRUE(sum) << path;
    return sum ? *sum : "";
  }

  platform::LocalItem inspect(const std::string& path) {
    auto item = platform->inspect(root, path);
    EXPECT_TRUE(item) << path << ": " << item.error().display();
    return item ? *item : platform::LocalItem{};
  }

  // Writes bytes through the host, as a program saving in place would.
  void save(const std::string& path, std::string_view content) {
    // CREATE_ALWAYS empties an existing file. Writing 3 bytes over 8 without that would leave the
    // last 5 in place.
    auto handle = host::fs::create_file((root.root / path).string(), host::fs::GENERIC_WRITE,
                                        host::fs::FILE_SHARE_ALL, host::fs::CREATE_ALWAYS, 0);
    ASSERT_TRUE(handle) << path;
    const std::vector<std::uint8_t> bytes(content.begin(), content.end());
    ASSERT_TRUE(host::fs::write(*handle, 0, bytes));
  }

  // One hand serves several runs: a new file handed once is decided at the third.
  void hand(const std::string& path) { platform->hand_to_writeback(root.organisation_id, path); }

  // One intake run per count; the number queued in each.
  std::vector<std::uint64_t> runs(int count) {
    // A settled new file typically gives {0, 0, 1}. A failed run is reported and counted as 0, so
    // the list has one number for each run.
    std::vector<std::uint64_t> out;
    for (int i = 0; i < count; ++i) {
      auto queued = writeback->scan_local_changes();
      EXPECT_TRUE(queued) << queued.error().display();
      out.push_back(queued ? *queued : 0);
    }
    return out;
  }

  std::optional<state::EntryRow> entry(const std::string& entity) {
    auto found = store->entry(root.organisation_id, entity);
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }

  bool exists(const std::string& path) const {
    std::error_code ec;
    // symlink_status does not follow links, so a link counts as existing even when its target is
    // gone. An error leaves the status unknown, which reads as absent.
    return std::filesystem::exists(std::filesystem::symlink_status(root.root / path, ec));
  }
  std::string content(const std::string& path) const {
    return yavorn::test::read_file(root.root / path);
  }

  // Every conflict row as "entity|path|copy|reason".
  std::vector<std::string> conflicts() {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    const std::string file = (dir / "data" / "sync.db").string();
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << file;
      // SQLite usually hands out a connection even when opening fails, and it still has to be
      // closed; closing null does nothing.
      sqlite3_close(db);
      return out;
    }
    sqlite3_stmt* stmt = nullptr;
    // Joining NULL with || gives NULL for the whole line, so a conflict without an entity shows
    // "-" instead. Ordering by id keeps the expected lists stable.
    sqlite3_prepare_v2(db,
                       "SELECT coalesce(entity_id,'-') || '|' || path || '|' || "
                       "conflicted_copy_path || '|' || reason FROM conflict ORDER BY id",
                       -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }

  platform::DriveRoot root;
};

}  // namespace yavorn::writeback::testing
