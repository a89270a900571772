// The launch summary and the withdrawal notices: their texts, how passes add to them, and
// how each is announced once.
#include <gtest/gtest.h>

#include "engine/notices.h"
#include "unit/engine/engine_fixture.h"

namespace yavorn::engine {
namespace {

using testing::EngineTest;

struct LaunchCase {
  std::uint64_t restored, refused, changes;
  std::string text;
};

class LaunchNotice : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(LaunchNotice, HasOneSentencePerNonZeroCount) {
  // The last two fields passed below are the summary's time and message. Neither affects the text,
  // which is built from the three counts alone.
  const auto& c = GetParam();
  EXPECT_EQ(ipc::launch_notice({c.restored, c.refused, c.changes, 0, ""}), c.text);
}

// These are the singular sentences. The joined cases below and the engine tests further down build
// their expected texts from them, so a change of wording is made here once.
const std::string kRestored1 =
    "1 item deleted while Yavorn was closed was put back. Delete it again while Yavorn is "
    "running.";
const std::string kRefused1 =
    "1 item added to a project folder was not accepted. Use the project's _Inbox.";
const std::string kChanges1 = "1 change made while Yavorn was closed is being sent.";

// Sentences come in the order restored, refused, changes, joined by one space, and a zero count
// leaves out its sentence and its space. Counts 1, 0, 3 give the singular restored sentence, a
// space, then "3 changes ... are being sent." The plural changes more than the noun: "it" becomes
// "them" and "a project folder" becomes "project folders".
INSTANTIATE_TEST_SUITE_P(
    Counts, LaunchNotice,
    ::testing::Values(
        LaunchCase{0, 0, 0, ""}, LaunchCase{1, 0, 0, kRestored1}, LaunchCase{0, 1, 0, kRefused1},
        LaunchCase{0, 0, 1, kChanges1},
        LaunchCase{2, 0, 0,
                   "2 items deleted while Yavorn was closed were put back. Delete them again "
                   "while Yavorn is running."},
        LaunchCase{0, 12, 0,
                   "12 items added to project folders were not accepted. Use each project's "
                   "_Inbox."},
        LaunchCase{1, 0, 3, kRestored1 + " 3 changes made while Yavorn was closed are being sent."},
        LaunchCase{1, 1, 1, kRestored1 + " " + kRefused1 + " " + kChanges1}));

// The text is already computed when the case is built in the list below, so the test body only
// compares two strings.
struct WithdrawalCase {
  std::string text;
  std::string expected;
};

class WithdrawalNotice : public ::testing::TestWithParam<WithdrawalCase> {};

TEST_P(WithdrawalNotice, ReadsAsItsTemplate) {
  EXPECT_EQ(GetParam().text, GetParam().expected);
}

// Each of the three notice functions is tried with no kept file, one and several. With none kept
// the folder "/k" is not mentioned. The two access notices then say that the folder was removed,
// while the removal notice says only that it was done as asked.
INSTANTIATE_TEST_SUITE_P(
    Texts, WithdrawalNotice,
    ::testing::Values(
        WithdrawalCase{ipc::drive_withdrawal_notice("Acme", "/k", 0),
                       "You no longer have access to Acme, so its Yavorn Drive folder was "
                       "removed from this computer."},
        WithdrawalCase{ipc::drive_withdrawal_notice("Acme", "/k", 1),
                       "You no longer have access to Acme. 1 file you changed was kept in /k."},
        WithdrawalCase{ipc::drive_withdrawal_notice("Acme", "/k", 4),
                       "You no longer have access to Acme. 4 files you changed were kept in /k."},
        WithdrawalCase{ipc::project_withdrawal_notice("Tower", "Acme", "/k", 0),
                       "You no longer have access to Tower in Acme, so its folder was removed "
                       "from this computer."},
        WithdrawalCase{ipc::project_withdrawal_notice("Tower", "Acme", "/k", 1),
                       "You no longer have access to Tower in Acme. 1 file you changed was kept "
                       "in /k."},
        WithdrawalCase{ipc::project_withdrawal_notice("Tower", "Acme", "/k", 3),
                       "You no longer have access to Tower in Acme. 3 files you changed were "
                       "kept in /k."},
        WithdrawalCase{ipc::removal_notice("Tower", "Acme", "/k", 0),
                       "Tower in Acme was removed from this computer, as you asked."},
        WithdrawalCase{ipc::removal_notice("Tower", "Acme", "/k", 1),
                       "Tower in Acme was removed from this computer, as you asked. 1 file you "
                       "changed was kept in /k."},
        WithdrawalCase{ipc::removal_notice("Tower", "Acme", "/k", 2),
                       "Tower in Acme was removed from this computer, as you asked. 2 files you "
                       "changed were kept in /k."}));

// Builds a pass result that the launch summary will count. Setting swept is what qualifies it: a
// result without that flag is ignored, whatever its counts are.
sync::PassSummary first_pass(std::string organisation, std::uint64_t restored,
                             std::uint64_t refused, std::uint64_t changes) {
  sync::PassSummary s;
  s.organisation = std::move(organisation);
  s.swept = true;
  s.restored = restored;
  s.refused = refused;
  // Changes are counted by distinct path, so each one needs its own name: a count of 3 inserts f0,
  // f1 and f2.
  for (std::uint64_t i = 0; i < changes; ++i) s.nominated_paths.insert("f" + std::to_string(i));
  return s;
}

using Results = std::vector<sync::OrganisationResult>;

TEST_F(EngineTest, LaunchSummaryCountsOnlyFirstSweepsWithSomethingToSay) {
  sync::PassSummary later = first_pass("o1", 5, 5, 5);
  later.swept = false;
  // Each of the three results is left out for its own reason: the first is an error text and not a
  // pass, the second has counts of 5 but swept is false, and the third is a first sweep with
  // nothing in it.
  engine->add_to_launch_summary(
      Results{std::string("server answered 500: x"), later, first_pass("o2", 0, 0, 0)});
  EXPECT_FALSE(engine->launch_summary());
  EXPECT_FALSE(engine->announce_launch_summary());
}

TEST_F(EngineTest, LaunchSummaryGrowsOverPassesAndIsAnnouncedOncePerChange) {
  // The fixture's clock supplies the summary's time, so setting now before each call fixes the
  // expected value.
  now = 100;
  engine->add_to_launch_summary(Results{first_pass("o1", 1, 0, 3)});
  const auto announced = engine->announce_launch_summary();
  ASSERT_TRUE(announced);
  EXPECT_EQ(
      *announced,
      (LaunchSummary{1, 0, 3, 100,
                     kRestored1 + " 3 changes made while Yavorn was closed are being sent."}));
  // Announcing uses up the pending change, so a second call without new results gives nothing.
  EXPECT_FALSE(engine->announce_launch_summary());

  now = 200;
  // Counts add up over passes: 1, 0, 3 plus 0, 1, 0 gives 1, 1, 3. The time moves to the latest
  // addition, the message is built anew from the totals, and the summary is due for announcement
  // again.
  engine->add_to_launch_summary(Results{first_pass("o2", 0, 1, 0)});
  const auto grown = engine->announce_launch_summary();
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->restored, 1u);
  EXPECT_EQ(grown->refused, 1u);
  EXPECT_EQ(grown->changes, 3u);
  EXPECT_EQ(grown->at, 200);
  EXPECT_EQ(grown->message, kRestored1 + " " + kRefused1 +
                                " 3 changes made while Yavorn was closed are being sent.");
  // Announcing doesn't take the summary out of the status, which still returns the same record.
  EXPECT_EQ(engine->launch_summary(), grown);
}

TEST_F(EngineTest, LaunchSummaryTimeIsZeroBeforeTheEpoch) {
  now = 0;
  engine->add_to_launch_summary(Results{first_pass("o1", 0, 0, 1)});
  // A time of 0 is an ordinary value here: the summary is present and carries it.
  ASSERT_TRUE(engine->launch_summary());
  EXPECT_EQ(engine->launch_summary()->at, 0);
}

// Only code and id are moved. The name is read three times, for the kept folder, the project's
// name and its path, so moving it early would leave the later uses empty.
sync::RemovalReport project_report(std::string code, std::string id, std::string name,
                                   std::uint64_t kept) {
  return {std::move(code),
          "/roots/Kept files/" + name,
          sync::RemovedProject{std::move(id), name, "Projects/" + name},
          kept,
          0,
          0};
}

TEST_F(EngineTest, WithdrawalsOfARetractedDriveComeBeforeItsProjects) {
  // Notices take the display name "Acme" from the store; the pass result carries only the id "o1".
  ASSERT_TRUE(store->upsert_organisation("o1", "Acme", true));
  sync::PassSummary s;
  s.organisation = "o1";
  s.retraction = sync::RemovalReport{"drive_disabled", "/roots/Acme", std::nullopt, 2, 1, 0};
  // The code chooses the wording: excluded_here gives "as you asked", while no_project_access
  // gives "You no longer have access".
  s.removals.push_back(project_report("excluded_here", "p1", "Tower", 2));
  s.removals.push_back(project_report("no_project_access", "p2", "Bridge", 0));
  now = 42;
  engine->record_withdrawal(Results{s});

  const auto taken = engine->take_unannounced_withdrawals();
  // One pass result yields three withdrawals here: the drive's own first, without a project id,
  // then the projects in the order of removals.
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0], (Withdrawal{"o1", std::nullopt, "Acme", "/roots/Acme", 2, 42,
                                  "You no longer have access to Acme. 2 files you changed were "
                                  "kept in /roots/Acme."}));
  EXPECT_EQ(taken[1].project_id, "p1");
  EXPECT_EQ(taken[1].name, "Tower");
  EXPECT_EQ(taken[1].message,
            "Tower in Acme was removed from this computer, as you asked. 2 files you changed "
            "were kept in /roots/Kept files/Tower.");
  EXPECT_EQ(taken[2].message,
            "You no longer have access to Bridge in Acme, so its folder was removed from this "
            "computer.");
  // Taking empties the queue of unannounced withdrawals, so each is handed out once.
  EXPECT_TRUE(engine->take_unannounced_withdrawals().empty());
  // The status keeps them after they were announced.
  EXPECT_EQ(engine->withdrawals(), taken);
}

