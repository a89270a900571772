// Taking a drive off when access ends, building it back, and the access changes of every
// change-feed page.
#include <fstream>

#include "sync/orders.h"
#include "unit/sync/statement_count.h"
#include "unit/sync/sync_fixture.h"

namespace yavorn::sync {
namespace {

using test::FakeKind;

// Tests that use the three documents call drive() first, which leaves them all unread. A test then
// decides what becomes of each one by reading or editing it. The read-only repair tests need
// project documents instead, so they build their own drive.
class Retraction : public testing::SyncTest {
 protected:
  // A drive enumerated once: Organisation/{keep,edit,online}.txt.
  void drive() {
    organisation("o1", "Acme");
    keep = service.add_document("o1", {.name = "keep.txt", .content = "kept bytes"});
    edit = service.add_document("o1", {.name = "edit.txt", .content = "first"});
    online = service.add_document("o1", {.name = "online.txt", .content = "never read"});
    auto passed = pass("o1");
    ASSERT_TRUE(passed) << passed.error().display();
    root = root_of("Acme");
    top = root / "Organisation";
  }

  platform::DriveRoot drive_root() const { return {"o1", "Acme", root}; }

  // Makes a file directly on disk, unlike write_as_program, which goes through the simulated
  // program. Binary mode keeps line ends from changing the bytes.
  static void write_plain(const std::filesystem::path& file, std::string_view content) {
    std::ofstream out(file, std::ios::binary);
    out << content;
  }

