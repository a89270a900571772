// Edits to read-only documents the service removed, files left in folders that became
// writable, and whether a recorded file holds anything of its own.
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <fstream>

#include "sync/local_work.h"
#include "sync/orders.h"
#include "unit/sync/sync_fixture.h"

namespace yavorn::sync {
namespace {

// Every test calls drive() first: it fills the ids and the root that the other helpers build their
// paths and lookups from. Most tests then put the drive in the state under test and call one step
// of the context directly, with no second pass, so what they check comes from that step alone.
class RegisterRescue : public testing::SyncTest {
 protected:
  // Projects/Bridge (with its inbox) holding reg.pdf, and a view-only Organisation/view.txt.
  void drive() {
    organisation("o1", "Acme");
    project = service.add_project("o1", {.name = "Bridge"});
    doc = service.add_project_document("o1", project, {.name = "reg.pdf", .content = "register"});
    view = service.add_document("o1", {.name = "view.txt", .content = "view", .read_only = true});
    auto passed = pass("o1");
    // A fatal assertion can stand only in a function returning void, which is why the ids are left
    // in members rather than returned. It ends this helper, not the test that called it.
    ASSERT_TRUE(passed) << passed.error().display();
    root = root_of("Acme");
  }

  platform::DriveRoot drive_root() const { return {"o1", "Acme", root}; }

  // What the service's deletion of an edited read-only document leaves: the edited file, the
  // held row, no entry.
  state::RetractedEdit removed_with_edit(const std::string& id, std::string_view content) {
    // Copied before the entry is deleted below, since the path and the held row are both made from
    // it. The id must have a recorded entry, because the result is dereferenced unchecked.
    const state::EntryRow entry = *row("o1", id);
    const auto file = root / entry.path;
    // Reading first brings the content down, so the write below changes a file that has its bytes,
    // as an edit by a user would.
    EXPECT_FALSE(read_as_program(file).empty());
    // The document is view-only, so the read-only mark has to come off before a program can write
    // to the file.
    EXPECT_TRUE(cfapi::placeholder::set_read_only(file.string(), false));
    write_as_program(file, content);
    // Built from the row as it stood before the write, so nothing measured from the edited file
    // goes into it. A test that wants the edit to count as already rescued has to put in the
    // file's size and time itself.
    const state::RetractedEdit edit = retracted_edit_from(entry);
    EXPECT_TRUE(store->upsert_retracted_edit(edit));
    EXPECT_TRUE(store->delete_entry("o1", id));
    return edit;
  }

  // Reads path and reason straight from the database file over a second connection, lowest id
  // first. The store's own connection stays open meanwhile.
  std::vector<std::pair<std::string, std::string>> conflicts() {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((dir / "data" / "sync.db").string().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT path, reason FROM conflict ORDER BY id", -1,
                                 &statement, nullptr),
              SQLITE_OK);
    std::vector<std::pair<std::string, std::string>> found;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      // The text is copied into strings at once, because SQLite's column pointers do not outlive
      // the next step or the finalize.
      found.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                         reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
    }
    // The statement goes before the connection, since sqlite3_close refuses to close while a
    // statement is still open.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return found;
  }

  std::vector<std::filesystem::path> inbox_files() {
    std::vector<std::filesystem::path> files;
    const auto inbox = root / "Projects" / "Bridge" / "Inbox";
    // A missing inbox folder reads as an empty one. Without this check directory_iterator would
    // throw, and the tests that expect no copy would fail for the wrong reason.
    if (!std::filesystem::exists(inbox)) return files;
    for (const auto& item : std::filesystem::directory_iterator(inbox))
      files.push_back(item.path());
    return files;
  }

  std::string project, doc, view;
  std::filesystem::path root;
};

