// Change-feed pages applied to the disk: renames, moves, removals and new content, what this
// computer changed kept, and the feeds and refetches that must not hold a pass for ever.
#include "sync/delta.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/wait.h"
#include "unit/sync/creation_counting_platform.h"
#include "unit/sync/sync_fixture.h"

namespace yavorn::sync {
namespace {

using test::FakeKind;
using testing::SyncTest;

// The kind of error alone does not decide. The first two cases are both EngineError::other and
// differ in their text, yet one waits for its parent and the other is refused. Server errors of
// the 4xx range are refused, while a 503 and a lost connection are transient.
TEST(RefetchFailures, Cases) {
  struct Case {
    const char* what;
    EngineError error;
    RefetchFailure handled;
  };
  const Case cases[] = {
      {"parent unknown", EngineError::other("parent unknown"), RefetchFailure::Waits},
      {"an id the client refuses", EngineError::other("refusing the id"), RefetchFailure::Refused},
      {"a plain 403", EngineError::forbidden("no"), RefetchFailure::Refused},
      {"a bad answer", EngineError::decode("bad"), RefetchFailure::Refused},
      {"a conflict", EngineError::conflict("busy"), RefetchFailure::Refused},
      {"a 400", EngineError::server(400, "bad"), RefetchFailure::Refused},
      {"a 422", EngineError::server(422, "bad"), RefetchFailure::Refused},
      {"a 503", EngineError::server(503, "later"), RefetchFailure::Transient},
      {"no connection", EngineError::http("refused"), RefetchFailure::Transient},
      {"signed out", EngineError::signed_out(), RefetchFailure::Ends},
      {"withdrawn", EngineError::access_withdrawn("not_a_member", "gone"), RefetchFailure::Ends},
      {"the store", EngineError::store("locked"), RefetchFailure::Ends},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_refetch_failure(c.error), c.handled) << c.what;
}

class Delta : public SyncTest {
 protected:
  void SetUp() override {
    organisation("o1", "Acme");
    folder_a = service.add_folder("o1", {.name = "A"});
    folder_b = service.add_folder("o1", {.name = "B"});
    inner =
        service.add_document("o1", {.name = "in.txt", .content = "inner", .parent_id = folder_a});
    doc = service.add_document("o1", {.name = "doc.txt", .content = "first"});
    other = service.add_document("o1", {.name = "other.txt", .content = "other"});
    auto first = pass("o1");
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_EQ(first->created, 5u);
  }
  // Takes a path as the rows hold it, with "Organisation/" in front, so the same string serves for
  // the row and for the disk.
  std::filesystem::path on_disk(const std::string& path) { return root_of("Acme") / path; }

