// The intake run by run over a real root, store and platform adapter: new items, edits,
// moves, deletes and copies turned into queued operations byte for byte, and what stays out
// of the queue.
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/naming.h"
#include "log/text.h"
#include "support/sim.h"
#include "unit/cfapi/log_capture.h"
#include "unit/writeback/intake_fixture.h"

namespace yavorn::writeback {
namespace {

using state::EntityType;
using testing::IntakeTest;
using yavorn::test::write_file;
using Strings = std::vector<std::string>;
using Counts = std::vector<std::uint64_t>;

bool logged(const std::vector<std::string>& lines, std::string_view level,
            std::string_view message) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(level) != std::string::npos && line.find(message) != std::string::npos;
  });
}
std::size_t count_of(const std::vector<std::string>& lines, std::string_view message) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(message) != std::string::npos;
  });
}

TEST_F(IntakeTest, NewItemsInWritableFoldersAreCreatedOnceSettled) {
  place(folder("f1", "Organisation/Team"));
  write_file(root.root / "Organisation/Team/plan.txt", "plan");
  write_file(root.root / "Organisation/top.txt", "top!!");
  std::filesystem::create_directories(root.root / "Organisation/Team/Sub");
  for (const char* p : {"Organisation/Team/plan.txt", "Organisation/top.txt",
                        "Organisation/Team/Sub", "Organisation/Team/plan.txt"}) {
    hand(p);
  }
  // Decided at the third look, and not again while the bytes stay the same.
  cfapi::test_support::LogCapture capture;
  EXPECT_EQ(runs(5), (Counts{0, 0, 3, 0, 0}));
  EXPECT_TRUE(logged(capture.lines(), "INFO",
                     R"(yavorn_sync::writeback: local change path="Organisation/top.txt" )"
                     R"(scope=Writable local=New remote=Unknown decision=CreateRemote)"));
  hand("Organisation/top.txt");
  EXPECT_EQ(runs(3), (Counts{0, 0, 0}));
  const auto plan = inspect("Organisation/Team/plan.txt");
  const auto top = inspect("Organisation/top.txt");
  EXPECT_EQ(
      queued("o1"),
      (Strings{R"(mkdir {"kind":"mkdir","path":"Organisation/Team/Sub","parent_folder_id":"f1"})",
               R"(create {"kind":"create","path":"Organisation/Team/plan.txt",)"
               R"("parent_folder_id":"f1","size":4,"mtime_ms":)" +
                   std::to_string(plan.mtime_ms) + "}",
               R"(create {"kind":"create","path":"Organisation/top.txt",)"
               R"("parent_folder_id":null,"size":5,"mtime_ms":)" +
                   std::to_string(top.mtime_ms) + "}"}));
}

// The observed paths are looked at in chunks; every one of many is looked at in every run.
TEST_F(IntakeTest, ManyNewFilesAreEachDecidedAtTheirThirdLook) {
  place(folder("f1", "Organisation/Team"));
  constexpr int kFiles = 601;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = "Organisation/Team/f" + std::to_string(i) + ".txt";
    write_file(root.root / path, "x");
    hand(path);
  }
  EXPECT_EQ(runs(4), (Counts{0, 0, kFiles, 0}));
  EXPECT_EQ(queued("o1").size(), static_cast<std::size_t>(kFiles));
}

TEST_F(IntakeTest, AFileChangingAtEveryLookIsNeverDecided) {
  write_file(root.root / "Organisation/grow.txt", "a");
  hand("Organisation/grow.txt");
  std::string text = "a";
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(runs(1), (Counts{0}));
    text += "a";
    write_file(root.root / "Organisation/grow.txt", text);
  }
  EXPECT_TRUE(queued("o1").empty());
}

TEST_F(IntakeTest, InboxFilesAreDroppedAndInboxFoldersLeftAlone) {
  auto inbox = row("i1", EntityType::ProjectInbox, "Projects/P/_Inbox");
  inbox.project_id = "p1";
  place(row("p1", EntityType::ProjectRoot, "Projects/P"));
  place(inbox);
  write_file(root.root / "Projects/P/_Inbox/scan.pdf", "pdf");
  std::filesystem::create_directories(root.root / "Projects/P/_Inbox/dir");
  hand("Projects/P/_Inbox/scan.pdf");
  hand("Projects/P/_Inbox/dir");
  EXPECT_EQ(runs(3), (Counts{0, 0, 1}));
  EXPECT_EQ(queued("o1"),
            (Strings{R"(drop {"kind":"drop","path":"Projects/P/_Inbox/scan.pdf",)"
                     R"("project_id":"p1","size":3,"mtime_ms":)" +
                     std::to_string(inspect("Projects/P/_Inbox/scan.pdf").mtime_ms) + "}"}));
  EXPECT_TRUE(exists("Projects/P/_Inbox/dir"));
}

TEST_F(IntakeTest, AFileInANewFolderWaitsForItAtDoublingIntervals) {
  std::filesystem::create_directories(root.root / "Organisation/New");
  write_file(root.root / "Organisation/New/a.txt", "a");
  hand("Organisation/New/a.txt");
  // Decided (and kept waiting) at runs 3, 5, 9 and 17.
  {
    cfapi::test_support::LogCapture capture;
    EXPECT_EQ(runs(16), Counts(16, 0));
    EXPECT_EQ(count_of(capture.lines(), "waiting for its folder to be created"), 3u);
  }
  EXPECT_TRUE(queued("o1").empty());
  // The folder is recorded; the file is decided at its next due look (run 17) and created.
  ASSERT_TRUE(store->upsert_entry(folder("f9", "Organisation/New")));
  EXPECT_EQ(runs(1), (Counts{1}));
  ASSERT_EQ(queued("o1").size(), 1u);
  EXPECT_NE(queued("o1")[0].find(R"("parent_folder_id":"f9")"), std::string::npos);
}