// The plain case: the project has an inbox, so the edit is copied there, the original file goes,
// and the held row goes with it.
TEST_F(RegisterRescue, AnEditGoesToTheInboxAsAnEditedCopyAndTheFileIsLetGo) {
  drive();
  removed_with_edit(doc, "edited register");
  PassSummary summary;
  cfapi::test_support::LogCapture log;
  ASSERT_TRUE(context->finish_removed_register_documents(drive_root(), summary));

  const auto copies = inbox_files();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read(copies[0]), "edited register");
  // Just a part of the name is checked, so the wording that marks the copy as edited can change
  // without touching this test.
  EXPECT_NE(copies[0].filename().string().find("reg"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(root / "Projects" / "Bridge" / "reg.pdf"));
  EXPECT_TRUE(store->retracted_edits("o1")->empty());
  // The copy is a new file as far as the service knows, so it must also be handed on, under its
  // path relative to the drive and with forward slashes.
  const auto handed = platform->take_handed_paths("o1");
  EXPECT_NE(std::find(handed.begin(), handed.end(),
                      "Projects/Bridge/Inbox/" + copies[0].filename().string()),
            handed.end());
  // The size is asserted before the first element is used, and it also shows that one edit records
  // one conflict.
  ASSERT_EQ(conflicts().size(), 1u);
  EXPECT_EQ(conflicts()[0].second,
            "the register document was removed; the edit made here was moved to the project "
            "inbox");
  EXPECT_EQ(log.lines_with("the edit made here went to the project inbox").size(), 1u);
  EXPECT_EQ(log.lines_with("a removed register document's file was let go, and has gone").size(),
            1u);
  EXPECT_EQ(summary.failed, 0u);
}

// The held row is what makes the retry possible: while the file cannot be opened the row stays,
// and the same call succeeds once the other program has closed it.
TEST_F(RegisterRescue, AFileHeldWithNothingSharedWaitsForTheNextPass) {
  drive();
  const auto edit = removed_with_edit(doc, "edited register");
  // The last argument is the share mode, and zero lets nobody else open the file while this handle
  // lives.
  auto held = host::sim::Program::open((root / edit.path).string(), host::fs::GENERIC_READ, 0);
  ASSERT_TRUE(held);
  PassSummary summary;
  cfapi::test_support::LogCapture log;
  // The call still succeeds: a file in use is put off to a later pass, not treated as an error of
  // the step.
  ASSERT_TRUE(context->finish_removed_register_documents(drive_root(), summary));
  EXPECT_EQ(log.lines_with("a removed register document's file is held with nothing shared").size(),
            1u);
  EXPECT_TRUE(inbox_files().empty());
  EXPECT_EQ(store->retracted_edits("o1")->size(), 1u);
  // The handle must be closed before the second call, or that call would find the file held again.
  ASSERT_TRUE(held->close());

  ASSERT_TRUE(context->finish_removed_register_documents(drive_root(), summary));
  EXPECT_EQ(inbox_files().size(), 1u);
  EXPECT_TRUE(store->retracted_edits("o1")->empty());
}

TEST_F(RegisterRescue, WithoutAnInboxTheEditGoesToKeptFilesWithItsReason) {
  drive();
  struct Case {
    std::string id;
    std::filesystem::path kept;
    std::string reason;
  };
  // The outer star unwraps the store's result, and the assertion then checks that the optional
  // inside holds an entry. Removing that row is what stands for having no inbox here; the test
  // does not touch the folder on disk.
  const auto inbox = *store->project_inbox_entry("o1", project);
  ASSERT_TRUE(inbox);
  ASSERT_TRUE(store->delete_entry("o1", inbox->entity_id));
  // The kept path is the drive name followed by the project or the Organisation folder.
  // Projects/Bridge/reg.pdf becomes Acme/Bridge/reg.pdf, without the Projects level, while
  // Organisation/view.txt becomes Acme/Organisation/view.txt.
  const Case cases[] = {
      {doc, dir / "roots" / "Kept files" / "Acme" / "Bridge" / "reg.pdf",
       "the register document was removed and its project has no inbox here; the edit made "
       "here was kept"},
      {view, dir / "roots" / "Kept files" / "Acme" / "Organisation" / "view.txt",
       "the document was removed while this computer could only view it; the edit made here was "
       "kept"},
  };
  // Both edits are in place before the single call, so one call has to work through two held rows
  // and give each its own reason.
  for (const Case& c : cases) removed_with_edit(c.id, "edited " + c.id);
  PassSummary summary;
  cfapi::test_support::LogCapture log;
  ASSERT_TRUE(context->finish_removed_register_documents(drive_root(), summary));
  const auto recorded = conflicts();
  ASSERT_EQ(recorded.size(), 2u);
  for (const Case& c : cases) {
    EXPECT_EQ(read(c.kept), "edited " + c.id) << c.kept;
    EXPECT_EQ(log.lines_with(c.reason + "; carried to Kept files").size(), 1u) << c.reason;
    // Searched by reason rather than by position, so the order in which the two rows are handled
    // does not matter.
    EXPECT_NE(std::find_if(recorded.begin(), recorded.end(),
                           [&](const auto& conflict) { return conflict.second == c.reason; }),
              recorded.end());
  }
  EXPECT_TRUE(store->retracted_edits("o1")->empty());
}

