// A queued operation is sent only against the state it was decided on: the records the pass
// wrote are read first, the service is asked only where the pass left a change of the item
// unapplied, and a difference ends the operation unsent with its path handed back.
#include <gtest/gtest.h>

#include "sync/apply.h"
#include "unit/writeback/executor_fixture.h"

namespace yavorn::writeback {
namespace {

using testing::ExecutorTest;
using yavorn::test::FakeKind;

class BaseCheckTest : public ExecutorTest {
 protected:
  // A document the service holds, recorded here and on disk as the same revision.
  std::string shared(const std::string& name, const std::string& content) {
    const std::string id = service.add_document("o1", {.name = name, .content = content});
    record_document(id, "Organisation/" + name, content);
    write_local("Organisation/" + name, content);
    return id;
  }
  std::size_t writes_to(const std::string& id) const {
    return service.request_count("POST", "/api/o1/drive/documents/" + id + "/drive-write") +
           service.request_count("PATCH", "/api/o1/drive/documents/" + id);
  }
  void keep_for_retry(const std::string& id) {
    state::RetryEntry r;
    r.organisation_id = "o1";
    r.entity_id = id;
    ASSERT_TRUE(store->keep_for_retry(r));
  }
};

// What the pass recorded since the decision, with no request: a revision, a rename, a move, a
// delete. Each ends the operation unsent and hands the file's path back.
TEST_F(BaseCheckTest, AnOperationDecidedOnAnotherRecordedStateIsNotSent) {
  struct Case {
    std::string what;
    bool rename;
    // What the pass recorded of the colleague's change.
    std::function<void(state::EntryRow&)> recorded;
    bool row_gone;
    RemoteChange found;
  };
  const std::vector<Case> cases = {
      {"a revision under an upload", false, [](state::EntryRow& r) { r.version = 2; }, false,
       RemoteChange::Modified},
      {"a new checksum under an upload", false, [](state::EntryRow& r) { r.checksum = "c2"; },
       false, RemoteChange::Modified},
      {"a rename under an upload", false,
       [](state::EntryRow& r) {
         r.name = "theirs.txt";
         r.path = "Organisation/theirs.txt";
       },
       false, RemoteChange::Moved},
      {"a move under a rename", true, [](state::EntryRow& r) { r.parent_folder_id = "elsewhere"; },
       false, RemoteChange::Moved},
      {"a rename and a revision under a rename", true,
       [](state::EntryRow& r) {
         r.name = "theirs.txt";
         r.version = 5;
       },
       false, RemoteChange::ModifiedAndMoved},
      {"a delete under an upload", false, nullptr, true, RemoteChange::Deleted},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "d" + std::to_string(++n) + ".txt";
    const std::string id = shared(name, "v1");
    const std::string path = "Organisation/" + name;
    const state::EntryRow decided = *entry(id);
    WriteOp op =
        c.rename
            ? WriteOp(WriteOp::Rename{id, "Organisation/mine" + name, Writeback::base_of(decided)})
            : WriteOp(WriteOp::Upload{id, path, 2, 3, Writeback::base_of(decided)});
    if (c.rename)
      std::filesystem::rename(root.root / path, root.root / ("Organisation/mine" + name));
    const std::int64_t row = enqueue(op);
    if (c.row_gone) {
      ASSERT_TRUE(store->delete_entry("o1", id));
    } else {
      state::EntryRow now = decided;
      c.recorded(now);
      ASSERT_TRUE(store->upsert_entry(now));
    }
    (void)platform->take_handed_paths("o1");
    const std::size_t asked = service.request_count("GET", "/api/o1/drive/documents/" + id);
    ASSERT_TRUE(drain());
    EXPECT_FALSE(row_state(row).exists);
    EXPECT_EQ(writes_to(id), 0u);
    EXPECT_EQ(service.request_count("GET", "/api/o1/drive/documents/" + id), asked)
        << "the records were enough";
    EXPECT_EQ(service.item("o1", FakeKind::Document, id)->content, "v1");
    const std::string handed = c.rename ? "Organisation/mine" + name : path;
    EXPECT_EQ(platform->take_handed_paths("o1"), std::vector<std::string>{handed});
    const auto drift = writeback->take_drift("o1", id);
    ASSERT_TRUE(drift);
    EXPECT_EQ(drift->change, c.found);
  }
}

// The same state goes; so does the state this computer's own earlier operation left: a second
// save queued behind the first, and an upload queued behind the rename it follows.
TEST_F(BaseCheckTest, WhatThisComputerSentBeforeIsNoColleaguesChange) {
  const std::string id = shared("mine.txt", "v1");
  const state::EntryRow decided = *entry(id);
  write_local("Organisation/mine.txt", "second");
  std::filesystem::rename(root.root / "Organisation/mine.txt",
                          root.root / "Organisation/renamed.txt");
  const auto item = platform->inspect(root, "Organisation/renamed.txt");
  ASSERT_TRUE(item);
  enqueue(WriteOp::Rename{id, "Organisation/renamed.txt", Writeback::base_of(decided)});
  enqueue(WriteOp::Upload{id, "Organisation/renamed.txt", item->size, item->mtime_ms,
                          Writeback::base_of(decided)});
  ASSERT_TRUE(drain());
  EXPECT_EQ(queued("o1"), std::vector<std::string>{});
  const auto kept = service.item("o1", FakeKind::Document, id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->path, "Organisation/renamed.txt");
  EXPECT_EQ(kept->content, "second");
  EXPECT_FALSE(writeback->take_drift("o1", id));

  // Two saves decided on the same revision: the second goes after the first.
  const state::EntryRow now = *entry(id);
  write_local("Organisation/renamed.txt", "third");
  const auto third = platform->inspect(root, "Organisation/renamed.txt");
  ASSERT_TRUE(third);
  enqueue(WriteOp::Upload{id, "Organisation/renamed.txt", 1, 1, Writeback::base_of(now)});
  enqueue(WriteOp::Upload{id, "Organisation/renamed.txt", third->size, third->mtime_ms,
                          Writeback::base_of(now)});
  ASSERT_TRUE(drain());
  EXPECT_EQ(queued("o1"), std::vector<std::string>{});
  EXPECT_EQ(service.item("o1", FakeKind::Document, id)->content, "third");
  EXPECT_FALSE(writeback->take_drift("o1", id));
}

// The service stamps a rename with a new time. Once this computer's own rename is sent, the
// service's entry for the same revision is no change to the pass, so an edit still waiting to
// go is not taken for a colleague's revision; a colleague's revision after it still is one.
TEST_F(BaseCheckTest, TheTimeThisComputersRenameGaveTheServiceIsNoNewRevision) {
  const std::string id = shared("mine.txt", "v1");
  const auto listed = [&]() -> std::optional<state::EntryRow> {
    auto page = client->tree("o1", std::nullopt, 100);
    EXPECT_TRUE(page);
    if (!page) return std::nullopt;
    for (const wire::DriveEntry& e : page->entries) {
      if (e.entity_id == id) return state::EntryRow::from_drive_entry("o1", e);
    }
    return std::nullopt;
  };
  // Recorded as the pass records it: with the service's time.
  const auto projected = listed();
  ASSERT_TRUE(projected && projected->modified_at);
  state::EntryRow row = *entry(id);
  row.modified_at = projected->modified_at;
  ASSERT_TRUE(store->upsert_entry(row));
  ASSERT_EQ(sync::remote_change(row, *projected), sync::RemoteChange::Same);

  write_local("Organisation/mine.txt", "edited");
  std::filesystem::rename(root.root / "Organisation/mine.txt",
                          root.root / "Organisation/renamed.txt");
  enqueue(WriteOp::Rename{id, "Organisation/renamed.txt", Writeback::base_of(row)});
  ASSERT_TRUE(drain());
  ASSERT_EQ(service.item("o1", FakeKind::Document, id)->path, "Organisation/renamed.txt");
  const auto renamed = listed();
  ASSERT_TRUE(renamed);
  ASSERT_NE(renamed->modified_at, projected->modified_at) << "the service kept its time";
  EXPECT_EQ(sync::remote_change(*entry(id), *renamed), sync::RemoteChange::Same);

  service.set_content("o1", FakeKind::Document, id, "v2 by a colleague");
  const auto revised = listed();
  ASSERT_TRUE(revised);
  EXPECT_EQ(sync::remote_change(*entry(id), *revised), sync::RemoteChange::Modified);
}

// Where the pass left a change of the item unapplied, the service is asked once: its answer
// (a rename, a delete, a refusal) ends the operation as the records would have. Rows queued
// before bases were recorded are checked against the row.
TEST_F(BaseCheckTest, AnUnappliedChangeIsLookedAtOnce) {
  struct Case {
    std::string what;
    std::function<void(const std::string&)> colleague;
    bool with_base;
    std::optional<RemoteChange> found;
    bool view_only;
  };
  const std::vector<Case> cases = {
      {"renamed",
       [&](const std::string& id) { service.rename("o1", FakeKind::Document, id, "theirs.txt"); },
       true, RemoteChange::Moved, false},
      {"renamed, under an older row",
       [&](const std::string& id) {
         service.rename("o1", FakeKind::Document, id, "theirs older.txt");
       },
       false, RemoteChange::Moved, false},
      {"deleted", [&](const std::string& id) { service.remove("o1", FakeKind::Document, id); },
       true, RemoteChange::Deleted, false},
      {"made view-only",
       [&](const std::string& id) {
         service.modify("o1", FakeKind::Document, id,
                        [](yavorn::test::FakeItem& item) { item.writable = false; });
       },
       true, RemoteChange::Same, true},
      {"unchanged", [](const std::string&) {}, true, std::nullopt, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "u" + std::to_string(++n) + ".txt";
    const std::string id = shared(name, "v1");
    const std::string path = "Organisation/" + name;
    write_local(path, "mine");
    const auto item = platform->inspect(root, path);
    ASSERT_TRUE(item);
    std::optional<WriteOp::Base> base;
    if (c.with_base) base = Writeback::base_of(*entry(id));
    const std::int64_t row = enqueue(WriteOp::Upload{id, path, item->size, item->mtime_ms, base});
    c.colleague(id);
    keep_for_retry(id);
    const std::size_t asked = service.request_count("GET", "/api/o1/drive/documents/" + id);
    ASSERT_TRUE(drain());
    EXPECT_EQ(service.request_count("GET", "/api/o1/drive/documents/" + id), asked + 1);
    EXPECT_FALSE(row_state(row).exists);
    const auto drift = writeback->take_drift("o1", id);
    if (!c.found) {
      EXPECT_FALSE(drift);
      EXPECT_EQ(service.item("o1", FakeKind::Document, id)->content, "mine");
      continue;
    }
    ASSERT_TRUE(drift);
    EXPECT_EQ(drift->change, *c.found);
    EXPECT_EQ(drift->view_only, c.view_only);
    EXPECT_EQ(writes_to(id), 0u);
    if (*c.found == RemoteChange::Moved) {
      EXPECT_EQ(drift->path, service.item("o1", FakeKind::Document, id)->path);
    }
  }
}

// A drain after a pass that did not bring the records up to date (the service was out of
// reach for the pass and is back for the drain, or the pass left changes out) does not trust
// them: the colleague's revision saved meanwhile is found by one look and nothing is sent over
// it. After a pass that read every change, the records are enough.
TEST_F(BaseCheckTest, AfterAPassThatLeftTheRecordsBehindEachItemIsLookedAt) {
  for (const bool completed : {false, true}) {
    SCOPED_TRACE(completed ? "after a whole pass" : "after a pass that did not read the changes");
    const std::string name = completed ? "whole.txt" : "behind.txt";
    const std::string id = shared(name, "v1");
    const std::string path = "Organisation/" + name;
    write_local(path, "mine");
    const auto item = platform->inspect(root, path);
    ASSERT_TRUE(item);
    const std::int64_t row = enqueue(
        WriteOp::Upload{id, path, item->size, item->mtime_ms, Writeback::base_of(*entry(id))});
    if (!completed) service.set_content("o1", FakeKind::Document, id, "theirs");
    const std::size_t asked = service.request_count("GET", "/api/o1/drive/documents/" + id);
    ASSERT_TRUE(drain(completed));
    EXPECT_FALSE(row_state(row).exists);
    if (completed) {
      EXPECT_EQ(service.request_count("GET", "/api/o1/drive/documents/" + id), asked);
      EXPECT_EQ(service.item("o1", FakeKind::Document, id)->content, "mine");
      continue;
    }
    EXPECT_EQ(service.request_count("GET", "/api/o1/drive/documents/" + id), asked + 1);
    EXPECT_EQ(writes_to(id), 0u);
    EXPECT_EQ(service.item("o1", FakeKind::Document, id)->content, "theirs");
    const auto drift = writeback->take_drift("o1", id);
    ASSERT_TRUE(drift);
    EXPECT_EQ(drift->change, RemoteChange::Modified);
  }
}

// A rename whose answer was lost (the agent killed while it was in flight) left the item on
// the service where the queued operations put it: that is this computer's own change, not a
// colleague's move to decide the save queued behind the rename again on.
TEST_F(BaseCheckTest, ARenameWhoseAnswerWasLostIsNoColleaguesChange) {
  const std::string id = shared("a.txt", "v1");
  const state::EntryRow decided = *entry(id);
  std::filesystem::rename(root.root / "Organisation/a.txt", root.root / "Organisation/b.txt");
  const auto item = write_local("Organisation/b.txt", "edited");
  enqueue(WriteOp::Upload{id, "Organisation/b.txt", item.size, item.mtime_ms,
                          Writeback::base_of(decided)});
  service.rename("o1", FakeKind::Document, id, "b.txt");
  keep_for_retry(id);
  ASSERT_TRUE(drain());
  EXPECT_EQ(queued("o1"), std::vector<std::string>{});
  EXPECT_FALSE(writeback->take_drift("o1", id));
}

// A new item's folder that the service deleted: the create is not sent into it; the folder's
// record goes, so that the folder here is decided as a new one, and both paths are handed back.
TEST_F(BaseCheckTest, ACreateIntoADeletedFolderHandsTheFolderBack) {
  struct Case {
    std::string folder;
    // Recorded still, with the delete left unapplied by the pass; else gone from the records.
    bool recorded;
  };
  for (const Case& c : {Case{"Kept", true}, Case{"Forgotten", false}}) {
    SCOPED_TRACE(c.folder);
    const std::string folder = service.add_folder("o1", {.name = c.folder});
    record_folder(folder, "Organisation/" + c.folder);
    const std::string path = "Organisation/" + c.folder + "/new.txt";
    const auto item = write_local(path, "made here");
    const std::int64_t row = enqueue(WriteOp::Create{path, folder, item.size, item.mtime_ms});
    service.remove("o1", FakeKind::Folder, folder);
    if (c.recorded) {
      keep_for_retry(folder);
    } else {
      ASSERT_TRUE(store->delete_entry("o1", folder));
    }
    (void)platform->take_handed_paths("o1");
    ASSERT_TRUE(drain());
    EXPECT_FALSE(row_state(row).exists);
    EXPECT_EQ(service.request_count("POST", "/api/o1/drive/drive-create"), 0u);
    EXPECT_FALSE(entry(folder));
    auto handed = platform->take_handed_paths("o1");
    std::sort(handed.begin(), handed.end());
    EXPECT_EQ(handed, (std::vector<std::string>{"Organisation/" + c.folder, path}));
  }
}

// The base is taken from the entity's row when the edit or move is queued, and only then.
TEST_F(BaseCheckTest, QueuedEditsAndMovesCarryTheRowTheyWereDecidedOn) {
  const std::string folder = service.add_folder("o1", {.name = "F"});
  record_folder(folder, "Organisation/F");
  const std::string id = service.add_document("o1", {.name = "a.txt", .content = "v1"});
  state::EntryRow row = record_document(id, "Organisation/F/a.txt", "v1");
  row.parent_folder_id = folder;
  row.version = 7;
  ASSERT_TRUE(store->upsert_entry(row));
  ASSERT_TRUE(writeback->queue("o1", WriteOp::Rename{id, "Organisation/F/b.txt"}));
  ASSERT_TRUE(writeback->queue("o1", WriteOp::Upload{id, "Organisation/F/b.txt", 1, 2}));
  // Decided again on the same change: the same operation, whatever its base.
  EXPECT_FALSE(*writeback->queue(
      "o1", WriteOp::Upload{id, "Organisation/F/b.txt", 1, 2, WriteOp::Base{1, "x", "y", "z"}}));
  const std::string base = R"("base":{"version":7,"checksum":")" + *row.checksum +
                           R"(","name":"a.txt","parent_id":")" + folder + R"("}})";
  const auto rows = queued_as_stored("o1");
  ASSERT_EQ(rows.size(), 2u);
  for (const std::string& stored : rows) {
    EXPECT_EQ(stored.substr(stored.size() - base.size()), base) << stored;
  }
}

}  // namespace
}  // namespace yavorn::writeback
