// What the units applying one service change share (apply.cpp: the rules, and an entry
// updated or moved; apply_deletion.cpp: removals, and what keeps a user's file;
// apply_new_items.cpp: new items placed; apply_queued.cpp: what the write-back's queue holds).
// Not for use outside the apply units.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/engine_error.h"
#include "state/entries.h"
#include "state/store.h"

namespace yavorn::sync::apply_detail {

inline constexpr std::string_view kReached = "the server's change reached the disk";

bool is_project_kind(state::EntityType type);

// Where the queued renames put each entity, in queue order: a rename's source is where the
// entity's last rename put it, else its row's path as the renames before it left it. Only the
// store is read.
struct QueuedMoves {
  // (entity, from, to) in queue order.
  std::vector<std::tuple<std::string, std::string, std::string>> moves;

  static Result<QueuedMoves> read(const state::Store& store, std::string_view organisation_id);

  // The path as the queued renames of it or of a folder above it left it.
  std::string follow(std::string path) const;
};

// Whether a queued rename of the entity puts it at `path`.
Result<bool> rename_queued_to(const state::Store& store, std::string_view organisation_id,
                              std::string_view entity_id, std::string_view path);

}  // namespace yavorn::sync::apply_detail
