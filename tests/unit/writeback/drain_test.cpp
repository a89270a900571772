// The drain: which rows it takes, how it checks them again, and how it settles each row by the
// outcome of its operation, against the fake service through the real client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <string_view>

#include "cfapi/identity.h"
#include "executor_fixture.h"
#include "host/files/read_marks.h"
#include "host/reads/reopen.h"
#include "writeback/moved_out.h"

namespace yavorn::writeback::testing {
namespace {

using yavorn::test::FakeFault;
using yavorn::test::FakeKind;

class DrainTest : public ExecutorTest {};

TEST(WriteOpLabel, PathOrKind) {
  EXPECT_EQ(WriteOp(WriteOp::Upload{"e", "Organisation/a.txt", 1, 2}).label(),
            "Organisation/a.txt");
  EXPECT_EQ(WriteOp(WriteOp::Create{"Organisation/b.txt", {}, 1, 2}).label(), "Organisation/b.txt");
  EXPECT_EQ(WriteOp(WriteOp::Drop{"Projects/P/Inbox/c", "p", 1, 2}).label(), "Projects/P/Inbox/c");
  EXPECT_EQ(WriteOp(WriteOp::Mkdir{"Organisation/N", {}}).label(), "Organisation/N");
  EXPECT_EQ(WriteOp(WriteOp::Rename{"e", "Organisation/x"}).label(), "rename");
  EXPECT_EQ(WriteOp(WriteOp::Delete{"e"}).label(), "delete");
}

// The handle of a file marked as it was made is stored after a pass and then leaves memory:
// at 100,000 placeholders the kept handles would otherwise stay for the agent's whole life. The
// stored row still names the file.
TEST_F(DrainTest, AStoredHandleLeavesMemoryAndIsStillFound) {
  host::read_marks::install(+[](int, std::uint32_t mode) { return mode; });
  struct Uninstall {
    ~Uninstall() { host::read_marks::install(nullptr); }
  } uninstall;
  const auto encoded = cfapi::FileIdentity::new_identity("o1", "d1").encode();
  const std::string_view identity(reinterpret_cast<const char*>(encoded.data()), encoded.size());
  const std::filesystem::path file = dir / "marked.bin";
  std::ofstream(file) << "x";
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::uint32_t mode = 0644;
  host::read_marks::incomplete_modes(std::span(&fd, 1), std::span(&mode, 1),
                                     std::span(&identity, 1));
  const auto handle = host::reopen::handle_of(fd);
  ::close(fd);
  ASSERT_TRUE(handle);
  ASSERT_EQ(host::reopen::kept_handle(identity), handle);

  save_marked_handles(*store);
  EXPECT_FALSE(host::reopen::kept_handle(identity)) << "still in memory once stored";
  const auto stored = store->marked_handle("o1", "d1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->handle, handle->text());
}

TEST(PermanentStatus, FourHundredsButTimeoutAndTooMany) {
  for (std::uint16_t s : {400, 403, 404, 409, 413, 422, 499})
    EXPECT_TRUE(is_permanent_status(s)) << s;
  for (std::uint16_t s : {200, 399, 408, 429, 500, 502, 503, 0}) {
    EXPECT_FALSE(is_permanent_status(s)) << s;
  }
}

// One table of outcomes: the fault the service answers with, and what becomes of the row.
TEST_F(DrainTest, SettlesEachOutcome) {
  enum class Op { Mkdir, Upload, Drop };
  enum class End { Deleted, Deferred, Failed };
  struct Case {
    const char* name;
    Op op;
    std::optional<FakeFault> fault;
    End end;
    std::string last_error;
    std::int64_t delay;
    std::uint64_t counted;
  };
  const Case cases[] = {
      {"success", Op::Mkdir, std::nullopt, End::Deleted, "", 0, 1},
      {"403", Op::Mkdir, FakeFault::forbidden(), End::Deleted, "", 0, 0},
      {"403 withdrawn", Op::Mkdir, FakeFault::forbidden("not_a_member"), End::Deleted, "", 0, 0},
      {"404", Op::Mkdir, FakeFault::not_found(), End::Deleted, "", 0, 0},
      {"400", Op::Mkdir, FakeFault::answer(400, R"({"message":"bad"})"), End::Deleted, "", 0, 0},
      {"413", Op::Mkdir, FakeFault::answer(413, R"({"message":"big"})"), End::Deleted, "", 0, 0},
      {"422", Op::Mkdir, FakeFault::answer(422, R"({"message":"no"})"), End::Deleted, "", 0, 0},
      {"409 mkdir", Op::Mkdir, FakeFault::conflict("taken"), End::Failed, "", 2, 0},
      {"408", Op::Mkdir, FakeFault::answer(408, R"({"message":"slow"})"), End::Failed, "", 2, 0},
      {"429", Op::Mkdir, FakeFault::answer(429, R"({"message":"many"})"), End::Failed, "", 2, 0},
      {"502", Op::Mkdir, FakeFault::server_error(502), End::Failed, "", 2, 0},
      {"undecodable", Op::Mkdir, FakeFault::not_json(), End::Failed, "", 2, 0},
      {"409 upload", Op::Upload, FakeFault::conflict("open in the browser"), End::Deferred,
       "conflict: open in the browser", 30, 0},
      {"404 drop", Op::Drop, FakeFault::not_found(), End::Deferred,
       "the project's inbox was not found", 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.clear_faults();
    const std::string name = "N" + std::to_string(n++);
    WriteOp op = WriteOp::Delete{""};
    std::string pattern;
    if (c.op == Op::Mkdir) {
      std::filesystem::create_directories(root.root / "Organisation" / name);
      op = WriteOp::Mkdir{"Organisation/" + name, std::nullopt};
      pattern = "/api/o1/drive/folders/root";
    } else if (c.op == Op::Upload) {
      const std::string id = service.add_document("o1", {.name = name + ".txt", .content = "old"});
      record_document(id, "Organisation/" + name + ".txt", "old");
      const auto item = write_local("Organisation/" + name + ".txt", "new bytes");
      op = WriteOp::Upload{id, item.path, item.size, item.mtime_ms};
      pattern = ".*/drive-write";
    } else {
      std::filesystem::create_directories(root.root / "Projects/P/Inbox");
      const auto item = write_local("Projects/P/Inbox/" + name + ".txt", "dropped");
      op = WriteOp::Drop{item.path, "p1", item.size, item.mtime_ms};
      pattern = "/api/o1/drive/projects/p1/inbox";
    }
    if (c.fault) service.inject("POST", pattern, *c.fault);
    const auto id = enqueue(op);
    auto drained = drain();
    ASSERT_TRUE(drained) << drained.error().display();
    EXPECT_EQ(*drained, c.counted);
    const RowState row = row_state(id);
    switch (c.end) {
      case End::Deleted:
        EXPECT_FALSE(row.exists);
        break;
      case End::Deferred:
        ASSERT_TRUE(row.exists);
        EXPECT_EQ(row.attempts, 0);
        EXPECT_EQ(row.last_error, c.last_error);
        EXPECT_EQ(row.next_attempt_at, now + c.delay);
        break;
      case End::Failed:
        ASSERT_TRUE(row.exists);
        EXPECT_EQ(row.attempts, 1);
        EXPECT_FALSE(row.last_error.empty());
        EXPECT_EQ(row.next_attempt_at, now + c.delay);
        break;
    }
    if (row.exists) {
      ASSERT_TRUE(store->delete_pending_op(id));
    }
  }
  // The co-authoring wait marked the document, and the inbox miss asked for the projects.
  EXPECT_EQ(writeback->take_inbox_recheck_orgs(), std::vector<std::string>{"o1"});
}

TEST_F(DrainTest, SignedOutEndsTheDrainAndLeavesTheRows) {
  const std::string parent = service.add_folder("o1", {.name = "P"});
  record_folder(parent, "Organisation/P");
  record_folder("elsewhere", "Organisation/E");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) {
    const std::string path = "Organisation/P/F" + std::to_string(i);
    std::filesystem::create_directories(root.root / path);
    // The third row goes to another parent, whose requests meet a 401 and again after the
    // resend.
    ids.push_back(enqueue(WriteOp::Mkdir{path, i == 2 ? std::string("elsewhere") : parent}));
  }
  service.inject("POST", "/api/o1/drive/folders/elsewhere", FakeFault::unauthorized());
  auto drained = drain();
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().kind(), EngineError::Kind::SignedOut);
  EXPECT_FALSE(row_state(ids[0]).exists);
  EXPECT_FALSE(row_state(ids[1]).exists);
  for (int i = 2; i < 5; ++i) {
    const RowState row = row_state(ids[i]);
    EXPECT_TRUE(row.exists);
    EXPECT_EQ(row.attempts, 0);
    EXPECT_EQ(row.last_error, "");
  }
  EXPECT_EQ(service.request_count("POST", "/api/o1/drive/folders/.*"), 4u);
}

TEST_F(DrainTest, NoClientReadsNothing) {
  slot->set(nullptr);
  std::filesystem::create_directories(root.root / "Organisation/N");
  const auto id = enqueue(WriteOp::Mkdir{"Organisation/N", std::nullopt});
  auto drained = drain();
  ASSERT_TRUE(drained);
  EXPECT_EQ(*drained, 0u);
  EXPECT_TRUE(row_state(id).exists);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(DrainTest, TakesThirtyTwoRowsAtATime) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(enqueue(WriteOp::Delete{"gone" + std::to_string(i)}));
  auto first = drain();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 32u);  // a delete of an unrecorded entity is done at once
  EXPECT_FALSE(row_state(ids[31]).exists);
  EXPECT_TRUE(row_state(ids[32]).exists);
  auto second = drain();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 8u);
}