// Every name added to a folder moves the folder's own time. What it holds is looked at on its
// own, so a folder being filled is decided at its third look like one left alone.
TEST_F(IntakeTest, AFolderBeingFilledIsDecidedAtItsThirdLook) {
  const std::filesystem::path filled = root.root / "Organisation/New";
  std::filesystem::create_directories(filled);
  hand("Organisation/New");
  auto when = std::filesystem::last_write_time(filled);
  Counts counts;
  for (int i = 0; i < 3; ++i) {
    counts.push_back(runs(1)[0]);
    write_file(filled / ("f" + std::to_string(i) + ".txt"), "x");
    // A time of its own after each name, whatever the grain of the clock.
    when += std::chrono::seconds(1);
    std::filesystem::last_write_time(filled, when);
  }
  EXPECT_EQ(counts, (Counts{0, 0, 1}));
  EXPECT_EQ(
      queued("o1"),
      (Strings{R"(mkdir {"kind":"mkdir","path":"Organisation/New","parent_folder_id":null})"}));
}

// The folder a file waited for is made: the intake is woken, and a run over what that let go
// decides the file at once. Paths looked at by the runs over all keep their own count of looks.
TEST_F(IntakeTest, AMadeFolderWakesTheIntakeForWhatWaitedForIt) {
  using namespace std::chrono_literals;
  std::filesystem::create_directories(root.root / "Organisation/New");
  write_file(root.root / "Organisation/New/a.txt", "a");
  hand("Organisation/New/a.txt");
  EXPECT_EQ(runs(3), (Counts{0, 0, 0}));  // kept waiting for its folder at the third
  write_file(root.root / "Organisation/b.txt", "b");
  hand("Organisation/b.txt");
  // Handing a path wakes the intake; here a run over all takes it.
  EXPECT_EQ(writeback->intake_wake().wait_for(0ms), WakeSignal::Outcome::Woken);
  EXPECT_EQ(runs(1), (Counts{0}));  // b.txt's first look
  EXPECT_EQ(writeback->intake_wake().wait_for(0ms), WakeSignal::Outcome::TimedOut);

  ASSERT_TRUE(store->upsert_entry(folder("f9", "Organisation/New")));
  writeback->release_parked_children(root.organisation_id, "Organisation/New");
  EXPECT_EQ(writeback->intake_wake().wait_for(0ms), WakeSignal::Outcome::Woken);
  auto released = writeback->scan_local_changes(Writeback::Looks::Released);
  ASSERT_TRUE(released) << released.error().display();
  EXPECT_EQ(*released, 1u);
  ASSERT_EQ(queued("o1").size(), 1u);
  EXPECT_NE(queued("o1")[0].find(R"("path":"Organisation/New/a.txt","parent_folder_id":"f9")"),
            std::string::npos)
      << queued("o1")[0];
  // Nothing waits there any more: no wake.
  writeback->release_parked_children(root.organisation_id, "Organisation/New");
  EXPECT_EQ(writeback->intake_wake().wait_for(0ms), WakeSignal::Outcome::TimedOut);
  // b.txt was not looked at by that run: its third look is the second run over all from here.
  EXPECT_EQ(runs(2), (Counts{0, 1}));
}

// A new file gets its first look as soon as it is handed, and its next two an interval apart on
// a rhythm of its own: it is decided two intervals after it was handed, never sooner, whatever
// runs come between.
TEST_F(IntakeTest, ANewFileIsLookedAtWhenHandedAndDecidedTwoIntervalsLater) {
  using namespace std::chrono_literals;
  using Looks = Writeback::Looks;
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  auto now = start;
  writeback->set_intake_clock([&now] { return now; });
  writeback->set_look_interval(2s);
  write_file(root.root / "Organisation/new.txt", "new");
  hand("Organisation/new.txt");
  EXPECT_EQ(writeback->intake_wake().wait_for(0ms), WakeSignal::Outcome::Woken);

  struct Step {
    std::chrono::milliseconds at;
    Looks looks;
    std::uint64_t queued;
    std::optional<std::chrono::milliseconds> next_look;
  };
  const Step steps[] = {
      {0ms, Looks::Due, 0, 2000ms},     // its first look, as it is handed
      {1000ms, Looks::All, 0, 2000ms},  // a run over all is not its look
      {1999ms, Looks::Due, 0, 2000ms},  // not due yet
      {2000ms, Looks::Due, 0, 4000ms},  // its second look
      {3000ms, Looks::All, 0, 4000ms},       {3999ms, Looks::Due, 0, 4000ms},
      {4000ms, Looks::Due, 1, std::nullopt},  // its third: decided
      {6000ms, Looks::All, 0, std::nullopt},
  };
  for (const Step& step : steps) {
    now = start + step.at;
    auto queued = writeback->scan_local_changes(step.looks);
    ASSERT_TRUE(queued) << queued.error().display();
    EXPECT_EQ(*queued, step.queued) << "at " << step.at.count() << " ms";
    const auto next = writeback->next_own_look();
    EXPECT_EQ(next, step.next_look ? std::optional(start + *step.next_look) : std::nullopt)
        << "at " << step.at.count() << " ms";
  }
  EXPECT_EQ(queued("o1").size(), 1u);
}

