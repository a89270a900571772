// Paths handed to the write-back, and the adapter's own reports: how a file it wrote was left,
// so that the watcher's report of that write is not taken for someone else's change.
#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "host/beneath/beneath.h"
#include "host/watch/watch.h"
#include "platform/guards.h"
#include "platform/local_ops.h"

namespace yavorn::platform {

void hand_to_writeback(CloudFilterState& state, std::string_view organisation_id,
                       std::string_view path) {
  {
    std::lock_guard lock(state.handed_paths.mutex);
    auto& sets = state.handed_paths.value;
    auto it = sets.find(organisation_id);
    if (it == sets.end())
      it = sets.emplace(std::string(organisation_id), std::set<std::string>{}).first;
    it->second.emplace(path);
  }
  std::lock_guard listening(state.hand_over_listener.mutex);
  if (state.hand_over_listener.value) state.hand_over_listener.value();
}

std::vector<std::string> take_handed_paths(CloudFilterState& state,
                                           std::string_view organisation_id) {
  std::set<std::string> taken;
  {
    std::lock_guard lock(state.handed_paths.mutex);
    auto it = state.handed_paths.value.find(organisation_id);
    if (it == state.handed_paths.value.end()) return {};
    taken = std::move(it->second);
    state.handed_paths.value.erase(it);
  }
  // Moved out node by node: after a first projection a whole drive's paths were handed.
  std::vector<std::string> out;
  out.reserve(taken.size());
  while (!taken.empty()) out.push_back(std::move(taken.extract(taken.begin()).value()));
  return out;
}

namespace {

// Kept per organisation: enough for the register documents of a large first pass. Past it a
// report is simply handed on, as any other.
constexpr std::size_t kLeftAsKept = std::size_t{1} << 17;

std::uint64_t left_as_key(std::string_view full_path) {
  return std::hash<std::string_view>{}(full_path);
}

std::optional<CloudFilterState::LeftAs> standing_of(const std::string& full_path) {
  struct stat st {};
  if (host::beneath::stat_at(full_path, false, st) != 0) return std::nullopt;
  const auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  // The change time moves with any change to the file, its attributes included. Once looked at
  // here, the next change gets a time of its own where the kernel keeps fine-grained times
  // (Linux 6.13 and later on ext4, xfs, btrfs, tmpfs).
  return CloudFilterState::LeftAs{st.st_dev,  st.st_ino,      st.st_size,
                                  st.st_mode, ns(st.st_mtim), ns(st.st_ctim)};
}

// Keeps how the file stands, or with nothing forgets it.
void keep_left_as(CloudFilterState& state, const DriveRoot& root, const std::string& full_path,
                  const std::optional<CloudFilterState::LeftAs>& standing) {
  std::lock_guard lock(state.left_as.mutex);
  auto& kept = state.left_as.value[root.organisation_id];
  const std::uint64_t key = left_as_key(full_path);
  if (!standing) {
    kept.erase(key);
    return;
  }
  if (kept.size() >= kLeftAsKept && !kept.contains(key)) return;
  kept.insert_or_assign(key, *standing);
}

}  // namespace

void note_left_as(CloudFilterState& state, const DriveRoot& root, const std::string& full_path) {
  keep_left_as(state, root, full_path, standing_of(full_path));
}

bool own_report(CloudFilterState& state, const DriveRoot& root, host::WatchKind kind,
                const std::filesystem::path& full_path, bool exists) {
  // Removals, moves and lost events always concern someone else, or need their look.
  if (kind != host::WatchKind::Create && kind != host::WatchKind::Modify &&
      kind != host::WatchKind::Access) {
    return false;
  }
  if (!exists && host::is_building_name(full_path.filename().string())) return true;
  return stands_as_left(state, root, full_path.string());
}

void note_finished(CloudFilterState& state, const DriveRoot& root, const std::string& full_path,
                   std::uint64_t size, std::int64_t mtime_ms) {
  auto standing = standing_of(full_path);
  // Changed in the meantime (or its time reads otherwise than the baseline's): looked at.
  if (standing && (static_cast<std::uint64_t>(standing->size) != size ||
                   standing->mtime_ns / 1'000'000 != mtime_ms)) {
    standing.reset();
  }
  keep_left_as(state, root, full_path, standing);
}

bool stands_as_left(CloudFilterState& state, const DriveRoot& root, const std::string& path) {
  const std::uint64_t key = left_as_key(path);
  {
    std::lock_guard lock(state.left_as.mutex);
    const auto kept = state.left_as.value.find(root.organisation_id);
    if (kept == state.left_as.value.end() || !kept->second.contains(key)) return false;
  }
  const auto standing = standing_of(path);
  std::lock_guard lock(state.left_as.mutex);
  const auto kept = state.left_as.value.find(root.organisation_id);
  if (kept == state.left_as.value.end()) return false;
  const LeftAs* at = kept->second.find(key);
  if (at == nullptr) return false;
  if (standing && *standing == *at) return true;
  // Changed since: someone else's, and every later report of it is looked at.
  kept->second.erase(key);
  return false;
}

void forget_left_as(CloudFilterState& state, const DriveRoot& root) {
  std::lock_guard lock(state.left_as.mutex);
  state.left_as.value.erase(root.organisation_id);
}

void record_handed_path(CloudFilterState& state, const DriveRoot& root,
                        const std::filesystem::path& full_path) {
  const auto path = root_relative_path(root.root, full_path);
  if (!path) return;
  // Touched by someone: the pass's walks look at it again, and at all it holds.
  drop_made_folders(state, root, *path);
  hand_to_writeback(state, root.organisation_id, *path);
}

}  // namespace yavorn::platform
