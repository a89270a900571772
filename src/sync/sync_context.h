#pragma once
// The context of one sync pass: built by the sync loop before each pass and dropped after it,
// so a client replaced meanwhile is used from the next pass on.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "platform/platform.h"
#include "state/store.h"
#include "sync/pass_summary.h"
#include "sync/sync_settings.h"
#include "sync/sync_state.h"
#include "wire/organisation.h"

namespace yavorn::remote {
class RemoteClient;
}

namespace yavorn::sync {

// Files under a project's folder that hold work the service does not have yet, and the
// number of queued write-back operations that concern the project.
struct UnsentWork {
  std::vector<std::string> files;
  std::uint64_t queued = 0;
};

class SyncContext {
 public:
  // Built-in settings, a fresh empty state, the device label of an empty computer name.
  SyncContext(state::Store store, std::shared_ptr<remote::RemoteClient> client,
              std::shared_ptr<platform::Platform> platform, std::filesystem::path roots_dir);

  SyncContext with_state(std::shared_ptr<SyncState> state) &&;
  SyncContext with_device_label(std::string_view computer_name) &&;

  // Brings the stored organisations in line with the service's list: every listed one is
  // written (its root, cursor and other columns kept), and an unlisted one is forgotten only
  // when it holds nothing (no root folder, no entry, no queued operation). The listed
  // organisations, or the first error; a failed request leaves the store untouched.
  Result<std::vector<wire::Organisation>> refresh_organisations(std::stop_token stop) const;

  // Every stored organisation in name order: an enabled one gets its pass, a disabled one
  // that still holds a root folder is retracted ("drive_disabled"), any other has no result.
  // A failed organisation is logged (WARN) and its result is the failure's text; a refused
  // credential in an organisation's pass ends the walk with that error, dropping the results.
  // `listed` holds the ids the service listed in this pass (none when the list failed). A stop
  // ends the walk with what it has, silently.
  Result<std::vector<OrganisationResult>> sync_organisations(
      const std::optional<std::set<std::string, std::less<>>>& listed, std::stop_token stop);

  // The files under the project's folder that hold work of their own (anything but an
  // online-only or in-sync placeholder; unreadable ones passed over), as item paths in byte
  // order, and the queued operations: every one of the organisation's, since
  // the operations' paths are not read here yet. A store or listing failure is returned.
  static Result<UnsentWork> unsent_work_in_project(const state::Store& store,
                                                   platform::Platform& platform,
                                                   const platform::DriveRoot& root,
                                                   const state::EntryRow& project_root);

  std::filesystem::path roots_dir;
  std::string device_label;
  SyncSettings settings;
  state::Store store;
  std::shared_ptr<remote::RemoteClient> client;
  std::shared_ptr<platform::Platform> platform;
  std::shared_ptr<SyncState> state;
};

}  // namespace yavorn::sync