// A program's first write often comes just after its create was handed and looked at: handed
// again for that write, the path's rhythm starts again with a look soon (one looked at with the
// runs over all takes a rhythm of its own), and the file is decided two intervals after that
// look, not an interval or two later on its old rhythm. A hand that brings no change never
// makes the deciding look come sooner than two intervals after the file was first found as it
// is; a path found unchanged already by the runs over all stays with them; and a file the last
// look missed keeps its looks an interval apart.
TEST_F(IntakeTest, APathHandedAgainIsLookedAtSoonButNeverDecidedSooner) {
  using namespace std::chrono_literals;
  using Looks = Writeback::Looks;
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  auto now = start;
  writeback->set_intake_clock([&now] { return now; });
  writeback->set_look_interval(2s);
  struct Step {
    std::chrono::milliseconds at;
    Looks looks;
    std::optional<std::string> write;  // then handed, before the run
    bool hand = false;                 // handed unchanged, before the run
    std::uint64_t queued = 0;
    std::optional<std::chrono::milliseconds> next_look;
  };
  const auto none = std::nullopt;
  struct Case {
    std::string path;
    std::optional<std::string> created;  // none: nothing at the path; handed before the steps
    std::vector<Step> steps;
  };
  const Case cases[] = {
      // Created empty, looked at, then written.
      {"Organisation/written.txt",
       "",
       {{0ms, Looks::Due, none, false, 0, 2000ms},
        {100ms, Looks::Due, "written", false, 0, 250ms},  // an eighth of an interval after
        {250ms, Looks::Due, none, false, 0, 2250ms},
        {2250ms, Looks::Due, none, false, 0, 4250ms},
        {4250ms, Looks::Due, none, false, 1, none}}},
      {"Organisation/unchanged.txt",
       "whole",
       {{0ms, Looks::Due, none, false, 0, 2000ms},
        {100ms, Looks::Due, none, true, 0, 250ms},
        {250ms, Looks::Due, none, false, 0, 4000ms},  // as at 0: two intervals after 0
        {2250ms, Looks::Due, none, false, 0, 4000ms},
        {4000ms, Looks::Due, none, false, 1, none}}},
      // First looked at by a run over all.
      {"Organisation/observed.txt",
       "seen",
       {{0ms, Looks::All, none, false, 0, none},
        {100ms, Looks::Due, "seen again", false, 0, 350ms},  // an eighth after the hand
        {350ms, Looks::Due, none, false, 0, 2350ms},
        {1000ms, Looks::All, none, false, 0, 2350ms},  // not its look any more
        {2350ms, Looks::Due, none, false, 0, 4350ms},
        {4350ms, Looks::Due, none, false, 1, none}}},
      {"Organisation/steady.txt",
       "steady",
       {{0ms, Looks::All, none, false, 0, none},
        {2000ms, Looks::All, none, false, 0, none},
        {2100ms, Looks::Due, none, true, 0, none},
        {4000ms, Looks::All, none, false, 1, none}}},
      {"Organisation/gone.txt",
       none,
       {{0ms, Looks::Due, none, false, 0, 2000ms},
        {100ms, Looks::Due, none, true, 0, 2000ms},  // its absence counts an interval apart
        {250ms, Looks::Due, none, false, 0, 2000ms}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto file = root.root / c.path;
    if (c.created) write_file(file, *c.created);
    now = start;
    hand(c.path);
    for (const Step& step : c.steps) {
      now = start + step.at;
      if (step.write) {
        write_file(file, *step.write);
        hand(c.path);
      }
      if (step.hand) hand(c.path);
      auto queued = writeback->scan_local_changes(step.looks);
      ASSERT_TRUE(queued) << queued.error().display();
      EXPECT_EQ(*queued, step.queued) << "at " << step.at.count() << " ms";
      EXPECT_EQ(writeback->next_own_look(),
                step.next_look ? std::optional(start + *step.next_look) : std::nullopt)
          << "at " << step.at.count() << " ms";
    }
  }
}

// A look that comes due while a run goes on (here while the run looks at 40 new files, the
// intake's clock moving a millisecond at every reading) was not missed: the path keeps it, and
// the next run takes it, instead of its rhythm moving on without a look.
TEST_F(IntakeTest, ALookDueWhileARunGoesOnIsTakenByTheNextRun) {
  using namespace std::chrono_literals;
  using Looks = Writeback::Looks;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  writeback->set_intake_clock([&now] { return now += 1ms; });
  writeback->set_look_interval(2s);
  write_file(root.root / "Organisation/b.txt", "b");
  hand("Organisation/b.txt");
  ASSERT_TRUE(writeback->scan_local_changes(Looks::Due));
  const auto b_due = writeback->next_own_look();
  ASSERT_TRUE(b_due);

  for (int i = 0; i < 40; ++i) {
    const std::string path = "Organisation/c" + std::to_string(i) + ".txt";
    write_file(root.root / path, "a");
    hand(path);
  }
  // The run begins before b.txt's look is due and ends after it; the new files sort after it.
  now = *b_due - 20ms;
  ASSERT_TRUE(writeback->scan_local_changes(Looks::Due));
  ASSERT_GT(now, *b_due);
  EXPECT_EQ(writeback->next_own_look(), b_due);

  // The next run looks at it, and its third look, an interval later, decides it.
  ASSERT_TRUE(writeback->scan_local_changes(Looks::Due));
  EXPECT_GT(writeback->next_own_look(), b_due);
  now = *b_due + 3s;
  ASSERT_TRUE(writeback->scan_local_changes(Looks::Due));
  const auto rows = queued("o1");
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](const std::string& row) {
                            return row.find(R"("path":"Organisation/b.txt")") != std::string::npos;
                          }),
            1);
}