  std::string folder_a, folder_b, inner, doc, other;
};

TEST_F(Delta, RenamesMovesRemovalsAndAFolderMoveReachTheDisk) {
  service.rename("o1", FakeKind::Document, doc, "renamed.txt");
  service.move("o1", FakeKind::Document, other, folder_b);
  const std::string gone = inner;
  service.move("o1", FakeKind::Folder, folder_a, folder_b);
  // Removed after its folder moved, so the pass has to find the file below B/A or remove it before
  // the folder goes. Either way nothing may remain at the new place.
  service.remove("o1", FakeKind::Document, gone);
  // Forgets the requests of the first pass, so the counts at the end cover the change feed's pass
  // alone.
  service.clear_log();

  cfapi::test_support::LogCapture log;
  auto passed = pass("o1");
  ASSERT_TRUE(passed) << passed.error().display();
  EXPECT_FALSE(passed->enumerated);
  // A rename counts as a move: doc.txt renamed, other.txt moved and folder A moved make three. The
  // file inside A is counted as deleted, not as moved.
  EXPECT_EQ(passed->moved, 3u);
  EXPECT_EQ(passed->deleted, 1u);
  EXPECT_EQ(passed->failed, 0u);
  EXPECT_TRUE(std::filesystem::exists(on_disk("Organisation/renamed.txt")));
  EXPECT_FALSE(std::filesystem::exists(on_disk("Organisation/doc.txt")));
  EXPECT_TRUE(std::filesystem::exists(on_disk("Organisation/B/other.txt")));
  EXPECT_TRUE(std::filesystem::is_directory(on_disk("Organisation/B/A")));
  EXPECT_FALSE(std::filesystem::exists(on_disk("Organisation/B/A/in.txt")));
  EXPECT_EQ(row("o1", doc)->path, "Organisation/renamed.txt");
  EXPECT_EQ(row("o1", folder_a)->path, "Organisation/B/A");
  EXPECT_FALSE(row("o1", gone));
  // Only the changed items were fetched again: no request per child of the moved folder.
  EXPECT_EQ(service.request_count("GET", "/api/o1/drive/folders/.*"), 1u);
  // One request each for doc and other. The removed document needs none, since there is no record
  // left to fetch.
  EXPECT_EQ(service.request_count("GET", "/api/o1/drive/documents/.*"), 2u);
  EXPECT_EQ(service.request_count("GET", "/api/o1/drive/tree"), 0u);
  EXPECT_FALSE(log.lines_with("remote=\"moved\"").empty());
}

TEST_F(Delta, AFolderMoveRebasesTheRowsBelowIt) {
  service.move("o1", FakeKind::Folder, folder_a, folder_b);
  auto passed = pass("o1");
  ASSERT_TRUE(passed) << passed.error().display();
  // The child changed its path with the folder but is not counted, because the service reported a
  // change to the folder only. Its row is rewritten as part of that one move.
  EXPECT_EQ(passed->moved, 1u);
  EXPECT_EQ(row("o1", inner)->path, "Organisation/B/A/in.txt");
  EXPECT_TRUE(std::filesystem::exists(on_disk("Organisation/B/A/in.txt")));
}

TEST_F(Delta, NewContentDehydratesAnUneditedFileAndLeavesAnEditedOneToTheWriteBack) {
  // Reading both files brings their bytes to the disk. Without that there would be no old content
  // to drop from doc.txt and no baseline for the edit to other.txt.
  EXPECT_EQ(read_as_program(on_disk("Organisation/doc.txt")), "first");
  EXPECT_EQ(read_as_program(on_disk("Organisation/other.txt")), "other");
  ASSERT_TRUE(placeholder_state(on_disk("Organisation/doc.txt")).full);
  write_as_program(on_disk("Organisation/other.txt"), "OTHER, edited here");

  service.set_content("o1", FakeKind::Document, doc, "second version");
  service.set_content("o1", FakeKind::Document, other, "the service's new other");
  cfapi::test_support::LogCapture log;
  auto passed = pass("o1");
  ASSERT_TRUE(passed) << passed.error().display();
  // Only doc.txt counts as updated. For other.txt both sides changed, so the pass leaves the bytes
  // alone and nominates the path.
  EXPECT_EQ(passed->updated, 1u);

  const auto unedited = placeholder_state(on_disk("Organisation/doc.txt"));
  EXPECT_FALSE(unedited.full) << "the old bytes are gone";
  // The placeholder already shows the new length, 14 bytes for "second version", although the
  // bytes are not there yet. The read that follows brings them in.
  EXPECT_EQ(std::filesystem::file_size(on_disk("Organisation/doc.txt")), 14u);
  EXPECT_EQ(read_as_program(on_disk("Organisation/doc.txt")), "second version");

  EXPECT_EQ(read(on_disk("Organisation/other.txt")), "OTHER, edited here");
  EXPECT_TRUE(passed->nominated_paths.contains("Organisation/other.txt"));
  const auto waits = log.lines_with("the server's change waits");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_NE(waits[0].find("verdict=\"ConflictCopy\""), std::string::npos) << waits[0];
  // The service's state is recorded all the same.
  EXPECT_EQ(row("o1", other)->size, 23);
}

TEST_F(Delta, AFileSavedOverAnOnlineOnlyPlaceholderIsTheUsers) {
  // Never hydrated: no baseline. A program replaces it with a file of its own.
  const auto file = on_disk("Organisation/doc.txt");
  std::filesystem::remove(file);
  { std::ofstream(file) << "mine, saved here"; }
  // With the service's document gone as well, applying the removal by path alone would delete the
  // user's file. The pass has to see that what lies there is no longer its placeholder: it drops
  // the row, keeps the file and nominates the path.
  service.remove("o1", FakeKind::Document, doc);
  auto passed = pass("o1");
  ASSERT_TRUE(passed) << passed.error().display();
  EXPECT_EQ(read(file), "mine, saved here");
  EXPECT_TRUE(passed->nominated_paths.contains("Organisation/doc.txt"));
  EXPECT_FALSE(row("o1", doc));
}

TEST_F(Delta, ASecondResyncInOnePollingEndsIt) {
  // Bounded, so a polling that never ends shows as a failure rather than a hang.
  auto answered = std::make_shared<int>(0);
  // The count sits behind a shared pointer, so it carries on from call to call whichever copy of
  // the handler runs. After twenty answers the feed behaves normally again.
  service.rewrite_answers("GET", "/api/o1/drive/delta", [answered](nlohmann::json& body) {
    if (++*answered <= 20) body["resync"] = true;
  });
  cfapi::test_support::LogCapture log;
  auto passed = pass("o1");
  ASSERT_TRUE(passed) << passed.error().display();
  EXPECT_TRUE(passed->enumerated);
  EXPECT_EQ(service.request_count("GET", "/api/o1/drive/tree"), 2u) << "one enumeration";
  EXPECT_EQ(log.lines_with("the server asked again to list the whole drive").size(), 1u);
  // A cursor is stored although the polling was cut short, so the next pass has a place to go on
  // from and need not list the drive again.
  EXPECT_TRUE((*store->organisation("o1"))->cursor.has_value());
}

TEST_F(Delta, ACursorHandedOutAgainEndsThePolling) {
  service.rename("o1", FakeKind::Document, doc, "renamed.txt");
  // The cursor the pass starts from. Handing it back with hasMore set would have the same page
  // asked for again and again, so the pass has to remember the cursors it has read, the first one
  // included.
  const std::string stuck = *(*store->organisation("o1"))->cursor;
  auto answered = std::make_shared<int>(0);
  service.rewrite_answers("GET", "/api/o1/drive/delta", [stuck, answered](nlohmann::json& body) {
    if (++*answered > 20) return;  // bounded: a polling that never ends fails, not hangs
    body["cursor"] = stuck;
    body["hasMore"] = true;
  });
  cfapi::test_support::LogCapture log;
  auto passed = pass("o1");
  ASSERT_TRUE(passed) << passed.error().display();
  EXPECT_EQ(passed->moved, 1u) << "what was applied stays";
  EXPECT_EQ(log.lines_with("hands out a cursor already read").size(), 1u);
}

TEST_F(Delta, ARefetchThatKeepsFailingNeverBlocksTheOrganisation) {
  service.rename("o1", FakeKind::Document, doc, "renamed.txt");
  service.rename("o1", FakeKind::Document, other, "other2.txt");
  // Given without a count, so the fault holds for every pass of this test. The 503 is transient,
  // which keeps the change waiting at first.
  service.inject("GET", "/api/o1/drive/documents/" + doc, test::FakeFault::server_error(503));
  // A server failure ends the page, until the same change failed so in five passes.
  for (int i = 0; i < 4; ++i) {
    auto failed = pass("o1");
    ASSERT_FALSE(failed) << i;
  }
  // The page ends at the failing document, so the rename of the other one is held back too. This
  // is the cost of waiting, and the reason why it has a limit.
  EXPECT_FALSE(std::filesystem::exists(on_disk("Organisation/other2.txt")));
  cfapi::test_support::LogCapture log;
  auto passed = pass("o1");
  ASSERT_TRUE(passed) << passed.error().display();
  EXPECT_TRUE(std::filesystem::exists(on_disk("Organisation/other2.txt")));
  EXPECT_EQ(
      log.lines_with("refetch refused; skipping the change, and the next pass enumerates").size(),
      1u);
  // The skipped rename would be lost once the cursor moves past it. Clearing the time of the last
  // enumeration makes the next pass list the whole drive and find it there.
  EXPECT_EQ((*store->organisation("o1"))->last_enumerated_at, std::nullopt);
}

TEST_F(Delta, ARefetchAnsweredWithAClientErrorIsDroppedAtOnce) {
  service.rename("o1", FakeKind::Document, doc, "renamed.txt");
  service.rename("o1", FakeKind::Document, other, "other2.txt");
  // A 422 is refused rather than transient, so the first pass already drops the change and goes on
  // to the next one, with no run of five failures before it.
  service.inject("GET", "/api/o1/drive/documents/" + doc, test::FakeFault::answer(422, "{}"));
  auto passed = pass("o1");
  ASSERT_TRUE(passed) << passed.error().display();
  EXPECT_TRUE(std::filesystem::exists(on_disk("Organisation/other2.txt")));
  EXPECT_TRUE(std::filesystem::exists(on_disk("Organisation/doc.txt")));
  // A dropped change is not a failed entry. The document simply stays at its old name.
  EXPECT_EQ(passed->failed, 0u);
}

TEST_F(Delta, AMoveOntoATakenPathWaitsAndHandsTheTargetOver) {
  // A file of the user's stands where the service moves a document.
  { std::ofstream(on_disk("Organisation/B/doc.txt")) << "mine"; }
  service.move("o1", FakeKind::Document, doc, folder_b);
  // One capture spans both passes, so the single line expected at the end shows that a move still
  // waiting is not reported again by the second pass.
  cfapi::test_support::LogCapture log;
  for (int i = 0; i < 2; ++i) {
    auto passed = pass("o1");
    ASSERT_TRUE(passed) << passed.error().display();
    EXPECT_EQ(passed->failed, 0u);
    // The first pass is the one that must count the deferral and hand over the user's file.
    // Nothing is asked of the second beyond ending without a failure.
    if (i == 0) {
      EXPECT_EQ(passed->deferred, 1u);
      EXPECT_TRUE(passed->nominated_paths.contains("Organisation/B/doc.txt"));
    }
  }
  EXPECT_EQ(read(on_disk("Organisation/B/doc.txt")), "mine");
  EXPECT_TRUE(std::filesystem::exists(on_disk("Organisation/doc.txt")));
  // The row has to go on naming the place where the placeholder lies. With the new path recorded,
  // later changes would be applied to the user's file.
  EXPECT_EQ(row("o1", doc)->path, "Organisation/doc.txt");
  EXPECT_EQ(log.lines_with("something else holds the target path").size(), 1u);
}

TEST_F(Delta, TwoNamesSwappedInOnePageAreApplied) {
  service.rename("o1", FakeKind::Document, doc, "swap.tmp");
  service.rename("o1", FakeKind::Document, other, "doc.txt");
  service.rename("o1", FakeKind::Document, doc, "other.txt");
  // The records fetched now show the final names: doc is to be other.txt while other still holds
  // that path, and the reverse. Neither move can go first directly, and treating the targets as
  // taken would leave both waiting for ever.
  auto passed = pass("o1");
  ASSERT_TRUE(passed) << passed.error().display();
  EXPECT_EQ(passed->failed, 0u);
  EXPECT_EQ(passed->deferred, 0u);
  EXPECT_EQ(row("o1", doc)->path, "Organisation/other.txt");
  EXPECT_EQ(row("o1", other)->path, "Organisation/doc.txt");
  // The contents tell a true swap from one where only the rows changed: the bytes under each name
  // now belong to the other document.
  EXPECT_EQ(read_as_program(on_disk("Organisation/doc.txt")), "other");
  EXPECT_EQ(read_as_program(on_disk("Organisation/other.txt")), "first");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(on_disk("Organisation")),
                          std::filesystem::directory_iterator()),
            4)
      << "A, B and the two files; nothing left at a temporary name";
}

