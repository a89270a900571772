// Taking a project's folder off the drive, and what counts as unsent work in it.
#include <fstream>

#include <nlohmann/json.hpp>

#include "unit/sync/statement_count.h"
#include "unit/sync/sync_fixture.h"

namespace yavorn::sync {
namespace {

// Tests call drive() first, since project_row() and the file helpers need the project id and
// folder it fills in; each test then decides which files to hydrate, edit or hold before asking
// for the removal.
class ProjectRemoval : public testing::SyncTest {
 protected:
  // Projects/Bridge with edit.txt, online.txt and clean.txt (writable here), enumerated.
  void drive() {
    organisation("o1", "Acme");
    project = service.add_project("o1", {.name = "Bridge"});
    edit = document("edit.txt", "first");
    online = document("online.txt", "never read");
    clean = document("clean.txt", "read only");
    auto passed = pass("o1");
    ASSERT_TRUE(passed) << passed.error().display();
    folder = root_of("Acme") / "Projects" / "Bridge";
    // Worked out but not created here, so a test can assert that a removal which kept nothing
    // never made it.
    kept_folder = dir / "roots" / "Kept files" / "Acme" / "Bridge";
  }

  // Returns the entity id, which the tests need for rows, baselines and queued operations; the
  // name serves only to find the file on disk.
  std::string document(const std::string& name, const std::string& content) {
    return service.add_project_document("o1", project,
                                        {.name = name, .content = content, .read_only = false});
  }

  // Hydrated, with the baseline the hydration records (written here so no thread is raced).
  void hydrate(const std::string& id, const std::string& name, const std::string& content) {
    // The read has to come first, as it brings the bytes to disk; the baseline then records their
    // size, 5 for "first".
    EXPECT_EQ(read_as_program(folder / name), content);
    ASSERT_TRUE(store->set_local_baseline("o1", id, state::LocalState::Hydrated,
                                          static_cast<std::int64_t>(content.size()), std::nullopt,
                                          std::nullopt));
  }

  // ASSERT macros need a void function, so this one uses EXPECT and falls back to an empty row
  // when the look-up fails or finds none.
  state::EntryRow project_row() {
    auto found = store->project_root_entry("o1", project);
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : state::EntryRow{};
  }

  platform::DriveRoot drive_root() { return {"o1", "Acme", root_of("Acme")}; }

  // Makes a file the service knows nothing of, creating missing parent folders on the way; binary
  // mode keeps the bytes as given.
  static void write_plain(const std::filesystem::path& file, std::string_view content) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << content;
  }

