// The sync loop's cycles: a pass only with a client, the events after it in their order, the
// wait, and a stop that ends it silently.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include "ipc/sync_loop.h"
#include "support/fake_service.h"
#include "support/wait.h"
#include "unit/engine/engine_fixture.h"

namespace yavorn::ipc {
namespace {

using namespace std::chrono_literals;

class SyncLoop : public engine::testing::EngineTest {
 protected:
  void start(std::chrono::milliseconds interval = 1h) {
    loop = std::jthread([this, interval, events = sender](std::stop_token stop) mutable {
      run_sync_loop(engine, std::move(events), interval, std::move(stop));
    });
  }
  // Stops the loop and returns every event it had sent.
  std::vector<std::string> stop_and_drain() {
    loop.request_stop();
    loop.join();
    sender.release();
    std::vector<std::string> rest;
    while (auto value = receiver.pop()) rest.push_back(value->dump());
    return rest;
  }
  std::string next() {
    auto value = receiver.pop();
    return value ? value->dump() : "(closed)";
  }
  // A client of the fake service with a live refresh token, put in the slot.
  void sign_in() {
    const StoredCredential credential{"desk", service.issue_refresh_token("desk"),
                                      service.base_url() + "/api/"};
    credentials->stored = credential;
    auto built = remote::RemoteClient::create(credentials, credential);
    ASSERT_TRUE(built) << built.error().display();
    slot->set(*built);
  }

  test::FakeService service;

