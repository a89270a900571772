#pragma once
// One agent per data folder. Two agents on one folder would both project, hydrate and upload
// the same drive; the maintenance mode forgetting the records under a running agent would pull
// its store from under it. Whoever works on a data folder holds an exclusive flock on the file
// "yavorn-sync.lock" in it for as long as it runs; the kernel lets go of it when the process
// ends, however it ends.

#include <filesystem>
#include <optional>

#include "base/engine_error.h"

namespace yavorn::app {

// The console line of a start refused because the folder's lock is taken.
inline constexpr const char* kFolderInUse = "another agent is running with this data folder";

class DataFolderLock {
 public:
  // Takes the lock of `data_dir` without waiting: none while another process (or another
  // holder in this one) has it. A lock file that cannot be made or locked (the folder missing
  // included) is EngineError::Io.
  static Result<std::optional<DataFolderLock>> take(const std::filesystem::path& data_dir);

  DataFolderLock(DataFolderLock&& other) noexcept;
  DataFolderLock& operator=(DataFolderLock&& other) noexcept;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  ~DataFolderLock();

 private:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace yavorn::app