TEST_F(Delta, AProjectDocumentRenameThatCannotBePlacedIsLeftOut) {
  const std::string project = service.add_project("o1", {.name = "Tower"});
  const std::string drawing =
      service.add_project_document("o1", project, {.name = "plan.pdf", .content = "pdf"});
  // Without a cursor the next pass lists the whole drive, which places the new project and its
  // document before the rename is tried.
  ASSERT_TRUE(store->set_cursor("o1", std::nullopt));
  ASSERT_TRUE(pass("o1"));
  const auto before = row("o1", drawing);
  ASSERT_TRUE(before);
  service.rename("o1", FakeKind::ProjectDocument, drawing, "plan2.pdf");
  service.rewrite_answers("GET", "/api/o1/drive/delta", [](nlohmann::json& body) {
    for (auto& change : body["changes"]) {
      // The first ".." leads from Projects back to the root and the second above it, so the path
      // names no place inside the organisation's folder. The change must be left out, with the row
      // still at its old path.
      if (change.contains("path")) change["path"] = "Projects/../../x/plan2.pdf";
    }
  });
  cfapi::test_support::LogCapture log;
  auto passed = pass("o1");
  ASSERT_TRUE(passed) << passed.error().display();
  EXPECT_EQ(passed->failed, 0u);
  EXPECT_EQ(row("o1", drawing)->path, before->path);
  EXPECT_EQ(
      log.lines_with("the server listed an item that cannot be placed on this computer").size(),
      1u);
}

