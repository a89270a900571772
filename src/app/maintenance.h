#pragma once
// The maintenance mode: takes the drive off this computer. It unregisters every sync root of
// the agent, forgets the local records, tidies or deletes the drive folder, removes the
// start-at-sign-in marker and clears the stored credential, reporting each step on the console.
// No failure stops it; only a running agent on the same data folder does, before any step.
//
// Deletion is guarded: only a folder that looks like the agent's own drive folder goes, path
// components are compared exactly (Linux names are case-sensitive), and nothing is removed
// through a symbolic link or below a mount point (a bind mount may show any other folder).
// The drive is deleted only after its records were forgotten and when no change made on this
// computer still waits in the queue.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/engine_error.h"
#include "platform/roots.h"

namespace yavorn::app {

struct KeptFolder {
  std::filesystem::path path;
  std::string reason;

  bool operator==(const KeptFolder&) const = default;
};

struct DeletionPlan {
  std::vector<std::filesystem::path> to_delete;
  std::vector<KeptFolder> to_keep;

  bool operator==(const DeletionPlan&) const = default;
};

// One item that would not go, with the system's error text ("{message} (os error {code})").
struct DeleteFailure {
  std::filesystem::path path;
  std::string error;

  bool operator==(const DeleteFailure&) const = default;
};

// True when the base's components are, in order, the first components of `path`. Repeated and
// trailing separators and "." components inside the path do not count.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base);

// True for the root of a mounted file system (a bind mount included).
bool is_mount_point(const std::filesystem::path& path);

// Which folders the deletion of the drive may take and which it keeps, with the reasons.
// Reads metadata, changes nothing.
DeletionPlan plan_drive_deletion(const std::filesystem::path& roots_dir,
                                 const std::filesystem::path& user_profile,
                                 const std::vector<platform::UnregisteredRoot>& roots);

// Deletes the path and everything below it; when something would not go, waits and runs once
// more from the start. The second run's failures, in the order met (depth first).
std::vector<DeleteFailure> delete_tree(const std::filesystem::path& path,
                                       std::chrono::milliseconds wait);

// Removes every folder below `folder` that is or becomes empty, and the folder itself when it
// ends up empty; files are never removed. The number of folders that could not be removed.
std::uint64_t remove_empty_folders(const std::filesystem::path& folder);

// What the procedure acts through, so a test can run it in-process.
struct MaintenanceEnvironment {
  // Unregisters the roots, reporting failures on the stream given.
  std::function<std::vector<platform::UnregisteredRoot>(std::ostream& err)> unregister_roots;
  std::function<Result<void>()> clear_credential;
  // Has the reads service forget the roots folder (its marks and record); why it could not,
  // when it could not. Unset: nothing to ask.
  std::function<std::optional<std::string>(const std::filesystem::path& roots_dir)> forget_reads;
  std::filesystem::path user_profile;
  // Before the second try of a deletion or of the tidying.
  std::chrono::milliseconds wait{2000};
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
};

// The exit code: 0, or 1 when an agent holds the data folder (then nothing is touched).
int run_maintenance(const std::optional<std::filesystem::path>& data_dir,
                    const std::filesystem::path& roots_dir, bool delete_drive,
                    const MaintenanceEnvironment& environment);

// The procedure over the host's sync-root registry and credential vault, on the console; its
// exit code.
int unregister_all(const std::optional<std::filesystem::path>& data_dir,
                   const std::filesystem::path& roots_dir, bool delete_drive);

}  // namespace yavorn::app