// A path on its own rhythm that no look reaches (here one that cannot be observed) moves on all
// the same: its next look is never left due in the past, which would wake the local watch
// again at once, and after three runs it leaves its rhythm.
TEST_F(IntakeTest, APathNoLookReachesNeverLeavesItsLookDueInThePast) {
  using namespace std::chrono_literals;
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  auto now = start;
  writeback->set_intake_clock([&now] { return now; });
  writeback->set_look_interval(2s);
  hand("Organisation/a/../b.txt");
  for (int run = 0; run < 3; ++run) {
    now = start + run * 2s;
    auto due = writeback->scan_local_changes(Writeback::Looks::Due);
    ASSERT_TRUE(due) << due.error().display();
    EXPECT_EQ(writeback->next_own_look(), run < 2 ? std::optional(now + 2s) : std::nullopt)
        << "run " << run;
  }
}

TEST_F(IntakeTest, AVanishedUnrecordedPathIsDroppedNotKeptWaiting) {
  hand("Organisation/Nowhere/gone.txt");
  EXPECT_EQ(runs(2), (Counts{0, 0}));
  // Dropped from observation at its decision: handing it again starts over, nothing queued.
  cfapi::test_support::LogCapture capture;
  EXPECT_EQ(runs(4), Counts(4, 0));
  EXPECT_FALSE(logged(capture.lines(), "DEBUG", "waiting for its folder to be created"));
}

TEST_F(IntakeTest, AnEditedDocumentIsUploadedAndTheSameEditOnlyOnce) {
  const auto doc = hydrated(row("d1", EntityType::Document, "Organisation/report.txt"), "v1");
  save("Organisation/report.txt", "version 2");
  hand("Organisation/report.txt");
  EXPECT_EQ(runs(3), (Counts{0, 0, 1}));
  const auto now_item = inspect("Organisation/report.txt");
  EXPECT_EQ(queued("o1"), (Strings{R"(upload {"kind":"upload","entity_id":"d1",)"
                                   R"("path":"Organisation/report.txt","size":9,"mtime_ms":)" +
                                   std::to_string(now_item.mtime_ms) + "}"}));
  // Handed again unchanged: the equal upload is already queued.
  hand("Organisation/report.txt");
  EXPECT_EQ(runs(3), (Counts{0, 0, 0}));
  EXPECT_EQ(queued("o1").size(), 1u);
}

