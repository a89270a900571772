#pragma once
// The recursive directory watcher: one inotify descriptor and one reader thread per watcher,
// events handed to a handler thread through an unbounded queue, so a slow handler never lets
// the kernel queue overflow.
//
// A new or moved-in folder is watched first, then listed recursively and everything found in
// it is reported. Moves paired by cookie become one Rename event with both paths; an unpaired
// moved-from is a Remove, an unpaired moved-to a Create. A kernel queue overflow is reported
// as one Rescan event carrying every path found below the watched folders.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "host/codes.h"

namespace yavorn::host {

enum class WatchKind { Create, Modify, Remove, Rename, Access, Rescan };

struct WatchEvent {
  WatchKind kind = WatchKind::Modify;
  // Full paths; a Rename holds (from, to).
  std::vector<std::filesystem::path> paths;
};

struct WatchError {
  std::string message;
  // The folder the error concerns, when there is one.
  std::filesystem::path path;
};

using WatchNotice = std::variant<WatchEvent, WatchError>;
// Called on the watcher's handler thread, one notice at a time.
using WatchHandler = std::function<void(const WatchNotice&)>;

class RecursiveWatcher {
 public:
  // Starts the watcher's threads; fails when inotify cannot be had.
  static tl::expected<std::unique_ptr<RecursiveWatcher>, IoError> create(WatchHandler handler);

  virtual ~RecursiveWatcher() = default;

  // Watches `folder` and everything below it. Fails when the folder cannot be watched (absent,
  // not a folder, watch limit reached at start).
  virtual tl::expected<void, IoError> watch(const std::filesystem::path& folder) = 0;

  // Stops both threads and joins them; no handler call runs after it returns. Idempotent; the
  // destructor calls it.
  virtual void stop() = 0;
};

}  // namespace yavorn::host
