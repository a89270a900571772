/*
 * Assembles the agent's long-lived services and keeps the status fields that sync results feed and
 * status_report copies out. Results take two paths: add_to_launch_summary adds counts to one
 * running summary, while record_withdrawal makes the write-back forget removed areas and then
 * files a notice for each report through add_withdrawal. Both paths keep a record for the status
 * and a separate mark or list of what is still to be announced, which announce_launch_summary and
 * take_unannounced_withdrawals use up. Code that holds several of the locks must take them in the
 * header's order, or two threads can deadlock.
 */
#include "engine/engine.h"

#include "base/naming.h"
#include "engine/notices.h"
#include "remote/client.h"

namespace yavorn::engine {

std::string client_api_base(const remote::RemoteClient& client) {
  return client.api_base().text_without_trailing_slashes();
}

// An empty clock is replaced here, so now() can call clock_ without testing it.
Engine::Engine(state::Store store_handle, std::shared_ptr<platform::Platform> platform_ref,
               std::shared_ptr<CredentialStore> credentials_ref,
               std::shared_ptr<remote::ClientSlot> client_ref, std::filesystem::path roots,
               std::string base, std::shared_ptr<writeback::Writeback> writeback_ref, Clock clock)
    : roots_dir(std::move(roots)),
      api_base(std::move(base)),
      settings(),
      store(std::move(store_handle)),
      platform(std::move(platform_ref)),
      credentials(std::move(credentials_ref)),
      client(std::move(client_ref)),
      writeback(std::move(writeback_ref)),
      sync_state(std::make_shared<sync::SyncState>()),
      clock_(clock ? std::move(clock) : sync::system_seconds) {}

std::shared_ptr<Engine> Engine::create(state::Store store,
                                       std::shared_ptr<platform::Platform> platform,
                                       std::shared_ptr<CredentialStore> credentials,
                                       std::shared_ptr<remote::ClientSlot> client,
                                       std::filesystem::path roots_dir, std::string api_base,
                                       Clock clock) {
  // The write-back must be built before the return statement, which moves the same store, platform
  // and client handles into the engine.
  auto writeback =
      writeback::Writeback::create(store, platform, client, naming::device_name(),
                                   writeback::Writeback::test_clock_from_environment());
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<Engine>(new Engine(
      std::move(store), std::move(platform), std::move(credentials), std::move(client),
      std::move(roots_dir), std::move(api_base), std::move(writeback), std::move(clock)));
}

std::optional<std::string> Engine::last_error() const {
  std::lock_guard lock(last_error_mutex_);
  return last_error_;
}

void Engine::set_last_error(std::optional<std::string> text) {
  std::lock_guard lock(last_error_mutex_);
  last_error_ = std::move(text);
}

std::optional<LaunchSummary> Engine::launch_summary() const {
  std::lock_guard lock(launch_summary_mutex_);
  return launch_summary_;
}

std::vector<Withdrawal> Engine::withdrawals() const {
  std::lock_guard lock(withdrawals_mutex_);
  return withdrawals_;
}

void Engine::clear_launch_summary() {
  {
    std::lock_guard lock(launch_summary_mutex_);
    launch_summary_.reset();
  }
  launch_summary_unannounced_.store(false);
}

void Engine::clear_withdrawals() {
  {
    std::lock_guard lock(withdrawals_mutex_);
    withdrawals_.clear();
  }
  std::lock_guard lock(unannounced_withdrawals_mutex_);
  unannounced_withdrawals_.clear();
}

Result<StatusReport> Engine::status_report() const {
  StatusReport report;
  // One read of the slot serves both fields, so signed_in and api_base agree even if the slot
  // changes meanwhile. With no client installed, the configured base is shown with its trailing
  // slashes intact.
  const std::shared_ptr<remote::RemoteClient> installed = client->get();
  report.signed_in = installed != nullptr;
  report.api_base = installed ? client_api_base(*installed) : api_base;
  report.syncing = syncing();

  // Held until the function returns, store reads included, with the two later locks added in the
  // agreed order. Calling last_error() from inside this function would therefore lock the same
  // mutex twice.
  std::lock_guard error_lock(last_error_mutex_);
  report.last_error = last_error_;
  auto rows = store.organisations();
  if (!rows) return fail(rows.error());
  for (const state::OrganisationRow& row : *rows) {
    auto excluded = store.excluded_projects(row.id);
    // One failed read gives up the whole report, so a caller does not get a partial list of
    // organisations.
    if (!excluded) return fail(excluded.error());
    report.organisations.push_back({.id = row.id,
                                    .name = row.name,
                                    .enabled = row.enabled,
                                    .root_path = row.root_path,
                                    .last_enumerated_at = row.last_enumerated_at,
                                    .has_cursor = row.cursor.has_value(),
                                    .withdrawn = row.withdrawn.has_value(),
                                    .excluded_projects = std::move(*excluded)});
  }
  std::lock_guard summary_lock(launch_summary_mutex_);
  report.launch_summary = launch_summary_;
  std::lock_guard withdrawals_lock(withdrawals_mutex_);
  report.withdrawals = withdrawals_;
  report.transfers = writeback->transfers();
  report.refused_uploads = writeback->refused_uploads();
  return report;
}

void Engine::add_to_launch_summary(const std::vector<sync::OrganisationResult>& results) {
  std::uint64_t restored = 0;
  std::uint64_t refused = 0;
  std::uint64_t changes = 0;
  for (const sync::OrganisationResult& result : results) {
    const auto* summary = std::get_if<sync::PassSummary>(&result);
    // Results that hold no PassSummary, and passes without `swept`, add nothing to the launch
    // counts.
    if (summary == nullptr || !summary->swept) continue;
    restored += summary->restored;
    refused += summary->refused;
    changes += summary->nominated_paths.size();
  }
  // With nothing to add, the summary keeps its old time and message and is not marked for another
  // announcement.
  if (restored == 0 && refused == 0 && changes == 0) return;
  std::lock_guard lock(launch_summary_mutex_);
  if (!launch_summary_) launch_summary_.emplace();
  // Counts add up over calls and the message is rebuilt from the totals: 1 restored item followed
  // by 2 more reads as 3 items, not as two notices.
  launch_summary_->restored += restored;
  launch_summary_->refused += refused;
  launch_summary_->changes += changes;
  launch_summary_->at = now();
  launch_summary_->message = ipc::launch_notice(*launch_summary_);
  launch_summary_unannounced_.store(true);
}

std::optional<LaunchSummary> Engine::announce_launch_summary() {
  // The mark goes before the copy is taken: a summary that grows meanwhile is marked again.
  if (!launch_summary_unannounced_.exchange(false)) return std::nullopt;
  std::lock_guard lock(launch_summary_mutex_);
  // This can still be empty, when clear_launch_summary has reset the summary but not yet lowered
  // the mark.
  return launch_summary_;
}

void Engine::record_withdrawal(const std::vector<sync::OrganisationResult>& results) {
  for (const sync::OrganisationResult& result : results) {
    const auto* summary = std::get_if<sync::PassSummary>(&result);
    if (summary == nullptr) continue;
    // A retraction covers the whole organisation, so its write-back records go at once and the
    // project folders need no separate treatment.
    if (summary->retraction) {
      writeback->forget_organisation(summary->organisation);
    } else if (summary->removals.empty()) {
      continue;
    } else {
      std::vector<std::string> folders;
      for (const sync::RemovalReport& report : summary->removals) {
        // A report without a project has no project path to forget, but it still gets its notice
        // below.
        if (report.project) folders.push_back(report.project->path);
      }
      writeback->forget_under(summary->organisation, folders);
    }

    // The identifier stands in for the name when the store has no row or the read fails, so the
    // notice is recorded either way.
    std::string organisation_name = summary->organisation;
    if (auto row = store.organisation(summary->organisation); row && *row) {
      organisation_name = (*row)->name;
    }

    // The pointers refer into `results`, which outlives them. The retraction goes first, so its
    // withdrawal is recorded ahead of the project ones.
    std::vector<const sync::RemovalReport*> reports;
    if (summary->retraction) reports.push_back(&*summary->retraction);
    for (const sync::RemovalReport& report : summary->removals) reports.push_back(&report);
    for (const sync::RemovalReport* report : reports) {
      Withdrawal withdrawal;
      withdrawal.organisation_id = summary->organisation;
      withdrawal.path = report->folder;
      withdrawal.kept = report->kept;
      // A report without a project concerns the whole drive, and project_id keeps its initial
      // value.
      if (!report->project) {
        withdrawal.name = organisation_name;
        withdrawal.message =
            ipc::drive_withdrawal_notice(organisation_name, report->folder, report->kept);
      } else {
        withdrawal.project_id = report->project->project_id;
        withdrawal.name = report->project->name;
        // The code "excluded_here" selects the wording for a removal the user asked for; other
        // codes say that access was lost.
        withdrawal.message =
            report->code == "excluded_here"
                ? ipc::removal_notice(report->project->name, organisation_name, report->folder,
                                      report->kept)
                : ipc::project_withdrawal_notice(report->project->name, organisation_name,
                                                 report->folder, report->kept);
      }
      withdrawal.at = now();
      add_withdrawal(std::move(withdrawal));
    }
  }
}

void Engine::add_withdrawal(Withdrawal withdrawal) {
  std::lock_guard lock(withdrawals_mutex_);
  // The status list holds one entry per organisation and project: a repeat replaces the earlier
  // entry and moves to the end. Drive-wide entries leave project_id unset, so they replace only
  // each other.
  std::erase_if(withdrawals_, [&](const Withdrawal& w) {
    return w.organisation_id == withdrawal.organisation_id && w.project_id == withdrawal.project_id;
  });
  withdrawals_.push_back(withdrawal);
  // Taken while the withdrawals lock is still held, so both lists receive entries in the same
  // order. This list drops no duplicates, so two withdrawals of one project are both announced.
  std::lock_guard unannounced_lock(unannounced_withdrawals_mutex_);
  unannounced_withdrawals_.push_back(std::move(withdrawal));
}

std::vector<Withdrawal> Engine::take_unannounced_withdrawals() {
  std::lock_guard lock(unannounced_withdrawals_mutex_);
  // Taking and emptying the list is one step under the lock, so an entry is handed out only once
  // and one added meanwhile waits for the next call.
  return std::exchange(unannounced_withdrawals_, {});
}

}  // namespace yavorn::engine
