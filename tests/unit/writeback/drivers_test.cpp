// Each driver against the fake service through the real client, the host layer and the real
// platform adapter: the requests byte for byte, the rows and files it leaves, and the cases
// where nothing may be sent.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include "executor_fixture.h"
#include "writeback/executor.h"

namespace yavorn::writeback::testing {
namespace {

using yavorn::test::FakeFault;
using yavorn::test::FakeKind;

class DriversTest : public ExecutorTest {
 protected:
  std::size_t documents_named(const std::string& name) const {
    const auto items = service.items("o1");
    return static_cast<std::size_t>(std::count_if(items.begin(), items.end(), [&](const auto& i) {
      return (i.kind == FakeKind::Document || i.kind == FakeKind::ProjectDocument) &&
             i.name.starts_with(name);
    }));
  }

  bool in_sync(const std::string& path) {
    auto item = platform->inspect(root, path);
    EXPECT_TRUE(item);
    return item && item->exists && item->in_sync;
  }

  std::string body_of(const std::string& method, const std::string& pattern) const {
    auto sent = service.requests_to(method, pattern);
    return sent.empty() ? "<none>" : sent.back().body;
  }
};

// --- Folders.

TEST_F(DriversTest, NewFolderTakesTheStoredName) {
  service.add_folder("o1", {.name = "New"});  // the service holds the name already
  std::filesystem::create_directories(root.root / "Organisation/New/inner");
  const auto id = enqueue(WriteOp::Mkdir{"Organisation/New", std::nullopt});
  auto drained = drain();
  ASSERT_TRUE(drained) << drained.error().display();
  EXPECT_EQ(*drained, 1u);
  EXPECT_EQ(api_requests(), std::vector<std::string>{"POST /api/o1/drive/folders/root"});
  EXPECT_EQ(body_of("POST", "/api/o1/drive/folders/root"), R"({"name":"New"})");
  const auto row = entry_at("Organisation/New (1)");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, "New (1)");
  EXPECT_EQ(row->entity_type, state::EntityType::Folder);
  EXPECT_FALSE(row->parent_folder_id);
  EXPECT_TRUE(std::filesystem::is_directory(root.root / "Organisation/New (1)/inner"));
  EXPECT_FALSE(std::filesystem::exists(root.root / "Organisation/New"));
  EXPECT_FALSE(row_state(id).exists);
}

TEST_F(DriversTest, NewFolderUnderAParentNamesItInTheUrl) {
  const std::string parent = service.add_folder("o1", {.name = "Plans"});
  record_folder(parent, "Organisation/Plans");
  std::filesystem::create_directories(root.root / "Organisation/Plans/Sub");
  enqueue(WriteOp::Mkdir{"Organisation/Plans/Sub", parent});
  ASSERT_TRUE(drain());
  EXPECT_EQ(api_requests(), std::vector<std::string>{"POST /api/o1/drive/folders/" + parent});
  const auto row = entry_at("Organisation/Plans/Sub");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->parent_folder_id, parent);
}

// A folder made and removed again before the drain is not created on the service.
TEST_F(DriversTest, NewFolderGoneFromDiskIsNotSent) {
  const auto id = enqueue(WriteOp::Mkdir{"Organisation/Gone", std::nullopt});
  auto drained = drain();
  ASSERT_TRUE(drained);
  EXPECT_EQ(*drained, 1u);
  EXPECT_TRUE(api_requests().empty());
  EXPECT_FALSE(row_state(id).exists);
}

// Only a folder recorded at the path means the folder is there; another item's row is a clash
// the stored name settles.
TEST_F(DriversTest, NewFolderAtTheNameOfARecordedDocumentIsStillSent) {
  record_document("d1", "Organisation/Same", "x");
  std::filesystem::create_directories(root.root / "Organisation/Same");
  enqueue(WriteOp::Mkdir{"Organisation/Same", std::nullopt});
  ASSERT_TRUE(drain());
  EXPECT_EQ(service.request_count("POST", "/api/o1/drive/folders/root"), 1u);
  record_folder("f9", "Organisation/Other");
  enqueue(WriteOp::Mkdir{"Organisation/Other", std::nullopt});
  ASSERT_TRUE(drain());
  EXPECT_EQ(service.request_count("POST", "/api/o1/drive/folders/root"), 1u);
}

TEST_F(DriversTest, DeleteOfAFolderRemovesItsRowsDeepestFirst) {
  const std::string a = service.add_folder("o1", {.name = "A"});
  record_folder(a, "Organisation/A");
  record_folder("x", "Organisation/A/x");
  record_document("y", "Organisation/A/x/y.pdf", "y");
  record_document("z", "Organisation/A/z.pdf", "z");
  record_document("w", "Organisation/AB/w.pdf", "w");
  std::filesystem::remove_all(root.root / "Organisation/A");
  enqueue(WriteOp::Delete{a});
  auto drained = drain();
  ASSERT_TRUE(drained);
  EXPECT_EQ(*drained, 1u);
  // The documents it held are looked at first, here in one page of the drive's listing rather
  // than one request each; these two are gone from the service already.
  EXPECT_EQ(api_requests(), (std::vector<std::string>{"GET /api/o1/drive/tree?limit=500",
                                                      "DELETE /api/o1/drive/folders/" + a}));
  for (const char* id : {"x", "y", "z"}) EXPECT_FALSE(entry(id)) << id;
  EXPECT_FALSE(entry(a));
  EXPECT_TRUE(entry("w"));
}

TEST_F(DriversTest, DeleteOfADocumentAndOfOneThatCameBack) {
  const std::string d = service.add_document("o1", {.name = "d.txt", .content = "d"});
  record_document(d, "Organisation/d.txt", "d");
  const std::string back = service.add_document("o1", {.name = "back.txt", .content = "b"});
  record_document(back, "Organisation/back.txt", "b");
  write_local("Organisation/back.txt", "b");
  enqueue(WriteOp::Delete{d});
  enqueue(WriteOp::Delete{back});
  ASSERT_TRUE(drain());
  // The document is looked at just before it is deleted.
  EXPECT_EQ(api_requests(), (std::vector<std::string>{"GET /api/o1/drive/documents/" + d,
                                                      "DELETE /api/o1/drive/documents/" + d}));
  EXPECT_FALSE(entry(d));
  EXPECT_TRUE(entry(back));
  EXPECT_TRUE(service.item("o1", FakeKind::Document, back));
}

