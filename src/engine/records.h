#pragma once
// The records through which the agent tells the desktop app how it stands, each written as one
// JSON object whose keys come out in ascending byte order; an optional field is written as
// null, never left out. Uploads in progress and refused uploads are the write-back's records
// (writeback/records.h).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "writeback/records.h"

namespace yavorn::engine {

struct OrganisationStatus {
  std::string id;
  std::string name;
  bool enabled = true;
  std::optional<std::string> root_path;
  std::optional<std::int64_t> last_enumerated_at;
  bool has_cursor = false;
  bool withdrawn = false;
  // Ascending.
  std::vector<std::string> excluded_projects;

  bool operator==(const OrganisationStatus&) const = default;
  nlohmann::json serialize() const;
};

// What the first passes after start found while the agent was not running.
struct LaunchSummary {
  std::uint64_t restored = 0;
  std::uint64_t refused = 0;
  std::uint64_t changes = 0;
  // When the summary last grew; 0 before 1970.
  std::int64_t at = 0;
  std::string message;

  bool operator==(const LaunchSummary&) const = default;
  nlohmann::json serialize() const;
};

// A drive or project taken off this computer.
struct Withdrawal {
  std::string organisation_id;
  // None for a whole drive.
  std::optional<std::string> project_id;
  // The project's name, or the organisation's for a whole drive.
  std::string name;
  // Where changed files were kept.
  std::string path;
  std::uint64_t kept = 0;
  std::int64_t at = 0;
  std::string message;

  bool operator==(const Withdrawal&) const = default;
  nlohmann::json serialize() const;
};

struct StatusReport {
  bool signed_in = false;
  std::string api_base;
  bool syncing = false;
  std::optional<std::string> last_error;
  std::vector<OrganisationStatus> organisations;
  std::optional<LaunchSummary> launch_summary;
  std::vector<Withdrawal> withdrawals;
  std::vector<writeback::Transfer> transfers;
  std::vector<writeback::RefusedUpload> refused_uploads;

  bool operator==(const StatusReport&) const = default;
  nlohmann::json serialize() const;
};

// The result of "drive.remove": the organisations whose roots were taken down, in the order
// handled.
struct RemoveReport {
  std::vector<std::string> removed;

  bool operator==(const RemoveReport&) const = default;
  nlohmann::json serialize() const;
};

// The result of "selective.set".
struct SelectiveReport {
  bool excluded = false;
  // The project's files holding unsent changes, when an exclusion was refused.
  std::vector<std::string> files;
  std::uint64_t queued = 0;

  bool operator==(const SelectiveReport&) const = default;
  nlohmann::json serialize() const;
};

}  // namespace yavorn::engine