// A batch that came back full asks for the next one at once, unless that one would take only
// rows this batch put off until the records are complete (due again at once, so a wake for
// them would run passes back to back for nothing).
TEST_F(DrainTest, AFullBatchAsksForTheNextOnlyWhenItWouldTakeOtherRows) {
  struct Case {
    const char* name;
    int waiting;  // creates that may have been made: put off until the records are complete
    int deletes;  // deletes of unrecorded entities: done at once
    bool more_after_first;
  };
  const Case cases[] = {
      {"one row more than a batch", 0, 33, true},
      {"exactly a batch", 0, 32, false},
      {"less than a batch", 0, 5, false},
      {"a batch of rows put off, one row behind them", 32, 1, false},
      {"rows put off, and more behind them than the batch took", 20, 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store->delete_organisation_pending_ops("o1"));
    ASSERT_FALSE(writeback->take_more_due());
    for (int i = 0; i < c.waiting; ++i) {
      enqueue(WriteOp::Create{"Organisation/w" + std::to_string(i) + ".txt", std::nullopt, 1, 2,
                              WriteOp::Sent{}});
    }
    for (int i = 0; i < c.deletes; ++i) enqueue(WriteOp::Delete{"gone" + std::to_string(i)});
    ASSERT_TRUE(drain(/*completed=*/false));
    EXPECT_EQ(writeback->take_more_due(), c.more_after_first);
    EXPECT_FALSE(writeback->take_more_due());  // taken once
  }
}

