/*
 * Reconciles the stored organisations with the service's list, then walks the stored rows and runs
 * a pass or a retraction for each that calls for one. Both methods work through the store: the
 * refresh writes and deletes rows, and the walk reads them afresh, so it sees a refresh that ran
 * before it. The ids the service listed reach the walk as an argument, not through the refresh.
 * Errors travel as results, and a stop request cuts the walk short without becoming an error.
 */
#include "sync/sync_context.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/naming.h"
#include "log/log.h"
#include "remote/client.h"
#include "sync/organisation_pass.h"

namespace yavorn::sync {

SyncContext::SyncContext(state::Store store_handle,
                         std::shared_ptr<remote::RemoteClient> client_ref,
                         std::shared_ptr<platform::Platform> platform_ref,
                         std::filesystem::path roots)
    : roots_dir(std::move(roots)),
      device_label(naming::device_label("")),
      store(std::move(store_handle)),
      client(std::move(client_ref)),
      platform(std::move(platform_ref)),
      state(std::make_shared<SyncState>()) {}

// Callable only on an expiring context: the shared state is replaced first and the whole context
// then moved out, so the caller must use the returned one.
SyncContext SyncContext::with_state(std::shared_ptr<SyncState> shared) && {
  state = std::move(shared);
  return std::move(*this);
}

SyncContext SyncContext::with_device_label(std::string_view computer_name) && {
  device_label = naming::device_label(computer_name);
  return std::move(*this);
}

Result<std::vector<wire::Organisation>> SyncContext::refresh_organisations(
    std::stop_token stop) const {
  if (!client) return fail(EngineError::other("no service client is installed"));
  auto answer = client->organisations(std::move(stop));
  if (!answer) return fail(answer.error());
  std::set<std::string, std::less<>> listed;
  for (const wire::Organisation& organisation : answer->organisations) {
    auto written = store.upsert_organisation(organisation.id, organisation.name,
                                             organisation.desktop_drive_enabled);
    if (!written) return fail(written.error());
    listed.insert(organisation.id);
  }
  // Read after the writes above, so newly listed organisations appear here too and are skipped by
  // the listed check.
  auto stored = store.organisations();
  if (!stored) return fail(stored.error());
  for (const state::OrganisationRow& row : *stored) {
    if (listed.contains(row.id) || row.root_path) continue;
    // A limit of one is enough, since only whether an entry exists matters.
    auto entries = store.entries_page(row.id, std::nullopt, 1);
    if (!entries) return fail(entries.error());
    if (!entries->empty()) continue;
    auto queued = store.pending_ops(row.id);
    if (!queued) return fail(queued.error());
    if (!queued->empty()) continue;
    // Kept edits keep the organisation, and with it the folders no other drive may take.
    auto kept = store.kept_files(row.id);
    if (!kept) return fail(kept.error());
    if (!kept->empty()) continue;
    log::info("yavorn_sync::sync", "no longer listed and holding nothing; forgotten",
              {log::text("organisation", row.id)});
    if (auto deleted = store.delete_organisation(row.id); !deleted) return fail(deleted.error());
  }
  return std::move(answer->organisations);
}

Result<std::vector<OrganisationResult>> SyncContext::sync_organisations(
    const std::optional<std::set<std::string, std::less<>>>& listed, std::stop_token stop) {
  auto rows = store.organisations();
  if (!rows) return fail(rows.error());
  std::vector<OrganisationResult> results;
  for (const state::OrganisationRow& row : *rows) {
    if (stop.stop_requested()) break;
    if (row.enabled) {
      auto passed = run_organisation_pass(*this, row.id, listed, stop);
      if (passed) {
        results.emplace_back(std::move(*passed));
        continue;
      }
      // A failure seen once a stop is requested is neither logged nor recorded, and this comes
      // before the credential check, so a stopped walk still returns its earlier results.
      if (stop.stop_requested()) break;
      if (passed.error().kind() == EngineError::Kind::SignedOut) return fail(passed.error());
      const std::string text = passed.error().display();
      log::warn("yavorn_sync::sync", "sync pass failed",
                {log::text("organisation", row.id), log::display("error", text)});
      // Results hold no place for skipped rows: with one passing, one disabled without a root and
      // one failing, there are two results, so positions do not match the rows.
      results.emplace_back(text);
    } else if (row.root_path) {
      auto retracted = retract_drive(*this, row, "drive_disabled", stop);
      if (retracted) {
        results.emplace_back(std::move(*retracted));
        continue;
      }
      // Unlike the branch above, a refused credential here is recorded as text and the walk goes
      // on.
      if (stop.stop_requested()) break;
      const std::string text = retracted.error().display();
      log::warn("yavorn_sync::sync", "retraction failed",
                {log::text("organisation", row.id), log::display("error", text)});
      results.emplace_back(text);
    }
  }
  return results;
}

}  // namespace yavorn::sync
