/*
 * Each test begins with organisation o1 recorded in the store, its root registered with the
 * platform and a signed-in client put in the slot. A test then records entries, writes local files
 * and queues operations, drains the queue, and compares the store, the disk and the service's
 * request log with what it expects. The queue is read back over separate read-only database
 * connections, so those checks see only what has been committed. The organisation id "o1" ties the
 * helpers together and has to match the root's.
 */
#pragma once
// The write-back over a real store, the real platform adapter with the organisation's root
// registered, and a client signed in to the fake service: queued rows are drained against it.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/credential_store.h"
#include "cfapi/syncroot.h"
#include "platform/roots.h"
#include "remote/client.h"
#include "support/fake_service.h"
#include "wire/token.h"
#include "writeback_fixture.h"

namespace yavorn::writeback::testing {

// What the queue row looks like after a drain.
struct RowState {
  // False means that no row has the id. The other fields then keep their defaults, so check this
  // before reading zero attempts as an operation still waiting for its first try.
  bool exists = false;
  std::int64_t attempts = 0;
  std::string last_error;
  std::int64_t next_attempt_at = 0;
};

class ExecutorTest : public WritebackTest {
 protected:
  // A failed ASSERT ends the setup at that line, and GoogleTest then skips the test body but still
  // runs TearDown.
  void SetUp() override {
    service.add_organisation("o1", "Acme");
    credentials = std::make_shared<KeyringCredentialStore>(
        StoredCredentialText{wire::write_stored_credential, wire::read_stored_credential});
    // The token is issued under the same name the credential carries, and the address is that of
    // this test's own service instance.
    credential = StoredCredential{"desktop-app", service.issue_refresh_token("desktop-app"),
                                  service.base_url()};
    ASSERT_TRUE(credentials->save(credential));
    auto made = remote::RemoteClient::create(credentials, credential);
    ASSERT_TRUE(made) << made.error().display();
    client = *made;
    slot->set(client);

    root = platform::DriveRoot{"o1", "Acme", dir / "roots" / "Acme"};
    // Also creates the root folder itself, which has to exist before it is registered below.
    std::filesystem::create_directories(root.root / "Organisation");
    std::filesystem::create_directories(root.root / "Projects");
    // One id goes both to the platform registration and to the store's root record; TearDown
    // derives it again from the organisation id.
    const auto id = platform::sync_root_id(root.organisation_id);
    ASSERT_TRUE(id);
    cfapi::SyncRootRegistration record;
    record.id = *id;
    record.path = root.root.string();
    record.display_name = root.organisation_name;
    ASSERT_TRUE(cfapi::syncroot::register_root(record));
    ASSERT_TRUE(store->upsert_organisation("o1", "Acme", true));
    ASSERT_TRUE(store->set_drive_access("o1", true, std::nullopt));
    ASSERT_TRUE(store->set_root("o1", root.root.string(), *id));
    ASSERT_TRUE(store->set_cursor("o1", "d0"));
  }

  // The result of unregistering is discarded, so a root that SetUp never got to register adds no
  // second failure.
  void TearDown() override {
    if (const auto id = platform::sync_root_id(root.organisation_id); id) {
      (void)cfapi::syncroot::unregister(*id);
    }
  }

  // Writes the local file and answers its size and modification time as inspected.
  platform::LocalItem write_local(const std::string& path, const std::string& content) {
    // Helpers that return a value use EXPECT, as ASSERT compiles only in functions returning void.
    // After a failure the caller goes on with a default item.
    yavorn::test::write_file(root.root / path, content);
    auto item = platform->inspect(root, path);
    EXPECT_TRUE(item) << item.error().display();
    return item ? *item : platform::LocalItem{};
  }

  std::int64_t enqueue(const WriteOp& op) {
    auto id = store->enqueue_pending_op("o1", op.kind(), op.serialize());
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : 0;
  }