TEST_F(IntakeTest, AVanishedDocumentIsHeldTwiceThenDeleted) {
  const auto doc = hydrated(row("d1", EntityType::Document, "Organisation/old.txt"), "old");
  std::filesystem::remove(root.root / "Organisation/old.txt");
  hand("Organisation/old.txt");
  // Missing looks 1-2 hold it, 3-4 hold it again; a second walk must miss it too before the
  // delete goes, so looks 5-8 hold it once more, and 9-10 let it go.
  EXPECT_EQ(runs(10), (Counts{0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  // With the revision the user deleted, which the executor finds again before sending.
  EXPECT_EQ(queued("o1"), (Strings{R"(delete {"kind":"delete","entity_id":"d1",)"
                                   R"("base":{"version":null,"checksum":")" +
                                   *doc.checksum + R"("}})"}));
}

TEST_F(IntakeTest, ACopyThenDeleteIsOneRename) {
  const auto doc = hydrated(row("d1", EntityType::Document, "Organisation/a.txt"), "same bytes");
  place(folder("f1", "Organisation/B"));
  std::filesystem::copy_file(root.root / "Organisation/a.txt", root.root / "Organisation/B/a.txt");
  std::filesystem::remove(root.root / "Organisation/a.txt");
  hand("Organisation/a.txt");
  EXPECT_EQ(runs(2), (Counts{0, 0}));  // the delete is held
  hand("Organisation/B/a.txt");
  EXPECT_EQ(runs(6), (Counts{0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(queued("o1"),
            (Strings{R"(rename {"kind":"rename","entity_id":"d1","to":"Organisation/B/a.txt"})"}));
}

TEST_F(IntakeTest, ACopyOfAViewOnlyDocumentIsANewFileNotAMove) {
  auto doc = row("d1", EntityType::Document, "Organisation/RO/a.txt");
  doc.read_only = true;
  place(folder("ro", "Organisation/RO", true));
  doc = hydrated(doc, "view only bytes");
  std::filesystem::copy_file(root.root / "Organisation/RO/a.txt", root.root / "Organisation/a.txt");
  std::filesystem::remove(root.root / "Organisation/RO/a.txt");
  hand("Organisation/RO/a.txt");
  EXPECT_EQ(runs(2), (Counts{0, 0}));
  hand("Organisation/a.txt");
  EXPECT_EQ(runs(6), (Counts{0, 0, 1, 0, 0, 0}));
  const auto copy = inspect("Organisation/a.txt");
  EXPECT_EQ(queued("o1"), (Strings{R"(create {"kind":"create","path":"Organisation/a.txt",)"
                                   R"("parent_folder_id":null,"size":15,"mtime_ms":)" +
                                   std::to_string(copy.mtime_ms) + "}"}));
  // The view-only document came back as its placeholder.
  EXPECT_EQ(inspect("Organisation/RO/a.txt").entity, "d1");
}

TEST_F(IntakeTest, AMovedPlaceholderIsOneRenameAndItsOldPathNoDelete) {
  place(row("d1", EntityType::Document, "Organisation/x.txt", 5));
  place(folder("f1", "Organisation/F"));
  std::filesystem::rename(root.root / "Organisation/x.txt", root.root / "Organisation/F/y.txt");
  hand("Organisation/x.txt");
  hand("Organisation/F/y.txt");
  EXPECT_EQ(runs(8), (Counts{0, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(queued("o1"),
            (Strings{R"(rename {"kind":"rename","entity_id":"d1","to":"Organisation/F/y.txt"})"}));
}

TEST_F(IntakeTest, AMovedPlaceholderWhoseServiceSideChangedKeepsItsRecordedPath) {
  auto doc = hydrated(row("d1", EntityType::Document, "Organisation/x.txt"), "abc", "newer");
  place(folder("f1", "Organisation/F"));
  std::filesystem::rename(root.root / "Organisation/x.txt", root.root / "Organisation/F/y.txt");
  hand("Organisation/F/y.txt");
  EXPECT_EQ(runs(3), (Counts{0, 0, 1}));
  EXPECT_EQ(queued("o1"),
            (Strings{R"(rename {"kind":"rename","entity_id":"d1","to":"Organisation/F/y.txt"})"}));
  // The rename has something to send: the row still names the old path; the service's
  // version stands at the new path as a placeholder with no baseline.
  const auto now_row = entry("d1");
  ASSERT_TRUE(now_row);
  EXPECT_EQ(now_row->path, "Organisation/x.txt");
  EXPECT_EQ(now_row->local_state, state::LocalState::Placeholder);
  EXPECT_FALSE(now_row->local_size || now_row->local_mtime || now_row->local_checksum);
  const auto placed = inspect("Organisation/F/y.txt");
  EXPECT_EQ(placed.is_placeholder, platform::PlaceholderKnown::Yes);
  EXPECT_FALSE(placed.full);
  EXPECT_EQ(placed.entity, "d1");
}

TEST_F(IntakeTest, BothSidesChangedKeepsAConflictedCopy) {
  place(folder("f1", "Organisation/Team"));
  auto doc = hydrated(row("d1", EntityType::Document, "Organisation/Team/Plan.xlsx"), "base",
                      "service-changed");
  save("Organisation/Team/Plan.xlsx", "mine!");
  // The first name is taken by something else: the copy goes to the next one.
  write_file(root.root / "Organisation/Team/Plan (conflicted copy on LAPTOP-7 2025-03-09).xlsx",
             "other");
  hand("Organisation/Team/Plan.xlsx");
  EXPECT_EQ(runs(3), (Counts{0, 0, 1}));
  const std::string copy =
      "Organisation/Team/Plan (conflicted copy on LAPTOP-7 2025-03-09) (2).xlsx";
  EXPECT_EQ(content(copy), "mine!");
  EXPECT_EQ(content("Organisation/Team/Plan (conflicted copy on LAPTOP-7 2025-03-09).xlsx"),
            "other");
  const auto back = inspect("Organisation/Team/Plan.xlsx");
  EXPECT_EQ(back.is_placeholder, platform::PlaceholderKnown::Yes);
  EXPECT_FALSE(back.full);
  EXPECT_EQ(back.entity, "d1");
  EXPECT_EQ(conflicts(),
            (Strings{"d1|Organisation/Team/Plan.xlsx|" + copy + "|both sides changed the file"}));
  const auto now_row = entry("d1");
  EXPECT_FALSE(now_row->local_size || now_row->local_mtime || now_row->local_checksum);
  EXPECT_TRUE(queued("o1").empty());
}

TEST_F(IntakeTest, AFileSavedWhileItWasSetAsideStays) {
  auto doc = hydrated(row("d1", EntityType::Document, "Organisation/Plan.xlsx"), "base", "svc");
  save("Organisation/Plan.xlsx", "mine");
  auto seen = inspect("Organisation/Plan.xlsx");
  // What the intake saw is older than what is on disk now.
  seen.mtime_ms -= 5000;
  ASSERT_TRUE(writeback->keep_conflicted_copy(root, doc, seen));
  const std::string copy = "Organisation/Plan (conflicted copy on LAPTOP-7 2025-03-09).xlsx";
  EXPECT_EQ(content(copy), "mine");
  EXPECT_EQ(content("Organisation/Plan.xlsx"), "mine");
  EXPECT_TRUE(conflicts().empty());
  EXPECT_EQ(platform->take_handed_paths("o1"), (Strings{"Organisation/Plan.xlsx"}));
}

TEST_F(IntakeTest, NoFreeCopyNameLeavesTheFile) {
  auto doc = hydrated(row("d1", EntityType::Document, "Organisation/a.txt"), "base", "svc");
  save("Organisation/a.txt", "mine");
  for (std::uint32_t n = 0; n < 51; ++n) {
    write_file(root.root / "Organisation" /
                   naming::conflicted_copy_name("a.txt", "LAPTOP-7", "2025-03-09", n),
               "x");
  }
  auto kept = writeback->keep_conflicted_copy(root, doc, inspect("Organisation/a.txt"));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().display(), "no free name left in Organisation");
  EXPECT_EQ(content("Organisation/a.txt"), "mine");
}

TEST_F(IntakeTest, AnEditedRegisterDocumentGoesToTheInboxAndIsPutBack) {
  place(row("p1", EntityType::ProjectRoot, "Projects/P"));
  auto inbox = row("i1", EntityType::ProjectInbox, "Projects/P/_Inbox");
  inbox.project_id = "p1";
  place(inbox);
  auto doc = row("r1", EntityType::ProjectDocument, "Projects/P/Spec.docx");
  doc.project_id = "p1";
  doc = hydrated(doc, "register");
  save("Projects/P/Spec.docx", "edited here");
  hand("Projects/P/Spec.docx");
  EXPECT_EQ(runs(3), (Counts{0, 0, 0}));
  const std::string copy = "Projects/P/_Inbox/Spec (edited on LAPTOP-7 2025-03-09).docx";
  EXPECT_EQ(content(copy), "edited here");
  EXPECT_EQ(conflicts(), (Strings{"r1|Projects/P/Spec.docx|" + copy +
                                  "|the project register is read-only; the edit was moved to the "
                                  "project inbox"}));
  const auto back = inspect("Projects/P/Spec.docx");
  EXPECT_EQ(back.is_placeholder, platform::PlaceholderKnown::Yes);
  EXPECT_FALSE(back.full);
  EXPECT_TRUE(queued("o1").empty());
}

TEST_F(IntakeTest, ARegisterFileHoldingTheRegistersBytesIsTakenBack) {
  place(row("p1", EntityType::ProjectRoot, "Projects/P"));
  auto doc = row("r1", EntityType::ProjectDocument, "Projects/P/Spec.docx");
  doc = hydrated(doc, "register");
  // A program replaced the placeholder by an ordinary file with the very same bytes.
  std::filesystem::remove(root.root / "Projects/P/Spec.docx");
  write_file(root.root / "Projects/P/Spec.docx", "register");
  hand("Projects/P/Spec.docx");
  EXPECT_EQ(runs(3), (Counts{0, 0, 0}));
  const auto back = inspect("Projects/P/Spec.docx");
  EXPECT_EQ(back.is_placeholder, platform::PlaceholderKnown::Yes);
  EXPECT_EQ(back.entity, "r1");
  EXPECT_EQ(content("Projects/P/Spec.docx"), "register");
  EXPECT_EQ(entry("r1")->local_mtime, back.mtime_ms);
  EXPECT_TRUE(conflicts().empty());
}

TEST_F(IntakeTest, AMovedRegisterItemIsPutBackUnlessItsOldNameIsTaken) {
  place(row("p1", EntityType::ProjectRoot, "Projects/P"));
  place(row("r1", EntityType::ProjectDocument, "Projects/P/a.pdf", 4));
  place(row("r2", EntityType::ProjectDocument, "Projects/P/b.pdf", 4));
  std::filesystem::create_directories(root.root / "Projects/P/Moved");
  std::filesystem::rename(root.root / "Projects/P/a.pdf", root.root / "Projects/P/Moved/a.pdf");
  std::filesystem::rename(root.root / "Projects/P/b.pdf", root.root / "Projects/P/Moved/b.pdf");
  // Something of the user's now has b.pdf's old name.
  write_file(root.root / "Projects/P/b.pdf", "users own");
  hand("Projects/P/Moved/a.pdf");
  hand("Projects/P/Moved/b.pdf");
  EXPECT_EQ(runs(3), (Counts{0, 0, 0}));
  EXPECT_FALSE(exists("Projects/P/Moved/a.pdf"));
  EXPECT_EQ(inspect("Projects/P/a.pdf").entity, "r1");
  EXPECT_TRUE(exists("Projects/P/Moved/b.pdf"));
  EXPECT_EQ(content("Projects/P/b.pdf"), "users own");
  EXPECT_TRUE(queued("o1").empty());
}

TEST_F(IntakeTest, AnEditedViewOnlyDocumentIsCarriedToKeptFiles) {
  place(folder("ro", "Organisation/RO", true));
  auto doc = row("d1", EntityType::Document, "Organisation/RO/v.txt");
  doc.read_only = true;
  doc = hydrated(doc, "theirs");
  // Written past the read-only attribute, as a program that clears it first would.
  write_file(root.root / "Organisation/RO/v.txt", "mine now");
  hand("Organisation/RO/v.txt");
  EXPECT_EQ(runs(3), (Counts{0, 0, 0}));
  const auto kept = dir / "roots" / "Kept files" / "Acme" / "Organisation" / "RO" / "v.txt";
  EXPECT_EQ(yavorn::test::read_file(kept), "mine now");
  EXPECT_EQ(conflicts(), (Strings{"d1|Organisation/RO/v.txt|" + kept.string() +
                                  "|this computer may view this document but not change it; the "
                                  "edit made here was kept"}));
  EXPECT_EQ(inspect("Organisation/RO/v.txt").entity, "d1");
  EXPECT_TRUE(queued("o1").empty());
}

TEST_F(IntakeTest, NewItemsInReadOnlyAreasAreRefusedOnceAndEmptyFoldersRemoved) {
  place(row("p1", EntityType::ProjectRoot, "Projects/P"));
  write_file(root.root / "Projects/P/mine.txt", "mine");
  write_file(root.root / "stray.txt", "stray");
  std::filesystem::create_directories(root.root / "Projects/P/Empty");
  cfapi::test_support::LogCapture capture;
  hand("Projects/P/mine.txt");
  hand("stray.txt");
  hand("Projects/P/Empty");
  EXPECT_EQ(runs(3), (Counts{0, 0, 0}));
  hand("Projects/P/mine.txt");
  EXPECT_EQ(runs(3), (Counts{0, 0, 0}));
  const auto lines = capture.lines();
  // Once for each of the two refused files.
  EXPECT_EQ(
      count_of(lines, "a file in the project tree that Yavorn cannot accept; left where it is"),
      2u);
  EXPECT_TRUE(logged(lines, "DEBUG", "still refused"));
  EXPECT_TRUE(logged(lines, "INFO", "removed an empty folder made in the project register"));
  EXPECT_TRUE(exists("Projects/P/mine.txt"));
  EXPECT_TRUE(exists("stray.txt"));
  EXPECT_FALSE(exists("Projects/P/Empty"));
  EXPECT_TRUE(queued("o1").empty());
}

TEST_F(IntakeTest, LinksAndRefusedNamesAreNeverSynced) {
  const auto outside = dir / "outside.txt";
  write_file(outside, "secret from outside the drive");
  std::filesystem::create_symlink(outside, root.root / "Organisation/link.txt");
  const std::vector<std::pair<std::string, std::string>> refused = {{"Organisation/a:b.txt", ":"},
                                                                    {"Organisation/a\\b.txt", "\\"},
                                                                    {"Organisation/a*b.txt", "*"},
                                                                    {"Organisation/why?.txt", "?"}};
  for (const auto& [path, character] : refused) write_file(root.root / path, "refused name");
  cfapi::test_support::LogCapture capture;
  hand("Organisation/link.txt");
  for (const auto& [path, character] : refused) hand(path);
  EXPECT_EQ(runs(3), (Counts{0, 0, 0}));
  hand("Organisation/link.txt");
  for (const auto& [path, character] : refused) hand(path);
  EXPECT_EQ(runs(3), (Counts{0, 0, 0}));
  const auto lines = capture.lines();
  EXPECT_EQ(count_of(lines, "a link is not synced; left where it is"), 2u);
  EXPECT_TRUE(logged(lines, "INFO", "a link is not synced; left where it is"));
  EXPECT_TRUE(logged(lines, "DEBUG", "a link is not synced; left where it is"));
  // One INFO line for each name, naming the character; DEBUG when it is seen again.
  for (const auto& [path, character] : refused) {
    SCOPED_TRACE(path);
    std::string fields = "path=";
    log::append_quoted(fields, path);
    fields += " character=";
    log::append_quoted(fields, character);
    EXPECT_EQ(count_of(lines,
                       "INFO yavorn_sync::writeback: not synced: the name holds a "
                       "character the service does not take " +
                           fields),
              1u);
    EXPECT_EQ(count_of(lines,
                       "DEBUG yavorn_sync::writeback: not synced: the name holds a "
                       "character the service does not take " +
                           fields),
              1u);
  }
  EXPECT_FALSE(logged(lines, "DEBUG", "could not observe"));
  EXPECT_TRUE(std::filesystem::is_symlink(root.root / "Organisation/link.txt"));
  EXPECT_TRUE(queued("o1").empty());
}

TEST_F(IntakeTest, EditorsTemporaryFilesAreNeverSent) {
  const Strings temporaries = {"Organisation/.notes.txt.swp", "Organisation/.notes.txt.swx",
                               "Organisation/notes.txt~",     "Organisation/#notes.txt#",
                               "Organisation/.#notes.txt",    "Organisation/.goutputstream-7XQ2K1"};
  for (const std::string& path : temporaries) write_file(root.root / path, "editor's own");
  write_file(root.root / "Organisation/notes.txt", "saved");
  for (const std::string& path : temporaries) hand(path);
  hand("Organisation/notes.txt");
  EXPECT_EQ(runs(4), (Counts{0, 0, 1, 0}));
  const auto notes = inspect("Organisation/notes.txt");
  EXPECT_EQ(queued("o1"), (Strings{R"(create {"kind":"create","path":"Organisation/notes.txt",)"
                                   R"("parent_folder_id":null,"size":5,"mtime_ms":)" +
                                   std::to_string(notes.mtime_ms) + "}"}));
}

TEST_F(IntakeTest, AFileHeldOpenIsDecidedOnceFreeOrAfterFourWaits) {
  auto doc = hydrated(row("d1", EntityType::Document, "Organisation/Plan.xlsx"), "base", "svc");
  save("Organisation/Plan.xlsx", "mine");
  {
    auto held = host::sim::Program::open((root.root / "Organisation/Plan.xlsx").string(),
                                         host::fs::GENERIC_READ | host::fs::GENERIC_WRITE,
                                         host::fs::FILE_SHARE_ALL);
    ASSERT_TRUE(held);
    hand("Organisation/Plan.xlsx");
    // The lease probe fails while it is open; the conflict waits for it.
    EXPECT_EQ(runs(6), Counts(6, 0));
    EXPECT_TRUE(exists("Organisation/Plan.xlsx"));
    EXPECT_TRUE(conflicts().empty());
  }
  EXPECT_EQ(runs(1), (Counts{1}));
  EXPECT_EQ(conflicts().size(), 1u);
}

TEST_F(IntakeTest, AMovedAndEditedDocumentQueuesItsRenameBeforeItsUpload) {
  place(folder("f1", "Organisation/F"));
  hydrated(row("d1", EntityType::Document, "Organisation/a.txt"), "first");
  std::filesystem::rename(root.root / "Organisation/a.txt", root.root / "Organisation/F/b.txt");
  save("Organisation/F/b.txt", "second version");
  hand("Organisation/F/b.txt");
  EXPECT_EQ(runs(3), (Counts{0, 0, 1}));
  const auto moved = inspect("Organisation/F/b.txt");
  EXPECT_EQ(queued("o1"),
            (Strings{R"(rename {"kind":"rename","entity_id":"d1","to":"Organisation/F/b.txt"})",
                     R"(upload {"kind":"upload","entity_id":"d1","path":"Organisation/F/b.txt",)"
                     R"("size":14,"mtime_ms":)" +
                         std::to_string(moved.mtime_ms) + "}"}));
}

TEST_F(IntakeTest, AVanishedDocumentTheServiceChangedComesBackAfterItsHolds) {
  hydrated(row("d1", EntityType::Document, "Organisation/a.txt"), "mine", "theirs");
  std::filesystem::remove(root.root / "Organisation/a.txt");
  hand("Organisation/a.txt");
  EXPECT_EQ(runs(4), (Counts{0, 0, 0, 0}));
  EXPECT_FALSE(exists("Organisation/a.txt"));
  EXPECT_EQ(runs(2), (Counts{0, 0}));
  const auto back = inspect("Organisation/a.txt");
  EXPECT_EQ(back.entity, "d1");
  EXPECT_FALSE(back.full);
  EXPECT_TRUE(queued("o1").empty());
}

TEST_F(IntakeTest, AMovedViewOnlyDocumentIsMovedBackUnlessItsNameIsTaken) {
  place(folder("ro", "Organisation/RO", true));
  for (const char* name : {"a.txt", "b.txt"}) {
    auto doc = row(std::string("d-") + name, EntityType::Document,
                   std::string("Organisation/RO/") + name, 3);
    doc.read_only = true;
    place(doc);
    std::filesystem::rename(root.root / "Organisation/RO" / name,
                            root.root / "Organisation" / name);
    hand(std::string("Organisation/") + name);
  }
  write_file(root.root / "Organisation/RO/b.txt", "someone else's");
  EXPECT_EQ(runs(3), (Counts{0, 0, 0}));
  EXPECT_EQ(inspect("Organisation/RO/a.txt").entity, "d-a.txt");
  EXPECT_FALSE(exists("Organisation/a.txt"));
  EXPECT_EQ(inspect("Organisation/b.txt").entity, "d-b.txt");
  EXPECT_EQ(content("Organisation/RO/b.txt"), "someone else's");
  EXPECT_TRUE(queued("o1").empty());
}

TEST_F(IntakeTest, AnEditedDropInTheInboxBecomesANewDrop) {
  place(row("p1", EntityType::ProjectRoot, "Projects/P"));
  auto inbox = row("i1", EntityType::ProjectInbox, "Projects/P/_Inbox");
  inbox.project_id = "p1";
  place(inbox);
  auto sent = row("s1", EntityType::Document, "Projects/P/_Inbox/sent.pdf");
  sent.project_id = "p1";
  sent = hydrated(sent, "as sent");
  save("Projects/P/_Inbox/sent.pdf", "changed after sending");
  hand("Projects/P/_Inbox/sent.pdf");
  EXPECT_EQ(runs(3), (Counts{0, 0, 0}));
  const std::string copy = "Projects/P/_Inbox/sent (edited on LAPTOP-7 2025-03-09).pdf";
  EXPECT_EQ(content(copy), "changed after sending");
  EXPECT_EQ(conflicts(), (Strings{"s1|Projects/P/_Inbox/sent.pdf|" + copy +
                                  "|a sent drop is read-only; the edit was put into the inbox as "
                                  "a new drop"}));
  EXPECT_EQ(inspect("Projects/P/_Inbox/sent.pdf").entity, "s1");
  // The copy is a new file in the inbox: it goes out as a drop.
  hand(copy);
  EXPECT_EQ(runs(3), (Counts{0, 0, 1}));
  ASSERT_EQ(queued("o1").size(), 1u);
  EXPECT_EQ(queued("o1")[0].substr(0, 5), "drop ");
}

TEST(TodayUtc, CivilDates) {
  EXPECT_EQ(today_utc(0), "1970-01-01");
  EXPECT_EQ(today_utc(-5), "1970-01-01");
  EXPECT_EQ(today_utc(11016LL * 86400), "2000-02-29");
  EXPECT_EQ(today_utc(1'741'478'399), "2025-03-08");
  EXPECT_EQ(today_utc(1'741'478'400), "2025-03-09");
  EXPECT_EQ(today_utc(253402300799), "9999-12-31");
}

}  // namespace
}  // namespace yavorn::writeback
