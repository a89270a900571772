#include "ipc/handlers.h"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/files/fs.h"
#include "log/log.h"
#include "remote/client.h"
#include "sync/sync_context.h"

namespace yavorn::ipc {

namespace {

constexpr std::string_view kTarget = "yavorn_sync::ipc";

// Whether the name can stand as one folder directly inside the roots folder. The roots
// folder joined with any other name (empty, "." or "..", or one holding a separator) would be
// the roots folder itself or a folder outside it.
bool plain_folder_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

platform::DriveRoot drive_root(const engine::Engine& engine, const state::OrganisationRow& row) {
  return {row.id, row.name,
          row.root_path ? std::filesystem::path(*row.root_path) : engine.roots_dir / row.name};
}

}  // namespace

Result<void> install_client(engine::Engine& engine, StoredCredential credential) {
  auto client = remote::RemoteClient::create(engine.credentials, std::move(credential));
  if (!client) return fail(client.error());
  engine.client->set(std::move(*client));
  return {};
}

Result<void> set_credential(engine::Engine& engine, const CredentialSet& command) {
  StoredCredential credential{command.client_id, command.refresh_token,
                              command.api_base.value_or(engine.api_base)};
  // The client is built before anything is saved: a credential that cannot make a client
  // would otherwise replace a working one in the vault and sign the next start out.
  auto client = remote::RemoteClient::create(engine.credentials, credential);
  if (!client) return fail(client.error());
  if (auto saved = engine.credentials->save(credential); !saved) return fail(saved.error());
  engine.client->set(std::move(*client));
  engine.set_last_error(std::nullopt);
  engine.wake();
  return {};
}

Result<void> sign_out(engine::Engine& engine) {
  if (auto cleared = engine.credentials->clear(); !cleared) return fail(cleared.error());
  engine.client->set(nullptr);
  return {};
}

Result<engine::RemoveReport> remove_drive(engine::Engine& engine) {
  // No pass works on a root while it is taken down, nor puts one back afterwards.
  const engine::HeldPasses held(engine.passes());
  auto rows = engine.store.organisations();
  if (!rows) return fail(rows.error());

  engine::RemoveReport report;
  std::vector<std::string> removed_ids;
  bool root_stayed = false;
  for (const state::OrganisationRow& row : *rows) {
    const platform::DriveRoot root = drive_root(engine, row);
    // Without a recorded root nothing was placed for the organisation; a name that would lead
    // elsewhere than one folder inside the roots folder is not taken down there, so the
    // service's names never reach the user's other folders.
    const bool nothing_placed = !row.root_path && !plain_folder_name(row.name);
    if (auto detached = nothing_placed ? Result<void>{} : engine.platform->detach_root(root);
        !detached) {
      log::warn(
          kTarget, "could not remove a root",
          {log::text("organisation", row.id), log::display("error", detached.error().display())});
      root_stayed = true;
      continue;
    }
    if (auto forgotten = engine.store.forget_root(row.id); !forgotten) {
      return fail(forgotten.error());
    }
    engine.writeback->forget_organisation(row.id);
    removed_ids.push_back(row.id);
    report.removed.push_back(row.name);
  }

  // A plain folder removal: it takes only an empty folder, never a file or a link found there.
  (void)host::fs::remove_directory(engine.roots_dir.native());

  // An organisation whose root stayed keeps its kept files and retracted edits: those files
  // are still on its disk. With every root down, the records of all go, those of
  // organisations no longer listed included.
  if (!root_stayed) {
    if (auto done = engine.store.delete_all_kept_files(); !done) return fail(done.error());
    if (auto done = engine.store.delete_all_retracted_edits(); !done) return fail(done.error());
  } else {
    for (const std::string& id : removed_ids) {
      if (auto done = engine.store.delete_organisation_kept_files(id); !done) {
        return fail(done.error());
      }
    }
    for (const std::string& id : removed_ids) {
      if (auto done = engine.store.delete_organisation_retracted_edits(id); !done) {
        return fail(done.error());
      }
    }
  }

  if (auto signed_out = sign_out(engine); !signed_out) return fail(signed_out.error());
  engine.clear_launch_summary();
  engine.clear_withdrawals();
  log::info(kTarget, "drive removed from this computer",
            {log::display("removed", report.removed.size())});
  return report;
}

Result<engine::SelectiveReport> set_selective(engine::Engine& engine,
                                              std::string_view organisation_id,
                                              std::string_view project_id, bool excluded) {
  if (!excluded) {
    if (auto done = engine.store.set_project_excluded(organisation_id, project_id, false); !done) {
      return fail(done.error());
    }
    engine.sync_state->forget_projects_check(organisation_id);
    engine.wake();
    return engine::SelectiveReport{};
  }

  auto organisation = engine.store.organisation(organisation_id);
  if (!organisation) return fail(organisation.error());
  sync::UnsentWork unsent;
  if (*organisation && (*organisation)->root_path) {
    auto project_root = engine.store.project_root_entry(organisation_id, project_id);
    if (!project_root) return fail(project_root.error());
    if (*project_root) {
      auto counted = sync::SyncContext::unsent_work_in_project(
          engine.store, *engine.platform, drive_root(engine, **organisation), **project_root);
      if (!counted) return fail(counted.error());
      unsent = std::move(*counted);
    }
  }
  if (!unsent.files.empty() || unsent.queued > 0) {
    log::warn(kTarget, "not unticked: the project holds work that has not reached Yavorn",
              {log::text("organisation", organisation_id), log::text("project", project_id),
               log::display("files", unsent.files.size()), log::display("queued", unsent.queued)});
    return engine::SelectiveReport{false, std::move(unsent.files), unsent.queued};
  }
  if (auto done = engine.store.set_project_excluded(organisation_id, project_id, true); !done) {
    return fail(done.error());
  }
  engine.wake();
  return engine::SelectiveReport{true, {}, 0};
}

Result<void> set_pin(engine::Engine& engine, std::string_view organisation_id,
                     std::string_view path, bool pinned) {
  auto organisation = engine.store.organisation(organisation_id);
  if (!organisation) return fail(organisation.error());
  if (!*organisation) {
    return fail(EngineError::other(fmt::format("unknown organisation {}", organisation_id)));
  }
  if (!(*organisation)->root_path) {
    return fail(EngineError::other("organisation has no root yet"));
  }
  return engine.platform->set_pinned(drive_root(engine, **organisation), path, pinned);
}

}  // namespace yavorn::ipc