// A folder removed with what it held: the folder's delete takes the rest with it in one
// request, whether their deletes were queued before or after it; none of them is sent.
TEST_F(DrainTest, AFolderDeleteTakesTheDeletesOfWhatItHeld) {
  const std::string folder = service.add_folder("o1", {.name = "A"});
  record_folder(folder, "Organisation/A");
  const std::string inner = service.add_folder("o1", {.name = "B", .parent_id = folder});
  record_folder(inner, "Organisation/A/B");
  std::vector<std::string> documents;
  for (const std::string path : {"Organisation/A/a.txt", "Organisation/A/B/b.txt",
                                 "Organisation/A/c.txt", "Organisation/A/d.txt"}) {
    const bool deeper = path.starts_with("Organisation/A/B/");
    documents.push_back(service.add_document("o1", {.name = path.substr(path.rfind('/') + 1),
                                                    .content = "x",
                                                    .parent_id = deeper ? inner : folder}));
    record_document(documents.back(), path, "x");
  }
  const std::string kept = service.add_document("o1", {.name = "kept.txt", .content = "k"});
  record_document(kept, "Organisation/kept.txt", "k");
  std::filesystem::remove_all(root.root / "Organisation/A");

  std::vector<std::int64_t> ids;
  ids.push_back(enqueue(WriteOp::Delete{documents[0]}));
  ids.push_back(enqueue(WriteOp::Delete{inner}));
  ids.push_back(enqueue(WriteOp::Delete{documents[1]}));
  ids.push_back(enqueue(WriteOp::Delete{folder}));
  ids.push_back(enqueue(WriteOp::Delete{documents[2]}));
  ids.push_back(enqueue(WriteOp::Delete{documents[3]}));
  auto drained = drain();
  ASSERT_TRUE(drained) << drained.error().display();
  EXPECT_EQ(*drained, 1u);
  for (const std::int64_t id : ids) EXPECT_FALSE(row_state(id).exists) << id;
  // The documents it held are only looked at (the revisions the user removed are still the
  // service's); the folder's is the one change sent.
  std::vector<std::string> writes;
  for (const std::string& request : api_requests()) {
    if (!request.starts_with("GET ")) writes.push_back(request);
  }
  EXPECT_EQ(writes, (std::vector<std::string>{"DELETE /api/o1/drive/folders/" + folder}));
  EXPECT_FALSE(entry(folder));
  EXPECT_FALSE(entry(documents[1]));
  EXPECT_TRUE(entry(kept));
  EXPECT_FALSE(writeback->take_more_due());
}

