#pragma once
// The file handle an incomplete placeholder had when the reads service marked it, kept by
// entity: a file moved out of the drive is named by it, also after the agent was stopped or
// killed in between.

#include <string>

namespace yavorn::state {

struct MarkedHandle {
  std::string organisation_id;
  std::string entity_id;
  // As the reads service's wire names it: "<type>:<hex bytes>".
  std::string handle;
  // Its file left the drive and nothing could reach it: its delete waits for a full
  // enumeration, which looks at it again.
  bool waits = false;

  bool operator==(const MarkedHandle&) const = default;
};

}  // namespace yavorn::state