// A row another program damaged: its read-only flag holds text, so reading the row back is a
// store failure while every other row still reads.
void set_read_only_column(const std::filesystem::path& db_file, const std::string& entity,
                          const char* value) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_file.string().c_str(), &db), SQLITE_OK);
  // The store under test has the same database open, so this second connection waits up to five
  // seconds for a lock instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE entry SET read_only = ?1 WHERE entity_id = ?2", -1,
                               &statement, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  // Bound as text on purpose. In an integer column SQLite turns text that looks like a number into
  // one, so "0" repairs the flag while "damaged" stays text.
  sqlite3_bind_text(statement, 1, value, -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, 2, entity.c_str(), -1, SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db);
  // An update that matches no row also ends in SQLITE_DONE, so a wrong id or database would
  // otherwise pass unnoticed.
  EXPECT_EQ(sqlite3_changes(db), 1);
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

TEST_F(Delta, ARemovalWhoseRowCannotBeReadEndsThePageAndIsAppliedOnceItReads) {
  const std::string cursor = *(*store->organisation("o1"))->cursor;
  service.remove("o1", FakeKind::Document, doc);
  set_read_only_column(dir / "data" / "sync.db", doc, "damaged");

  auto failed = pass("o1");
  ASSERT_FALSE(failed) << "a removal the store cannot look up is not a success";
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::Store) << failed.error().display();
  // Had the cursor moved on, the feed would not give this removal again and the file would stay
  // for good. Keeping it makes the next pass meet the same removal once the row reads.
  EXPECT_EQ((*store->organisation("o1"))->cursor, cursor) << "the page is read again";
  EXPECT_TRUE(std::filesystem::exists(on_disk("Organisation/doc.txt")));

  set_read_only_column(dir / "data" / "sync.db", doc, "0");
  auto passed = pass("o1");
  ASSERT_TRUE(passed) << passed.error().display();
  EXPECT_EQ(passed->deleted, 1u);
  EXPECT_FALSE(std::filesystem::exists(on_disk("Organisation/doc.txt")));
  EXPECT_FALSE(row("o1", doc));
  EXPECT_TRUE(std::filesystem::exists(on_disk("Organisation/other.txt")));
}

// The host's injected faults, taken back at the end of the test whatever happened.
struct HostFaults {
  // A fatal assertion returns from the test early, but the destructor still runs. Refusals left
  // over, as from refuse_creates(1000), could otherwise fail creations in later tests.
  ~HostFaults() { host::sim::clear_faults(); }
  void refuse_creates(std::uint32_t times) {
    host::sim::inject_fault("CfCreatePlaceholders", host::E_ACCESSDENIED, times);
  }
};

TEST_F(Delta, AnItemWhoseApplyFailedIsFetchedAgainByTheNextPassEvenAfterARestart) {
  HostFaults faults;
  const std::string added =
      service.add_document("o1", {.name = "new.txt", .content = "new", .parent_id = folder_b});
  // The folder cannot take the placeholder for a moment.
  faults.refuse_creates(1);
  auto first = pass("o1");
  ASSERT_TRUE(first) << first.error().display();
  // The failure belongs to the one entry: the pass itself succeeds, and what remains to be done is
  // recorded in the store for a later pass.
  EXPECT_EQ(first->failed, 1u);
  EXPECT_FALSE(std::filesystem::exists(on_disk("Organisation/B/new.txt")));

  // A new start: nothing of the passes' own memory is left, only the store.
  state = std::make_shared<SyncState>([this] { return wall.load(); }, [this] { return monotonic; });
  // The context is built anew around the empty state, with the same store, client and platform. A
  // retry that lived only in SyncState would be lost here, and the file would not appear.
  context.emplace(SyncContext(*store, client, platform, dir / "roots").with_state(state));
  auto second = pass("o1");
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->failed, 0u);
  EXPECT_EQ(second->created, 1u);
  EXPECT_EQ(read_as_program(on_disk("Organisation/B/new.txt")), "new");
  EXPECT_EQ(row("o1", added)->path, "Organisation/B/new.txt");

  // Placed: not fetched again.
  const auto fetched = service.request_count("GET", "/api/o1/drive/documents/" + added);
  // A retry record left behind after success would show as one more request for the document.
  ASSERT_TRUE(pass("o1"));
  EXPECT_EQ(service.request_count("GET", "/api/o1/drive/documents/" + added), fetched);
}