TEST_F(RegisterRescue, AnUnchangedFileIsOnlyRemovedAndAGoneOneMakesRoomForTheServicesDocument) {
  drive();
  // Already rescued: the recorded size and time match the file.
  auto edit = removed_with_edit(doc, "edited register");
  auto item = platform->inspect(drive_root(), edit.path);
  ASSERT_TRUE(item);
  // With the size and time of the edited file in the held row, there is no change left to save.
  // Without these two lines the file would be copied to the inbox, as in the first test.
  edit.local_size = item->size;
  edit.local_mtime = item->mtime_ms;
  ASSERT_TRUE(store->upsert_retracted_edit(edit));
  PassSummary summary;
  ASSERT_TRUE(context->finish_removed_register_documents(drive_root(), summary));
  EXPECT_TRUE(inbox_files().empty()) << "no second copy";
  EXPECT_FALSE(std::filesystem::exists(root / edit.path));
  EXPECT_TRUE(store->retracted_edits("o1")->empty());

  // The file is gone and the service has put a document at the same path since.
  state::EntryRow replacement = *row("o1", view);
  replacement.entity_id = "newdoc";
  replacement.path = edit.path;
  replacement.name = "reg.pdf";
  // A size that is planted on purpose: the check at the end can show that the baseline was cleared
  // only if there was one to clear.
  replacement.local_size = 1;
  ASSERT_TRUE(store->upsert_entry(replacement));
  // The same held row again, but the first half has already removed its file, so the path is free
  // for the new document.
  ASSERT_TRUE(store->upsert_retracted_edit(edit));
  cfapi::test_support::LogCapture log;
  PassSummary again;
  ASSERT_TRUE(context->finish_removed_register_documents(drive_root(), again));
  // The held row no longer blocks the path, so the placeholder for the new document is made in
  // this same call instead of waiting for another pass.
  EXPECT_EQ(again.created, 1u);
  EXPECT_TRUE(placeholder_state(root / edit.path).is_placeholder);
  EXPECT_EQ(row("o1", "newdoc")->local_size, std::nullopt) << "the baseline is cleared";
  EXPECT_EQ(log.lines_with("remote=\"created\"").size(), 1u);
}

// Folders may be nested in one another in the list, and each new item below them is nominated
// unless it is ignored, already queued or recorded.
TEST_F(RegisterRescue, FilesLeftInFoldersThatBecameWritableAreSentOnce) {
  drive();
  const auto top = root / "Organisation";
  // AB stands next to A to catch a comparison by bare text: Organisation/AB begins with
  // Organisation/A but does not lie in it. The other two names are an ignored file and one that is
  // already queued.
  for (const char* path : {"A/B/x.txt", "AB/x.txt", "A/desktop.ini", "A/queued.txt"}) {
    std::filesystem::create_directories((top / path).parent_path());
    std::ofstream(top / path) << "local";
  }
  // The queued operation carries the file's path, and that is what keeps A/queued.txt out of both
  // results below.
  ASSERT_TRUE(store->enqueue_pending_op(
      "o1", "create",
      nlohmann::json{
          {"kind", "create"}, {"path", "Organisation/A/queued.txt"}, {"size", 1}, {"mtime_ms", 1}}
          .dump()));
  PassSummary summary;
  ASSERT_TRUE(context->send_files_in_writable_folders(
      drive_root(), {"Organisation/A", "Organisation/A/B", "Organisation"}, summary));
  std::set<std::string> expected{"Organisation/A/B", "Organisation/A/B/x.txt", "Organisation/AB",
                                 "Organisation/AB/x.txt", "Organisation/A"};
  // "Organisation" lists every new item under the drive's own tree, recorded ones excepted.
  EXPECT_EQ(summary.nominated_paths, expected);
  EXPECT_FALSE(summary.nominated_paths.contains("Organisation/view.txt")) << "recorded";

  PassSummary narrow;
  // A named folder is not nominated for being named, only for lying in another one. A/B appears
  // because it lies in A, while A itself is missing here and was present above, where Organisation
  // was in the list.
  ASSERT_TRUE(context->send_files_in_writable_folders(
      drive_root(), {"Organisation/A", "Organisation/A/B"}, narrow));
  EXPECT_EQ(narrow.nominated_paths,
            (std::set<std::string>{"Organisation/A/B", "Organisation/A/B/x.txt"}));

  PassSummary none;
  ASSERT_TRUE(context->send_files_in_writable_folders(drive_root(), {}, none));
  EXPECT_TRUE(none.nominated_paths.empty());
}

