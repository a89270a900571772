#pragma once
// What one organisation's pass (or one retraction of a drive) did, as the sync pass hands it
// to the engine's launch summary and withdrawal notices.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace yavorn::sync {

// The project a removal report names.
struct RemovedProject {
  // The project's key (its id).
  std::string project_id;
  std::string name;
  // The project's folder as an item path.
  std::string path;

  bool operator==(const RemovedProject&) const = default;
};

// What one retraction of a drive or one removal of a project did.
struct RemovalReport {
  // The withdrawal code of a drive, or "no_project_access" / "excluded_here" for a project.
  std::string code;
  // Where the files left on disk (or carried out) are kept.
  std::string folder;
  // None for a whole drive.
  std::optional<RemovedProject> project;
  std::uint64_t kept = 0;
  std::uint64_t deleted = 0;
  std::uint64_t dropped = 0;

  bool operator==(const RemovalReport&) const = default;
};

struct PassSummary {
  std::string organisation;
  std::vector<RemovalReport> removals;
  std::vector<std::string> writable_folders;
  std::optional<RemovalReport> retraction;
  std::uint64_t created = 0;
  std::uint64_t updated = 0;
  std::uint64_t moved = 0;
  std::uint64_t deleted = 0;
  std::uint64_t pages = 0;
  std::uint64_t failed = 0;
  std::uint64_t deferred = 0;
  std::uint64_t adopted = 0;
  std::uint64_t stranded = 0;
  std::uint64_t nominated = 0;
  // Items deleted while the agent was closed that the pass put back.
  std::uint64_t restored = 0;
  std::uint64_t found = 0;
  // Items added to project folders that were not accepted.
  std::uint64_t refused = 0;
  // The paths handed to the write-back in this pass: the changes made while the agent was
  // closed, when this was the organisation's first sweep.
  std::set<std::string> nominated_paths;
  bool enumerated = false;
  // This was the organisation's first pass since the agent started.
  bool swept = false;
  // Changes of the feed were left out (a refused refetch, an item that cannot be placed, a
  // parent that never arrived): the records lack something the service holds until the next
  // pass enumerates.
  bool skipped = false;

  bool operator==(const PassSummary&) const = default;
};

// One organisation's outcome in a pass: its summary, or the display text of the failure that
// ended its work (a failed organisation has no summary).
using OrganisationResult = std::variant<PassSummary, std::string>;

// The failure texts of the results, in the results' order; the summaries are dropped.
inline std::vector<std::string> collect_pass_errors(
    const std::vector<OrganisationResult>& results) {
  std::vector<std::string> texts;
  for (const auto& result : results) {
    if (const auto* text = std::get_if<std::string>(&result)) texts.push_back(*text);
  }
  return texts;
}

}  // namespace yavorn::sync