  std::pair<EventSender, EventReceiver> queue = make_event_queue();
  EventSender& sender = queue.first;
  EventReceiver& receiver = queue.second;
  std::jthread loop;
};

sync::PassSummary first_pass_with_changes(std::uint64_t changes) {
  sync::PassSummary s;
  s.organisation = "o1";
  s.swept = true;
  for (std::uint64_t i = 0; i < changes; ++i) s.nominated_paths.insert(std::to_string(i));
  return s;
}

sync::PassSummary retracted(std::string organisation) {
  sync::PassSummary s;
  s.organisation = std::move(organisation);
  s.retraction = sync::RemovalReport{"drive_disabled", "/r", std::nullopt, 0, 0, 0};
  return s;
}

TEST_F(SyncLoop, WithoutAClientRunsNoPassButStillAnnounces) {
  engine->set_last_error("earlier");
  engine->add_to_launch_summary({first_pass_with_changes(2)});
  start();
  EXPECT_EQ(
      next(),
      R"({"event":"launch-summary","summary":{"at":1700000000,"changes":2,"message":)"
      R"("2 changes made while Yavorn was closed are being sent.","refused":0,"restored":0}})");
  engine->record_withdrawal({retracted("o1"), retracted("o2")});
  engine->wake();
  EXPECT_EQ(nlohmann::json::parse(next())["withdrawal"]["organisationId"], "o1");
  EXPECT_EQ(nlohmann::json::parse(next())["withdrawal"]["organisationId"], "o2");
  // Nothing new: a further cycle announces nothing.
  engine->wake();
  EXPECT_TRUE(stop_and_drain().empty());
  EXPECT_EQ(engine->last_error(), "earlier");
  EXPECT_FALSE(engine->syncing());
}

TEST_F(SyncLoop, APassIsFollowedByTheStatusThenTheAnnouncements) {
  sign_in();
  engine->set_last_error("earlier failure");
  engine->add_to_launch_summary({first_pass_with_changes(1)});
  engine->record_withdrawal({retracted("o1")});
  start();
  const auto status = nlohmann::json::parse(next());
  EXPECT_EQ(status["event"], "status");
  EXPECT_EQ(status["status"]["signedIn"], true);
  EXPECT_EQ(status["status"]["syncing"], false);
  EXPECT_EQ(status["status"]["apiBase"], service.base_url() + "/api");
  // A pass without failures clears the last error.
  EXPECT_EQ(status["status"]["lastError"], nullptr);
  EXPECT_EQ(nlohmann::json::parse(next())["event"], "launch-summary");
  EXPECT_EQ(nlohmann::json::parse(next())["event"], "access-withdrawn");
  // The write-back's events go to the same queue.
  engine->writeback->publish_transfers();
  EXPECT_EQ(next(), R"({"event":"transfers","message":null,"transfers":[]})");

  // A wake brings another pass, and with it another status.
  engine->wake();
  EXPECT_EQ(nlohmann::json::parse(next())["event"], "status");
  EXPECT_TRUE(stop_and_drain().empty());
}

TEST_F(SyncLoop, TheIntervalBringsTheNextPass) {
  sign_in();
  start(10ms);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(nlohmann::json::parse(next())["event"], "status");
  stop_and_drain();
}

TEST_F(SyncLoop, APassEndedByTheStopIsSilent) {
  sign_in();
  engine->set_last_error("earlier");
  engine->add_to_launch_summary({first_pass_with_changes(1)});
  loop = std::jthread([this, events = sender](std::stop_token stop) mutable {
    run_sync_loop(engine, std::move(events), 1h, std::move(stop));
  });
  loop.request_stop();
  loop.join();
  // Either the cycle ran before the stop, or the stop ended it: never a partial report.
  sender.release();
  std::vector<std::string> events;
  while (auto value = receiver.pop())
    events.push_back(nlohmann::json::parse(value->dump())["event"]);
  if (events.empty()) {
    EXPECT_EQ(engine->last_error(), "earlier");
  } else {
    EXPECT_EQ(events, (std::vector<std::string>{"status", "launch-summary"}));
  }
  EXPECT_FALSE(engine->syncing());
}

TEST_F(SyncLoop, AStoppedPassReportsNothing) {
  slot->set(client_for("http://127.0.0.1:9/api/"));
  engine->set_last_error("earlier");
  std::stop_source stopped;
  stopped.request_stop();
  run_sync_loop(engine, sender, 1h, stopped.get_token());
  sender.release();
  EXPECT_FALSE(receiver.pop());
  EXPECT_EQ(engine->last_error(), "earlier");
  EXPECT_FALSE(engine->syncing());
}

TEST_F(SyncLoop, AClosedQueueLeavesTheLoopRunning) {
  sign_in();
  receiver.close();
  start(1ms);
  // Cycles go on; every event is dropped.
  engine->wake();
  EXPECT_TRUE(stop_and_drain().empty());
}

TEST_F(SyncLoop, APassAsksAgainForNothingWhenNoInboxWasMissed) {
  sign_in();
  engine->sync_state->mark_projects_checked("o1");
  sync::SyncContext context =
      sync::SyncContext(*store, slot->get(), platform, dir.path()).with_state(engine->sync_state);
  engine->set_last_error("x");
  EXPECT_TRUE(run_sync_pass(context, *engine, {}));
  EXPECT_FALSE(engine->sync_state->projects_check_due("o1", 300));
  EXPECT_FALSE(engine->last_error());
  EXPECT_EQ(engine->wake_signal().wait_for(0ms), WakeSignal::Outcome::TimedOut);
}

TEST_F(SyncLoop, APassRecordsTheOrganisationsTheServiceLists) {
  service.add_organisation("o1", "Beta", true);
  service.add_organisation("o2", "Alpha", false);
  ASSERT_TRUE(store->upsert_organisation("o1", "Old name", false));
  ASSERT_TRUE(store->set_cursor("o1", "d7"));
  // Unlisted: forgotten only when it holds nothing.
  ASSERT_TRUE(store->upsert_organisation("gone", "Gone", true));
  ASSERT_TRUE(store->upsert_organisation("rooted", "Rooted", true));
  ASSERT_TRUE(store->set_root("rooted", (dir / "r").string(), std::nullopt));
  ASSERT_TRUE(store->upsert_organisation("queued", "Queued", true));
  ASSERT_TRUE(store->enqueue_pending_op("queued", "mkdir", "{}"));
  sign_in();
  start();
  const auto status = nlohmann::json::parse(next());
  ASSERT_EQ(status["event"], "status") << status;
  std::vector<std::string> ids;
  for (const auto& organisation : status["status"]["organisations"]) {
    ids.push_back(organisation["id"]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"o2", "o1", "queued", "rooted"}));
  auto o1 = store->organisation("o1");
  ASSERT_TRUE(o1 && *o1);
  EXPECT_EQ((*o1)->name, "Beta");
  EXPECT_TRUE((*o1)->enabled);
  // The stored columns are kept by the refresh; the organisation's pass then polls on from
  // the cursor.
  EXPECT_TRUE((*o1)->cursor.has_value());
  stop_and_drain();
}

TEST_F(SyncLoop, ARefusedCredentialSignsTheEngineOut) {
  sign_in();
  service.revoke_refresh_tokens();
  engine->set_last_error("earlier");
  start();
  EXPECT_EQ(next(), R"({"event":"signed-out"})");
  EXPECT_EQ(slot->get(), nullptr);
  EXPECT_EQ(engine->last_error(), "Signed out");
  // Signed out, the next cycle runs no pass and sends nothing.
  engine->wake();
  EXPECT_TRUE(stop_and_drain().empty());
}

TEST_F(SyncLoop, AFailedPassIsReportedWithItsText) {
  sign_in();
  service.inject("GET", "/api/desktop/sync-engine/organisations",
                 test::FakeFault::server_error(503));
  start();
  const auto event = nlohmann::json::parse(next());
  ASSERT_EQ(event["event"], "error") << event;
  const std::string message = event["message"];
  EXPECT_NE(message.find("503"), std::string::npos) << message;
  EXPECT_EQ(engine->last_error(), message);
  // The client stays for the next pass.
  EXPECT_NE(slot->get(), nullptr);
  stop_and_drain();
}

TEST_F(SyncLoop, AStopReachesARequestInFlightAndEndsThePassSilently) {
  sign_in();
  engine->set_last_error("earlier");
  // The answer is held until the test lets it go: only the stop can end the request (and a
  // stop that does not reach it still lets the test end, with a failure).
  service.inject("GET", "/api/desktop/sync-engine/organisations", test::FakeFault::hold());
  start();
  ASSERT_TRUE(test::eventually([&] { return service.held_requests() == 1; }));
  auto stopped = std::async(std::launch::async, [this] { return stop_and_drain(); });
  if (stopped.wait_for(60s) != std::future_status::ready) {
    service.release_held();
    FAIL() << "the stop did not end the pass";
  }
  EXPECT_TRUE(stopped.get().empty());
  EXPECT_EQ(engine->last_error(), "earlier");
  EXPECT_FALSE(engine->syncing());
  EXPECT_NE(slot->get(), nullptr);
}

// Stored organisations whose drives are withdrawn: each pass asks their feed once.
void store_withdrawn(state::Store& store, test::FakeService& service,
                     std::initializer_list<std::pair<const char*, const char*>> organisations) {
  for (const auto& [id, name] : organisations) {
    service.add_organisation(id, name);
    ASSERT_TRUE(store.upsert_organisation(id, name, true));
    ASSERT_TRUE(store.set_withdrawn(id, "not_a_member"));
  }
}

TEST_F(SyncLoop, APassWorksOnTheStoredOrganisationsWhenTheListFails) {
  store_withdrawn(*store, service, {{"a", "Alpha"}});
  sign_in();
  service.inject("GET", "/api/desktop/sync-engine/organisations",
                 test::FakeFault::server_error(500));
  service.inject("GET", "/api/a/drive/delta", test::FakeFault::server_error(503));
  sync::SyncContext context =
      sync::SyncContext(*store, slot->get(), platform, dir.path()).with_state(engine->sync_state);
  engine->set_last_error("earlier");
  auto passed = run_sync_pass(context, *engine, {});
  ASSERT_FALSE(passed);
  // The list's error, not the organisation's; the pass leaves the last error to the loop.
  EXPECT_NE(passed.error().display().find("500"), std::string::npos) << passed.error().display();
  EXPECT_EQ(service.request_count("GET", "/api/a/drive/delta"), 1u);
  EXPECT_EQ(engine->last_error(), "earlier");
}

TEST_F(SyncLoop, TheLastErrorJoinsTheOrganisationsFailuresInNameOrder) {
  store_withdrawn(*store, service, {{"c", "Gamma"}, {"b", "Beta"}, {"a", "Alpha"}});
  sign_in();
  service.inject("GET", "/api/c/drive/delta", test::FakeFault::server_error(503));
  service.inject("GET", "/api/a/drive/delta", test::FakeFault::server_error(502));
  sync::SyncContext context =
      sync::SyncContext(*store, slot->get(), platform, dir.path()).with_state(engine->sync_state);
  auto passed = run_sync_pass(context, *engine, {});
  ASSERT_TRUE(passed) << passed.error().display();
  const auto last = engine->last_error();
  ASSERT_TRUE(last);
  const auto joint = last->find("; ");
  ASSERT_NE(joint, std::string::npos) << *last;
  EXPECT_NE(last->substr(0, joint).find("502"), std::string::npos) << *last;
  EXPECT_NE(last->substr(joint + 2).find("503"), std::string::npos) << *last;

  // Every organisation through: the last error goes.
  service.clear_faults();
  ASSERT_TRUE(run_sync_pass(context, *engine, {}));
  EXPECT_EQ(engine->last_error(), std::nullopt);
}

TEST_F(SyncLoop, ARefusedCredentialInAnOrganisationsPassEndsTheWalk) {
  store_withdrawn(*store, service, {{"a", "Alpha"}, {"b", "Beta"}, {"c", "Gamma"}});
  sign_in();
  // Renewal cannot cure it: the refresh succeeds, the feed refuses again.
  service.inject("GET", "/api/b/drive/delta", test::FakeFault::unauthorized());
  sync::SyncContext context =
      sync::SyncContext(*store, slot->get(), platform, dir.path()).with_state(engine->sync_state);
  auto passed = run_sync_pass(context, *engine, {});
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().kind(), EngineError::Kind::SignedOut);
  // Alpha's pass ran (its probe at least); Gamma's never began.
  EXPECT_GE(service.request_count("GET", "/api/a/drive/delta"), 1u);
  EXPECT_EQ(service.request_count("GET", "/api/c/drive/delta"), 0u);
}