// Goes through the answers of file_differs_from_record one at a time. Its last argument says
// whether the file has work queued.
TEST_F(RegisterRescue, WhatCountsAsAFileOfTheUsersOwn) {
  drive();
  // The row is given the online-only state with no size, time or checksum, so that it agrees with
  // a file that has not been read yet.
  ASSERT_TRUE(store->set_local_baseline("o1", view, state::LocalState::Placeholder, std::nullopt,
                                        std::nullopt, std::nullopt));
  const state::EntryRow online = *row("o1", view);
  // Dehydrated: nothing of its own, queued or not.
  EXPECT_FALSE(file_differs_from_record(*platform, drive_root(), online, false));
  EXPECT_FALSE(file_differs_from_record(*platform, drive_root(), online, true));

  // Hydrated, with the baseline the file has.
  EXPECT_EQ(read_as_program(root / online.path), "view");
  auto item = platform->inspect(drive_root(), online.path);
  ASSERT_TRUE(item);
  state::EntryRow full = online;
  full.local_size = static_cast<std::int64_t>(item->size);
  full.local_mtime = item->mtime_ms;
  EXPECT_FALSE(file_differs_from_record(*platform, drive_root(), full, false));
  // Size and time are the same as in the line above, so the queued flag alone turns the answer to
  // true.
  EXPECT_TRUE(file_differs_from_record(*platform, drive_root(), full, true)) << "queued";

  // The time changed, the bytes did not: the recorded checksum decides.
  state::EntryRow touched = full;
  // Five seconds off with the size unchanged, so neither settles the matter. The checksum of the
  // same bytes gives false, that of other bytes gives true.
  touched.local_mtime = item->mtime_ms - 5000;
  touched.local_checksum = test::FakeService::checksum_of("view");
  EXPECT_FALSE(file_differs_from_record(*platform, drive_root(), touched, false));
  touched.local_checksum = test::FakeService::checksum_of("other");
  EXPECT_TRUE(file_differs_from_record(*platform, drive_root(), touched, false));

  // No baseline at all, a missing path, a directory, an ordinary file: the user's.
  state::EntryRow missing = full;
  missing.path = "Organisation/missing.txt";
  EXPECT_TRUE(file_differs_from_record(*platform, drive_root(), missing, false));
  std::filesystem::create_directory(root / "Organisation" / "Dir");
  state::EntryRow directory = full;
  directory.path = "Organisation/Dir";
  EXPECT_TRUE(file_differs_from_record(*platform, drive_root(), directory, false));
  // The same bytes as view.txt, yet the answer is true: equal content does not make an ordinary
  // file the drive's own copy.
  std::ofstream(root / "Organisation" / "plain.txt") << "view";
  state::EntryRow plain = full;
  plain.path = "Organisation/plain.txt";
  EXPECT_TRUE(file_differs_from_record(*platform, drive_root(), plain, false));
  state::EntryRow no_baseline = full;
  // With no size or time there is nothing to compare a full file with, so it counts as changed.
  // The online-only row above has no baseline either but gives false, because that file holds no
  // bytes of its own.
  no_baseline.local_size.reset();
  no_baseline.local_mtime.reset();
  EXPECT_TRUE(file_differs_from_record(*platform, drive_root(), no_baseline, false));
}

}  // namespace
}  // namespace yavorn::sync