TEST_F(DrainTest, UnreadablePayloadIsDroppedAndTheBatchGoesOn) {
  auto bad = store->enqueue_pending_op("o1", "upload", "{not json");
  ASSERT_TRUE(bad);
  const auto good = enqueue(WriteOp::Delete{"nothing"});
  auto drained = drain();
  ASSERT_TRUE(drained);
  EXPECT_EQ(*drained, 1u);
  EXPECT_FALSE(row_state(*bad).exists);
  EXPECT_FALSE(row_state(good).exists);
}

TEST_F(DrainTest, ReadOnlyEntriesAreHandedBackNotSent) {
  auto doc = record_document("d1", "Organisation/a.txt", "abc");
  doc.read_only = true;
  ASSERT_TRUE(store->upsert_entry(doc));
  record_folder("f1", "Organisation/View", /*read_only=*/true);
  const auto item = write_local("Organisation/a.txt", "abcd");
  std::filesystem::create_directories(root.root / "Organisation/View/New");
  const auto upload =
      enqueue(WriteOp::Upload{"d1", "Organisation/a.txt", item.size, item.mtime_ms});
  const auto rename = enqueue(WriteOp::Rename{"d1", "Organisation/b.txt"});
  const auto del = enqueue(WriteOp::Delete{"d1"});
  const auto mkdir = enqueue(WriteOp::Mkdir{"Organisation/View/New", std::string("f1")});
  auto drained = drain();
  ASSERT_TRUE(drained);
  EXPECT_EQ(*drained, 0u);
  for (auto id : {upload, rename, del, mkdir}) EXPECT_FALSE(row_state(id).exists);
  auto handed = platform->take_handed_paths("o1");
  std::sort(handed.begin(), handed.end());
  EXPECT_EQ(handed, (std::vector<std::string>{"Organisation/View/New", "Organisation/a.txt",
                                              "Organisation/b.txt"}));
  EXPECT_TRUE(api_requests().empty());
}

TEST_F(DrainTest, BackOffDoublesAndIsCappedAtAnHour) {
  std::filesystem::create_directories(root.root / "Organisation/N");
  const auto id = enqueue(WriteOp::Mkdir{"Organisation/N", std::nullopt});
  service.inject("POST", "/api/o1/drive/folders/root", FakeFault::server_error(503));
  const std::int64_t expected[] = {2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 3600, 3600};
  for (std::int64_t delay : expected) {
    ASSERT_TRUE(drain());
    const RowState row = row_state(id);
    ASSERT_TRUE(row.exists);
    EXPECT_EQ(row.next_attempt_at, now + delay);
    now = row.next_attempt_at;
  }
  EXPECT_EQ(row_state(id).attempts, 13);
}

