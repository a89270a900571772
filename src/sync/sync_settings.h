#pragma once
// The fixed settings that time and size a sync pass. The engine holds one copy and every
// pass's context a copy of it; nothing changes them while the agent runs.

#include <chrono>
#include <cstdint>

namespace yavorn::sync {

struct SyncSettings {
  // The `limit` of every change-feed request.
  std::uint64_t delta_page_size = 500;
  // The `limit` of every tree page of a full enumeration.
  std::uint64_t tree_page_size = 500;
  // A full enumeration is due when the last one lies at least this long ago.
  std::chrono::nanoseconds full_enumeration_interval = std::chrono::seconds(86400);
  // The least time between two guard reconciliations of an organisation.
  std::chrono::nanoseconds guard_interval = std::chrono::seconds(900);
  // The least time between two projects checks of an organisation.
  std::chrono::nanoseconds projects_check_interval = std::chrono::seconds(300);

  bool operator==(const SyncSettings&) const = default;
};

}  // namespace yavorn::sync
