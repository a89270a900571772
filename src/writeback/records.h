#pragma once
// The write-back's records: those the control channel reports (uploads in progress and uploads
// the service refused, with their JSON forms, keys in ascending byte order) and those it keeps
// in memory while it watches and decides local changes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace yavorn::writeback {

// One multipart upload in progress.
struct Transfer {
  std::string organisation_id;
  std::string path;
  // The path's last segment.
  std::string name;
  std::uint64_t sent = 0;
  std::uint64_t total = 0;

  bool operator==(const Transfer&) const = default;
  // {"name","organisationId","path","sent","total"}.
  nlohmann::json serialize() const;
};

// One upload the service refused and that is still remembered.
struct RefusedUpload {
  std::string organisation_id;
  std::string path;
  std::string name;
  // When the refusal was recorded, whole seconds since the Unix epoch.
  std::int64_t at = 0;
  std::string message;

  bool operator==(const RefusedUpload&) const = default;
  // {"at","message","name","organisationId","path"}.
  nlohmann::json serialize() const;
};

// A file's size and modification time (milliseconds since the Unix epoch) as one look saw them.
struct SizeTime {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  bool operator==(const SizeTime&) const = default;
};

// What one look of the intake found at a path.
struct LocalObservation {
  bool missing = false;
  // Nobody holds the file open.
  bool free = true;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
};

// How the intake observes one path until its change has settled: a file is decided once it
// kept its size and time for two further looks, a vanished one at its second missing look.
struct PendingPath {
  enum class Look : std::uint8_t { Wait, Act, ActVanished };

  std::optional<SizeTime> last_seen;
  // The bytes the decision was last called for.
  std::optional<SizeTime> acted_on;
  std::uint32_t stable_looks = 0;
  std::uint32_t open_waits = 0;
  std::uint32_t missing_looks = 0;
  bool missing_acted = false;
  // Decisions that answered "keep waiting" for a path with nothing recorded above it; such a
  // path is decided again only after 2, 4, 8 ... looks, at most every 32.
  std::uint32_t parked_decisions = 0;
  std::uint32_t parked_looks = 0;
  // Let go by `release` and not looked at since.
  bool released = false;

  Look look(const LocalObservation& seen);
  // After a decision that keeps the path observed: counters back to the start, `last_seen`
  // kept.
  void reset();
  // The folder a parked path waited for is there now: the next look that finds it unchanged
  // decides it, whatever its back-off had reached. False when it was not parked.
  bool release();
};

// A vanished file whose delete is held back for a few decisions in case it was moved.
struct HeldDelete {
  // The recorded local size, else the service's size.
  std::optional<std::uint64_t> size;
  std::string entity_id;
  std::string path;
  // The recorded checksum of the local bytes.
  std::optional<std::string> checksum;
  std::uint32_t rounds = 0;
  // Only a hold whose entity a rename may move (a writable document) can be claimed by a new
  // file with the same bytes: a copy of anything else must stay a new file.
  bool movable = false;
  // The intake run the hold started in: folders that arrived since may hold the entity.
  std::uint64_t since_run = 0;

  bool operator==(const HeldDelete&) const = default;
};

// Removes every hold of the entity, keeping the order of the others.
void hold_delete_retain(std::vector<HeldDelete>& holds, std::string_view entity_id);

// The bytes last set aside as a conflicted copy of a path, and where the copy went.
struct ConflictCopy {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::string copy;
};

}  // namespace yavorn::writeback