TEST_F(DrainTest, UnreachableServiceEndsTheBatch) {
  // A client whose service is on a port nothing listens on.
  StoredCredential elsewhere = credential;
  elsewhere.api_base = "http://127.0.0.1:1";
  auto made = remote::RemoteClient::create(credentials, elsewhere);
  ASSERT_TRUE(made);
  slot->set(*made);
  std::filesystem::create_directories(root.root / "Organisation/A");
  std::filesystem::create_directories(root.root / "Organisation/B");
  const auto a = enqueue(WriteOp::Mkdir{"Organisation/A", std::nullopt});
  const auto b = enqueue(WriteOp::Mkdir{"Organisation/B", std::nullopt});
  auto drained = drain();
  ASSERT_TRUE(drained);
  EXPECT_EQ(*drained, 0u);
  const RowState first = row_state(a);
  EXPECT_EQ(first.attempts, 0);
  EXPECT_EQ(first.next_attempt_at, now);
  EXPECT_FALSE(first.last_error.empty());
  EXPECT_EQ(row_state(b).last_error, "");  // untouched
}

// A 409 to a new revision after this run found the document not locked is some other clash:
// a failed attempt with back-off, not a wait for a close that never comes.
TEST_F(DrainTest, ConflictAfterAnUnlockedCheckIsAFailedAttempt) {
  const std::string id = service.add_document("o1", {.name = "a.txt", .content = "old"});
  record_document(id, "Organisation/a.txt", "old");
  const auto item = write_local("Organisation/a.txt", "new bytes");
  const auto row = enqueue(WriteOp::Upload{id, item.path, item.size, item.mtime_ms});
  service.inject("POST", ".*/drive-write", FakeFault::conflict("a name clash"));
  ASSERT_TRUE(drain());
  EXPECT_EQ(row_state(row).attempts, 0);
  EXPECT_TRUE(writeback->is_web_editing("o1", id));
  now += 30;
  ASSERT_TRUE(drain());  // not locked, 409 again
  const RowState after = row_state(row);
  EXPECT_EQ(after.attempts, 1);
  EXPECT_EQ(after.next_attempt_at, now + 2);
  EXPECT_EQ(service.request_count("GET", "/api/o1/drive/documents/" + id), 1u);
}

TEST_F(DrainTest, LockedDocumentWaits) {
  const std::string id =
      service.add_document("o1", {.name = "a.txt", .content = "old", .locked = true});
  record_document(id, "Organisation/a.txt", "old");
  const auto item = write_local("Organisation/a.txt", "new bytes");
  const auto row = enqueue(WriteOp::Upload{id, item.path, item.size, item.mtime_ms});
  writeback->note_web_editing("o1", id, true);
  ASSERT_TRUE(drain());
  const RowState after = row_state(row);
  EXPECT_EQ(after.attempts, 0);
  EXPECT_EQ(after.last_error, "conflict: the document is still open in Microsoft 365 for the web");
  EXPECT_EQ(after.next_attempt_at, now + 30);
  EXPECT_EQ(service.request_count("POST", ".*/drive-write"), 0u);
}

TEST_F(DrainTest, AnInboxMissedTwiceIsDropped) {
  std::filesystem::create_directories(root.root / "Projects/P/Inbox");
  const auto item = write_local("Projects/P/Inbox/x.txt", "x");
  service.inject("POST", "/api/o1/drive/projects/gone/inbox", FakeFault::not_found());
  const auto id = enqueue(WriteOp::Drop{item.path, "gone", item.size, item.mtime_ms});
  ASSERT_TRUE(drain());
  EXPECT_TRUE(row_state(id).exists);
  EXPECT_EQ(writeback->take_inbox_recheck_orgs(), std::vector<std::string>{"o1"});
  ASSERT_TRUE(drain());
  EXPECT_FALSE(row_state(id).exists);
  EXPECT_TRUE(writeback->take_inbox_recheck_orgs().empty());
}