// The delete goes only while the service holds the revision the user deleted: the one the
// payload names, or for a row queued without it, the one recorded.
TEST_F(DriversTest, DeleteOfANewerRevisionIsDroppedAndHandedBack) {
  struct Case {
    std::string name;
    std::optional<WriteOp::Base> base;
    bool saved_since;  // a colleague saved a new revision after the delete was queued
    bool deleted;
    // A pass recorded that revision before the row was taken: only the base still knows which
    // revision the user deleted.
    bool recorded_since = false;
  };
  const std::string one = yavorn::test::FakeService::checksum_of("one");
  const std::vector<Case> cases = {
      {"same.txt", WriteOp::Base{1, one}, false, true},
      {"newer.txt", WriteOp::Base{1, one}, true, false},
      {"unrecorded-base.txt", std::nullopt, true, false},
      {"no-base.txt", std::nullopt, false, true},
      {"recorded-since.txt", WriteOp::Base{1, one}, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.clear_log();
    const std::string id = service.add_document("o1", {.name = c.name, .content = "one"});
    const auto row = record_document(id, "Organisation/" + c.name, "one");
    enqueue(WriteOp::Delete{id, c.base});
    if (c.saved_since) {
      service.set_content("o1", FakeKind::Document, id, "two");
      if (!c.base || c.recorded_since) {
        // The pass recorded the new revision before the row was taken.
        auto newer = row;
        newer.version = 2;
        newer.checksum = yavorn::test::FakeService::checksum_of("two");
        ASSERT_TRUE(store->upsert_entry(newer));
      }
      // Without a base, the row is all there is to hold the service to.
      if (!c.base) service.set_content("o1", FakeKind::Document, id, "three");
    }
    ASSERT_TRUE(drain());
    EXPECT_EQ(service.request_count("DELETE", "/api/o1/drive/documents/" + id),
              c.deleted ? 1u : 0u);
    EXPECT_EQ(service.item("o1", FakeKind::Document, id).has_value(), !c.deleted);
    EXPECT_EQ(entry(id).has_value(), !c.deleted);
    EXPECT_EQ(platform->take_handed_paths("o1"),
              c.deleted ? std::vector<std::string>{} : std::vector<std::string>{row.path});
    EXPECT_TRUE(store->pending_ops("o1")->empty());
    if (!c.deleted) {
      // Back where the user had it, as the server's revision.
      const auto back = platform->inspect(root, row.path);
      ASSERT_TRUE(back);
      EXPECT_TRUE(back->exists);
      EXPECT_EQ(back->entity, id);
      EXPECT_EQ(entry(id)->version, service.item("o1", FakeKind::Document, id)->version);
    }
  }
}

// A folder's delete would take with it a newer revision of a document it holds, one a
// colleague saved after the user removed the folder: the folder is not deleted, and that
// revision comes back in it here. The documents it holds are each looked at first.
TEST_F(DriversTest, AFolderHoldingANewerRevisionIsNotDeleted) {
  struct Case {
    std::string folder;
    bool saved_since;
  };
  const std::vector<Case> cases = {{"Same", false}, {"Saved", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    service.clear_log();
    const std::string folder = service.add_folder("o1", {.name = c.folder});
    const std::string id =
        service.add_document("o1", {.name = "d.txt", .content = "one", .parent_id = folder});
    record_folder(folder, "Organisation/" + c.folder);
    const auto row = record_document(id, "Organisation/" + c.folder + "/d.txt", "one");
    std::filesystem::remove_all(root.root / "Organisation" / c.folder);
    enqueue(WriteOp::Delete{folder});
    if (c.saved_since) service.set_content("o1", FakeKind::Document, id, "two");
    ASSERT_TRUE(drain());
    EXPECT_EQ(service.request_count("GET", "/api/o1/drive/documents/" + id), 1u);
    EXPECT_EQ(service.request_count("DELETE", "/api/o1/drive/folders/" + folder),
              c.saved_since ? 0u : 1u);
    EXPECT_EQ(service.item("o1", FakeKind::Folder, folder).has_value(), c.saved_since);
    EXPECT_EQ(service.item("o1", FakeKind::Document, id).has_value(), c.saved_since);
    EXPECT_TRUE(store->pending_ops("o1")->empty());
    EXPECT_EQ(platform->take_handed_paths("o1"),
              c.saved_since ? std::vector<std::string>{"Organisation/" + c.folder}
                            : std::vector<std::string>{});
    if (c.saved_since) {
      const auto back = platform->inspect(root, row.path);
      ASSERT_TRUE(back);
      EXPECT_TRUE(back->exists);
      EXPECT_EQ(back->entity, id);
      EXPECT_EQ(entry(id)->version, 2);
      EXPECT_TRUE(entry(folder));
    } else {
      EXPECT_FALSE(entry(id));
      EXPECT_FALSE(entry(folder));
    }
  }
}

// A folder holding many documents is judged from the drive's listing when that ends in fewer
// pages than there are documents, with the same outcome as asking for each document: a newer
// revision keeps the folder and comes back, a document gone from the service keeps nothing.
// A listing longer than that is left, and each document is asked for.
TEST_F(DriversTest, AFolderOfManyDocumentsIsJudgedFromTheListingWhenThatIsCheaper) {
  struct Case {
    std::string folder;
    bool saved_since;
    std::size_t page_cap;  // 0: the listing in one page
    std::size_t listing_pages;
    std::size_t document_gets;
  };
  const std::vector<Case> cases = {
      {"Same", false, 0, 1, 0},
      {"Saved", true, 0, 1, 0},
      {"Long", true, 1, 4, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    service.set_page_cap(c.page_cap);
    const std::string folder = service.add_folder("o1", {.name = c.folder});
    record_folder(folder, "Organisation/" + c.folder);
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
      const std::string name = "d" + std::to_string(i) + ".txt";
      ids.push_back(
          service.add_document("o1", {.name = name, .content = "one", .parent_id = folder}));
      record_document(ids.back(), "Organisation/" + c.folder + "/" + name, "one");
    }
    // Gone from the service already: counts for nothing either way.
    service.remove("o1", FakeKind::Document, ids[0]);
    std::filesystem::remove_all(root.root / "Organisation" / c.folder);
    enqueue(WriteOp::Delete{folder});
    if (c.saved_since) service.set_content("o1", FakeKind::Document, ids[3], "two");
    service.clear_log();
    ASSERT_TRUE(drain());
    EXPECT_EQ(service.request_count("GET", "/api/o1/drive/tree"), c.listing_pages);
    EXPECT_EQ(service.request_count("GET", "/api/o1/drive/documents/.*"), c.document_gets);
    EXPECT_EQ(service.request_count("DELETE", "/api/o1/drive/folders/" + folder),
              c.saved_since ? 0u : 1u);
    EXPECT_EQ(service.item("o1", FakeKind::Folder, folder).has_value(), c.saved_since);
    EXPECT_TRUE(store->pending_ops("o1")->empty());
    EXPECT_EQ(platform->take_handed_paths("o1"),
              c.saved_since ? std::vector<std::string>{"Organisation/" + c.folder}
                            : std::vector<std::string>{});
    const std::string saved_path = "Organisation/" + c.folder + "/d3.txt";
    if (c.saved_since) {
      const auto back = platform->inspect(root, saved_path);
      ASSERT_TRUE(back);
      EXPECT_TRUE(back->exists);
      EXPECT_EQ(back->entity, ids[3]);
      EXPECT_EQ(entry(ids[3])->version, 2);
      EXPECT_EQ(entry(ids[3])->checksum, yavorn::test::FakeService::checksum_of("two"));
      EXPECT_EQ(entry(ids[3])->size, 3);
      EXPECT_TRUE(entry(folder));
    } else {
      EXPECT_FALSE(entry(ids[3]));
      EXPECT_FALSE(entry(folder));
    }
    EXPECT_FALSE(platform->inspect(root, "Organisation/" + c.folder + "/d1.txt")->exists);
  }
}

// A folder's delete takes whatever the service holds in it, so it waits (no attempt counted)
// for a round whose pass read the drive's changes; a document's delete looks at its document
// itself and goes.
TEST_F(DriversTest, AFolderDeleteWaitsForARoundWhosePassCompleted) {
  const std::string folder = service.add_folder("o1", {.name = "Gone"});
  record_folder(folder, "Organisation/Gone");
  const std::string doc = service.add_document("o1", {.name = "d.txt", .content = "d"});
  record_document(doc, "Organisation/d.txt", "d");
  std::filesystem::remove_all(root.root / "Organisation/Gone");
  const auto folder_row = enqueue(WriteOp::Delete{folder});
  const auto doc_row = enqueue(WriteOp::Delete{doc});
  ASSERT_TRUE(drain(/*completed=*/false));
  EXPECT_EQ(service.request_count("DELETE", "/api/o1/drive/folders/.*"), 0u);
  EXPECT_EQ(service.request_count("DELETE", "/api/o1/drive/documents/" + doc), 1u);
  EXPECT_FALSE(row_state(doc_row).exists);
  const RowState waiting = row_state(folder_row);
  ASSERT_TRUE(waiting.exists);
  EXPECT_EQ(waiting.attempts, 0);
  EXPECT_EQ(waiting.next_attempt_at, now);
  ASSERT_TRUE(drain(/*completed=*/true));
  EXPECT_EQ(service.request_count("DELETE", "/api/o1/drive/folders/" + folder), 1u);
  EXPECT_FALSE(row_state(folder_row).exists);
  EXPECT_FALSE(service.item("o1", FakeKind::Folder, folder));
}

// A folder's delete would take what was moved out of it while the move waits: the delete waits,
// without counting an attempt, until no queued rename is of something recorded under it.
TEST_F(DriversTest, AFolderDeleteWaitsForTheRenamesOfWhatItHeld) {
  const std::string a = service.add_folder("o1", {.name = "A"});
  const std::string b = service.add_folder("o1", {.name = "B"});
  record_folder(a, "Organisation/A");
  record_folder(b, "Organisation/B");
  const std::string x =
      service.add_document("o1", {.name = "x.txt", .content = "x", .parent_id = a});
  record_document(x, "Organisation/A/x.txt", "x");
  const std::string other = service.add_document("o1", {.name = "o.txt", .content = "o"});
  record_document(other, "Organisation/o.txt", "o");
  std::filesystem::remove_all(root.root / "Organisation/A");
  std::filesystem::create_directories(root.root / "Organisation/B");
  write_local("Organisation/B/x.txt", "x");
  service.inject("PATCH", "/api/o1/drive/documents/" + x,
                 yavorn::test::FakeFault::server_error(502), 1);
  enqueue(WriteOp::Rename{other, "Organisation/o2.txt"});  // not under A: holds nothing back
  enqueue(WriteOp::Rename{x, "Organisation/B/x.txt"});
  const std::int64_t del = enqueue(WriteOp::Delete{a});

  ASSERT_TRUE(drain());
  EXPECT_EQ(service.request_count("DELETE", ".*"), 0u);
  auto rows = store->pending_ops("o1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->back().id, del);
  EXPECT_EQ(rows->back().attempts, 0);

  // The rename goes through; the delete follows in the same batch once nothing waits.
  ASSERT_TRUE(store->defer_pending_op(rows->front().id, "due", -10));
  ASSERT_TRUE(drain());
  EXPECT_EQ(service.item("o1", FakeKind::Document, x)->path, "Organisation/B/x.txt");
  EXPECT_FALSE(service.item("o1", FakeKind::Folder, a));
  EXPECT_TRUE(store->pending_ops("o1")->empty());
}

// Moved out of the folder and seen by the intake at its new place, before its move is
// decided: the folder's delete waits as long as the item is there.
TEST_F(DriversTest, AFolderDeleteWaitsForWhatTheIntakeSawMovedOutOfIt) {
  const std::string a = service.add_folder("o1", {.name = "A"});
  const std::string b = service.add_folder("o1", {.name = "B"});
  record_folder(a, "Organisation/A");
  record_folder(b, "Organisation/B");
  const std::string x =
      service.add_document("o1", {.name = "x.txt", .content = "x", .parent_id = a});
  auto moved = record_document(x, "Organisation/A/x.txt", "x");
  std::filesystem::remove_all(root.root / "Organisation/A");
  write_local("Organisation/B/x.txt", "x");
  moved.path = "Organisation/B/x.txt";
  ASSERT_TRUE(platform->convert_to_placeholder(root, moved));
  ASSERT_EQ(platform->inspect(root, moved.path)->entity, x);
  platform->hand_to_writeback("o1", "Organisation/B/x.txt");
  ASSERT_TRUE(writeback->scan_local_changes());
  ASSERT_TRUE(store->pending_ops("o1")->empty()) << "the move is not decided yet";
  const std::int64_t del = enqueue(WriteOp::Delete{a});

  ASSERT_TRUE(drain());
  EXPECT_EQ(service.request_count("DELETE", ".*"), 0u);
  EXPECT_TRUE(service.item("o1", FakeKind::Document, x));
  EXPECT_EQ(row_state(del).attempts, 0);
  EXPECT_EQ(row_state(del).last_error, kMovesPendingText);

  // Gone from there too: nothing is held back any more.
  std::filesystem::remove(root.root / "Organisation/B/x.txt");
  ASSERT_TRUE(drain());
  EXPECT_EQ(service.request_count("DELETE", "/api/o1/drive/folders/" + a), 1u);
  EXPECT_FALSE(row_state(del).exists);
}

TEST_F(DriversTest, DeleteOfAProjectDocumentIsRefusedBeforeSending) {
  auto row = record_document("pd", "Projects/P/x.pdf", "x");
  row.entity_type = state::EntityType::ProjectDocument;
  ASSERT_TRUE(store->upsert_entry(row));
  const auto id = enqueue(WriteOp::Delete{"pd"});
  auto drained = drain();
  ASSERT_TRUE(drained);
  EXPECT_EQ(*drained, 0u);
  EXPECT_FALSE(row_state(id).exists);
  EXPECT_TRUE(api_requests().empty());
  EXPECT_TRUE(entry("pd"));
}

// --- New revisions.

TEST_F(DriversTest, RevisionInOneRequest) {
  const std::string id = service.add_document("o1", {.name = "notes.txt", .content = "old"});
  record_document(id, "Organisation/notes.txt", "old");
  const auto item = write_local("Organisation/notes.txt", "new bytes");
  enqueue(WriteOp::Upload{id, item.path, item.size, item.mtime_ms});
  auto drained = drain();
  ASSERT_TRUE(drained) << drained.error().display();
  EXPECT_EQ(*drained, 1u);
  EXPECT_EQ(api_requests(), std::vector<std::string>{"POST /api/o1/drive/documents/" + id +
                                                     "/drive-write?contentType=text%2Fplain"});
  const auto sent = service.requests_to("POST", ".*/drive-write");
  EXPECT_EQ(sent.back().body, "new bytes");
  EXPECT_EQ(sent.back().header("Content-Type"), "application/octet-stream");
  const auto row = entry(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->version, 2);
  EXPECT_EQ(row->checksum, yavorn::test::FakeService::checksum_of("new bytes"));
  EXPECT_EQ(row->local_checksum, row->checksum);
  EXPECT_EQ(row->size, 9);
  EXPECT_EQ(row->local_size, 9);
  EXPECT_EQ(row->local_mtime, item.mtime_ms);
  EXPECT_EQ(row->local_state, state::LocalState::Hydrated);
  EXPECT_EQ(service.item("o1", FakeKind::Document, id)->content, "new bytes");
  EXPECT_TRUE(in_sync("Organisation/notes.txt"));
}

TEST_F(DriversTest, RevisionOfTheBytesAlreadyRecordedSendsNothing) {
  const std::string id = service.add_document("o1", {.name = "same.txt", .content = "same"});
  auto row = record_document(id, "Organisation/same.txt", "same");
  row.local_checksum.reset();  // only the service's checksum says these are its bytes
  ASSERT_TRUE(store->upsert_entry(row));
  const auto item = write_local("Organisation/same.txt", "same");
  enqueue(WriteOp::Upload{id, item.path, item.size, item.mtime_ms});
  auto drained = drain();
  ASSERT_TRUE(drained);
  EXPECT_EQ(*drained, 1u);
  EXPECT_TRUE(api_requests().empty());
  const auto after = entry(id);
  EXPECT_EQ(after->local_checksum, row.checksum);
  EXPECT_EQ(after->local_size, 4);
  EXPECT_EQ(after->local_mtime, item.mtime_ms);
  EXPECT_TRUE(in_sync("Organisation/same.txt"));
}

// A stale upload hands the entity's recorded path back, so a move of its folder does not leave
// the edit waiting for the file to be touched again.
TEST_F(DriversTest, StaleRevisionSendsNothingAndHandsTheRecordedPathBack) {
  const std::string id = service.add_document("o1", {.name = "s.txt", .content = "old"});
  auto row = record_document(id, "Organisation/Moved/s.txt", "old");
  const auto item = write_local("Organisation/s.txt", "new");
  enqueue(WriteOp::Upload{id, "Organisation/s.txt", item.size + 1, item.mtime_ms});
  auto drained = drain();
  ASSERT_TRUE(drained);
  EXPECT_TRUE(api_requests().empty());
  EXPECT_EQ(platform->take_handed_paths("o1"),
            (std::vector<std::string>{row.path, "Organisation/s.txt"}));
}

// The entity is recorded at another path than the file queued for it (its rename waits): the
// upload sends nothing, and the file at the recorded path is never made its placeholder.
TEST_F(DriversTest, RevisionOfAFileRecordedElsewhereSendsNothingAndConvertsNothing) {
  const std::string id = service.add_document("o1", {.name = "old.txt", .content = "v1"});
  const auto row = record_document(id, "Organisation/old.txt", "v1");
  write_local("Organisation/old.txt", "another file the user wrote");
  const auto moved = write_local("Organisation/new.txt", "edited");
  enqueue(WriteOp::Upload{id, moved.path, moved.size, moved.mtime_ms});
  ASSERT_TRUE(drain());
  EXPECT_TRUE(api_requests().empty());
  EXPECT_FALSE(in_sync("Organisation/old.txt"));
  EXPECT_FALSE(in_sync("Organisation/new.txt"));
  EXPECT_EQ(entry(id)->local_checksum, row.local_checksum);
  EXPECT_EQ(platform->take_handed_paths("o1"),
            (std::vector<std::string>{"Organisation/new.txt", row.path}));
}

TEST_F(DriversTest, RevisionAboveTheCapIsRefusedWithoutARequest) {
  EXPECT_TRUE(Writeback::check_upload_size(5368709120ull));
  struct Case {
    std::uint64_t size;
    const char* message;
  };
  const Case cases[] = {
      {5368709121ull, "File size (5120MB) exceeds maximum allowed size (5120MB)."},
      {6442450944ull, "File size (6144MB) exceeds maximum allowed size (5120MB)."},
      {5368709120ull + 524288, "File size (5121MB) exceeds maximum allowed size (5120MB)."},
  };
  for (const auto& c : cases) {
    auto refused = Writeback::check_upload_size(c.size);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status(), 413);
    EXPECT_EQ(refused.error().message(), c.message);
  }
}

// A save made while the bytes went out keeps the file an ordinary file and hands it back.
TEST_F(DriversTest, FileSavedDuringTheSendIsNotConverted) {
  const std::string id = service.add_document("o1", {.name = "busy.txt", .content = "old"});
  record_document(id, "Organisation/busy.txt", "old");
  const auto item = write_local("Organisation/busy.txt", "sent bytes");
  const auto local = root.root / "Organisation/busy.txt";
  service.rewrite_answers("POST", ".*/drive-write", [&](nlohmann::json&) {
    yavorn::test::write_file(local, "saved again meanwhile");
  });
  enqueue(WriteOp::Upload{id, item.path, item.size, item.mtime_ms});
  ASSERT_TRUE(drain());
  EXPECT_EQ(yavorn::test::read_file(local), "saved again meanwhile");
  EXPECT_FALSE(in_sync("Organisation/busy.txt"));
  EXPECT_EQ(entry(id)->local_checksum, yavorn::test::FakeService::checksum_of("sent bytes"));
  EXPECT_EQ(platform->take_handed_paths("o1"), std::vector<std::string>{"Organisation/busy.txt"});
}

// --- New documents and drops.

TEST_F(DriversTest, NewDocumentInOneRequest) {
  const std::string parent = service.add_folder("o1", {.name = "Plans"});
  record_folder(parent, "Organisation/Plans");
  const auto item = write_local("Organisation/Plans/report 1.txt", "hello");
  enqueue(WriteOp::Create{item.path, parent, item.size, item.mtime_ms});
  auto drained = drain();
  ASSERT_TRUE(drained) << drained.error().display();
  EXPECT_EQ(*drained, 1u);
  EXPECT_EQ(api_requests(),
            std::vector<std::string>{"POST /api/o1/drive/drive-create?name=report+1.txt&folderId=" +
                                     parent + "&contentType=text%2Fplain"});
  const auto row = entry_at("Organisation/Plans/report 1.txt");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->entity_type, state::EntityType::Document);
  EXPECT_EQ(row->parent_folder_id, parent);
  EXPECT_EQ(row->checksum, yavorn::test::FakeService::checksum_of("hello"));
  EXPECT_EQ(row->local_size, 5);
  EXPECT_EQ(row->content_type, "text/plain");
  EXPECT_TRUE(in_sync("Organisation/Plans/report 1.txt"));
}

TEST_F(DriversTest, NewDocumentUnderAStoredName) {
  service.add_document("o1", {.name = "a.txt", .content = "theirs"});
  const auto item = write_local("Organisation/a.txt", "mine");
  enqueue(WriteOp::Create{item.path, std::nullopt, item.size, item.mtime_ms});
  ASSERT_TRUE(drain());
  EXPECT_EQ(api_requests(),
            std::vector<std::string>{
                "POST /api/o1/drive/drive-create?name=a.txt&contentType=text%2Fplain"});
  EXPECT_EQ(yavorn::test::read_file(root.root / "Organisation/a (1).txt"), "mine");
  EXPECT_TRUE(entry_at("Organisation/a (1).txt"));
}

// A row of another item at the path is not this file: it is sent, under a stored name.
TEST_F(DriversTest, NewDocumentWhereAnotherItemIsRecordedIsStillSent) {
  record_document("other", "Organisation/b.txt", "theirs");
  service.add_document("o1", {.name = "b.txt", .content = "theirs", .id = "other"});
  const auto item = write_local("Organisation/b.txt", "mine!");
  enqueue(WriteOp::Create{item.path, std::nullopt, item.size, item.mtime_ms});
  ASSERT_TRUE(drain());
  EXPECT_EQ(service.request_count("POST", "/api/o1/drive/drive-create"), 1u);
  EXPECT_EQ(documents_named("b"), 2u);
}

// The item the service holds under the name sent, recorded by the pass but kept out by this
// file, takes that name here once the file has moved to its stored name: a missing file there
// would be decided a delete of that other item.
TEST_F(DriversTest, TheItemRecordedUnderTheNameSentIsPlacedThereAfterTheMove) {
  record_document("other", "Organisation/b.txt", "theirs");
  service.add_document("o1", {.name = "b.txt", .content = "theirs", .id = "other"});
  const auto item = write_local("Organisation/b.txt", "mine!");
  enqueue(WriteOp::Create{item.path, std::nullopt, item.size, item.mtime_ms});
  ASSERT_TRUE(drain());
  EXPECT_EQ(yavorn::test::read_file(root.root / "Organisation/b (1).txt"), "mine!");
  const auto there = platform->inspect(root, "Organisation/b.txt");
  ASSERT_TRUE(there);
  EXPECT_TRUE(there->exists);
  EXPECT_EQ(there->entity, "other");
  EXPECT_FALSE(there->full) << "online-only: its bytes are the service's";
  const auto row = entry_at("Organisation/b.txt");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->entity_id, "other");
  EXPECT_EQ(row->local_state, state::LocalState::Placeholder);
  EXPECT_EQ(row->local_checksum, std::nullopt);
}

