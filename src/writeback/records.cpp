/*
 * Turns upload records into JSON and decides, look by look, when a watched path has settled enough
 * to act on. PendingPath::look keeps its counters between calls, so each answer depends on the
 * looks before it. After a decision that keeps the path observed, reset makes it settle anew,
 * while release cuts a parked path's back-off short.
 */
#include "writeback/records.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace yavorn::writeback {

nlohmann::json Transfer::serialize() const {
  return {{"organisationId", organisation_id},
          {"path", path},
          {"name", name},
          {"sent", sent},
          {"total", total}};
}

nlohmann::json RefusedUpload::serialize() const {
  return {{"organisationId", organisation_id},
          {"path", path},
          {"name", name},
          {"at", at},
          {"message", message}};
}

}  // namespace yavorn::writeback

namespace yavorn::writeback {

namespace {
constexpr std::uint32_t kSettledLooks = 2;
constexpr std::uint32_t kOpenWaits = 4;
constexpr std::uint32_t kLongestPark = 32;
}  // namespace

PendingPath::Look PendingPath::look(const LocalObservation& seen) {
  released = false;
  if (seen.missing) {
    last_seen.reset();
    stable_looks = 0;
    open_waits = 0;
    ++missing_looks;
    // missing_acted makes a path that stays missing act once, until it is seen again or reset.
    if (missing_looks < kSettledLooks || missing_acted) return Look::Wait;
    missing_acted = true;
    acted_on.reset();
    return Look::ActVanished;
  }
  missing_looks = 0;
  missing_acted = false;
  const SizeTime now{seen.size, seen.mtime};
  if (last_seen != now) {
    last_seen = now;
    stable_looks = 0;
    open_waits = 0;
    return Look::Wait;
  }
  ++stable_looks;
  ++parked_looks;
  if (stable_looks < kSettledLooks) return Look::Wait;
  // Bytes already decided are not decided again until reset clears acted_on.
  if (acted_on == now) return Look::Wait;
  // Unless parked, an unchanged file held open settles at look 3, waits through look 6 and is
  // acted on at look 7, still open or not.
  if (!seen.free && open_waits < kOpenWaits) {
    ++open_waits;
    return Look::Wait;
  }
  if (parked_decisions > 0) {
    // Three parked decisions mean 8 unchanged looks; from five on the cap of 32 holds.
    const std::uint32_t due =
        parked_decisions >= 5 ? kLongestPark : (std::uint32_t{1} << parked_decisions);
    if (parked_looks < due) return Look::Wait;
  }
  acted_on = now;
  return Look::Act;
}

void PendingPath::reset() {
  acted_on.reset();
  stable_looks = 0;
  open_waits = 0;
  missing_looks = 0;
  missing_acted = false;
  parked_looks = 0;
}

bool PendingPath::release() {
  if (parked_decisions == 0) return false;
  parked_decisions = 0;
  parked_looks = 0;
  released = true;
  // It had settled before it was parked; one more look that finds it as it was is enough.
  if (last_seen) stable_looks = std::max(stable_looks, kSettledLooks - 1);
  return true;
}

void hold_delete_retain(std::vector<HeldDelete>& holds, std::string_view entity_id) {
  std::erase_if(holds, [&](const HeldDelete& h) { return h.entity_id == entity_id; });
}

}  // namespace yavorn::writeback
