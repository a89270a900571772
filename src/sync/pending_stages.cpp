// The least of the retraction, project removal, register rescue and sweep stages, so the
// organisation's pass links and runs while their full forms are built beside it. This file
// goes when they arrive: they define the same members.
#include <fmt/format.h>

#include "sync/organisation_pass.h"
#include "sync/sync_context.h"

namespace yavorn::sync {

// An error of any kind but AccessWithdrawn goes back to the caller unchanged. For a withdrawal the
// error's code is handed on as the reason, and the caller gets the retraction's own summary or
// failure in place of the original error.
Result<PassSummary> SyncContext::retract_if_withdrawn(const state::OrganisationRow& organisation,
                                                      const EngineError& error) {
  if (error.kind() != EngineError::Kind::AccessWithdrawn) return fail(error);
  return retract_drive(*this, organisation, error.code(), stop);
}

// Fails without touching the disk or the store, so no caller can take an empty TreeTakeDown for a
// drive that has gone.
Result<TreeTakeDown> SyncContext::take_down_tree(const platform::DriveRoot& root) {
  return fail(EngineError::other(
      fmt::format("taking the drive of {} off this computer is not available in this build",
                  root.organisation_id)));
}

Result<void> SyncContext::note_drive_access(const platform::DriveRoot& root,
                                            const wire::DeltaPage& page, bool, PassSummary&) {
  // Tests whether the page says anything, not what it says: a page that carries false goes on to
  // be stored, while a page without the field leaves the stored access as it was.
  if (!page.organisation_writable) return {};
  // The key is passed as a view into `page`, which lives through the call; a page without a key
  // passes nullopt.
  return store.set_drive_access(
      root.organisation_id, *page.organisation_writable,
      page.access_key ? std::optional<std::string_view>(*page.access_key) : std::nullopt);
}

Result<void> SyncContext::hand_back_kept_files(const platform::DriveRoot&, PassSummary&) {
  return {};
}

Result<void> SyncContext::repair_read_only(const platform::DriveRoot&) {
  return {};
}

// Returns an error rather than success, so the project's rows and queued work stay as they are and
// `summary` gains no removal.
Result<void> SyncContext::remove_project(const platform::DriveRoot&,
                                         const state::EntryRow& project_root, std::string_view,
                                         PassSummary&) {
  return fail(EngineError::other(
      fmt::format("taking the project at {} off this computer is not available in this build",
                  project_root.path)));
}

// False means "not finished": the loop over retracted edits answers it by storing the edit again,
// so nothing is let go.
Result<bool> SyncContext::rescue_register_edit(const platform::DriveRoot&, state::RetractedEdit&) {
  return false;
}

Result<void> SyncContext::send_files_in_writable_folders(const platform::DriveRoot&,
                                                         const std::vector<std::string>&,
                                                         PassSummary&) {
  return {};
}

Result<void> SyncContext::finish_removed_register_documents(const platform::DriveRoot&,
                                                            PassSummary&) {
  return {};
}

Result<bool> SyncContext::adopt_ordinary_file(const platform::DriveRoot&, const state::EntryRow&,
                                              PassSummary&) {
  return false;
}

Result<void> SyncContext::sweep_drive(const platform::DriveRoot&, PassSummary&) {
  return {};
}

Result<void> SyncContext::retry_deferred_adoptions(const platform::DriveRoot&, PassSummary&) {
  return {};
}

Result<void> SyncContext::restore_unwatched_deletes(const platform::DriveRoot&, bool,
                                                    PassSummary&) {
  return {};
}

}  // namespace yavorn::sync
