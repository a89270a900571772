#include "sync/sync_context.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/naming.h"
#include "cfapi/placeholder.h"
#include "host/codes.h"
#include "host/fs.h"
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
  auto stored = store.organisations();
  if (!stored) return fail(stored.error());
  for (const state::OrganisationRow& row : *stored) {
    if (listed.contains(row.id) || row.root_path) continue;
    auto entries = store.entries(row.id);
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
      if (stop.stop_requested()) break;
      if (passed.error().kind() == EngineError::Kind::SignedOut) return fail(passed.error());
      const std::string text = passed.error().display();
      log::warn("yavorn_sync::sync", "sync pass failed",
                {log::text("organisation", row.id), log::display("error", text)});
      results.emplace_back(text);
    } else if (row.root_path) {
      auto retracted = retract_drive(*this, row, "drive_disabled", stop);
      if (retracted) {
        results.emplace_back(std::move(*retracted));
        continue;
      }
      if (stop.stop_requested()) break;
      const std::string text = retracted.error().display();
      log::warn("yavorn_sync::sync", "retraction failed",
                {log::text("organisation", row.id), log::display("error", text)});
      results.emplace_back(text);
    }
  }
  return results;
}

Result<UnsentWork> SyncContext::unsent_work_in_project(const state::Store& store,
                                                       platform::Platform&,
                                                       const platform::DriveRoot& root,
                                                       const state::EntryRow& project_root) {
  UnsentWork work;
  // Which queued operation concerns which path is the write-back's to read; until it can be
  // asked, every queued operation of the organisation counts, so nothing waiting is given up.
  auto queued = store.pending_ops(root.organisation_id);
  if (!queued) return fail(queued.error());
  work.queued = queued->size();

  // Walked through the host's file functions: a link or a mount point inside the project is
  // never followed, and counts as a file of its own, so nothing behind it is given up unseen.
  const std::string folder = (std::filesystem::path(root.root) / project_root.path).string();
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string relative = std::move(pending.back());
    pending.pop_back();
    const std::string here = relative.empty() ? folder : folder + "/" + relative;
    auto listed = host::fs::list_directory(here);
    if (!listed) {
      const auto code = listed.error().code;
      const bool gone =
          code && (*code == host::ERROR_FILE_NOT_FOUND || *code == host::ERROR_PATH_NOT_FOUND);
      // A folder that went while it was walked holds nothing left to lose.
      if (gone) continue;
      return fail(EngineError::io(listed.error()));
    }
    for (const host::fs::FindData& item : *listed) {
      const std::string path = relative.empty() ? item.name : relative + "/" + item.name;
      const bool surrogate = host::fs::is_name_surrogate(item);
      if ((item.attributes & host::fs::FILE_ATTRIBUTE_DIRECTORY) != 0 && !surrogate) {
        pending.push_back(path);
        continue;
      }
      // A file holds nothing of its own only as an online-only placeholder or one in sync
      // with the service; one whose state cannot be read is passed over.
      if (!surrogate) {
        const auto placeholder = cfapi::placeholder::state(folder + "/" + path);
        if (!placeholder) continue;
        if (placeholder->is_placeholder && (!placeholder->full || placeholder->in_sync)) continue;
      }
      // Reported as an item path, relative to the organisation's root folder.
      work.files.push_back(project_root.path.empty() ? path : project_root.path + "/" + path);
    }
  }
  std::sort(work.files.begin(), work.files.end());
  return work;
}

}  // namespace yavorn::sync