// A stored name that is no single path component is not taken.
TEST_F(DriversTest, UnusableStoredNameKeepsTheLocalName) {
  service.set_stored_name_rule([](const std::string&) { return std::string("../out.txt"); });
  const auto item = write_local("Organisation/in.txt", "x");
  enqueue(WriteOp::Create{item.path, std::nullopt, item.size, item.mtime_ms});
  ASSERT_TRUE(drain());
  EXPECT_TRUE(std::filesystem::exists(root.root / "Organisation/in.txt"));
  EXPECT_FALSE(std::filesystem::exists(root.root / "out.txt"));
  const auto row = entry_at("Organisation/in.txt");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, "in.txt");
  EXPECT_FALSE(usable_stored_name(".."));
  EXPECT_FALSE(usable_stored_name("a/b"));
  EXPECT_FALSE(usable_stored_name(""));
  EXPECT_TRUE(usable_stored_name("a (1).txt"));
}

// An answer whose local finish failed is kept: the next try only finishes it.
TEST_F(DriversTest, KeptAnswerIsFinishedWithoutSendingAgain) {
  service.set_stored_name_rule([](const std::string&) { return std::string("taken.txt"); });
  write_local("Organisation/taken.txt", "in the way");
  const auto item = write_local("Organisation/new.txt", "content");
  const auto id = enqueue(WriteOp::Create{item.path, std::nullopt, item.size, item.mtime_ms});
  ASSERT_TRUE(drain());
  EXPECT_EQ(row_state(id).attempts, 1);  // moves never replace
  std::filesystem::remove(root.root / "Organisation/taken.txt");
  now += 2;
  auto drained = drain();
  ASSERT_TRUE(drained);
  EXPECT_EQ(*drained, 1u);
  EXPECT_EQ(service.request_count("POST", "/api/o1/drive/drive-create"), 1u);
  EXPECT_EQ(yavorn::test::read_file(root.root / "Organisation/taken.txt"), "content");
  EXPECT_TRUE(entry_at("Organisation/taken.txt"));
}

