#pragma once
// One organisation's pass and the retraction of a drive, as the sync pass calls them.

#include <cstdint>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "state/organisations.h"
#include "sync/pass_summary.h"
#include "sync/sync_context.h"
#include "sync/sync_settings.h"
#include "sync/sync_state.h"

namespace yavorn::sync {

// An organisation the service did not list although its list came in this pass: a 404 from
// its change feed then means the organisation is gone, not that the route is missing.
bool is_unlisted(const ListedOrganisations& listed, std::string_view organisation_id);

// Whether the pass enumerates the drive in full: no cursor; no complete enumeration recorded
// (unless only failed items of the last one ask for it and the wait for that is not over); or
// the last one lies more than the full-enumeration interval back (whole seconds; one in the
// future never makes it due).
bool full_enumeration_due(const state::OrganisationRow& row, std::int64_t now,
                          const SyncSettings& settings, const SyncState& state);

// The pass of one enabled organisation (`SyncContext::sync_organisation` with the walk's list
// and stop token). While its drive is withdrawn, one change-feed page of one change asks
// whether access is back. A 404 from the feed of an organisation the service no longer lists
// counts as a withdrawal ("not_a_member").
Result<PassSummary> run_organisation_pass(SyncContext& context, std::string_view organisation_id,
                                          const ListedOrganisations& listed, std::stop_token stop);

// Takes a drive off this computer with the withdrawal `code`. Without a root folder only the
// code is recorded and the summary has no retraction. Taking down a tree that holds a root
// folder is not part of this build and fails with a text saying so.
Result<PassSummary> retract_drive(SyncContext& context, const state::OrganisationRow& organisation,
                                  std::string_view code, std::stop_token stop);

}  // namespace yavorn::sync
