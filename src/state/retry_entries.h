#pragma once
// Items of the service whose apply to the disk failed for a passing reason: kept by entity
// so that the next pass fetches them again instead of waiting for the daily full listing.

#include <cstdint>
#include <optional>
#include <string>

#include "wire/drive_entry.h"

namespace yavorn::state {

struct RetryEntry {
  std::string organisation_id;
  std::string entity_id;
  wire::EntityType entity_type = wire::EntityType::Document;
  std::optional<std::string> project_id;
  // Passes whose retry failed so far.
  std::int64_t attempts = 0;

  bool operator==(const RetryEntry&) const = default;
};

}  // namespace yavorn::state
