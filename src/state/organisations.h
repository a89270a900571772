#pragma once
// One organisation as the agent knows it: a row of the table `organisation`.

#include <cstdint>
#include <optional>
#include <string>

#include "base/engine_error.h"
#include "state/sqlite.h"

namespace yavorn::state {

struct OrganisationRow {
  std::string id;
  std::string name;
  bool enabled = true;
  std::optional<std::string> root_path;
  std::optional<std::string> sync_root_id;
  std::optional<std::string> cursor;
  std::optional<std::int64_t> last_enumerated_at;
  std::optional<std::string> withdrawn;
  bool drive_writable = true;
  std::optional<std::string> access_key;

  bool operator==(const OrganisationRow&) const = default;
};

// The ten columns in field order; both organisation lookups select exactly these.
inline constexpr std::string_view ORGANISATION_SELECT =
    "SELECT id, name, enabled, root_path, sync_root_id, cursor, last_enumerated_at, withdrawn, "
    "drive_writable, access_key FROM organisation";

// A row selected by ORGANISATION_SELECT.
Result<OrganisationRow> organisation_from_row(const sqlite::Statement& row);

}  // namespace yavorn::state