TEST_F(Delta, AnItemThatFailsInTenRetriesIsGivenUpUntilTheNextFullEnumeration) {
  HostFaults faults;
  const std::string added = service.add_document("o1", {.name = "new.txt", .content = "new"});
  // Far more refusals than the test has passes, so no attempt can succeed by using up the fault.
  faults.refuse_creates(1000);
  const std::string fetches = "/api/o1/drive/documents/" + added;
  cfapi::test_support::LogCapture log;
  // The page's own attempt, then ten passes that retry.
  for (int i = 0; i < 11; ++i) {
    auto passed = pass("o1");
    ASSERT_TRUE(passed) << passed.error().display();
    EXPECT_EQ(passed->failed, 1u) << i;
    // One fetch per pass: 1 after the page's own attempt at i = 0, and 11 after the tenth retry at
    // i = 10.
    EXPECT_EQ(service.request_count("GET", fetches), static_cast<std::size_t>(i + 1));
  }
  ASSERT_TRUE(pass("o1"));
  EXPECT_EQ(service.request_count("GET", fetches), 11u) << "given up";
  const auto given_up =
      log.lines_with("could not apply an entry; given up until the next full enumeration");
  // The capture covers all twelve passes, so giving up is reported once, by the last retry, and
  // the pass after it stays quiet.
  ASSERT_EQ(given_up.size(), 1u);
  EXPECT_NE(given_up[0].find(added), std::string::npos) << given_up[0];
}

TEST_F(Delta, AMoveThatWaitsStillBringsTheNewContentToTheFileWhereItIs) {
  EXPECT_EQ(read_as_program(on_disk("Organisation/doc.txt")), "first");
  // Files of the user's stand where the service moves a hydrated and an online-only document.
  { std::ofstream(on_disk("Organisation/B/doc.txt")) << "mine"; }
  { std::ofstream(on_disk("Organisation/B/other.txt")) << "mine too"; }
  // Each document gets a move and new content before the pass, so one fetched record carries both.
  // The move has to wait for the taken target, while the content must not wait with it.
  service.move("o1", FakeKind::Document, doc, folder_b);
  service.set_content("o1", FakeKind::Document, doc, "first, and then more");
  service.move("o1", FakeKind::Document, other, folder_b);
  service.set_content("o1", FakeKind::Document, other, "other, and then more");

  auto passed = pass("o1");
  ASSERT_TRUE(passed) << passed.error().display();
  EXPECT_EQ(passed->failed, 0u);
  // Both count as updated, the hydrated one and the online-only one, although neither could move.
  EXPECT_EQ(passed->updated, 2u);
  EXPECT_EQ(read_as_program(on_disk("Organisation/doc.txt")), "first, and then more");
  EXPECT_EQ(read_as_program(on_disk("Organisation/other.txt")), "other, and then more");
  EXPECT_EQ(row("o1", doc)->path, "Organisation/doc.txt");
  // The row takes the content's half of the change, 20 bytes for "first, and then more", while its
  // path stays the old one. So the pending move still shows as a difference later.
  EXPECT_EQ(row("o1", doc)->size, 20);
  EXPECT_EQ(read(on_disk("Organisation/B/doc.txt")), "mine");
  EXPECT_EQ(read(on_disk("Organisation/B/other.txt")), "mine too");
}

TEST_F(Delta, AWaitingMoveIsTriedAgainAtTheNextPass) {
  { std::ofstream(on_disk("Organisation/B/doc.txt")) << "mine"; }
  service.move("o1", FakeKind::Document, doc, folder_b);
  ASSERT_TRUE(pass("o1"));
  EXPECT_EQ(row("o1", doc)->path, "Organisation/doc.txt");

  // Only the obstacle goes; the service reports no new change for the document. The move below can
  // therefore come only from what the client kept of the waiting one.
  std::filesystem::remove(on_disk("Organisation/B/doc.txt"));
  auto passed = pass("o1");
  ASSERT_TRUE(passed) << passed.error().display();
  EXPECT_EQ(passed->moved, 1u);
  EXPECT_EQ(row("o1", doc)->path, "Organisation/B/doc.txt");
  EXPECT_FALSE(std::filesystem::exists(on_disk("Organisation/doc.txt")));
  EXPECT_EQ(read_as_program(on_disk("Organisation/B/doc.txt")), "first");
}

TEST_F(Delta, NewContentForAFileHeldOpenReachesItOnceItIsLetGo) {
  const auto file = on_disk("Organisation/doc.txt");
  EXPECT_EQ(read_as_program(file), "first");
  const auto before = row("o1", doc);
  // The handle shares everything, and the update still has to wait: an open file keeps its bytes
  // even when its holder would allow others to write or delete.
  auto held =
      host::sim::Program::open(file.string(), host::fs::GENERIC_READ, host::fs::FILE_SHARE_ALL);
  ASSERT_TRUE(held);
  service.set_content("o1", FakeKind::Document, doc, "second version");

  auto refused = pass("o1");
  ASSERT_TRUE(refused) << refused.error().display();
  // The pass succeeds without counting an update, because a file held open is a deferral and not a
  // failure.
  EXPECT_EQ(refused->updated, 0u);
  EXPECT_EQ(read(file), "first");
  // The row goes on naming the version the file holds.
  EXPECT_EQ(row("o1", doc)->version, before->version);
  // If the row took the new version now, the next pass would see no difference and the file would
  // keep "first" for good. The old version and checksum are what brings the content back.
  EXPECT_EQ(row("o1", doc)->checksum, before->checksum);

  ASSERT_TRUE(held->close());
  auto passed = pass("o1");
  ASSERT_TRUE(passed) << passed.error().display();
  EXPECT_EQ(passed->updated, 1u);
  EXPECT_EQ(read_as_program(file), "second version");
  EXPECT_NE(row("o1", doc)->version, before->version);
}