TEST_F(DrainTest, AnEmptyNewFileIsCreated) {
  const auto item = write_local("Organisation/empty.txt", "");
  enqueue(WriteOp::Create{item.path, std::nullopt, 0, item.mtime_ms});
  auto drained = drain();
  ASSERT_TRUE(drained) << drained.error().display();
  EXPECT_EQ(*drained, 1u);
  const auto row = entry_at("Organisation/empty.txt");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->size, 0);
  EXPECT_EQ(service.requests_to("POST", "/api/o1/drive/drive-create").back().body, "");
}

// An item at a name another item still has on the service goes after that item's move away,
// whichever was queued first and whatever became of the move's first try: sent first, the new
// document or folder would be given another name, and a move onto the name would be refused
// and put back.
TEST_F(DrainTest, WhatTakesANameGoesAfterTheMoveThatFreesIt) {
  enum class Taker { Document, Folder, Move };
  struct Case {
    const char* name;
    Taker taker;
    bool taker_first;      // queued before the move that frees the name
    bool first_try_fails;  // the move freeing the name fails once with a 502
  };
  const std::vector<Case> cases = {
      {"a.txt", Taker::Document, true, false}, {"b.txt", Taker::Document, false, true},
      {"c", Taker::Folder, true, false},       {"d", Taker::Folder, false, true},
      {"e.txt", Taker::Move, true, false},     {"f.txt", Taker::Move, false, true},
  };
  const std::string archive = service.add_folder("o1", {.name = "Archive"});
  record_folder(archive, "Organisation/Archive");
  std::filesystem::create_directories(root.root / "Organisation/Archive");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string at = std::string("Organisation/") + c.name;
    const std::string archived = std::string("Organisation/Archive/") + c.name;
    const bool folder = c.taker == Taker::Folder;
    const std::string old_id = folder
                                   ? service.add_folder("o1", {.name = c.name})
                                   : service.add_document("o1", {.name = c.name, .content = "old"});
    if (folder) {
      record_folder(old_id, at);
      std::filesystem::create_directories(root.root / archived);
    } else {
      record_document(old_id, at, "old");
      yavorn::test::write_file(root.root / archived, "old");
    }
    if (c.first_try_fails) {
      service.inject("PATCH",
                     std::string("/api/o1/drive/") + (folder ? "folders/" : "documents/") + old_id,
                     FakeFault::server_error(502), 1);
    }
    std::string mover;
    std::optional<WriteOp> take;
    switch (c.taker) {
      case Taker::Document: {
        const auto item = write_local(at, "new");
        take = WriteOp(WriteOp::Create{at, std::nullopt, item.size, item.mtime_ms});
        break;
      }
      case Taker::Folder:
        take = WriteOp(WriteOp::Mkdir{at, std::nullopt});
        break;
      case Taker::Move: {
        const std::string from = std::string("Organisation/moved-") + c.name;
        mover =
            service.add_document("o1", {.name = "moved-" + std::string(c.name), .content = "new"});
        record_document(mover, from, "new");
        yavorn::test::write_file(root.root / at, "new");
        take = WriteOp(WriteOp::Rename{mover, at});
        break;
      }
    }
    const WriteOp frees = WriteOp::Rename{old_id, archived};
    if (c.taker_first) enqueue(*take);
    enqueue(frees);
    if (!c.taker_first) enqueue(*take);

    auto drained = drain();
    ASSERT_TRUE(drained) << drained.error().display();
    if (c.first_try_fails) {
      // The name is still taken: nothing was sent for it.
      const auto there = service.item_at("o1", at);
      ASSERT_TRUE(there);
      EXPECT_EQ(there->id, old_id);
      EXPECT_EQ(queued("o1").size(), 2u);
      now += 3600;
      drained = drain();
      ASSERT_TRUE(drained) << drained.error().display();
    }
    EXPECT_EQ(queued("o1"), std::vector<std::string>{});
    const auto there = service.item_at("o1", at);
    if (!there) {
      ADD_FAILURE() << "the service holds nothing at " << at;
      continue;
    }
    EXPECT_NE(there->id, old_id);
    EXPECT_EQ(there->kind, folder ? FakeKind::Folder : FakeKind::Document);
    if (c.taker == Taker::Move) {
      EXPECT_EQ(there->id, mover);
    }
    const auto old = service.item("o1", folder ? FakeKind::Folder : FakeKind::Document, old_id);
    EXPECT_EQ(old ? old->path : "", archived);
    EXPECT_TRUE(std::filesystem::exists(root.root / at));
    const auto recorded = entry_at(at);
    EXPECT_EQ(recorded ? recorded->entity_id : "", there->id);
  }
  for (const auto& item : service.items("o1")) {
    EXPECT_EQ(item.name.find(" ("), std::string::npos) << item.path;
  }
}