  std::string project, edit, online, clean;
  std::filesystem::path folder, kept_folder;
};

TEST_F(ProjectRemoval, ExcludingCarriesTheEditOutAndRemovesWhatOnlyMirrored) {
  drive();
  hydrate(edit, "edit.txt", "first");
  hydrate(clean, "clean.txt", "read only");
  // Written after the baseline is set, so the file holds 11 bytes where the baseline says 5.
  write_as_program(folder / "edit.txt", "edited here");

  PassSummary summary;
  cfapi::test_support::LogCapture log;
  auto removed = context->remove_project(drive_root(), project_row(), "excluded_here", summary);
  ASSERT_TRUE(removed) << removed.error().display();

  EXPECT_EQ(read(kept_folder / "edit.txt"), "edited here");
  EXPECT_FALSE(std::filesystem::exists(folder)) << "the project's folder is gone";
  // clean.txt and online.txt: having its bytes here does not save an unedited file. edit.txt
  // counts as kept, not deleted.
  EXPECT_EQ(summary.deleted, 2u);
  ASSERT_EQ(summary.removals.size(), 1u);
  const RemovalReport& report = summary.removals[0];
  EXPECT_EQ(report.code, "excluded_here");
  EXPECT_EQ(report.folder, kept_folder.string());
  EXPECT_EQ(report.project, (RemovedProject{project, "Bridge", "Projects/Bridge"}));
  EXPECT_EQ(report.kept, 1u);
  EXPECT_EQ(report.deleted, 2u);
  EXPECT_TRUE(store->entries_under("o1", "Projects/Bridge")->empty());
  // The project's root row goes too once nothing is left in the folder; compare the held-open case
  // below, where it stays.
  EXPECT_EQ(*store->project_root_entry("o1", project), std::nullopt);
  EXPECT_EQ(log.lines_with("carried out of the drive with its project").size(), 1u);
  const auto info = log.lines_with("project taken off this computer");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_NE(info[0].find("kept=1"), std::string::npos) << info[0];
  EXPECT_NE(info[0].find("left=0"), std::string::npos) << info[0];
}

TEST_F(ProjectRemoval, NothingOfTheUsersIsNotAnnouncedWhenExcluded) {
  drive();
  PassSummary summary;
  ASSERT_TRUE(context->remove_project(drive_root(), project_row(), "excluded_here", summary));
  EXPECT_EQ(summary.deleted, 3u);
  EXPECT_FALSE(std::filesystem::exists(folder));
  // Three placeholders were deleted, yet with this code a removal that kept nothing adds no
  // report.
  EXPECT_TRUE(summary.removals.empty());
  EXPECT_FALSE(std::filesystem::exists(kept_folder));
}

// The projects check reads the projects the drive holds through their own rows: a project no
// longer listed is taken off, one listed and not held asks for a listing, and the drive's
// other rows are not walked.
TEST_F(ProjectRemoval, TheProjectsCheckReadsTheProjectsRowsAlone) {
  drive();
  service.remove("o1", test::FakeKind::ProjectRoot, project);
  service.add_project("o1", {.name = "Tower"});
  PassSummary summary;
  // The SQL fragment stands for a walk over the drive's rows, and of(0) below reads the count for
  // this first fragment.
  const testing::StatementCount count(*store, {"ORDER BY entity_id LIMIT ?2"});
  auto missing = context->check_projects(drive_root(), summary);
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_TRUE(*missing) << "Tower is listed and not held";
  EXPECT_EQ(count.of(0), 0u) << "the drive's rows were walked";
  EXPECT_FALSE(std::filesystem::exists(folder));
  ASSERT_EQ(summary.removals.size(), 1u);
  // Here check_projects chooses the code itself: a project gone from the service's listing is
  // reported as lost access, even though nothing was kept.
  EXPECT_EQ(summary.removals[0].code, "no_project_access");
}

// The same untouched drive as in the excluded case; only the code differs, and with this one a
// removal that kept nothing still gives a report.
TEST_F(ProjectRemoval, NothingOfTheUsersIsAnnouncedOnceWhenAccessWasLost) {
  drive();
  PassSummary summary;
  ASSERT_TRUE(context->remove_project(drive_root(), project_row(), "no_project_access", summary));
  EXPECT_EQ(summary.deleted, 3u);
  EXPECT_FALSE(std::filesystem::exists(folder));
  ASSERT_EQ(summary.removals.size(), 1u);
  EXPECT_EQ(summary.removals[0].code, "no_project_access");
  EXPECT_EQ(summary.removals[0].kept, 0u);
  // The folder is gone, so the record is forgotten: a later removal is announced afresh.
  EXPECT_EQ(state->note_project_removal("o1", project, 0), (SyncState::RemovalNote{true, 0}));
}

TEST_F(ProjectRemoval, AFileHeldOpenStaysUntilALaterAttemptCarriesItOut) {
  drive();
  hydrate(edit, "edit.txt", "first");
  write_as_program(folder / "edit.txt", "edited here");
  const state::EntryRow root_row = project_row();

  // A share mode of 0 refuses other opens while the handle lives, which is what stops the file
  // from being carried out.
  auto held = host::sim::Program::open((folder / "edit.txt").string(), host::fs::GENERIC_READ, 0);
  ASSERT_TRUE(held);
  PassSummary first;
  cfapi::test_support::LogCapture log;
  // One stuck file does not make the call fail: it is logged, the other two files are deleted, and
  // the root row is left behind.
  ASSERT_TRUE(context->remove_project(drive_root(), root_row, "no_project_access", first));
  EXPECT_TRUE(std::filesystem::exists(folder / "edit.txt"));
  EXPECT_EQ(log.lines_with("a file could not be carried out of the drive with its project").size(),
            1u);
  EXPECT_TRUE(*store->project_root_entry("o1", project))
      << "the root row stays for the next attempt";
  // The file's own row is already gone while the file is still on disk, so the second attempt must
  // carry it out without that row.
  EXPECT_EQ(*store->entry("o1", edit), std::nullopt);
  ASSERT_EQ(first.removals.size(), 1u) << "two files deleted";
  EXPECT_EQ(first.removals[0].kept, 0u);
  // Closed before the second attempt, which would otherwise meet the same refusal.
  ASSERT_TRUE(held->close());

  PassSummary second;
  ASSERT_TRUE(context->remove_project(drive_root(), root_row, "no_project_access", second));
  EXPECT_EQ(read(kept_folder / "edit.txt"), "edited here");
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(*store->project_root_entry("o1", project), std::nullopt);
  // The same project is reported again, now with kept at 1 where the first report had 0.
  ASSERT_EQ(second.removals.size(), 1u);
  EXPECT_EQ(second.removals[0].kept, 1u);
}

TEST_F(ProjectRemoval, AQueuedUploadKeepsAnUneditedFile) {
  drive();
  hydrate(clean, "clean.txt", "read only");
  // clean.txt is hydrated but unedited, so it would be deleted as in the first test; this queued
  // upload naming its entity is what makes it the user's.
  ASSERT_TRUE(store->enqueue_pending_op("o1", "upload",
                                        nlohmann::json{{"kind", "upload"},
                                                       {"entity_id", clean},
                                                       {"path", "Projects/Bridge/clean.txt"},
                                                       {"size", 1},
                                                       {"mtime_ms", 1}}
                                            .dump()));
  PassSummary summary;
  ASSERT_TRUE(context->remove_project(drive_root(), project_row(), "excluded_here", summary));
  EXPECT_EQ(read(kept_folder / "clean.txt"), "read only");
  ASSERT_EQ(summary.removals.size(), 1u);
  // The queued upload is counted as dropped and leaves the queue, while the file's content
  // survives in the kept folder.
  EXPECT_EQ(summary.removals[0].dropped, 1u);
  EXPECT_TRUE(store->pending_ops("o1")->empty());
}

TEST_F(ProjectRemoval, UnsentWorkIsWhatTheServiceLacksInsideTheProjectOnly) {
  drive();
  // Only online-only placeholders: nothing.
  auto none = SyncContext::unsent_work_in_project(*store, *platform, drive_root(), project_row());
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(none->files.empty());
  EXPECT_EQ(none->queued, 0u);

  // Hydrated without an edit, so it must not appear among the unsent files below.
  hydrate(clean, "clean.txt", "read only");
  write_plain(folder / "Sub" / "made.txt", "made here");
  // Another project's file, reachable only by reading a '\' in a name as a deeper folder.
  write_plain(root_of("Acme") / "Projects" / "Other" / "secret.txt", "not this project's");
  // The name on disk is ..\Other, a single folder inside Bridge where '\' is an ordinary
  // character. Taken as a separator, Projects/Bridge/..\Other would lead to Projects/Other and its
  // secret.txt.
  std::filesystem::create_directory(folder / "..\\Other");
  // A second way out of the project: following this link would list the other project's file as
  // work in Bridge.
  std::filesystem::create_symlink(root_of("Acme") / "Projects" / "Other" / "secret.txt",
                                  folder / "link.txt");
  const auto op = [](nlohmann::json json) { return json.dump(); };
  ASSERT_TRUE(store->enqueue_pending_op("o1", "create",
                                        op({{"kind", "create"},
                                            {"path", "Projects/Bridge/Sub/made.txt"},
                                            {"size", 1},
                                            {"mtime_ms", 1}})));
  // An inbox drop of the project counts by its project id wherever its path lies.
  ASSERT_TRUE(store->enqueue_pending_op("o1", "drop",
                                        op({{"kind", "drop"},
                                            {"path", "Elsewhere/x.txt"},
                                            {"project_id", project},
                                            {"size", 1},
                                            {"mtime_ms", 1}})));
  // Neither its path nor a project id ties this one to Bridge, so it must not be counted.
  ASSERT_TRUE(store->enqueue_pending_op(
      "o1", "create",
      op({{"kind", "create"}, {"path", "Organisation/other.txt"}, {"size", 1}, {"mtime_ms", 1}})));

  auto work = SyncContext::unsent_work_in_project(*store, *platform, drive_root(), project_row());
  ASSERT_TRUE(work) << work.error().display();
  EXPECT_EQ(work->files, (std::vector<std::string>{"Projects/Bridge/Sub/made.txt"}));
  // Two of the three queued operations: the create by its path under Projects/Bridge and the drop
  // by its project id.
  EXPECT_EQ(work->queued, 2u);
}

}  // namespace
}  // namespace yavorn::sync