TEST_F(Delta, AFolderMovedOnDiskWhoseRowsWereNotWrittenIsFoundInPlace) {
  service.move("o1", FakeKind::Folder, folder_a, folder_b);
  // A stop between the move on the disk and its rows: the disk moved, no row did.
  std::filesystem::rename(on_disk("Organisation/A"), on_disk("Organisation/B/A"));

  cfapi::test_support::LogCapture log;
  // The target now exists, just as when a stranger holds it. The pass has to recognise the folder
  // as the one it is moving and write the rows, neither waiting nor making a second folder at the
  // old path.
  auto passed = pass("o1");
  ASSERT_TRUE(passed) << passed.error().display();
  EXPECT_EQ(passed->failed, 0u);
  EXPECT_EQ(row("o1", folder_a)->path, "Organisation/B/A");
  EXPECT_EQ(row("o1", inner)->path, "Organisation/B/A/in.txt");
  EXPECT_FALSE(std::filesystem::exists(on_disk("Organisation/A"))) << "no folder at the old path";
  EXPECT_TRUE(log.lines_with("something else holds the target path").empty());

  // Later changes to what is inside reach its file.
  service.set_content("o1", FakeKind::Document, inner, "inner, second");
  // Shows that the rebased row is usable: content for the document goes to the file below B/A, not
  // to the path it had before.
  ASSERT_TRUE(pass("o1"));
  EXPECT_EQ(read_as_program(on_disk("Organisation/B/A/in.txt")), "inner, second");
}

TEST_F(Delta, AnEditSavedWhileNewContentIsAppliedIsKeptForTheWriteBack) {
  const auto file = on_disk("Organisation/doc.txt");
  EXPECT_EQ(read_as_program(file), "first");
  service.set_content("o1", FakeKind::Document, doc, "second version");
  // Saved after the pass found the file unchanged, before the update reaches it.
  context->before_update = [&](const state::EntryRow&) { write_as_program(file, "EDITED"); };
  cfapi::test_support::LogCapture log;
  auto passed = pass("o1");
  // Cleared before an assertion can leave the test, because the hook refers to the local variable
  // file while the context belongs to the fixture and lives longer.
  context->before_update = nullptr;
  ASSERT_TRUE(passed) << passed.error().display();
  EXPECT_EQ(passed->updated, 0u);
  EXPECT_EQ(read(file), "EDITED");
  EXPECT_TRUE(passed->nominated_paths.contains("Organisation/doc.txt"));
  // The row names the service's version, so the write-back sees both sides changed.
  EXPECT_EQ(row("o1", doc)->size, 14);
  // The recorded checksum is of the service's bytes and not of "EDITED". Recording the edit
  // instead would make the file look settled and hide the conflict from the write-back.
  EXPECT_EQ(row("o1", doc)->checksum, test::FakeService::checksum_of("second version"));
  // The entry also stays listed for a retry, so a later pass comes back to it even if the feed
  // reports nothing new about the document.
  auto kept = store->retry_entries("o1");
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].entity_id, doc);
  EXPECT_EQ(log.lines_with("verdict=\"ConflictCopy\"").size(), 1u);
}

// Refuses every change to one row, as a write that fails part-way would.
void refuse_row_updates(const std::filesystem::path& db_file, const std::string& entity,
                        bool refuse) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_file.string().c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  // The trigger is stored in the database, so it also stops the store's own connection, and it
  // lasts until this is called again with refuse set to false. The id is put into the text because
  // SQLite takes no bound parameters inside a trigger.
  const std::string sql =
      refuse ? "CREATE TRIGGER refuse_row BEFORE UPDATE ON entry WHEN OLD.entity_id = '" + entity +
                   "' BEGIN SELECT RAISE(ABORT, 'refused'); END"
             : "DROP TRIGGER refuse_row";
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
      << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

TEST_F(Delta, AMovedFolderAndTheRowsBelowItAreWrittenTogether) {
  service.move("o1", FakeKind::Folder, folder_a, folder_b);
  // Only the folder's row is refused. The row of in.txt could be written by itself, which is how a
  // move not done as one transaction would show.
  refuse_row_updates(dir / "data" / "sync.db", folder_a, true);
  auto failed = pass("o1");
  ASSERT_TRUE(failed) << failed.error().display();
  EXPECT_EQ(failed->failed, 1u);
  EXPECT_EQ(row("o1", folder_a)->path, "Organisation/A");
  // With the child at B/A and its folder at A, later changes would look for the file in the wrong
  // place. Both rows must keep their old paths when one cannot be written.
  EXPECT_EQ(row("o1", inner)->path, "Organisation/A/in.txt") << "rebased with its folder or not";

  refuse_row_updates(dir / "data" / "sync.db", folder_a, false);
  // The trigger is gone, and the pass completes the move from wherever the refused one left the
  // disk.
  auto passed = pass("o1");
  ASSERT_TRUE(passed) << passed.error().display();
  EXPECT_EQ(passed->failed, 0u);
  EXPECT_EQ(row("o1", folder_a)->path, "Organisation/B/A");
  EXPECT_EQ(row("o1", inner)->path, "Organisation/B/A/in.txt");
  EXPECT_TRUE(std::filesystem::exists(on_disk("Organisation/B/A/in.txt")));
}

