/*
 * Builds sync root ids for this provider and takes its registered roots down. unregister_all_roots
 * lists the host's registrations, keeps those with the provider's prefix, sheds each folder of
 * placeholders through shed_tree and then removes the registration. Results are gathered per root,
 * so one failure does not stop the others.
 */
#include "platform/roots.h"

#include <fmt/format.h>

#include <iostream>

#include "cfapi/acl.h"
#include "cfapi/error.h"
#include "cfapi/placeholder.h"
#include "cfapi/syncroot.h"
#include "host/files/fs.h"
#include "host/user/sync_roots.h"
#include "log/log.h"

namespace yavorn::platform {

namespace {

constexpr std::string_view kTarget = "yavorn_sync::platform::cloud_filter";

}  // namespace

Result<std::string> sync_root_id(std::string_view organisation_id) {
  auto id = cfapi::syncroot::sync_root_id(kProviderName, organisation_id);
  if (!id) return fail(EngineError::platform(id.error()));
  return std::move(*id);
}

// Works depth first: a folder's contents are dealt with before the folder itself, since it can be
// removed only once it is empty. With a full a.pdf and a b.pdf without its bytes, a.pdf becomes an
// ordinary file, b.pdf is removed, and the folder stays because a.pdf is still in it.
void shed_tree(const std::string& folder) {
  auto listed = host::fs::list_directory(folder);
  if (!listed) return;
  for (const host::fs::FindData& item : *listed) {
    const std::string path = folder + "/" + item.name;
    // A link or a mount point: never descended into, never removed through. A name holding
    // "\" is none of the drive's and the host would read it as a deeper path: left alone.
    if (host::fs::is_name_surrogate(item) || item.name.find('\\') != std::string::npos) continue;
    if ((item.attributes & host::fs::FILE_ATTRIBUTE_DIRECTORY) != 0) {
      shed_tree(path);
      (void)cfapi::acl::set_deny_create(path, false);
      // A folder can be a placeholder too. It is reverted before the removal is tried, so one that
      // still holds files is left as an ordinary folder.
      const auto state = cfapi::placeholder::state(path);
      if (state && state->is_placeholder) (void)cfapi::placeholder::revert(path);
      (void)host::fs::remove_directory(path);
      continue;
    }
    // Files whose state cannot be read are treated like ordinary files and left untouched.
    const auto state = cfapi::placeholder::state(path);
    if (!state || !state->is_placeholder) continue;
    if (state->full) {
      (void)cfapi::placeholder::revert(path);
    } else {
      (void)cfapi::placeholder::remove_path(path, false);
    }
  }
}

std::vector<UnregisteredRoot> unregister_all_roots(std::ostream& console) {
  // The "!" belongs to the prefix: without it, a provider whose name merely starts with the same
  // letters would match as well.
  const std::string prefix = fmt::format("{}!", kProviderName);
  auto listed = host::sync_roots::list();
  if (!listed) {
    const std::string error =
        cfapi::CfError::from_hresult("GetCurrentSyncRoots", listed.error()).display();
    log::warn(kTarget, "could not enumerate the registered sync roots",
              {log::display("error", error)});
    console << "yavorn-sync: could not enumerate the registered sync roots: " << error << "\n";
    console.flush();
    // An empty result therefore also stands for a failed listing; only the log and the console
    // tell it from having no roots.
    return {};
  }
  std::vector<UnregisteredRoot> out;
  for (const host::sync_roots::SyncRootRecord& root : *listed) {
    if (!root.id.starts_with(prefix)) continue;
    // shed_tree reports nothing back, so the registration is removed even if some placeholders
    // could not be shed.
    if (!root.path.empty()) shed_tree(host::fs::to_posix_path(root.path));
    const std::int32_t hr = host::sync_roots::unregister_root(root.id);
    // An HRESULT signals failure by being negative, so success codes other than zero count as
    // unregistered too.
    if (hr >= 0) {
      log::info(kTarget, "sync root unregistered",
                {log::text("id", root.id), log::display("path", root.path)});
      out.push_back({root.path, true});
      continue;
    }
    const std::string error =
        cfapi::CfError::from_hresult("StorageProviderSyncRootManager.Unregister", hr).display();
    log::warn(kTarget, "could not unregister a sync root",
              {log::text("id", root.id), log::display("error", error)});
    console << "yavorn-sync: could not unregister " << root.id << ": " << error << "\n";
    console.flush();
    out.push_back({root.path, false});
  }
  return out;
}

std::vector<UnregisteredRoot> unregister_all_roots() {
  return unregister_all_roots(std::cerr);
}

}  // namespace yavorn::platform
