/*
 * Turns each engine record into a JSON object whose keys are the names a reader of the report
 * sees. A StatusReport is the widest: writing it calls serialize() on every record it holds, and
 * the results are nested in its own object. All values are copied, so the JSON stays valid after
 * the record is gone.
 */
#include "engine/records.h"

#include <nlohmann/json.hpp>

namespace yavorn::engine {

namespace {

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  // The test is for presence, not for truth: a held 0 or empty string is written as itself.
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

template <class T>
nlohmann::json array_of(const std::vector<T>& records) {
  // Made an array explicitly, since a default json value is null: with no records the result is
  // [].
  nlohmann::json out = nlohmann::json::array();
  for (const T& record : records) out.push_back(record.serialize());
  return out;
}

}  // namespace

nlohmann::json OrganisationStatus::serialize() const {
  return {{"id", id},
          {"name", name},
          {"enabled", enabled},
          {"rootPath", or_null(root_path)},
          {"lastEnumeratedAt", or_null(last_enumerated_at)},
          {"hasCursor", has_cursor},
          {"withdrawn", withdrawn},
          {"excludedProjects", excluded_projects}};
}

nlohmann::json LaunchSummary::serialize() const {
  return {{"restored", restored},
          {"refused", refused},
          {"changes", changes},
          {"at", at},
          {"message", message}};
}

nlohmann::json Withdrawal::serialize() const {
  return {{"organisationId", organisation_id},
          {"projectId", or_null(project_id)},
          {"name", name},
          {"path", path},
          {"kept", kept},
          {"at", at},
          {"message", message}};
}

nlohmann::json StatusReport::serialize() const {
  return {{"signedIn", signed_in},
          {"apiBase", api_base},
          {"syncing", syncing},
          {"lastError", or_null(last_error)},
          {"organisations", array_of(organisations)},
          {"launchSummary", launch_summary ? launch_summary->serialize() : nlohmann::json(nullptr)},
          {"withdrawals", array_of(withdrawals)},
          {"transfers", array_of(transfers)},
          {"refusedUploads", array_of(refused_uploads)}};
}

nlohmann::json RemoveReport::serialize() const {
  return {{"removed", nlohmann::json(removed)}};
}

nlohmann::json SelectiveReport::serialize() const {
  return {{"excluded", excluded}, {"files", nlohmann::json(files)}, {"queued", queued}};
}

}  // namespace yavorn::engine