TEST_F(SyncLoop, ARefusedPassNeverSignsOutACredentialHandedOverMeanwhile) {
  sign_in();
  const auto old_client = slot->get();
  service.revoke_refresh_tokens();
  // The refusal comes only after the new client is in the slot.
  service.inject("POST", "/oauth/token", test::FakeFault::hold(), 1);
  engine->set_last_error("earlier");
  start();
  ASSERT_TRUE(test::eventually([&] { return service.held_requests() == 1; }));
  const auto new_client = client_for(service.base_url() + "/api/");
  slot->set(new_client);
  service.release_held();
  // The pass ends with the refusal; nothing is reported and the new client stays.
  while (engine->syncing()) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(stop_and_drain().empty());
  EXPECT_EQ(slot->get(), new_client);
  EXPECT_NE(slot->get(), old_client);
  EXPECT_EQ(engine->last_error(), "earlier");
}

// --- the wait between passes ------------------------------------------------------------------

TEST(LoopPaceTest, AfterUnreachablePassesTheWaitDoublesFromOneSecondUpToTheInterval) {
  struct Case {
    std::chrono::milliseconds interval;
    std::vector<bool> unreachable;  // one per pass
    std::vector<std::chrono::milliseconds> waits;
  };
  const std::vector<Case> cases = {
      {30s, {false, false}, {30s, 30s}},
      {30s, {true, true, true, true, true, true, true}, {1s, 2s, 4s, 8s, 16s, 30s, 30s}},
      // Reaching the service starts the back-off over.
      {30s, {true, true, false, true}, {1s, 2s, 30s, 1s}},
      {5s, {true, true, true, true}, {1s, 2s, 4s, 5s}},
      // An interval shorter than the first step is never exceeded.
      {300ms, {true, true}, {300ms, 300ms}},
  };
  for (const Case& c : cases) {
    LoopPace pace(c.interval);
    std::vector<std::chrono::milliseconds> waits;
    for (const bool unreachable : c.unreachable) waits.push_back(pace.next_wait(unreachable));
    EXPECT_EQ(waits, c.waits) << "interval " << c.interval.count() << " ms";
  }
}