// Made on the service, its local finish failed (the stored name is taken here), and then the
// user removed the item: the next try has nothing to finish and ends, sending nothing again.
TEST_F(DriversTest, AKeptAnswerWhoseItemWasRemovedEnds) {
  const std::string project = service.add_project("o1", {.name = "P"});
  std::filesystem::create_directories(root.root / "Projects/P/Inbox");
  enum class Made { Folder, Document, Drop };
  struct Case {
    Made made;
    std::string path;
    std::string route;  // where it is made on the service
  };
  const std::vector<Case> cases = {
      {Made::Document, "Organisation/new.txt", "/api/o1/drive/drive-create"},
      {Made::Folder, "Organisation/New", "/api/o1/drive/folders/.*"},
      {Made::Drop, "Projects/P/Inbox/new.txt", "/api/o1/drive/projects/" + project + "/inbox"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    service.clear_log();
    const bool folder = c.made == Made::Folder;
    const std::string stored = folder ? "Taken" : "taken.txt";
    service.set_stored_name_rule([stored](const std::string&) { return stored; });
    const std::string in_the_way =
        std::filesystem::path(c.path).parent_path().string() + "/" + stored;
    write_local(in_the_way, "in the way");
    std::int64_t id = 0;
    if (folder) {
      std::filesystem::create_directories(root.root / c.path);
      id = enqueue(WriteOp::Mkdir{c.path, std::nullopt});
    } else {
      const auto item = write_local(c.path, "content");
      id = c.made == Made::Drop
               ? enqueue(WriteOp::Drop{item.path, project, item.size, item.mtime_ms})
               : enqueue(WriteOp::Create{item.path, std::nullopt, item.size, item.mtime_ms});
    }
    ASSERT_TRUE(drain());
    ASSERT_EQ(row_state(id).attempts, 1);  // moves never replace
    std::filesystem::remove_all(root.root / c.path);
    now += 2;
    ASSERT_TRUE(drain());
    EXPECT_FALSE(row_state(id).exists);
    EXPECT_EQ(service.request_count("POST", c.route), 1u);
    EXPECT_EQ(yavorn::test::read_file(root.root / in_the_way), "in the way");
    std::filesystem::remove(root.root / in_the_way);
  }
}

// A create the service carried out but answered with something unreadable is found in the
// records after the organisation's pass, and is not sent twice.
TEST_F(DriversTest, CreateAppliedButUnansweredIsNotSentTwice) {
  service.rewrite_answers("POST", "/api/o1/drive/drive-create",
                          [](nlohmann::json& answer) { answer = nlohmann::json::object(); });
  const auto item = write_local("Organisation/once.txt", "only once");
  const auto id = enqueue(WriteOp::Create{item.path, std::nullopt, item.size, item.mtime_ms});
  ASSERT_TRUE(drain());
  EXPECT_EQ(row_state(id).attempts, 1);
  service.clear_rewrites();
  now += 2;
  // Before the organisation's pass completed, the row only waits.
  ASSERT_TRUE(drain(/*completed=*/false));
  const RowState waiting = row_state(id);
  EXPECT_EQ(waiting.attempts, 1);
  EXPECT_EQ(waiting.next_attempt_at, now);
  // The pass records what the service holds.
  const auto made = service.item_at("o1", "Organisation/once.txt");
  ASSERT_TRUE(made);
  record_document(made->id, "Organisation/once.txt", "only once");
  auto drained = drain();
  ASSERT_TRUE(drained) << drained.error().display();
  EXPECT_EQ(*drained, 1u);
  EXPECT_EQ(service.request_count("POST", "/api/o1/drive/drive-create"), 1u);
  EXPECT_EQ(documents_named("once"), 1u);
  EXPECT_FALSE(row_state(id).exists);
  const auto row = entry(made->id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->local_size, static_cast<std::int64_t>(item.size));
  EXPECT_TRUE(in_sync("Organisation/once.txt"));
}

// A new file's item made on the service is recorded and its queued row ended together: a
// write that fails between the two (as a kill would stop it) leaves neither half, and the
// next run finds the made item in the drive's records and ends there, with no second create.
TEST_F(DriversTest, AMadeItemIsRecordedWithItsRowsEndOrNotAtAll) {
  struct Case {
    const char* name;
    const char* failing;  // the statement the fault refuses
  };
  const Case cases[] = {
      {"entry-write", "BEFORE INSERT ON entry WHEN NEW.path = 'Organisation/entry-write.txt'"},
      {"row-end", "BEFORE DELETE ON pending_op"},
  };
  const auto exec = [&](const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "data" / "sync.db").c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(raw);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("Organisation/") + c.name + ".txt";
    const std::string content = std::string("made once: ") + c.name;
    const auto item = write_local(path, content);
    const auto id = enqueue(WriteOp::Create{item.path, std::nullopt, item.size, item.mtime_ms});
    exec(std::string("CREATE TRIGGER fault ") + c.failing +
         " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    (void)drain();
    exec("DROP TRIGGER fault");
    const auto made = service.item_at("o1", path);
    ASSERT_TRUE(made);
    // Nothing recorded of the made item while its row is still queued.
    EXPECT_TRUE(row_state(id).exists);
    EXPECT_FALSE(entry(made->id));
    EXPECT_FALSE(entry_at(path));

    // The process ends (what it kept in memory goes with it), the next one's pass records what
    // the service holds, and its drain finishes the row with that item.
    writeback = Writeback::create(*store, platform, slot, "LAPTOP-7", [this] { return now.load(); });
    writeback->set_event_sender(*sender);
    record_document(made->id, path, content);
    now += 3600;
    auto drained = drain();
    ASSERT_TRUE(drained) << drained.error().display();
    EXPECT_EQ(*drained, 1u);
    EXPECT_FALSE(row_state(id).exists);
    EXPECT_EQ(documents_named(c.name), 1u);
    const auto row = entry(made->id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->local_size, static_cast<std::int64_t>(item.size));
    EXPECT_TRUE(in_sync(path));
  }
  EXPECT_EQ(service.request_count("POST", "/api/o1/drive/drive-create"), 2u);
}

// The send is recorded before its request goes: a write of that record that fails (as a kill
// before it would stop it) sends nothing and leaves the row as it was, to be sent once by the
// next drain; a row whose file the records already hold with its queued size and time ends
// without a request, whether or not it was sent before.
TEST_F(DriversTest, ANewFilesSendIsRecordedBeforeItsRequestAndARecordedFileIsNotSentAgain) {
  const auto exec = [&](const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "data" / "sync.db").c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(raw);
  };
  {
    SCOPED_TRACE("the send's record refused");
    const auto item = write_local("Organisation/refused.txt", "sent once");
    const WriteOp op = WriteOp::Create{item.path, std::nullopt, item.size, item.mtime_ms};
    const auto id = enqueue(op);
    exec("CREATE TRIGGER fault BEFORE UPDATE ON pending_op "
         "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    (void)drain();
    exec("DROP TRIGGER fault");
    EXPECT_EQ(service.request_count("POST", "/api/o1/drive/drive-create"), 0u);
    EXPECT_TRUE(row_state(id).exists);
    auto rows = store->pending_ops("o1");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().payload, op.serialize());
    writeback = Writeback::create(*store, platform, slot, "LAPTOP-7", [this] { return now.load(); });
    writeback->set_event_sender(*sender);
    now += 3600;
    auto drained = drain();
    ASSERT_TRUE(drained) << drained.error().display();
    EXPECT_EQ(*drained, 1u);
    EXPECT_FALSE(row_state(id).exists);
    EXPECT_EQ(service.request_count("POST", "/api/o1/drive/drive-create"), 1u);
    EXPECT_EQ(documents_named("refused.txt"), 1u);
  }
  struct Case {
    const char* name;
    std::optional<WriteOp::Sent> sent;
  };
  for (const Case& c : {Case{"first-send", std::nullopt}, Case{"sent-before", WriteOp::Sent{}}}) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("Organisation/") + c.name + ".txt";
    const auto item = write_local(path, c.name);
    auto row = record_document(std::string("recorded-") + c.name, path, c.name);
    row.local_size = static_cast<std::int64_t>(item.size);
    row.local_mtime = item.mtime_ms;
    ASSERT_TRUE(store->upsert_entry(row));
    const auto id =
        enqueue(WriteOp::Create{item.path, std::nullopt, item.size, item.mtime_ms, c.sent});
    const auto creates = service.request_count("POST", "/api/o1/drive/drive-create");
    auto drained = drain();
    ASSERT_TRUE(drained) << drained.error().display();
    EXPECT_FALSE(row_state(id).exists);
    EXPECT_EQ(service.request_count("POST", "/api/o1/drive/drive-create"), creates);
    EXPECT_EQ(entry_at(path), row);
  }
}

