// The engine record: its settings and initial status, the single stored wake, the client slot
// and the status snapshot.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "base/naming.h"
#include "engine/engine.h"
#include "unit/engine/engine_fixture.h"

namespace yavorn::engine {
namespace {

using testing::EngineTest;
using namespace std::chrono_literals;

// A fresh engine has nothing to announce, so both announcing calls come back empty instead of
// failing. The device label is derived again from the device's own name, so this check holds on
// whatever machine runs it.
TEST_F(EngineTest, StartsWithTheFixedSettingsAndNoStatus) {
  EXPECT_EQ(engine->settings.delta_page_size, 500u);
  EXPECT_EQ(engine->settings.tree_page_size, 500u);
  EXPECT_EQ(engine->settings.full_enumeration_interval, std::chrono::seconds(86400));
  EXPECT_EQ(engine->settings.guard_interval, std::chrono::seconds(900));
  EXPECT_EQ(engine->settings.projects_check_interval, std::chrono::seconds(300));
  EXPECT_FALSE(engine->last_error());
  EXPECT_FALSE(engine->launch_summary());
  EXPECT_TRUE(engine->withdrawals().empty());
  EXPECT_TRUE(engine->take_unannounced_withdrawals().empty());
  EXPECT_FALSE(engine->syncing());
  EXPECT_FALSE(engine->announce_launch_summary());
  EXPECT_EQ(engine->roots_dir, dir / "Yavorn Drive");
  EXPECT_EQ(engine->api_base, "http://127.0.0.1:9/api/");
  EXPECT_EQ(engine->writeback->device_label(), naming::device_label(naming::device_name()));
}

TEST_F(EngineTest, WakesWhileNobodyWaitsAreStoredAsOne) {
  engine->wake();
  engine->wake();
  engine->wake();
  // Three wakes with no waiter leave a single stored wake. The first wait consumes it and returns
  // Woken, and the second finds none and runs out its 20 ms. A signal that counted its wakes would
  // return Woken three times.
  EXPECT_EQ(engine->wake_signal().wait_for(10s), WakeSignal::Outcome::Woken);
  EXPECT_EQ(engine->wake_signal().wait_for(20ms), WakeSignal::Outcome::TimedOut);
}

TEST_F(EngineTest, AWakeReachesAWaitingLoop) {
  // The delay gives the main thread time to be waiting already. If the waker still wins the race,
  // its wake is stored and the wait below returns Woken all the same, so the result doesn't hang
  // on timing.
  std::thread waker([this] {
    std::this_thread::sleep_for(20ms);
    engine->wake();
  });
  EXPECT_EQ(engine->wake_signal().wait_for(30s), WakeSignal::Outcome::Woken);
  // The thread must be joined before it goes out of scope, since destroying a joinable std::thread
  // ends the program.
  waker.join();
}

TEST_F(EngineTest, ClientSlotHandsOutItsOwnReferences) {
  EXPECT_EQ(slot->get(), nullptr);
  auto first = client_for("http://127.0.0.1:9/a/");
  slot->set(first);
  const auto taken = slot->get();
  EXPECT_EQ(taken, first);
  // With the test's own reference dropped and the slot emptied next, the one in taken is the last.
  // The use count of 1 at the end proves that the slot kept no hidden copy.
  first.reset();
  slot->set(nullptr);
  EXPECT_EQ(slot->get(), nullptr);
  // The reference taken before the sign-out keeps the client alive.
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->api_base().text(), "http://127.0.0.1:9/a/");
  EXPECT_EQ(taken.use_count(), 1);
}

TEST_F(EngineTest, StatusWhileSignedOutShowsTheConfiguredBaseUnchanged) {
  const auto report = engine->status_report();
  ASSERT_TRUE(report) << report.error().display();
  // The whole dump is compared, so an added, renamed or missing key fails here. While signed out
  // the base keeps its trailing slash, because it is the engine's configured text and not a
  // client's.
  EXPECT_EQ(report->serialize().dump(),
            R"({"apiBase":"http://127.0.0.1:9/api/","lastError":null,"launchSummary":null,)"
            R"("organisations":[],"refusedUploads":[],"signedIn":false,"syncing":false,)"
            R"("transfers":[],"withdrawals":[]})");
}

TEST_F(EngineTest, StatusWhileSignedInShowsTheClientsBaseWithoutTrailingSlashes) {
  // Both slashes at the end have to go, not just one: "/api//" is reported as "/api". The second
  // client below has no slash to strip and must come through unchanged.
  slot->set(client_for("http://127.0.0.1:9/api//"));
  auto report = engine->status_report();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->signed_in);
  EXPECT_EQ(report->api_base, "http://127.0.0.1:9/api");

  slot->set(client_for("http://127.0.0.1:9"));
  report = engine->status_report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->api_base, "http://127.0.0.1:9");
}

TEST_F(EngineTest, StatusListsEveryOrganisationByNameWithItsExclusions) {
  // The organisations are stored as b, then a, while the report must list a, then b, so insertion
  // order can't pass by accident.
  ASSERT_TRUE(store->upsert_organisation("id-b", "b", true));
  ASSERT_TRUE(store->upsert_organisation("id-a", "a", false));
  ASSERT_TRUE(store->set_root("id-b", "/r/b", "Yavorn!S!id-b"));
  ASSERT_TRUE(store->set_cursor("id-b", "cursor-1"));
  ASSERT_TRUE(store->mark_enumerated("id-b"));
  ASSERT_TRUE(store->set_withdrawn("id-a", "drive_disabled"));
  // p2 is excluded before p1 and the report gives p1, p2. p3 is stored with false and so must not
  // be listed.
  ASSERT_TRUE(store->set_project_excluded("id-a", "p2", true));
  ASSERT_TRUE(store->set_project_excluded("id-a", "p1", true));
  ASSERT_TRUE(store->set_project_excluded("id-a", "p3", false));
  engine->set_syncing(true);
  engine->set_last_error("boom");

  const auto report = engine->status_report();
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(report->organisations.size(), 2u);
  const OrganisationStatus& a = report->organisations[0];
  EXPECT_EQ(a.id, "id-a");
  EXPECT_FALSE(a.enabled);
  EXPECT_FALSE(a.root_path);
  EXPECT_FALSE(a.last_enumerated_at);
  EXPECT_FALSE(a.has_cursor);
  EXPECT_TRUE(a.withdrawn);
  EXPECT_EQ(a.excluded_projects, (std::vector<std::string>{"p1", "p2"}));
  const OrganisationStatus& b = report->organisations[1];
  EXPECT_EQ(b.id, "id-b");
  EXPECT_EQ(b.root_path, "/r/b");
  EXPECT_TRUE(b.last_enumerated_at.has_value());
  EXPECT_TRUE(b.has_cursor);
  EXPECT_FALSE(b.withdrawn);
  EXPECT_TRUE(report->syncing);
  EXPECT_EQ(report->last_error, "boom");
}

TEST_F(EngineTest, StatusFailsWithTheStoresError) {
  ASSERT_TRUE(store->upsert_organisation("id-a", "a", true));
  // With the exclusions' table gone, the organisation cannot be reported.
  sqlite3* db = nullptr;
  // A second connection to the same database file breaks the schema behind the store's back, so
  // the failure arises in the store's own query and has to travel up through the report.
  ASSERT_EQ(sqlite3_open((dir / "data" / "sync.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA foreign_keys=OFF; DROP TABLE selective_sync;", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const auto report = engine->status_report();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), EngineError::Kind::Store);
}

}  // namespace
}  // namespace yavorn::engine
