#include "sync/sync_context.h"

#include "base/naming.h"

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

Result<UnsentWork> SyncContext::unsent_work_in_project(const state::Store&, platform::Platform&,
                                                       const platform::DriveRoot&,
                                                       const state::EntryRow&) {
  return fail(EngineError::other("unsent work in a project cannot be checked in this build"));
}

}  // namespace yavorn::sync
