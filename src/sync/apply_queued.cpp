// What the write-back's queue holds, read as the pass needs it: where queued renames put
// entities, and which entities, paths and projects queued work concerns.
#include <map>
#include <type_traits>
#include <variant>

#include "sync/apply.h"
#include "sync/apply_shared.h"
#include "sync/orders.h"
#include "sync/sync_context.h"
#include "writeback/drive_paths.h"
#include "writeback/write_op.h"

namespace yavorn::sync {

namespace apply_detail {

// Replays the renames in queue order: `now` holds each entity's latest target, `moves` every step
// with its source. With folder A recorded at X/a and renamed to X/b, then file F recorded at X/a/c
// and renamed to X/d, F's step is (F, X/b/c, X/d), since its recorded path is first followed
// through A's step.
Result<QueuedMoves> QueuedMoves::read(const state::Store& store, std::string_view organisation_id) {
  QueuedMoves found;
  auto rows = store.pending_ops_of_kind(organisation_id, "rename");
  if (!rows) return fail(rows.error());
  std::map<std::string, std::string, std::less<>> now;
  for (const state::PendingOp& row : *rows) {
    auto read = writeback::WriteOp::deserialize(row.payload);
    if (!read) continue;
    const auto* rename = std::get_if<writeback::WriteOp::Rename>(&read->op);
    if (rename == nullptr) continue;
    std::string from;
    if (const auto at = now.find(rename->entity_id); at != now.end()) {
      from = at->second;
    } else {
      auto recorded = store.entry(organisation_id, rename->entity_id);
      if (!recorded) return fail(recorded.error());
      // Without a row there is no source path to start from, so the rename adds no step.
      if (!*recorded) continue;
      // A folder above it may have been renamed first.
      from = found.follow((*recorded)->path);
    }
    now[rename->entity_id] = rename->to;
    found.moves.emplace_back(rename->entity_id, std::move(from), rename->to);
  }
  return found;
}

// Each step works on the result of the ones before it, so `moves` must stay in queue order. With
// the steps X/a to X/b and X/b/c to X/d, X/a/c/f becomes X/b/c/f and then X/d/f; with the steps
// reversed it would stop at X/b/c/f.
std::string QueuedMoves::follow(std::string path) const {
  for (const auto& [moved, from, to] : moves) {
    if (path == from) {
      path = to;
    } else if (is_under(path, from)) {
      path = to + path.substr(from.size());
    }
  }
  return path;
}

// Any queued rename of the entity to exactly `path` answers true, whether or not it is the
// entity's last one.
Result<bool> rename_queued_to(const state::Store& store, std::string_view organisation_id,
                              std::string_view entity_id, std::string_view path) {
  auto rows = store.pending_ops_of_kind(organisation_id, "rename");
  if (!rows) return fail(rows.error());
  for (const state::PendingOp& row : *rows) {
    auto read = writeback::WriteOp::deserialize(row.payload);
    if (!read) continue;
    const auto* rename = std::get_if<writeback::WriteOp::Rename>(&read->op);
    if (rename && rename->entity_id == entity_id && rename->to == path) return true;
  }
  return false;
}

}  // namespace apply_detail

namespace {

using state::EntryRow;

// The fields of a queued operation the queue readers use; none when the payload does not read.
struct QueuedOp {
  std::string kind;
  std::optional<std::string> entity_id;
  std::optional<std::string> path;
  std::optional<std::string> project_id;
  std::optional<std::string> to;
};

// Read as the write-back reads them: a payload the queue's own reader refuses is skipped.
std::optional<QueuedOp> read_queued(std::string_view payload) {
  auto read = writeback::WriteOp::deserialize(payload);
  if (!read) return std::nullopt;
  return std::visit(
      [](const auto& op) {
        using Op = std::decay_t<decltype(op)>;
        QueuedOp queued;
        if constexpr (std::is_same_v<Op, writeback::WriteOp::Upload>) {
          queued = {"upload", op.entity_id, op.path, std::nullopt, std::nullopt};
        } else if constexpr (std::is_same_v<Op, writeback::WriteOp::Create>) {
          queued = {"create", std::nullopt, op.path, std::nullopt, std::nullopt};
        } else if constexpr (std::is_same_v<Op, writeback::WriteOp::Drop>) {
          queued = {"drop", std::nullopt, op.path, op.project_id, std::nullopt};
        } else if constexpr (std::is_same_v<Op, writeback::WriteOp::Mkdir>) {
          queued = {"mkdir", std::nullopt, op.path, std::nullopt, std::nullopt};
        } else if constexpr (std::is_same_v<Op, writeback::WriteOp::Rename>) {
          queued = {"rename", op.entity_id, std::nullopt, std::nullopt, op.to};
        } else {
          // Whatever is not named above is read as a delete, so a new kind of operation needs its
          // own branch.
          queued = {"delete", op.entity_id, std::nullopt, std::nullopt, std::nullopt};
        }
        return std::optional<QueuedOp>(std::move(queued));
      },
      read->op);
}

}  // namespace

// The first set holds entity ids, the second paths. A create, drop or mkdir is known by its path
// alone, and an upload or delete adds only its entity. A rename adds to both: e7 renamed to X/b
// puts e7 in the first and X/b in the second.
Result<std::pair<PathSet, PathSet>> SyncContext::queued_paths(const state::Store& store,
                                                              std::string_view organisation_id) {
  auto ops = store.pending_ops(organisation_id);
  if (!ops) return fail(ops.error());
  std::pair<PathSet, PathSet> found;
  for (const state::PendingOp& op : *ops) {
    auto payload = read_queued(op.payload);
    if (!payload) continue;
    if (payload->entity_id &&
        (payload->kind == "upload" || payload->kind == "rename" || payload->kind == "delete")) {
      found.first.insert(*payload->entity_id);
    }
    if (payload->kind == "create" || payload->kind == "drop" || payload->kind == "mkdir") {
      if (payload->path) found.second.insert(*payload->path);
    }
    if (payload->kind == "rename" && payload->to) found.second.insert(*payload->to);
  }
  return found;
}

// Finds the operations that touch a project by entity, by path below the root's folder, or by the
// project a drop names. `rows` must hold the project's rows, or operations matched by entity
// alone, such as deletes, are missed. The ids keep the order in which the store gives the
// operations.
Result<std::vector<std::int64_t>> SyncContext::queued_work_under(
    const state::Store& store, std::string_view organisation_id, const EntryRow& project_root,
    const std::vector<EntryRow>& rows) {
  const std::string& key = project_root.project_key();
  const std::string& folder = project_root.path;
  PathSet entities;
  for (const EntryRow& row : rows) entities.insert(row.entity_id);
  auto ops = store.pending_ops(organisation_id);
  if (!ops) return fail(ops.error());
  std::vector<std::int64_t> ids;
  for (const state::PendingOp& op : *ops) {
    auto payload = read_queued(op.payload);
    if (!payload) continue;
    const bool entity_in = payload->entity_id && entities.contains(*payload->entity_id);
    const bool path_in = payload->path && is_under(*payload->path, folder);
    bool concerns = false;
    if (payload->kind == "upload") concerns = entity_in || path_in;
    if (payload->kind == "create" || payload->kind == "mkdir") concerns = path_in;
    // A drop names its project, so it counts even when its path lies outside the folder.
    if (payload->kind == "drop") concerns = payload->project_id == key || path_in;
    // Counts from both sides: an item of the project renamed out of the folder matches by entity,
    // an outside item renamed into it by its target.
    if (payload->kind == "rename")
      concerns = entity_in || (payload->to && is_under(*payload->to, folder));
    if (payload->kind == "delete") concerns = entity_in;
    if (concerns) ids.push_back(op.id);
  }
  return ids;
}
}  // namespace yavorn::sync
