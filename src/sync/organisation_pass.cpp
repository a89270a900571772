#include "sync/organisation_pass.h"

#include <fmt/format.h>

#include <chrono>

#include "log/log.h"
#include "remote/client.h"

namespace yavorn::sync {

namespace {

constexpr std::string_view kTarget = "yavorn_sync::sync";
// The code a drive gets when its organisation is gone from the service.
constexpr std::string_view kNotAMember = "not_a_member";

PassSummary empty_summary(std::string_view organisation_id) {
  PassSummary summary;
  summary.organisation = std::string(organisation_id);
  return summary;
}

}  // namespace

bool is_unlisted(const ListedOrganisations& listed, std::string_view organisation_id) {
  return listed.has_value() && !listed->contains(organisation_id);
}

bool full_enumeration_due(const state::OrganisationRow& row, std::int64_t now,
                          const SyncSettings& settings, const SyncState& state) {
  if (!row.cursor) return true;
  if (!row.last_enumerated_at) return state.enumeration_wait_over(row.id);
  const auto interval =
      std::chrono::duration_cast<std::chrono::seconds>(settings.full_enumeration_interval).count();
  return now - *row.last_enumerated_at > interval;
}

Result<PassSummary> run_organisation_pass(SyncContext& context, std::string_view organisation_id,
                                          const ListedOrganisations& listed, std::stop_token stop) {
  auto loaded = context.store.organisation(organisation_id);
  if (!loaded) return fail(loaded.error());
  if (!*loaded) {
    return fail(EngineError::other(fmt::format("unknown organisation {}", organisation_id)));
  }
  const state::OrganisationRow& row = **loaded;

  if (row.withdrawn) {
    if (!context.client) return fail(EngineError::other("no service client is installed"));
    auto probe = context.client->delta(row.id, std::nullopt, 1, stop);
    if (!probe) {
      const EngineError& error = probe.error();
      if (error.kind() == EngineError::Kind::AccessWithdrawn) return empty_summary(row.id);
      if (error.kind() == EngineError::Kind::NotFound && is_unlisted(listed, row.id)) {
        if (row.root_path) return retract_drive(context, row, kNotAMember, stop);
        return empty_summary(row.id);
      }
      return fail(error);
    }
    log::info(kTarget, "access to the drive is back; building it again",
              {log::text("organisation", row.id)});
    if (auto cleared = context.store.set_withdrawn(row.id, std::nullopt); !cleared) {
      return fail(cleared.error());
    }
  }
  return empty_summary(row.id);
}

Result<PassSummary> retract_drive(SyncContext& context, const state::OrganisationRow& organisation,
                                  std::string_view code, std::stop_token) {
  PassSummary summary = empty_summary(organisation.id);
  auto stored = context.store.organisation(organisation.id);
  if (!stored) return fail(stored.error());
  const state::OrganisationRow& row = *stored ? **stored : organisation;
  if (!row.root_path) {
    if (auto marked = context.store.set_withdrawn(row.id, code); !marked) {
      return fail(marked.error());
    }
    return summary;
  }
  return fail(EngineError::other(fmt::format(
      "taking the drive of {} off this computer is not available in this build", row.id)));
}

}  // namespace yavorn::sync
