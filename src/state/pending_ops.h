#pragma once
// One queued write operation of the write-back, as read back from `pending_op`.

#include <cstdint>
#include <string>
#include <string_view>

// What a queued operation acts on, read from its payload by the database: the path of an
// upload, create, drop or mkdir, the target of a rename, the entity of a delete; in the object
// form or the array form older agents wrote; NULL for a payload that does not read. The
// `pending_op_target` index is on this expression, and a query finds a row by its target
// through that index only when it spells the expression exactly so.
#define YAVORN_QUEUED_TARGET                                             \
  "(CASE WHEN NOT json_valid(payload) THEN NULL "                        \
  "WHEN json_type(payload) = 'array' THEN json_extract(payload, "        \
  "CASE WHEN kind IN ('upload', 'rename') THEN '$[2]' ELSE '$[1]' END) " \
  "ELSE json_extract(payload, "                                          \
  "CASE kind WHEN 'delete' THEN '$.entity_id' WHEN 'rename' THEN '$.to' ELSE '$.path' END) END)"

namespace yavorn::state {

inline constexpr std::string_view QUEUE_TARGET_INDEX_SQL =
    "CREATE INDEX IF NOT EXISTS pending_op_target ON pending_op "
    "(organisation_id, kind, " YAVORN_QUEUED_TARGET ")";
// ?1 the organisation, ?2 the kind, ?3 the target.
inline constexpr std::string_view QUEUED_FOR_TARGET_SQL =
    "SELECT id, organisation_id, kind, payload, attempts FROM pending_op "
    "WHERE organisation_id = ?1 AND kind = ?2 AND " YAVORN_QUEUED_TARGET " = ?3 ORDER BY id";
// ?1 the organisation, ?2 the kind.
inline constexpr std::string_view QUEUED_OF_KIND_SQL =
    "SELECT id, organisation_id, kind, payload, attempts FROM pending_op "
    "WHERE organisation_id = ?1 AND kind = ?2 ORDER BY id";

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
