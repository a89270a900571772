#pragma once
// One queued write operation of the write-back, as read back from `pending_op`.

#include <cstdint>
#include <string>

namespace yavorn::state {

struct PendingOp {
  // Ids only grow, so id order is queue order.
  std::int64_t id = 0;
  std::string organisation_id;
  // The tag of the queued operation ("upload", "create", ...); stored unread.
  std::string kind;
  // The queued operation as JSON; stored unread.
  std::string payload;
  std::int64_t attempts = 0;

  bool operator==(const PendingOp&) const = default;
};

}  // namespace yavorn::state