  // Passing false hands over an empty set, so the drain runs with o1 not counted as completed.
  Result<std::uint64_t> drain(bool completed = true) {
    std::set<std::string, std::less<>> done;
    if (completed) done.insert("o1");
    return writeback->drain(done);
  }

  // Opening read-only never creates the database, so a wrong path shows up as a failed open
  // instead of an empty queue.
  RowState row_state(std::int64_t id) {
    RowState out;
    sqlite3* db = nullptr;
    const auto path = (dir / "data" / "sync.db").string();
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT attempts, COALESCE(last_error, ''), next_attempt_at "
                                 "FROM pending_op WHERE id = ?1",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_int64(st, 1, id);
    if (sqlite3_step(st) == SQLITE_ROW) {
      out.exists = true;
      out.attempts = sqlite3_column_int64(st, 0);
      // COALESCE turns a NULL error into empty text, since a std::string cannot be built from a
      // null pointer. The copy is made here because finalizing the statement frees SQLite's
      // buffer.
      out.last_error = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      out.next_attempt_at = sqlite3_column_int64(st, 2);
    }
    // The statement goes first: sqlite3_close refuses a connection that still has unfinalized
    // statements.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  // Answers the first column of the first row. A result of -1 means no row came back, which keeps
  // it apart from a real count of 0.
  std::int64_t count_rows(const std::string& sql) {
    sqlite3* db = nullptr;
    const auto path = (dir / "data" / "sync.db").string();
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    std::int64_t out = -1;
    if (st && sqlite3_step(st) == SQLITE_ROW) out = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  // A document recorded at the path, with the service's copy and the local file in sync.
  state::EntryRow record_document(const std::string& id, const std::string& path,
                                  const std::string& content) {
    // Only the store row is made here; the bytes on disk and in the service are the test's to
    // provide.
    state::EntryRow row;
    row.organisation_id = "o1";
    row.entity_id = id;
    row.entity_type = state::EntityType::Document;
    row.path = path;
    // "Projects/P/a.txt" gives "a.txt". Without a slash, npos + 1 wraps to 0 and the whole path is
    // the name.
    row.name = path.substr(path.rfind('/') + 1);
    row.size = static_cast<std::int64_t>(content.size());
    row.checksum = yavorn::test::FakeService::checksum_of(content);
    row.version = 1;
    row.local_state = state::LocalState::Hydrated;
    row.local_checksum = row.checksum;
    EXPECT_TRUE(store->upsert_entry(row));
    return row;
  }

  // The folder on disk is an ordinary directory, not a placeholder.
  state::EntryRow record_folder(const std::string& id, const std::string& path,
                                bool read_only = false) {
    state::EntryRow row;
    row.organisation_id = "o1";
    row.entity_id = id;
    row.entity_type = state::EntityType::Folder;
    row.path = path;
    row.name = path.substr(path.rfind('/') + 1);
    row.read_only = read_only;
    EXPECT_TRUE(store->upsert_entry(row));
    std::filesystem::create_directories(root.root / path);
    return row;
  }

  // An empty answer means the entity has no row; a failing store is reported as a test failure as
  // well.
  std::optional<state::EntryRow> entry(const std::string& id) {
    auto row = store->entry("o1", id);
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }

  std::optional<state::EntryRow> entry_at(const std::string& path) {
    auto row = store->entry_by_path("o1", path);
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }

  // Requests to the service's API, as "METHOD target".
  std::vector<std::string> api_requests() const {
    std::vector<std::string> out;
    // Requests outside these two prefixes are left out, and the rest keep the order in which the
    // service lists them.
    for (const auto& r : service.requests()) {
      if (r.path.starts_with("/api/") || r.path.starts_with("/storage/")) {
        out.push_back(r.method + " " + r.target);
      }
    }
    return out;
  }

  yavorn::test::FakeService service;
  std::shared_ptr<CredentialStore> credentials;
  StoredCredential credential;
  std::shared_ptr<remote::RemoteClient> client;
  platform::DriveRoot root;
};

}  // namespace yavorn::writeback::testing