TEST_F(DriversTest, DropIntoAnInbox) {
  const std::string project = service.add_project("o1", {.name = "P"});
  std::filesystem::create_directories(root.root / "Projects/P/Inbox");
  const auto item = write_local("Projects/P/Inbox/site photo.txt", "photo");
  enqueue(WriteOp::Drop{item.path, project, item.size, item.mtime_ms});
  auto drained = drain();
  ASSERT_TRUE(drained) << drained.error().display();
  EXPECT_EQ(*drained, 1u);
  EXPECT_EQ(api_requests(),
            std::vector<std::string>{"POST /api/o1/drive/projects/" + project +
                                     "/inbox?name=site+photo.txt&contentType=text%2Fplain"});
  const auto row = entry_at("Projects/P/Inbox/site photo.txt");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->entity_type, state::EntityType::ProjectDocument);
  EXPECT_EQ(row->project_id, project);
  EXPECT_TRUE(row->read_only);
  EXPECT_FALSE(row->checksum);
  EXPECT_EQ(row->local_checksum, yavorn::test::FakeService::checksum_of("photo"));
}

// Applied then answered with a server error: the create and the drop are each made once.
TEST_F(DriversTest, WritesAppliedThenAnsweredFiveHundredAreMadeOnce) {
  const std::string project = service.add_project("o1", {.name = "P"});
  std::filesystem::create_directories(root.root / "Projects/P/Inbox");
  service.inject("POST", "/api/o1/drive/drive-create",
                 FakeFault::after_applied(FakeFault::server_error(500)), 1);
  service.inject("POST", "/api/o1/drive/projects/.*/inbox",
                 FakeFault::after_applied(FakeFault::server_error(502)), 1);
  const auto created = write_local("Organisation/c.txt", "created once");
  const auto dropped = write_local("Projects/P/Inbox/d.txt", "dropped once");
  const auto c =
      enqueue(WriteOp::Create{created.path, std::nullopt, created.size, created.mtime_ms});
  const auto d = enqueue(WriteOp::Drop{dropped.path, project, dropped.size, dropped.mtime_ms});
  ASSERT_TRUE(drain());
  EXPECT_EQ(row_state(c).attempts, 1);
  EXPECT_EQ(row_state(d).attempts, 1);
  // The organisation's pass records both items as the service lists them.
  const auto c_item = service.item_at("o1", "Organisation/c.txt");
  ASSERT_TRUE(c_item);
  record_document(c_item->id, c_item->path, "created once");
  const auto d_item = service.item_at("o1", "Projects/P/Inbox/d.txt");
  ASSERT_TRUE(d_item);
  auto d_row = record_document(d_item->id, d_item->path, "dropped once");
  d_row.entity_type = state::EntityType::ProjectDocument;
  d_row.project_id = project;
  d_row.parent_folder_id = project;  // the inbox, whose id is its project's
  d_row.read_only = true;
  d_row.local_size.reset();
  ASSERT_TRUE(store->upsert_entry(d_row));
  now += 2;
  auto drained = drain();
  ASSERT_TRUE(drained) << drained.error().display();
  EXPECT_EQ(*drained, 2u);
  EXPECT_EQ(service.request_count("POST", "/api/o1/drive/drive-create"), 1u);
  EXPECT_EQ(service.request_count("POST", "/api/o1/drive/projects/.*/inbox"), 1u);
  EXPECT_EQ(documents_named("c"), 1u);
  EXPECT_EQ(documents_named("d"), 1u);
  EXPECT_TRUE(in_sync("Organisation/c.txt"));
}