// The change feed's new files, of whichever folders, are made in one batched creation whose
// read marks go in one request, with what follows each creation as before: the same rows,
// summary, log lines and tree as a feed whose files are made one by one. A new folder and a
// rename are applied on their own, in their turn.
TEST_F(Delta, ThePagesNewFilesAreMadeTogetherWithTheSameEffectsAsOneByOne) {
  // Makes the same feed for either organisation: one rename, folder C, and ten files, three in A,
  // three in B, two in C and two at the top. That is eleven creations, whichever way they are
  // asked for.
  const auto apply_feed = [&](const std::string& org, const std::string& name, bool batched,
                              const std::string& a, const std::string& b,
                              const std::string& renamed) -> testing::CountedPass {
    service.rename(org, FakeKind::Document, renamed, "renamed.txt");
    const std::string c = service.add_folder(org, {.name = "C"});
    for (int i = 0; i < 3; ++i) {
      // The files in A hold 1, 2 and 3 bytes, so a mix-up between entries of the batch shows as a
      // wrong size in the tree.
      service.add_document(org, {.name = "a" + std::to_string(i) + ".txt",
                                 .content = std::string(static_cast<std::size_t>(i + 1), 'a'),
                                 .parent_id = a});
    }
    for (int i = 0; i < 2; ++i) {
      service.add_document(
          org, {.name = "b" + std::to_string(i) + ".txt", .content = "bb", .parent_id = b});
      service.add_document(org, {.name = "top" + std::to_string(i) + ".txt", .content = "t"});
      service.add_document(
          org, {.name = "c" + std::to_string(i) + ".txt", .content = "ccc", .parent_id = c});
    }
    // An empty file has no content left to fetch, so it is complete once made and needs no read
    // mark. Hence ten files but nine marks.
    service.add_document(org, {.name = "empty.txt", .content = "", .parent_id = b});

    return counted_pass(org, name, batched);
  };
  const testing::CountedPass batched = apply_feed("o1", "Acme", true, folder_a, folder_b, doc);

  // Builds by hand the drive the fixture made for "o1". Names and contents have to match it
  // exactly, since ids and the organisation's name are all that the comparison evens out.
  organisation("o2", "Beta");
  const std::string a = service.add_folder("o2", {.name = "A"});
  const std::string b = service.add_folder("o2", {.name = "B"});
  service.add_document("o2", {.name = "in.txt", .content = "inner", .parent_id = a});
  const std::string renamed = service.add_document("o2", {.name = "doc.txt", .content = "first"});
  service.add_document("o2", {.name = "other.txt", .content = "other"});
  // Brings "o2" to the same starting point, so its feed is read from a cursor too and the two
  // passes differ in the batching alone.
  auto first = pass("o2");
  ASSERT_TRUE(first) << first.error().display();
  const testing::CountedPass one_by_one = apply_feed("o2", "Beta", false, a, b, renamed);

  EXPECT_FALSE(batched.summary.enumerated);
  EXPECT_EQ(batched.summary, one_by_one.summary);
  EXPECT_EQ(batched.summary.created, 11u);
  EXPECT_EQ(batched.summary.moved, 1u);
  EXPECT_EQ(batched.summary.failed, 0u);
  EXPECT_EQ(batched.rows, one_by_one.rows);
  EXPECT_EQ(batched.lines, one_by_one.lines);
  EXPECT_EQ(batched.tree, one_by_one.tree);
  EXPECT_TRUE(std::ranges::find(batched.tree, "Organisation/C/c1.txt file 3 placeholder in-sync") !=
              batched.tree.end());

  // Batched: the folder on its own, the ten files of four folders in one call, and the marks of
  // the nine incomplete ones in one request.
  EXPECT_EQ(batched.singles, std::vector<std::string>{"Organisation/C"});
  EXPECT_EQ(batched.batches, std::vector<std::size_t>{10});
  EXPECT_EQ(batched.mark_requests, std::vector<std::size_t>{9});
  EXPECT_TRUE(one_by_one.batches.empty());
  // The folder and its ten files, each asked for by itself.
  EXPECT_EQ(one_by_one.singles.size(), 11u);
  // Nine requests of one mark each; the parentheses give a count and a value, where {9} above is a
  // single request of nine.
  EXPECT_EQ(one_by_one.mark_requests, std::vector<std::size_t>(9, 1));
}

