#include "ipc/sync_loop.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/naming.h"
#include "host/reads/fanotify.h"
#include "ipc/messages.h"
#include "log/log.h"
#include "remote/client.h"
#include "sync/organisation_pass.h"

namespace yavorn::ipc {

namespace {

constexpr std::string_view kTarget = "yavorn_sync::ipc";

constexpr std::chrono::milliseconds kFirstBackoff{1000};

enum class Cycle { Stopped, Reached, Unreachable };

// One cycle before its wait: whether a stop ended the pass, or whether it found the service
// unreachable (its own first failure, or a row the write-back put off for it).
Cycle run_cycle(engine::Engine& engine, const EventSender& events, std::stop_token stop) {
  const auto client = engine.client->get();
  bool unreachable = false;
  std::optional<std::stop_source> pass = client ? engine.passes().enter() : std::nullopt;
  if (pass) {
    struct Leave {
      engine::PassGate& gate;
      ~Leave() { gate.leave(); }
    } leave{engine.passes()};
    // The loop's stop ends the pass too.
    const std::stop_callback forward(stop, [source = *pass]() mutable { source.request_stop(); });
    engine.set_syncing(true);
    sync::SyncContext context =
        sync::SyncContext(engine.store, client, engine.platform, engine.roots_dir)
            .with_state(engine.sync_state)
            .with_device_label(naming::device_name());
    context.settings = engine.settings;
    context.folder_moved = [writeback = engine.writeback](std::string_view organisation,
                                                          std::string_view from,
                                                          std::string_view to) {
      writeback->move_pending_under(organisation, from, to);
    };
    context.observed_place = [writeback = engine.writeback](std::string_view organisation,
                                                            std::string_view entity) {
      return writeback->observed_place(organisation, entity);
    };
    const Result<void> passed = run_sync_pass(context, engine, pass->get_token());
    engine.set_syncing(false);
    if (stop.stop_requested()) return Cycle::Stopped;
    // Cut short for drive.remove: as silent as a stop.
    if (pass->stop_requested()) return Cycle::Reached;
    unreachable =
        (!passed && client->is_unreachable(passed.error())) || engine.writeback->any_unreachable();

    if (passed) {
      if (auto status = engine.status_report()) events.push(status_event(*status));
    } else if (passed.error().kind() == EngineError::Kind::SignedOut) {
      // Only the pass's own client is signed out: a credential handed over during the pass
      // installed another one, which the next pass uses.
      if (engine.client->clear_if_current(client)) {
        log::warn(kTarget, "credential refused; signing the engine out");
        engine.set_last_error("Signed out");
        events.push(signed_out_event());
      } else {
        log::info(kTarget, "credential refused; a new one was handed over meanwhile");
      }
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
  return unreachable ? Cycle::Unreachable : Cycle::Reached;
}

}  // namespace

Result<void> run_sync_pass(sync::SyncContext& context, engine::Engine& engine,
                           std::stop_token stop) {
  if (stop.stop_requested()) return {};
  // Phase 1: the organisations as the service lists them. Its error is held to the end; the
  // stored organisations are worked on all the same.
  const auto listed = context.refresh_organisations(stop);
  if (stop.stop_requested()) return {};
  sync::ListedOrganisations listed_ids;
  if (listed) {
    listed_ids.emplace();
    for (const wire::Organisation& organisation : *listed) listed_ids->insert(organisation.id);
  }

  // Files whose read mark the reads service refused are asked again before the drives'
  // changes.
  host::fanotify::mark_refused_again();

  // Phase 2: every organisation's drive.
  const auto results = context.sync_organisations(listed_ids, stop);
  if (stop.stop_requested()) return {};

  // Phase 3: the notices.
  std::set<std::string, std::less<>> completed;
  if (results) {
    engine.add_to_launch_summary(*results);
    engine.record_withdrawal(*results);
    for (const auto& result : *results) {
      const auto* summary = std::get_if<sync::PassSummary>(&result);
      if (summary == nullptr) continue;
      // A pass that left changes out, or put off placing some, may lack an item a create
      // made unseen: such a create would be made again.
      if (!summary->skipped && summary->deferred == 0) completed.insert(summary->organisation);
      if (!summary->writable_folders.empty()) {
        engine.writeback->forget_under(summary->organisation, summary->writable_folders);
      }
    }
  }

  // Phase 4: the write-back's queue, whatever the phases before gave.
  const auto drained = engine.writeback->drain(completed, stop);
  if (stop.stop_requested()) return {};
  // A queue longer than a batch goes on at once rather than one batch every interval.
  if (engine.writeback->take_more_due()) engine.wake();

  // Phase 5: projects checks the write-back asked for.
  const std::vector<std::string> rechecks = engine.writeback->take_inbox_recheck_orgs();
  for (const std::string& organisation : rechecks) {
    context.state->forget_projects_check(organisation);
  }
  if (!rechecks.empty()) engine.wake();

  // Phase 6.
  if (drained && *drained > 0) {
    log::info(kTarget, "wrote back", {log::display("operations", *drained)});
  }

  // Phase 7: the first failure by phase; else the organisations' failures, in name order.
  if (!listed) return fail(listed.error());
  if (!results) return fail(results.error());
  if (!drained) return fail(drained.error());
  const std::vector<std::string> failures = sync::collect_pass_errors(*results);
  engine.set_last_error(
      failures.empty() ? std::nullopt
                       : std::optional<std::string>(fmt::format("{}", fmt::join(failures, "; "))));
  return {};
}

std::chrono::milliseconds LoopPace::next_wait(bool service_unreachable) {
  if (!service_unreachable) {
    backoff_ = std::chrono::milliseconds{0};
    return interval_;
  }
  backoff_ = backoff_.count() == 0 ? kFirstBackoff : backoff_ * 2;
  if (backoff_ > interval_) backoff_ = interval_;
  return backoff_;
}

void run_sync_loop(std::shared_ptr<engine::Engine> engine, EventSender events,
                   std::chrono::milliseconds interval, std::stop_token stop) {
  WakeSignal& signal = engine->wake_signal();
  run_sync_loop(std::move(engine), std::move(events), interval, std::move(stop),
                [&signal](std::chrono::milliseconds timeout, std::stop_token wait_stop) {
                  return signal.wait_for(timeout, std::move(wait_stop));
                });
}

void run_sync_loop(std::shared_ptr<engine::Engine> engine, EventSender events,
                   std::chrono::milliseconds interval, std::stop_token stop, LoopWaiter wait) {
  try {
    engine->writeback->set_event_sender(events);
    LoopPace pace(interval);
    for (;;) {
      const Cycle cycle = run_cycle(*engine, events, stop);
      if (cycle == Cycle::Stopped) return;
      const auto timeout = pace.next_wait(cycle == Cycle::Unreachable);
      if (wait(timeout, stop) == WakeSignal::Outcome::Stopped) return;
    }
  } catch (const std::exception& e) {
    engine->set_syncing(false);
    log::error(kTarget, "the sync loop stopped", {log::display("error", e.what())});
  }
}

}  // namespace yavorn::ipc