// A drop answered with a server error made nothing. A document of the same bytes that the pass
// recorded in the project meanwhile, outside its inbox, is another item: the drop is sent again,
// and that document's placeholder stays where it is.
TEST_F(DriversTest, ARetriedDropNeverTakesADocumentOutsideTheInbox) {
  const std::string project = service.add_project("o1", {.name = "P"});
  std::filesystem::create_directories(root.root / "Projects/P/Inbox");
  std::filesystem::create_directories(root.root / "Projects/P/Plans");
  service.inject("POST", "/api/o1/drive/projects/.*/inbox", FakeFault::server_error(500), 1);
  const auto dropped = write_local("Projects/P/Inbox/site.txt", "the same bytes");
  const auto d = enqueue(WriteOp::Drop{dropped.path, project, dropped.size, dropped.mtime_ms});
  ASSERT_TRUE(drain());
  ASSERT_EQ(row_state(d).attempts, 1);
  auto other = record_document("colleagues", "Projects/P/Plans/site.txt", "the same bytes");
  other.entity_type = state::EntityType::ProjectDocument;
  other.project_id = project;
  other.parent_folder_id = "plans";
  other.read_only = true;
  other.local_state = state::LocalState::Placeholder;
  other.local_checksum.reset();
  ASSERT_TRUE(store->upsert_entry(other));
  ASSERT_TRUE(platform->create_placeholder(root, other));
  now += 2;
  auto drained = drain();
  ASSERT_TRUE(drained) << drained.error().display();
  EXPECT_EQ(*drained, 1u);
  EXPECT_EQ(service.request_count("POST", "/api/o1/drive/projects/.*/inbox"), 2u);
  EXPECT_FALSE(row_state(d).exists);
  const auto there = platform->inspect(root, "Projects/P/Plans/site.txt");
  ASSERT_TRUE(there);
  EXPECT_TRUE(there->exists);
  EXPECT_EQ(there->entity, "colleagues");
  EXPECT_EQ(entry("colleagues")->path, "Projects/P/Plans/site.txt");
}

