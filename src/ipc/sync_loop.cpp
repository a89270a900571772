#include "ipc/sync_loop.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>
#include <string>
#include <vector>

#include "base/naming.h"
#include "ipc/messages.h"
#include "log/log.h"

namespace yavorn::ipc {

namespace {

constexpr std::string_view kTarget = "yavorn_sync::ipc";

std::vector<std::string> failure_texts(const std::vector<sync::OrganisationResult>& results) {
  std::vector<std::string> texts;
  for (const auto& result : results) {
    if (const auto* text = std::get_if<std::string>(&result)) texts.push_back(*text);
  }
  return texts;
}

// One cycle before its wait; false when a stop ended the pass.
bool run_cycle(engine::Engine& engine, const EventSender& events, std::stop_token stop) {
  const auto client = engine.client->get();
  if (client) {
    engine.set_syncing(true);
    sync::SyncContext context =
        sync::SyncContext(engine.store, client, engine.platform, engine.roots_dir)
            .with_state(engine.sync_state)
            .with_device_label(naming::device_name());
    context.settings = engine.settings;
    const Result<void> passed = run_sync_pass(context, engine, stop);
    engine.set_syncing(false);
    if (stop.stop_requested()) return false;

    if (passed) {
      if (auto status = engine.status_report()) events.push(status_event(*status));
    } else if (passed.error().kind() == EngineError::Kind::SignedOut) {
      log::warn(kTarget, "credential refused; signing the engine out");
      engine.client->set(nullptr);
      engine.set_last_error("Signed out");
      events.push(signed_out_event());
    } else {
      const std::string text = passed.error().display();
      engine.set_last_error(text);
      log::error(kTarget, "sync pass failed", {log::display("error", text)});
      events.push(error_event(text));
    }
  }
  if (auto summary = engine.announce_launch_summary()) {
    events.push(launch_summary_event(*summary));
  }
  for (const engine::Withdrawal& withdrawal : engine.take_unannounced_withdrawals()) {
    events.push(access_withdrawn_event(withdrawal));
  }
  return true;
}

}  // namespace

Result<void> run_sync_pass(sync::SyncContext& context, engine::Engine& engine,
                           std::stop_token stop) {
  if (stop.stop_requested()) return {};
  // The organisations as the service lists them; a refused credential ends the pass here as
  // signed out, and a stop ends the request in flight.
  const auto listed = context.refresh_organisations(stop);
  if (stop.stop_requested()) return {};

  // No organisation's drive is projected yet, so no organisation has a result to report.
  const std::vector<sync::OrganisationResult> results;
  engine.add_to_launch_summary(results);
  engine.record_withdrawal(results);

  const std::vector<std::string> rechecks = engine.writeback->take_inbox_recheck_orgs();
  for (const std::string& organisation : rechecks) {
    context.state->forget_projects_check(organisation);
  }
  if (!rechecks.empty()) engine.wake();

  if (!listed) return fail(listed.error());
  const std::vector<std::string> failures = failure_texts(results);
  engine.set_last_error(
      failures.empty() ? std::nullopt
                       : std::optional<std::string>(fmt::format("{}", fmt::join(failures, "; "))));
  return {};
}

void run_sync_loop(std::shared_ptr<engine::Engine> engine, EventSender events,
                   std::chrono::milliseconds interval, std::stop_token stop) {
  try {
    engine->writeback->set_event_sender(events);
    for (;;) {
      if (!run_cycle(*engine, events, stop)) return;
      if (engine->wake_signal().wait_for(interval, stop) == WakeSignal::Outcome::Stopped) return;
    }
  } catch (const std::exception& e) {
    engine->set_syncing(false);
    log::error(kTarget, "the sync loop stopped", {log::display("error", e.what())});
  }
}

}  // namespace yavorn::ipc