// The loop on a clock of the test's own: each wait is recorded and over at once. While the
// service refuses connections the loop comes back after 1 s, 2 s, 4 s; once a pass reaches it
// the interval holds again, and a failure that is no refused connection keeps the interval too.
TEST_F(SyncLoop, AfterAPassThatFoundTheServiceUnreachableTheLoopWaitsOnABackoff) {
  sign_in();
  service.set_reachable(false);
  std::vector<std::chrono::milliseconds> waits;
  const auto wait = [&](std::chrono::milliseconds timeout, std::stop_token) {
    waits.push_back(timeout);
    switch (waits.size()) {
      case 3:
        service.set_reachable(true);
        break;
      case 4:
        service.inject("GET", "/api/desktop/sync-engine/organisations",
                       test::FakeFault::server_error(503));
        break;
      case 5:
        service.set_reachable(false);
        break;
      case 7:
        return WakeSignal::Outcome::Stopped;
    }
    return WakeSignal::Outcome::TimedOut;
  };
  run_sync_loop(engine, sender, 30s, std::stop_token{}, wait);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 30s, 30s, 1s, 2s}));
  service.set_reachable(true);
}

// A pass that reached the service for its lists but whose drain found it gone: the write-back
// marks the organisation, and the loop comes back on the back-off until a row goes through.
TEST_F(SyncLoop, ARowPutOffForAnUnreachableServiceKeepsTheLoopOnTheBackoff) {
  sign_in();
  engine->writeback->note_unreachable("o1", true);
  std::vector<std::chrono::milliseconds> waits;
  const auto wait = [&](std::chrono::milliseconds timeout, std::stop_token) {
    waits.push_back(timeout);
    if (waits.size() == 2) engine->writeback->note_unreachable("o1", false);
    return waits.size() == 3 ? WakeSignal::Outcome::Stopped : WakeSignal::Outcome::TimedOut;
  };
  run_sync_loop(engine, sender, 30s, std::stop_token{}, wait);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 30s}));
}

}  // namespace
}  // namespace yavorn::ipc