// --- Renames and moves.

TEST_F(DriversTest, RenameBodiesCarryOnlyWhatChanges) {
  const std::string plans = service.add_folder("o1", {.name = "Plans"});
  record_folder(plans, "Organisation/Plans");
  const std::string b = service.add_folder("o1", {.name = "B"});
  record_folder(b, "Organisation/B");
  const std::string doc =
      service.add_document("o1", {.name = "a.pdf", .content = "a", .parent_id = plans});
  record_document(doc, "Organisation/Plans/a.pdf", "a");
  write_local("Organisation/Plans/b.pdf", "a");
  enqueue(WriteOp::Rename{doc, "Organisation/Plans/b.pdf"});
  ASSERT_TRUE(drain());
  EXPECT_EQ(body_of("PATCH", "/api/o1/drive/documents/.*"), R"({"name":"b"})");
  EXPECT_EQ(entry(doc)->path, "Organisation/Plans/b.pdf");

  std::filesystem::rename(root.root / "Organisation/Plans/b.pdf",
                          root.root / "Organisation/B/b.pdf");
  enqueue(WriteOp::Rename{doc, "Organisation/B/b.pdf"});
  ASSERT_TRUE(drain());
  EXPECT_EQ(body_of("PATCH", "/api/o1/drive/documents/.*"), R"({"folderId":")" + b + R"("})");
  EXPECT_EQ(entry(doc)->parent_folder_id, b);

  std::filesystem::rename(root.root / "Organisation/B/b.pdf", root.root / "Organisation/b.pdf");
  enqueue(WriteOp::Rename{doc, "Organisation/b.pdf"});
  ASSERT_TRUE(drain());
  EXPECT_EQ(body_of("PATCH", "/api/o1/drive/documents/.*"), R"({"folderId":null})");
  EXPECT_EQ(entry(doc)->path, "Organisation/b.pdf");
  EXPECT_EQ(service.item("o1", FakeKind::Document, doc)->path, "Organisation/b.pdf");
}

TEST_F(DriversTest, FolderRenameRebasesTheRowsBelow) {
  const std::string a = service.add_folder("o1", {.name = "A"});
  record_folder(a, "Organisation/A");
  record_document("y", "Organisation/A/x/y.pdf", "y");
  record_document("z", "Organisation/AB/z.pdf", "z");
  std::filesystem::rename(root.root / "Organisation/A", root.root / "Organisation/C");
  enqueue(WriteOp::Rename{a, "Organisation/C"});
  ASSERT_TRUE(drain());
  EXPECT_EQ(body_of("PATCH", "/api/o1/drive/folders/.*"), R"({"name":"C"})");
  EXPECT_EQ(entry(a)->path, "Organisation/C");
  EXPECT_EQ(entry("y")->path, "Organisation/C/x/y.pdf");
  EXPECT_EQ(entry("z")->path, "Organisation/AB/z.pdf");
}

// The folder's row and the rows below it move together: a write refused halfway (as a kill
// would stop it) leaves all of them at the old place, where the next drain finds the rename
// still to finish. Rows left under the old place alone would have it made again as a folder.
TEST_F(DriversTest, AFolderRenamesRowsMoveTogetherOrNotAtAll) {
  const std::string a = service.add_folder("o1", {.name = "A"});
  record_folder(a, "Organisation/A");
  record_document("y", "Organisation/A/x/y.pdf", "y");
  std::filesystem::rename(root.root / "Organisation/A", root.root / "Organisation/C");
  enqueue(WriteOp::Rename{a, "Organisation/C"});
  const auto exec = [&](const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "data" / "sync.db").c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(raw);
  };
  exec("CREATE TRIGGER fault BEFORE UPDATE ON entry WHEN OLD.entity_id = 'y' "
       "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  (void)drain();
  exec("DROP TRIGGER fault");
  EXPECT_EQ(service.item("o1", FakeKind::Folder, a)->path, "Organisation/C");
  EXPECT_EQ(entry(a)->path, "Organisation/A");
  EXPECT_EQ(entry("y")->path, "Organisation/A/x/y.pdf");

  now += 3600;
  ASSERT_TRUE(drain());
  EXPECT_EQ(queued("o1"), std::vector<std::string>{});
  EXPECT_EQ(entry(a)->path, "Organisation/C");
  EXPECT_EQ(entry("y")->path, "Organisation/C/x/y.pdf");
}