// The records of a page are fetched on several connections at once: while the first
// document's request is held by the service, the page's other documents are fetched, and the
// page is applied in its order once the first comes.
TEST_F(Delta, ThePagesRecordsAreFetchedWhileAnEarlierOneIsStillOnItsWay) {
  service.rename("o1", FakeKind::Document, doc, "renamed.txt");
  service.rename("o1", FakeKind::Document, other, "other2.txt");
  service.rename("o1", FakeKind::Document, inner, "in2.txt");
  service.clear_log();
  // Holds a single request. A fetch that went one by one in the page's order would stop here and
  // never ask for the other two.
  service.inject("GET", "/api/o1/drive/documents/" + doc, test::FakeFault::hold(), 1);

  std::optional<Result<PassSummary>> passed;
  // The pass runs on its own thread because it cannot end before this one releases the held
  // request.
  std::thread running([&] { passed.emplace(pass("o1")); });
  const auto fetched = [&](const std::string& id) {
    return service.request_count("GET", "/api/o1/drive/documents/" + id) == 1;
  };
  // The outcome is kept and asserted after the join. A fatal assertion here would leave with the
  // thread still running, which ends the program, and with the request still held.
  const bool overlapped = test::eventually(
      [&] { return service.held_requests() == 1 && fetched(other) && fetched(inner); },
      std::chrono::seconds(20));
  EXPECT_TRUE(test::eventually([&] { return service.held_requests() == 1; }));
  service.release_held();
  running.join();
  EXPECT_TRUE(overlapped) << "the other documents waited for the held one";
  ASSERT_TRUE(passed && *passed) << (passed ? passed->error().display() : "no pass");
  // Held first and finished last, the first document is applied with the others: all three renames
  // count as moves.
  EXPECT_EQ((*passed)->moved, 3u);
  EXPECT_EQ(row("o1", doc)->path, "Organisation/renamed.txt");
  EXPECT_EQ(row("o1", other)->path, "Organisation/other2.txt");
  EXPECT_EQ(row("o1", inner)->path, "Organisation/A/in2.txt");
  EXPECT_TRUE(std::filesystem::exists(on_disk("Organisation/renamed.txt")));
  EXPECT_TRUE(std::filesystem::exists(on_disk("Organisation/A/in2.txt")));
  // Each changed document was fetched once.
  EXPECT_EQ(service.request_count("GET", "/api/o1/drive/documents/.*"), 3u);
}

// A stop while the page's records are on their way ends the pass at once: the requests in
// flight are given up, not waited for.
TEST_F(Delta, AStopWhileThePagesRecordsAreOnTheirWayEndsThePassAtOnce) {
  service.rename("o1", FakeKind::Document, doc, "renamed.txt");
  service.rename("o1", FakeKind::Document, other, "other2.txt");
  service.rename("o1", FakeKind::Document, inner, "in2.txt");
  service.inject("GET", "/api/o1/drive/documents/.*", test::FakeFault::hold(), 3);
  const auto cursor = (*store->organisation("o1"))->cursor;

  std::stop_source stop;
  std::atomic<bool> ended{false};
  std::optional<Result<PassSummary>> passed;
  std::thread running([&] {
    // Calls the pass directly, because the stop token has to be handed in. The set of listed
    // organisations is made present and given "o1".
    ListedOrganisations listed(std::in_place);
    listed->insert("o1");
    passed.emplace(run_organisation_pass(*context, "o1", listed, stop.get_token()));
    ended = true;
  });
  // Waits until a request is really held, so the stop meets a fetch in flight and not a pass that
  // has yet to begin one.
  EXPECT_TRUE(test::eventually([&] { return service.held_requests() >= 1; }));
  stop.request_stop();
  // Measured before the requests are released. Afterwards the pass could also end because the
  // service answered, and the test would prove nothing about the stop.
  const bool ended_while_held =
      test::eventually([&] { return ended.load(); }, std::chrono::seconds(20));
  service.release_held();
  running.join();
  EXPECT_TRUE(ended_while_held) << "the pass waited for the service after the stop";
  ASSERT_TRUE(passed);
  EXPECT_FALSE(*passed);
  EXPECT_EQ(row("o1", doc)->path, "Organisation/doc.txt");
  // With the cursor unmoved, the three renames are read again by the next pass, so a stop loses no
  // change.
  EXPECT_EQ((*store->organisation("o1"))->cursor, cursor) << "the page was not applied";
}

// Deletes queued for what the user removed here, against what the service holds now: an item
// the pass finds new or changed at or below a removed path is a colleague's, so that path's
// delete is dropped and the path handed back to be decided again; an untouched one's stays.
TEST_F(Delta, ANewOrChangedItemAtOrBelowAQueuedDeleteDropsItAndHandsThePathBack) {
  // Writes the queued operation as JSON by hand and gives its id. A failed enqueue is reported and
  // gives 0, so the test goes on to its other checks.
  const auto queue_delete = [&](const std::string& entity) {
    auto id = store->enqueue_pending_op(
        "o1", "delete", nlohmann::json{{"kind", "delete"}, {"entity_id", entity}}.dump());
    EXPECT_TRUE(id);
    return id ? *id : 0;
  };
  queue_delete(folder_a);
  queue_delete(doc);
  // Only this id is kept: the service does not touch other.txt, so its delete is the one that must
  // survive.
  const std::int64_t untouched = queue_delete(other);
  (void)platform->take_handed_paths("o1");
  // The paths handed over so far were taken just before, so those read after the pass come from
  // it. The new file lies below the removed folder A, and doc.txt is itself changed: one case
  // below a removed path and one at it.
  service.add_document("o1", {.name = "colleague.txt", .content = "new", .parent_id = folder_a});
  service.set_content("o1", FakeKind::Document, doc, "second");

  auto passed = pass("o1");
  ASSERT_TRUE(passed) << passed.error().display();
  const auto rows = store->pending_ops("o1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // Comparing the id shows that the same queued row stayed, not one dropped and queued again.
  EXPECT_EQ(rows->front().id, untouched);
  const auto handed = platform->take_handed_paths("o1");
  const auto was_handed = [&](const std::string& path) {
    return std::find(handed.begin(), handed.end(), path) != handed.end();
  };
  // The folder's own path is handed back, not that of colleague.txt, because the queued delete
  // named the folder.
  EXPECT_TRUE(was_handed("Organisation/A"));
  EXPECT_TRUE(was_handed("Organisation/doc.txt"));
  EXPECT_FALSE(was_handed("Organisation/other.txt"));
}

}  // namespace
}  // namespace yavorn::sync