// Two items that swapped names: each move waits for the other to free its name, so neither
// waits; both are sent at once, and what the service answers settles them as before.
TEST_F(DrainTest, MovesThatSwapNamesAreNotKeptWaitingForEachOther) {
  const std::string a = service.add_document("o1", {.name = "a.txt", .content = "a"});
  const std::string b = service.add_document("o1", {.name = "b.txt", .content = "b"});
  record_document(a, "Organisation/a.txt", "a");
  record_document(b, "Organisation/b.txt", "b");
  yavorn::test::write_file(root.root / "Organisation/a.txt", "b");
  yavorn::test::write_file(root.root / "Organisation/b.txt", "a");
  enqueue(WriteOp::Rename{a, "Organisation/b.txt"});
  enqueue(WriteOp::Rename{b, "Organisation/a.txt"});
  auto drained = drain();
  ASSERT_TRUE(drained) << drained.error().display();
  EXPECT_EQ(service.request_count("PATCH", "/api/o1/drive/documents/" + a), 1u);
  EXPECT_EQ(service.request_count("PATCH", "/api/o1/drive/documents/" + b), 1u);
}

// The move away is not queued yet, but the intake has seen the item at its new place: the new
// document at its old name waits for the move all the same.
TEST_F(DrainTest, ANewDocumentWaitsForAMoveTheIntakeHasSeenButNotQueued) {
  const std::string archive = service.add_folder("o1", {.name = "Archive"});
  record_folder(archive, "Organisation/Archive");
  const std::string memo = service.add_document("o1", {.name = "memo.txt", .content = "old"});
  state::EntryRow moved = record_document(memo, "Organisation/memo.txt", "old");
  moved.path = "Organisation/Archive/memo.txt";
  ASSERT_TRUE(platform->create_placeholder(root, moved));
  const auto item = write_local("Organisation/memo.txt", "new");
  platform->hand_to_writeback("o1", "Organisation/Archive/memo.txt");
  auto looked = writeback->scan_local_changes();
  ASSERT_TRUE(looked) << looked.error().display();
  ASSERT_EQ(*looked, 0u);  // its first look, not its decision
  enqueue(WriteOp::Create{"Organisation/memo.txt", std::nullopt, item.size, item.mtime_ms});

  auto drained = drain();
  ASSERT_TRUE(drained) << drained.error().display();
  EXPECT_EQ(service.request_count("POST", "/api/o1/drive/drive-create"), 0u);
  EXPECT_EQ(service.item_at("o1", "Organisation/memo.txt")->id, memo);

  enqueue(WriteOp::Rename{memo, "Organisation/Archive/memo.txt"});
  drained = drain();
  ASSERT_TRUE(drained) << drained.error().display();
  EXPECT_EQ(service.item("o1", FakeKind::Document, memo)->path, "Organisation/Archive/memo.txt");
  const auto made = service.item_at("o1", "Organisation/memo.txt");
  ASSERT_TRUE(made);
  EXPECT_NE(made->id, memo);
  EXPECT_EQ(made->content, "new");
  EXPECT_EQ(queued("o1"), std::vector<std::string>{});
}

}  // namespace
}  // namespace yavorn::writeback::testing