// A rename whose item has moved on from its target is dropped. When an earlier try reached the
// service with its answer lost, the service has the item at the target: the rows take it, so
// the move on is decided from there and not undone as a colleague's; otherwise they stay.
TEST_F(DriversTest, ADroppedRenameTheServiceAlreadyHasIsRecordedThere) {
  for (const bool service_has_it : {true, false}) {
    SCOPED_TRACE(service_has_it ? "the service has it" : "never sent");
    const std::string name = service_has_it ? "A" : "B";
    const std::string a = service.add_folder("o1", {.name = name});
    record_folder(a, "Organisation/" + name);
    record_document("y-" + name, "Organisation/" + name + "/y.pdf", "y");
    if (service_has_it) service.rename("o1", FakeKind::Folder, a, name + "-P");
    std::filesystem::rename(root.root / ("Organisation/" + name),
                            root.root / ("Organisation/" + name + "-C"));
    enqueue(WriteOp::Rename{a, "Organisation/" + name + "-P"});
    ASSERT_TRUE(drain());
    EXPECT_EQ(queued("o1"), std::vector<std::string>{});
    const std::string place = "Organisation/" + name + (service_has_it ? "-P" : "");
    EXPECT_EQ(entry(a)->path, place);
    EXPECT_EQ(entry("y-" + name)->path, place + "/y.pdf");
  }
  EXPECT_EQ(service.request_count("PATCH", "/api/o1/drive/folders/.*"), 0u);
}

TEST_F(DriversTest, RenameOntoATakenNameIsPutBackWithAConflict) {
  const std::string doc = service.add_document("o1", {.name = "a.txt", .content = "a"});
  service.add_document("o1", {.name = "b.txt", .content = "b"});
  record_document(doc, "Organisation/a.txt", "a");
  write_local("Organisation/b.txt", "a");
  const auto id = enqueue(WriteOp::Rename{doc, "Organisation/b.txt"});
  auto drained = drain();
  ASSERT_TRUE(drained);
  EXPECT_EQ(*drained, 1u);
  EXPECT_FALSE(row_state(id).exists);
  EXPECT_EQ(yavorn::test::read_file(root.root / "Organisation/a.txt"), "a");
  EXPECT_FALSE(std::filesystem::exists(root.root / "Organisation/b.txt"));
  EXPECT_EQ(entry(doc)->path, "Organisation/a.txt");
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM conflict WHERE path = 'Organisation/a.txt' AND "
                       "conflicted_copy_path = 'Organisation/b.txt' AND reason = 'a file of that "
                       "name already exists'"),
            1);
}

// The service keeps a document's extension, so notes.md comes back as notes.txt, where this
// entity's own file already lies: the rename is done, nothing is moved and nothing repeats.
TEST_F(DriversTest, ARenameTheServiceMapsBackOntoTheEntitysOwnFileIsDone) {
  const std::string doc = service.add_document("o1", {.name = "notes.txt", .content = "old"});
  auto row = record_document(doc, "Organisation/notes.txt", "old");
  write_local(row.path, "old");
  ASSERT_TRUE(platform->convert_to_placeholder(root, row));
  auto copy = row;
  copy.path = "Organisation/notes.md";
  write_local(copy.path, "old");
  ASSERT_TRUE(platform->convert_to_placeholder(root, copy));
  const auto id = enqueue(WriteOp::Rename{doc, copy.path});
  auto drained = drain();
  ASSERT_TRUE(drained) << drained.error().display();
  EXPECT_EQ(*drained, 1u);
  EXPECT_FALSE(row_state(id).exists);
  EXPECT_EQ(service.request_count("PATCH", ".*"), 1u);
  EXPECT_EQ(entry(doc)->path, "Organisation/notes.txt");
  EXPECT_EQ(yavorn::test::read_file(root.root / "Organisation/notes.txt"), "old");
}

TEST_F(DriversTest, MoveIntoAViewOnlyFolderIsPutBackWithoutARequest) {
  const std::string doc = service.add_document("o1", {.name = "a.txt", .content = "a"});
  record_document(doc, "Organisation/a.txt", "a");
  record_folder("ro", "Organisation/View", /*read_only=*/true);
  write_local("Organisation/View/a.txt", "a");
  enqueue(WriteOp::Rename{doc, "Organisation/View/a.txt"});
  ASSERT_TRUE(drain());
  EXPECT_TRUE(api_requests().empty());
  EXPECT_TRUE(std::filesystem::exists(root.root / "Organisation/a.txt"));
  EXPECT_FALSE(std::filesystem::exists(root.root / "Organisation/View/a.txt"));
}

// A put-back never replaces what took the old name meanwhile.
TEST_F(DriversTest, PutBackOntoATakenPathLeavesBoth) {
  const std::string doc = service.add_document("o1", {.name = "a.txt", .content = "a"});
  record_document(doc, "Organisation/a.txt", "a");
  record_folder("ro", "Organisation/View", /*read_only=*/true);
  write_local("Organisation/View/a.txt", "moved");
  write_local("Organisation/a.txt", "new one");
  const auto id = enqueue(WriteOp::Rename{doc, "Organisation/View/a.txt"});
  auto drained = drain();
  ASSERT_TRUE(drained);
  EXPECT_EQ(*drained, 1u);
  EXPECT_FALSE(row_state(id).exists);
  EXPECT_EQ(yavorn::test::read_file(root.root / "Organisation/a.txt"), "new one");
  EXPECT_EQ(yavorn::test::read_file(root.root / "Organisation/View/a.txt"), "moved");
}

// A move into a folder whose creation is still queued waits for it instead of being undone.
TEST_F(DriversTest, MoveIntoAFolderNotYetCreatedWaits) {
  const std::string doc = service.add_document("o1", {.name = "a.txt", .content = "a"});
  record_document(doc, "Organisation/a.txt", "a");
  std::filesystem::create_directories(root.root / "Organisation/New");
  write_local("Organisation/New/a.txt", "a");
  service.inject("POST", "/api/o1/drive/folders/root", FakeFault::server_error(503), 1);
  const auto mkdir = enqueue(WriteOp::Mkdir{"Organisation/New", std::nullopt});
  const auto rename = enqueue(WriteOp::Rename{doc, "Organisation/New/a.txt"});
  ASSERT_TRUE(drain());
  EXPECT_EQ(row_state(mkdir).attempts, 1);
  EXPECT_EQ(row_state(rename).attempts, 1);
  EXPECT_TRUE(std::filesystem::exists(root.root / "Organisation/New/a.txt"));
  now += 2;
  auto drained = drain();
  ASSERT_TRUE(drained) << drained.error().display();
  EXPECT_EQ(*drained, 2u);
  const auto folder = entry_at("Organisation/New");
  ASSERT_TRUE(folder);
  EXPECT_EQ(entry(doc)->path, "Organisation/New/a.txt");
  EXPECT_EQ(entry(doc)->parent_folder_id, folder->entity_id);
}

TEST_F(DriversTest, DocumentStemsForNames) {
  const std::string doc = service.add_document("o1", {.name = "r.pdf", .content = "r"});
  record_document(doc, "Organisation/r.pdf", "r");
  write_local("Organisation/r.pdf", "r");
  struct Case {
    const char* to;
    const char* body;
  };
  const Case cases[] = {
      {"Organisation/report.final.pdf", R"({"name":"report.final"})"},
      {"Organisation/.env", R"({"name":".env"})"},
      {"Organisation/notes.", R"({"name":"notes."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    const auto before = entry(doc);
    std::filesystem::rename(root.root / before->path, root.root / c.to);
    enqueue(WriteOp::Rename{doc, c.to});
    ASSERT_TRUE(drain());
    EXPECT_EQ(body_of("PATCH", "/api/o1/drive/documents/.*"), c.body);
  }
}

}  // namespace
}  // namespace yavorn::writeback::testing