  std::string keep, edit, online;
  std::filesystem::path root, top;
};

// Sets up one file of each sort and then checks the same retraction from four sides: the report,
// the disk, the store and the log.
TEST_F(Retraction, AWithdrawnDriveKeepsWhatTheUserMadeAndForgetsTheRest) {
  drive();
  // Taken now because the retraction deletes the row, and the kept file must remember this
  // version.
  const auto row_version = row("o1", edit)->version;
  // Reading brings the bytes of keep.txt and edit.txt down. online.txt is left unread, so the
  // drive holds an online-only file too.
  EXPECT_EQ(read_as_program(top / "keep.txt"), "kept bytes");
  EXPECT_EQ(read_as_program(top / "edit.txt"), "first");
  // The baseline the hydration records, written here so the test does not race its thread.
  ASSERT_TRUE(store->set_local_baseline("o1", edit, state::LocalState::Hydrated, 5, std::nullopt,
                                        std::nullopt));
  write_as_program(top / "edit.txt", "changed here, longer");
  write_plain(top / "new.txt", "made here");
  std::filesystem::create_directory(top / "Made");
  write_plain(top / "desktop.ini", "ignored");
  // Two queued operations that can no longer be sent. They come back as the dropped count in the
  // report and the log.
  ASSERT_TRUE(store->enqueue_pending_op("o1", "upload", R"({"kind":"upload"})"));
  ASSERT_TRUE(store->enqueue_pending_op("o1", "mkdir", R"({"kind":"mkdir"})"));

  cfapi::test_support::LogCapture log;
  auto organisation = *store->organisation("o1");
  auto retracted = retract_drive(*context, *organisation, "not_a_member", {});
  ASSERT_TRUE(retracted) << retracted.error().display();

  ASSERT_TRUE(retracted->retraction);
  const RemovalReport& report = *retracted->retraction;
  EXPECT_EQ(report.code, "not_a_member");
  // The report names the folder itself, because the organisation's row no longer has a root path
  // afterwards.
  EXPECT_EQ(report.folder, root.string());
  EXPECT_EQ(report.project, std::nullopt);
  EXPECT_EQ(report.deleted, 2u) << "the unedited file and the online-only one";
  // This counts files left on disk, so desktop.ini is in it and the folder Made is not.
  EXPECT_EQ(report.kept, 3u) << "the edited file, the new one and the ignored one stay";
  EXPECT_EQ(report.dropped, 2u);

  EXPECT_FALSE(std::filesystem::exists(top / "keep.txt"));
  EXPECT_FALSE(std::filesystem::exists(top / "online.txt"));
  EXPECT_EQ(read(top / "edit.txt"), "changed here, longer");
  EXPECT_EQ(read(top / "new.txt"), "made here");
  EXPECT_FALSE(cfapi::placeholder::state((top / "edit.txt").string())->is_placeholder)
      << "an ordinary file once the root is taken down";

  auto kept = store->kept_files("o1");
  ASSERT_TRUE(kept);
  std::map<std::string, state::KeptFile> by_path;
  for (const auto& file : *kept) by_path.emplace(file.path, file);
  // The paths are joined so that a wrong count below shows which files were remembered.
  std::string listed;
  for (const auto& [path, file] : by_path) listed += path + " ";
  // Three again, but not the same three as in the report: here Made is remembered and desktop.ini
  // is not.
  ASSERT_EQ(by_path.size(), 3u) << "desktop.ini is left but not remembered: " << listed;
  EXPECT_EQ(by_path.at("Organisation/edit.txt").entity_id, edit);
  EXPECT_EQ(by_path.at("Organisation/edit.txt").version, row_version);
  // The baseline goes into the kept file along with the id and version, so that it can be put back
  // if access returns to an unchanged document.
  EXPECT_TRUE(by_path.at("Organisation/edit.txt").local_size.has_value());
  // No document stands behind a file or folder made here, so there is no id to remember.
  EXPECT_EQ(by_path.at("Organisation/new.txt").entity_id, std::nullopt);
  EXPECT_EQ(by_path.at("Organisation/Made").entity_id, std::nullopt);

  // This local hides the fixture's row() helper for the rest of the test.
  const auto row = *store->organisation("o1");
  EXPECT_EQ(row->withdrawn, "not_a_member");
  EXPECT_EQ(row->root_path, std::nullopt);
  // Without a root, cursor or entries nothing of the old state is left to continue from, so a
  // later pass has to build the drive anew.
  EXPECT_EQ(row->cursor, std::nullopt);
  EXPECT_TRUE(store->entries("o1")->empty());
  EXPECT_TRUE(store->pending_ops("o1")->empty());
  const auto info = log.lines_with("drive retracted: access withdrawn");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_NE(info[0].find("deleted=2"), std::string::npos) << info[0];
  EXPECT_NE(info[0].find("dropped=2"), std::string::npos) << info[0];
}

// The same retraction, but reached through whole passes: one that finds access withdrawn and one
// that finds it restored.
TEST_F(Retraction, AccessWithdrawnMidPassRetractsAndAccessBackHandsTheKeptFilesBack) {
  drive();
  EXPECT_EQ(read_as_program(top / "edit.txt"), "first");
  // The baseline the hydration records, written here so the test does not race its thread.
  ASSERT_TRUE(store->set_local_baseline("o1", edit, state::LocalState::Hydrated, 5, std::nullopt,
                                        std::nullopt));
  write_as_program(top / "edit.txt", "edited while the drive was ours");
  write_plain(top / "new.txt", "made here");

  service.set_withdrawal("o1", "not_a_member");
  {
    // The block ends this capture before the next one starts, so each sees the log of its own
    // pass.
    cfapi::test_support::LogCapture log;
    auto withdrawn = pass("o1");
    // Withdrawn access is a normal outcome: the pass succeeds and reports it in its retraction
    // field, not as an error.
    ASSERT_TRUE(withdrawn) << withdrawn.error().display();
    ASSERT_TRUE(withdrawn->retraction);
    EXPECT_EQ(withdrawn->retraction->code, "not_a_member");
    EXPECT_EQ(log.lines_with("the server says access to this drive is withdrawn").size(), 1u);
  }
  // Just edit.txt and new.txt are remembered. The two documents without an edit were not kept.
  ASSERT_EQ(store->kept_files("o1")->size(), 2u);

  service.set_withdrawal("o1", std::nullopt);
  cfapi::test_support::LogCapture log;
  auto back = pass("o1");
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(back->enumerated);
  // The file is named in the summary of the pass, and further down also in the platform's list of
  // handed paths; both have to know of it.
  EXPECT_TRUE(back->nominated_paths.contains("Organisation/new.txt"));
  // The kept files are used up by handing them back, so a later pass does not hand them over
  // again.
  EXPECT_TRUE(store->kept_files("o1")->empty());
  EXPECT_EQ(log.lines_with("access is back: what the retraction kept was handed to the write-back")
                .size(),
            1u);
  const auto handed = platform->take_handed_paths("o1");
  EXPECT_NE(std::find(handed.begin(), handed.end(), "Organisation/new.txt"), handed.end());
  EXPECT_EQ(read(top / "new.txt"), "made here");
}

// Four kept files cover the choices: a document unchanged at the same path, one recorded at
// another path, a file with no document, and a file that is no longer there.
TEST_F(Retraction, HandingBackRestoresTheBaselineOnlyWhereTheDocumentIsUnchanged) {
  drive();
  // The drive as a new enumeration leaves it: rows without baselines, ordinary files kept.
  const auto edit_row = *row("o1", edit);
  const auto keep_row = *row("o1", keep);
  // The files are written while the root is detached, so that they are ordinary files when it is
  // attached again.
  auto cut = platform->detach_root(drive_root());
  ASSERT_TRUE(cut) << cut.error().display();
  std::filesystem::create_directories(top);
  write_plain(top / "edit.txt", "an edit kept over the retraction");
  write_plain(top / "keep.txt", "a file whose document moved");
  write_plain(top / "new.txt", "made here");
  ASSERT_TRUE(platform->attach_root(drive_root()));
  const auto stamp = [](std::string org, std::string path, std::optional<std::string> entity,
                        std::optional<std::int64_t> version) {
    state::KeptFile file;
    file.organisation_id = std::move(org);
    file.path = std::move(path);
    file.entity_id = std::move(entity);
    file.version = version;
    // Easily recognised values that do not match the files on disk. When they turn up in the row
    // later, they can have come only from the kept file.
    file.local_size = 5;
    file.local_mtime = 1234;
    file.local_checksum = "sum";
    return file;
  };
  ASSERT_TRUE(
      store->upsert_kept_file(stamp("o1", "Organisation/edit.txt", edit, edit_row.version)));
  // The document's row says keep.txt, while the kept file says moved-away.txt. The paths differ,
  // so the baseline is not restored, and with no file at the kept path nothing is handed over
  // either.
  ASSERT_TRUE(
      store->upsert_kept_file(stamp("o1", "Organisation/moved-away.txt", keep, keep_row.version)));
  ASSERT_TRUE(store->upsert_kept_file(stamp("o1", "Organisation/new.txt", std::nullopt, {})));
  ASSERT_TRUE(store->upsert_kept_file(stamp("o1", "Organisation/gone.txt", std::nullopt, {})));
  // Clears the baseline, so that the values checked below must have been put there by the call
  // under test.
  ASSERT_TRUE(store->set_local_baseline("o1", edit, state::LocalState::Placeholder, std::nullopt,
                                        std::nullopt, std::nullopt));

  // Checks the setup before the call: both files must be there as ordinary ones, or a wrong count
  // later would be hard to explain.
  for (const char* name : {"edit.txt", "new.txt"}) {
    auto item = platform->inspect(drive_root(), std::string("Organisation/") + name);
    ASSERT_TRUE(item) << item.error().display();
    EXPECT_TRUE(item->exists) << name;
    EXPECT_EQ(item->is_placeholder, platform::PlaceholderKnown::No) << name;
  }
  PassSummary summary;
  cfapi::test_support::LogCapture log;
  auto handed = context->hand_back_kept_files(drive_root(), summary);
  ASSERT_TRUE(handed) << handed.error().display();
  // Two of the four are handed over, edit.txt and new.txt. The other two kept paths have no file.
  EXPECT_EQ(summary.nominated, 2u);
  EXPECT_EQ(summary.nominated_paths,
            (std::set<std::string>{"Organisation/edit.txt", "Organisation/new.txt"}));
  const auto restored = *row("o1", edit);
  EXPECT_EQ(restored.local_state, state::LocalState::Hydrated);
  // The old size is restored, not the size on disk. The file now holds 32 bytes against a baseline
  // of 5, so it still shows as edited.
  EXPECT_EQ(restored.local_size, 5);
  EXPECT_EQ(restored.local_mtime, 1234);
  EXPECT_EQ(restored.local_checksum, "sum");
  EXPECT_TRUE(store->kept_files("o1")->empty()) << "skipped ones are forgotten too";
  const auto info =
      log.lines_with("access is back: what the retraction kept was handed to the write-back");
  ASSERT_EQ(info.size(), 1u);
  // The counts trace the four cases: four were kept, one had its baseline restored, and two were
  // handed over.
  EXPECT_NE(info[0].find("kept=4"), std::string::npos) << info[0];
  EXPECT_NE(info[0].find("baselines=1"), std::string::npos) << info[0];
  EXPECT_NE(info[0].find("handed=2"), std::string::npos) << info[0];

  // Nothing kept: no event.
  cfapi::test_support::LogCapture quiet;
  ASSERT_TRUE(context->hand_back_kept_files(drive_root(), summary));
  EXPECT_TRUE(quiet.lines_with("access is back").empty());
}

TEST_F(Retraction, PageAccessChangesAreStoredAndAskForWhatTheyChange) {
  drive();
  struct Case {
    const char* what;
    bool stored_writable;
    std::optional<std::string> stored_key;
    std::optional<bool> page_writable;
    std::optional<std::string> page_key;
    bool enumerating;
    bool cleared;         // the last enumeration
    bool writable_added;  // "Organisation" among the writable folders
    bool writable_after;
    std::optional<std::string> key_after;
  };
  // A change of writability or a new key clears the enumeration mark, unless an enumeration is
  // already running. Turning writable also adds the folder, running or not. Dropping the key
  // clears nothing. For example, stored false with no value on the page becomes true, clears the
  // mark and adds Organisation.
  const Case cases[] = {
      {"nothing changed", true, "k1", true, "k1", false, false, false, true, "k1"},
      {"no writability counts as writable", false, std::nullopt, std::nullopt, std::nullopt, false,
       true, true, true, std::nullopt},
      {"became writable while enumerating", false, std::nullopt, true, std::nullopt, true, false,
       true, true, std::nullopt},
      {"became read-only", true, std::nullopt, false, std::nullopt, false, true, false, false,
       std::nullopt},
      {"a new key", true, "k1", true, "k2", false, true, false, true, "k2"},
      {"a new key while enumerating", true, "k1", true, "k2", true, false, false, true, "k2"},
      {"the key dropped", true, "k1", true, std::nullopt, false, false, false, true, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case writes its own starting state, so nothing carries over from the case before.
    ASSERT_TRUE(store->set_drive_access(
        "o1", c.stored_writable,
        c.stored_key ? std::optional<std::string_view>(*c.stored_key) : std::nullopt));
    // Sets the mark that the call may clear; without it every case would look cleared.
    ASSERT_TRUE(store->mark_enumerated("o1"));
    wire::DeltaPage page;
    page.organisation_writable = c.page_writable;
    page.access_key = c.page_key;
    // A new summary for each case, so the number of writable folders is either none or the one
    // this case added.
    PassSummary summary;
    auto noted = context->note_drive_access(drive_root(), page, c.enumerating, summary);
    ASSERT_TRUE(noted) << c.what << ": " << noted.error().display();
    const auto row = *store->organisation("o1");
    // Having no time for the last enumeration is what cleared means here.
    EXPECT_EQ(!row->last_enumerated_at.has_value(), c.cleared) << c.what;
    EXPECT_EQ(summary.writable_folders.size() == 1, c.writable_added) << c.what;
    EXPECT_EQ(row->drive_writable, c.writable_after) << c.what;
    EXPECT_EQ(row->access_key, c.key_after) << c.what;
  }
}

// A held row means the user's edit still waits to be moved, so the repair must not lock that file,
// although its document is read-only like the other one.
TEST_F(Retraction, ReadOnlyRepairLeavesFilesHeldByARemovedDocumentsEdit) {
  organisation("o1", "Acme");
  const std::string project = service.add_project("o1", {.name = "Bridge"});
  const std::string held =
      service.add_project_document("o1", project, {.name = "held.pdf", .content = "h"});
  const std::string plain =
      service.add_project_document("o1", project, {.name = "plain.pdf", .content = "p"});
  ASSERT_TRUE(pass("o1"));
  const auto held_row = *row("o1", held);
  const auto plain_row = *row("o1", plain);
  ASSERT_TRUE(held_row.read_only);
  // This local hides the fixture's root path, which is empty here because drive() was not called.
  const platform::DriveRoot root{"o1", "Acme", root_of("Acme")};
  const auto held_file = root.root / held_row.path;
  const auto plain_file = root.root / plain_row.path;
  // Both files are made writable in the same way, so the held row added below is the one
  // difference between them.
  for (const auto& file : {held_file, plain_file}) {
    ASSERT_TRUE(cfapi::placeholder::set_read_only(file.string(), false));
    ASSERT_FALSE(placeholder_state(file).read_only);
  }
  // The entry is left in place, so it is the held row that keeps the file out of the repair, not a
  // missing entry.
  ASSERT_TRUE(store->upsert_retracted_edit(retracted_edit_from(held_row)));

  ASSERT_TRUE(context->repair_read_only(root));
  EXPECT_TRUE(placeholder_state(plain_file).read_only);
  EXPECT_FALSE(placeholder_state(held_file).read_only);
}

// The repair makes read-only again exactly the read-only documents whose files were made
// writable and that the user has not changed, read through their own index: no walk of the
// drive's rows.
TEST_F(Retraction, ReadOnlyRepairReadsOnlyTheReadOnlyRows) {
  organisation("o1", "Acme");
  const std::string project = service.add_project("o1", {.name = "Bridge"});
  struct Case {
    const char* name;
    bool dirty;
    bool repaired;
  };
  // Both start as read-only documents with a writable file, and the recorded state alone decides
  // which one is repaired.
  const Case cases[] = {{"clean.pdf", false, true}, {"dirty.pdf", true, false}};
  // Filled in the order of the cases, so that one index serves both lists below.
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    ids.push_back(service.add_project_document("o1", project, {.name = c.name, .content = "x"}));
  }
  // A control: a document that was writable all along, which the repair must leave as it is.
  const std::string writable = service.add_document("o1", {.name = "mine.txt", .content = "m"});
  ASSERT_TRUE(pass("o1"));
  const platform::DriveRoot root{"o1", "Acme", root_of("Acme")};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto recorded = *row("o1", ids[i]);
    ASSERT_TRUE(recorded.read_only) << cases[i].name;
    ASSERT_TRUE(cfapi::placeholder::set_read_only((root.root / recorded.path).string(), false));
    if (cases[i].dirty) {
      // Only the row is marked and the file's bytes stay the same, so the repair is shown to go by
      // the recorded state.
      ASSERT_TRUE(store->set_local_state("o1", ids[i], state::LocalState::Dirty));
    }
  }
  const auto mine = root.root / row("o1", writable)->path;
  ASSERT_FALSE(placeholder_state(mine).read_only);

  // Made after the pass, just before the repair, so the statements of the pass are not counted.
  // The text must stay the same as in the query that walks the rows, or a count of zero would
  // prove nothing.
  const testing::StatementCount count(*store, {"ORDER BY entity_id LIMIT ?2"});
  ASSERT_TRUE(context->repair_read_only(root));
  EXPECT_EQ(count.of(0), 0u) << "the drive's rows were walked";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(placeholder_state(root.root / row("o1", ids[i])->path).read_only, cases[i].repaired)
        << cases[i].name;
  }
  EXPECT_FALSE(placeholder_state(mine).read_only) << "a writable file stays writable";
}

}  // namespace
}  // namespace yavorn::sync