TEST_F(EngineTest, ANewerWithdrawalReplacesTheOlderInTheStatusOnly) {
  ASSERT_TRUE(store->upsert_organisation("o1", "Acme", true));
  sync::PassSummary s;
  s.organisation = "o1";
  s.removals.push_back(project_report("no_project_access", "p1", "Tower", 1));
  engine->record_withdrawal(Results{s});
  // Same organisation and project as before with a new count, so this record replaces the first
  // one in the status.
  s.removals[0].kept = 3;
  sync::PassSummary other;
  other.organisation = "o1";
  other.retraction = sync::RemovalReport{"drive_disabled", "/r", std::nullopt, 0, 0, 0};
  engine->record_withdrawal(Results{s, other});

  // Three withdrawals were recorded, for p1 with 1 kept file, p1 with 3 and the whole drive. The
  // status keeps the newest for each organisation and project, which leaves two. The queue for
  // announcing drops none, so it still hands out all three.
  const auto listed = engine->withdrawals();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].project_id, "p1");
  EXPECT_EQ(listed[0].kept, 3u);
  EXPECT_EQ(listed[1].project_id, std::nullopt);
  EXPECT_EQ(engine->take_unannounced_withdrawals().size(), 3u);
}

TEST_F(EngineTest, WithdrawalOfAnUnknownOrganisationNamesItsId) {
  sync::PassSummary s;
  s.organisation = "org-gone";
  s.retraction = sync::RemovalReport{"access_revoked", "/r", std::nullopt, 0, 0, 0};
  // The organisation isn't in the store, so its id stands in for the name. The error text beside
  // it adds no withdrawal.
  engine->record_withdrawal(Results{s, std::string("failure text")});
  const auto taken = engine->take_unannounced_withdrawals();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].name, "org-gone");
  EXPECT_EQ(taken[0].message,
            "You no longer have access to org-gone, so its Yavorn Drive folder was removed "
            "from this computer.");
}

TEST_F(EngineTest, ClearingForgetsTheSummaryAndEveryWithdrawal) {
  engine->add_to_launch_summary(Results{first_pass("o1", 1, 0, 0)});
  sync::PassSummary s;
  s.organisation = "o1";
  s.retraction = sync::RemovalReport{"drive_disabled", "/r", std::nullopt, 0, 0, 0};
  engine->record_withdrawal(Results{s});
  // Nothing was announced before the clearing, so this also shows that pending announcements go
  // together with the status.
  engine->clear_launch_summary();
  engine->clear_withdrawals();
  EXPECT_FALSE(engine->launch_summary());
  EXPECT_FALSE(engine->announce_launch_summary());
  EXPECT_TRUE(engine->withdrawals().empty());
  EXPECT_TRUE(engine->take_unannounced_withdrawals().empty());
}

}  // namespace
}  // namespace yavorn::engine
