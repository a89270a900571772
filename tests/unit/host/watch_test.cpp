// The recursive watcher on real folders: what a program does to a tree (nested creates, trees
// moved in and out, renames, deletes, attribute changes) reaches the handler as the events it
// stands for, with the paths true at that moment; links are never followed; a lost queue is
// made good by a rescan; a folder beyond the watch limit is polled; stop ends every call.
//
// Events come from the kernel asynchronously, so tests wait for the events they expect (a
// bounded wait on a condition variable). To show that something was NOT reported, a test
// makes a marker file afterwards and waits for it: one inotify queue keeps order, so anything
// reported about the earlier change would have come first.
#include "host/watch/watch.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/beneath/beneath.h"
#include "support/temp_dir.h"
#include "unit/cfapi/log_capture.h"

namespace yavorn::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kPatience = 20s;

// One reported path, relative to the test's temp folder; a Rename gives "from -> to".
struct Seen {
  WatchKind kind;
  std::string path;
  bool operator==(const Seen&) const = default;
};

std::string kind_name(WatchKind kind) {
  switch (kind) {
    case WatchKind::Create:
      return "create";
    case WatchKind::Modify:
      return "modify";
    case WatchKind::Remove:
      return "remove";
    case WatchKind::Rename:
      return "rename";
    case WatchKind::Access:
      return "access";
    case WatchKind::Rescan:
      return "rescan";
  }
  return "?";
}

void PrintTo(const Seen& seen, std::ostream* out) {
  *out << kind_name(seen.kind) << " " << seen.path;
}

// Collects what the handler receives and lets a test wait for it.
class Recorder {
 public:
  explicit Recorder(fs::path base) : base_(std::move(base)) {}

  WatchHandler handler() {
    return [this](const WatchNotice& notice) {
      {
        std::lock_guard lock(mutex_);
        notices_.push_back(notice);
      }
      changed_.notify_all();
    };
  }

  std::string relative(const fs::path& path) const {
    return path.lexically_relative(base_).generic_string();
  }

  // Every event flattened to (kind, path); a Rename is one entry "from -> to", a Rescan one
  // entry per path.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return flatten();
  }

  std::vector<WatchNotice> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }

  bool wait_for(const std::function<bool(const std::vector<Seen>&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return done(flatten()); });
  }

  bool wait_for_all(const std::vector<Seen>& expected) {
    return wait_for([&](const std::vector<Seen>& seen) {
      return std::all_of(expected.begin(), expected.end(), [&](const Seen& e) {
        return std::find(seen.begin(), seen.end(), e) != seen.end();
      });
    });
  }

  bool wait_for_error() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] {
      return std::any_of(notices_.begin(), notices_.end(), [](const WatchNotice& n) {
        return std::holds_alternative<WatchError>(n);
      });
    });
  }

  std::string dump() {
    std::string out;
    for (const auto& s : seen()) out += "  " + kind_name(s.kind) + " " + s.path + "\n";
    return out;
  }

 private:
  std::vector<Seen> flatten() const {
    std::vector<Seen> out;
    for (const auto& notice : notices_) {
      const auto* event = std::get_if<WatchEvent>(&notice);
      if (event == nullptr) continue;
      if (event->kind == WatchKind::Rename && event->paths.size() == 2) {
        out.push_back(
            {event->kind, relative(event->paths[0]) + " -> " + relative(event->paths[1])});
        continue;
      }
      for (const auto& path : event->paths) out.push_back({event->kind, relative(path)});
    }
    return out;
  }

  fs::path base_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<WatchNotice> notices_;
};

void touch(const fs::path& path, const std::string& content = "x") {
  test::write_file(path, content);
}

// The inotify watches this process holds, as the kernel lists them.
std::size_t inotify_watches() {
  std::size_t count = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream info(fd.path());
    std::string line;
    while (std::getline(info, line)) {
      if (line.rfind("inotify wd:", 0) == 0) ++count;
    }
  }
  return count;
}

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    fs::create_directories(outside_);
  }

  void start(WatchSettings settings = {}) {
    auto created = RecursiveWatcher::create(recorder_.handler(), settings);
    ASSERT_TRUE(created) << created.error().display();
    watcher_ = std::move(*created);
    const auto watched = watcher_->watch(root_);
    ASSERT_TRUE(watched) << watched.error().display();
  }

  // Makes a marker file in the root and waits until it is reported: every event about what
  // happened before it has been handled by then.
  void settle() {
    static int count = 0;
    const std::string name = "marker-" + std::to_string(++count);
    touch(root_ / name);
    ASSERT_TRUE(recorder_.wait_for_all({{WatchKind::Create, "root/" + name}})) << recorder_.dump();
  }

  // The events whose path names `text`.
  std::vector<Seen> naming(const std::string& text) {
    std::vector<Seen> out;
    for (const auto& s : recorder_.seen()) {
      if (s.path.find(text) != std::string::npos) out.push_back(s);
    }
    return out;
  }

  test::TempDir temp_;
  fs::path root_ = temp_ / "root";
  fs::path outside_ = temp_ / "outside";
  Recorder recorder_{temp_.path()};
  std::unique_ptr<RecursiveWatcher> watcher_;
};

TEST_F(WatchTest, NestedFoldersMadeQuicklyAreWatchedAndEverythingInThemIsReported) {
  start();
  // Files land in each folder right after it is made, before the watcher can have added the
  // folder's own watch: the listing after the watch must find them.
  std::vector<Seen> expected;
  for (int i = 0; i < 10; ++i) {
    const std::string top = "n" + std::to_string(i);
    fs::create_directories(root_ / top / "b" / "c");
    touch(root_ / top / "f1");
    touch(root_ / top / "b" / "f2");
    touch(root_ / top / "b" / "c" / "f3");
    for (const auto* path : {"", "/b", "/b/c", "/f1", "/b/f2", "/b/c/f3"}) {
      expected.push_back({WatchKind::Create, "root/" + top + path});
    }
  }
  ASSERT_TRUE(recorder_.wait_for_all(expected)) << recorder_.dump();

  // The deepest folders are watched: a later file there is reported with its full path.
  touch(root_ / "n7" / "b" / "c" / "later");
  EXPECT_TRUE(recorder_.wait_for_all({{WatchKind::Create, "root/n7/b/c/later"}}))
      << recorder_.dump();
}

TEST_F(WatchTest, FoldersRenamedRightAfterTheyAreMadeAreStillWatched) {
  start();
  // The watcher handles each creation after the rename already happened (often enough): the
  // folders are no longer at the paths their creations name.
  std::vector<Seen> expected;
  for (int i = 0; i < 10; ++i) {
    const std::string made = "made" + std::to_string(i);
    const std::string moved = "moved" + std::to_string(i);
    fs::create_directories(root_ / made / "inner" / "deep");
    touch(root_ / made / "inner" / "deep" / "x");
    fs::rename(root_ / made, root_ / moved);
    touch(root_ / moved / "inner" / "deep" / "y");
    expected.push_back({WatchKind::Rename, "root/" + made + " -> root/" + moved});
  }
  ASSERT_TRUE(recorder_.wait_for_all(expected)) << recorder_.dump();
  // Whatever was made before the rename was reported under one of its paths.
  for (int i = 0; i < 10; ++i) {
    const auto n = std::to_string(i);
    EXPECT_TRUE(recorder_.wait_for([&](const std::vector<Seen>& seen) {
      return std::any_of(seen.begin(), seen.end(), [&](const Seen& s) {
        return s.path == "root/made" + n + "/inner/deep/x" ||
               s.path == "root/moved" + n + "/inner/deep/x";
      });
    })) << recorder_.dump();
    touch(root_ / ("moved" + n) / "inner" / "deep" / "later");
    expected.push_back({WatchKind::Create, "root/moved" + n + "/inner/deep/later"});
    expected.push_back({WatchKind::Create, "root/moved" + n + "/inner/deep/y"});
  }
  EXPECT_TRUE(recorder_.wait_for_all(expected)) << recorder_.dump();
}

TEST_F(WatchTest, ATreeMovedInIsListedAndWatchedAndMovedOutIsRemovedAndForgotten) {
  fs::create_directories(outside_ / "tree" / "x" / "y");
  fs::create_directories(outside_ / "tree" / "z");
  touch(outside_ / "tree" / "x" / "y" / "file");
  start();

  fs::rename(outside_ / "tree", root_ / "tree");
  ASSERT_TRUE(recorder_.wait_for_all({{WatchKind::Create, "root/tree"},
                                      {WatchKind::Create, "root/tree/x"},
                                      {WatchKind::Create, "root/tree/x/y"},
                                      {WatchKind::Create, "root/tree/x/y/file"},
                                      {WatchKind::Create, "root/tree/z"}}))
      << recorder_.dump();
  touch(root_ / "tree" / "x" / "y" / "new");
  ASSERT_TRUE(recorder_.wait_for_all({{WatchKind::Create, "root/tree/x/y/new"}}))
      << recorder_.dump();

  fs::rename(root_ / "tree", outside_ / "gone");
  ASSERT_TRUE(recorder_.wait_for_all({{WatchKind::Remove, "root/tree"}})) << recorder_.dump();
  const auto before = naming("root/tree").size();

  // Changes in the tree now outside are nobody's business, and never reported under the
  // tree's old paths.
  touch(outside_ / "gone" / "x" / "y" / "after");
  fs::create_directories(outside_ / "gone" / "z" / "deeper");
  fs::remove(outside_ / "gone" / "x" / "y" / "file");
  settle();
  EXPECT_EQ(naming("root/tree").size(), before) << recorder_.dump();
  EXPECT_TRUE(naming("outside").empty()) << recorder_.dump();
}

TEST_F(WatchTest, RenamesInsideAreOneEventWithBothPaths) {
  struct Case {
    const char* what;
    bool folder;
  };
  start();
  for (const Case& c : {Case{"file", false}, Case{"folder", true}}) {
    SCOPED_TRACE(c.what);
    const std::string from = std::string(c.what) + "-old";
    const std::string to = std::string("sub-") + c.what + "/" + c.what + "-new";
    fs::create_directories(root_ / ("sub-" + std::string(c.what)));
    if (c.folder) {
      fs::create_directories(root_ / from / "inner");
    } else {
      touch(root_ / from);
    }
    ASSERT_TRUE(recorder_.wait_for_all({{WatchKind::Create, "root/" + from}})) << recorder_.dump();

    fs::rename(root_ / from, root_ / to);
    ASSERT_TRUE(recorder_.wait_for_all({{WatchKind::Rename, "root/" + from + " -> root/" + to}}))
        << recorder_.dump();
    settle();
    // One event, not a removal and a creation as well.
    for (const auto& s : recorder_.seen()) {
      EXPECT_FALSE(s.kind == WatchKind::Remove && s.path == "root/" + from) << recorder_.dump();
      EXPECT_FALSE(s.kind == WatchKind::Create && s.path == "root/" + to) << recorder_.dump();
    }
  }

  // The renamed folder's watches follow it: what happens in it has its new path.
  touch(root_ / "sub-folder" / "folder-new" / "inner" / "after");
  ASSERT_TRUE(
      recorder_.wait_for_all({{WatchKind::Create, "root/sub-folder/folder-new/inner/after"}}))
      << recorder_.dump();
  EXPECT_TRUE(naming("folder-old/inner/after").empty()) << recorder_.dump();
}

TEST_F(WatchTest, ARenameOverAnExistingFileIsOneRename) {
  touch(root_ / "a", "new");
  touch(root_ / "b", "old");
  start();
  fs::rename(root_ / "a", root_ / "b");
  EXPECT_TRUE(recorder_.wait_for_all({{WatchKind::Rename, "root/a -> root/b"}}))
      << recorder_.dump();
}

TEST_F(WatchTest, DeletesAreRemovalsAndAFolderRemadeUnderItsNameIsWatchedAgain) {
  fs::create_directories(root_ / "dir" / "sub");
  touch(root_ / "dir" / "sub" / "f");
  touch(root_ / "file");
  start();

  fs::remove(root_ / "file");
  fs::remove_all(root_ / "dir");
  ASSERT_TRUE(recorder_.wait_for_all({{WatchKind::Remove, "root/file"},
                                      {WatchKind::Remove, "root/dir/sub/f"},
                                      {WatchKind::Remove, "root/dir/sub"},
                                      {WatchKind::Remove, "root/dir"}}))
      << recorder_.dump();

  fs::create_directories(root_ / "dir" / "sub");
  touch(root_ / "dir" / "sub" / "again");
  EXPECT_TRUE(recorder_.wait_for_all({{WatchKind::Create, "root/dir"},
                                      {WatchKind::Create, "root/dir/sub"},
                                      {WatchKind::Create, "root/dir/sub/again"}}))
      << recorder_.dump();
}

TEST_F(WatchTest, ContentAndAttributeChangesAreReported) {
  fs::create_directories(root_ / "d");
  touch(root_ / "d" / "f", "one");
  touch(root_ / "g", "one");
  start();

  ::chmod((root_ / "d" / "f").c_str(), 0600);
  ASSERT_TRUE(recorder_.wait_for_all({{WatchKind::Modify, "root/d/f"}})) << recorder_.dump();

  // A write is a modification and, once closed, an access.
  touch(root_ / "g", "two");
  EXPECT_TRUE(
      recorder_.wait_for_all({{WatchKind::Modify, "root/g"}, {WatchKind::Access, "root/g"}}))
      << recorder_.dump();

  // The watched folder's own attributes.
  ::chmod(root_.c_str(), 0750);
  EXPECT_TRUE(recorder_.wait_for_all({{WatchKind::Modify, "root"}})) << recorder_.dump();
}

TEST_F(WatchTest, LinksAreReportedAsItemsAndNeverFollowed) {
  fs::create_directories(outside_ / "target" / "deep");
  touch(outside_ / "target" / "deep" / "f");
  start();

  fs::create_directory_symlink(outside_ / "target", root_ / "link");
  ASSERT_TRUE(recorder_.wait_for_all({{WatchKind::Create, "root/link"}})) << recorder_.dump();
  // A folder moved in with a link inside: the listing reports the link, not its target.
  fs::create_directories(outside_ / "moving");
  fs::create_directory_symlink(outside_ / "target", outside_ / "moving" / "inner-link");
  fs::rename(outside_ / "moving", root_ / "moving");
  ASSERT_TRUE(recorder_.wait_for_all({{WatchKind::Create, "root/moving/inner-link"}}))
      << recorder_.dump();

  touch(outside_ / "target" / "deep" / "new");
  touch(outside_ / "target" / "new2");
  settle();
  EXPECT_TRUE(naming("root/link/").empty()) << recorder_.dump();
  EXPECT_TRUE(naming("inner-link/").empty()) << recorder_.dump();

  // An overflow's rescan lists the links and does not descend either.
  watcher_->simulate_overflow();
  ASSERT_TRUE(recorder_.wait_for([](const std::vector<Seen>& seen) {
    return std::any_of(seen.begin(), seen.end(),
                       [](const Seen& s) { return s.kind == WatchKind::Rescan; });
  }));
  EXPECT_TRUE(naming("root/link/").empty()) << recorder_.dump();
}

TEST_F(WatchTest, AnOverflowIsMadeGoodByARescanReportingEveryPath) {
  fs::create_directories(root_ / "a" / "b");
  touch(root_ / "a" / "b" / "f");
  start();

  // Changes whose events the overflow throws away: a new folder with a file, a renamed
  // folder, a deleted file.
  watcher_->simulate_overflow([&] {
    fs::create_directories(root_ / "fresh" / "inner");
    touch(root_ / "fresh" / "inner" / "g");
    fs::rename(root_ / "a", root_ / "a2");
    fs::remove(root_ / "a2" / "b" / "f");
  });

  std::set<std::string> expected;
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    expected.insert(recorder_.relative(entry.path()));
  }
  std::vector<std::string> rescanned;
  ASSERT_TRUE(recorder_.wait_for([&](const std::vector<Seen>& seen) {
    rescanned.clear();
    for (const auto& s : seen) {
      if (s.kind == WatchKind::Rescan) rescanned.push_back(s.path);
    }
    return !rescanned.empty();
  })) << recorder_.dump();
  EXPECT_EQ(std::set<std::string>(rescanned.begin(), rescanned.end()), expected);
  EXPECT_EQ(rescanned.size(), expected.size());
  // Their own events are gone indeed: the rescan is all that told of them.
  for (const auto& s : recorder_.seen()) {
    EXPECT_EQ(s.kind, WatchKind::Rescan) << recorder_.dump();
  }

  // Folders made or renamed while events were lost are watched under their present paths.
  touch(root_ / "fresh" / "inner" / "after");
  touch(root_ / "a2" / "b" / "after");
  EXPECT_TRUE(recorder_.wait_for_all(
      {{WatchKind::Create, "root/fresh/inner/after"}, {WatchKind::Create, "root/a2/b/after"}}))
      << recorder_.dump();
  EXPECT_TRUE(naming("root/a/b/after").empty()) << recorder_.dump();
}

TEST_F(WatchTest, WatchFailsOnWhatIsNotAFolder) {
  touch(temp_ / "file");
  fs::create_directory_symlink(root_, temp_ / "link");
  struct Case {
    const char* name;
    fs::path path;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"absent", temp_ / "absent", ERROR_FILE_NOT_FOUND},
      {"parent absent", temp_ / "absent" / "below", ERROR_PATH_NOT_FOUND},
      {"a file", temp_ / "file", ERROR_DIRECTORY},
      {"a link to a folder", temp_ / "link", ERROR_DIRECTORY},
  };
  auto watcher = RecursiveWatcher::create(recorder_.handler());
  ASSERT_TRUE(watcher);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = (*watcher)->watch(c.path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code) << result.error().display();
  }
}

// The body of the test below, in a child process as an ordinary user: 0 when all went as
// expected, else the number of the step that failed.
int watch_with_an_unreadable_folder(const fs::path& root, const fs::path& base) {
  if (::geteuid() == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 1;
  }
  fs::create_directories(root / "open");
  fs::create_directories(root / "locked" / "below");
  if (::chmod((root / "locked").c_str(), 0) != 0) return 2;
  Recorder recorder(base);
  auto created = RecursiveWatcher::create(recorder.handler());
  if (!created) return 3;
  if (!(*created)->watch(root)) return 4;
  // The folder it cannot watch is named in an error, and the rest is watched.
  if (!recorder.wait_for_error()) return 5;
  const auto notices = recorder.notices();
  const auto* error = std::get_if<WatchError>(&notices.front());
  if (error == nullptr || error->path != root / "locked") return 6;
  touch(root / "open" / "f");
  if (!recorder.wait_for_all({{WatchKind::Create, "root/open/f"}})) return 7;
  (*created)->stop();
  return 0;
}

TEST_F(WatchTest, AFolderThatCannotBeWatchedIsAnErrorAndTheRestIsWatched) {
  if (::geteuid() == 0) {
    ::chmod(temp_.path().c_str(), 0755);
    ASSERT_EQ(::chown(root_.c_str(), 65534, 65534), 0);
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 99;
    try {
      code = watch_with_an_unreadable_folder(root_, temp_.path());
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at step " << WEXITSTATUS(status);
}

TEST_F(WatchTest, TheWatchLimitAtStartFailsTheWatchAndLeavesNothingWatched) {
  fs::create_directories(root_ / "a");
  fs::create_directories(root_ / "b");
  auto created = RecursiveWatcher::create(recorder_.handler(), {.watch_limit = 2});
  ASSERT_TRUE(created);
  watcher_ = std::move(*created);
  const auto result = watcher_->watch(root_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ERROR_DISK_FULL) << result.error().display();

  // Every watch it took was given back: another folder can use the whole limit, and the
  // failed folder reports nothing.
  fs::create_directories(outside_ / "c");
  ASSERT_TRUE(watcher_->watch(outside_));
  touch(root_ / "a" / "ignored");
  touch(root_ / "ignored");
  touch(outside_ / "c" / "seen");
  ASSERT_TRUE(recorder_.wait_for_all({{WatchKind::Create, "outside/c/seen"}})) << recorder_.dump();
  EXPECT_TRUE(naming("ignored").empty()) << recorder_.dump();
}

TEST_F(WatchTest, FoldersBeyondTheWatchLimitLaterArePolledWithOneWarning) {
  cfapi::test_support::LogCapture log;
  start({.poll_interval = 20ms, .watch_limit = 2});
  fs::create_directories(root_ / "a");  // the second watch
  ASSERT_TRUE(recorder_.wait_for_all({{WatchKind::Create, "root/a"}})) << recorder_.dump();

  fs::create_directories(root_ / "b" / "c");
  touch(root_ / "b" / "c" / "f");
  fs::create_directories(root_ / "d");
  ASSERT_TRUE(recorder_.wait_for_all({{WatchKind::Create, "root/b"},
                                      {WatchKind::Create, "root/b/c/f"},
                                      {WatchKind::Create, "root/d"}}))
      << recorder_.dump();

  // Beyond the limit, changes are found by polling.
  touch(root_ / "b" / "c" / "polled");
  touch(root_ / "d" / "polled");
  fs::remove(root_ / "b" / "c" / "f");
  EXPECT_TRUE(recorder_.wait_for_all({{WatchKind::Create, "root/b/c/polled"},
                                      {WatchKind::Create, "root/d/polled"},
                                      {WatchKind::Remove, "root/b/c/f"}}))
      << recorder_.dump();
  touch(root_ / "d" / "polled", "longer content");
  EXPECT_TRUE(recorder_.wait_for_all({{WatchKind::Modify, "root/d/polled"}})) << recorder_.dump();

  // A polled folder renamed keeps being polled under its new name.
  fs::rename(root_ / "d", root_ / "e");
  ASSERT_TRUE(recorder_.wait_for_all({{WatchKind::Rename, "root/d -> root/e"}}))
      << recorder_.dump();
  touch(root_ / "e" / "after");
  EXPECT_TRUE(recorder_.wait_for_all({{WatchKind::Create, "root/e/after"}})) << recorder_.dump();

  // A watched folder removed gives its place back: the next poll watches the first polled
  // folder, whose renames are then real pairs again (polling sees a removal and a creation).
  touch(root_ / "e" / "x");
  ASSERT_TRUE(recorder_.wait_for_all({{WatchKind::Create, "root/e/x"}})) << recorder_.dump();
  fs::remove(root_ / "a");
  ASSERT_TRUE(recorder_.wait_for_all({{WatchKind::Remove, "root/a"}})) << recorder_.dump();
  fs::remove_all(root_ / "b");
  ASSERT_TRUE(recorder_.wait_for_all({{WatchKind::Remove, "root/b"}})) << recorder_.dump();
  bool paired = false;
  for (int turn = 0; turn < 1000 && !paired; ++turn) {
    const std::string from = turn % 2 == 0 ? "x" : "y";
    const std::string to = turn % 2 == 0 ? "y" : "x";
    const auto before = recorder_.seen().size();
    fs::rename(root_ / "e" / from, root_ / "e" / to);
    ASSERT_TRUE(recorder_.wait_for([&](const std::vector<Seen>& seen) {
      for (auto i = before; i < seen.size(); ++i) {
        if (seen[i].kind == WatchKind::Rename) paired = true;
        if (seen[i].path.ends_with("root/e/" + to)) return true;
      }
      return false;
    })) << recorder_.dump();
  }
  EXPECT_TRUE(paired) << recorder_.dump();

  watcher_->stop();
  EXPECT_EQ(log.lines_with("limit of watched folders").size(), 1u);
}

TEST_F(WatchTest, StopWaitsForTheRunningCallAndNoCallFollows) {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool stopping = false;
  std::atomic<bool> in_call{false};
  std::atomic<bool> stop_returned{false};
  std::atomic<int> late{0};
  auto created = RecursiveWatcher::create([&](const WatchNotice&) {
    if (stop_returned) ++late;
    in_call = true;
    std::unique_lock lock(mutex);
    entered = true;
    cv.notify_all();
    // Held until stop has been called, so stop meets a running call.
    cv.wait(lock, [&] { return stopping; });
    in_call = false;
  });
  ASSERT_TRUE(created);
  watcher_ = std::move(*created);
  ASSERT_TRUE(watcher_->watch(root_));
  for (int i = 0; i < 50; ++i) touch(root_ / ("f" + std::to_string(i)));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return entered; }));
  }
  bool returned_during_call = false;
  std::thread stopper([&] {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    cv.notify_all();
    watcher_->stop();
    returned_during_call = in_call;
    stop_returned = true;
  });
  stopper.join();
  EXPECT_FALSE(returned_during_call);
  for (int i = 0; i < 5; ++i) touch(root_ / ("after-stop" + std::to_string(i)));
  watcher_->stop();  // idempotent
  EXPECT_FALSE(watcher_->watch(outside_));
  watcher_.reset();
  EXPECT_EQ(late.load(), 0);
}

TEST_F(WatchTest, AWatcherStoppedOrDestroyedFromItsHandlerEndsCleanly) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "stopped");
    std::mutex mutex;
    std::condition_variable cv;
    int calls = 0;
    std::unique_ptr<RecursiveWatcher> watcher;
    auto created = RecursiveWatcher::create([&](const WatchNotice&) {
      std::lock_guard lock(mutex);
      ++calls;
      if (destroy) {
        watcher.reset();
      } else {
        watcher->stop();
      }
      cv.notify_all();
    });
    ASSERT_TRUE(created);
    {
      std::lock_guard lock(mutex);
      watcher = std::move(*created);
    }
    const fs::path folder = root_ / (destroy ? "d" : "s");
    fs::create_directories(folder);
    ASSERT_TRUE(watcher->watch(folder));
    for (int i = 0; i < 5; ++i) touch(folder / ("f" + std::to_string(i)));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return calls > 0; }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(watcher == nullptr, destroy);
    if (watcher) {
      lock.unlock();
      EXPECT_FALSE(watcher->watch(outside_));
      watcher.reset();
      lock.lock();
    }
    EXPECT_EQ(calls, 1);
  }
}

TEST_F(WatchTest, AHandlerThatThrowsIsLoggedAndTheNextNoticesStillCome) {
  cfapi::test_support::LogCapture log;
  auto inner = recorder_.handler();
  std::atomic<bool> thrown{false};
  auto created = RecursiveWatcher::create([&](const WatchNotice& notice) {
    if (!thrown.exchange(true)) throw std::runtime_error("handler broke");
    inner(notice);
  });
  ASSERT_TRUE(created);
  watcher_ = std::move(*created);
  ASSERT_TRUE(watcher_->watch(root_));
  touch(root_ / "first");
  settle();
  watcher_->stop();
  const auto lines = log.lines_with("the watch handler failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("handler broke"), std::string::npos) << lines[0];
}

// While the handler is busy, changes to paths that still wait are not queued once per change
// (a first projection makes every item of a drive, several events each): the waiting event
// brings the look. A removal in between keeps the item made again a new event, in order.
TEST_F(WatchTest, ChangesToAPathThatStillWaitsAreNotQueuedAgain) {
  touch(root_ / "f", "0");
  touch(root_ / "g", "0");
  std::mutex mutex;
  std::condition_variable cv;
  bool held = false;
  bool released = false;
  auto inner = recorder_.handler();
  auto created = RecursiveWatcher::create([&](const WatchNotice& notice) {
    {
      std::unique_lock lock(mutex);
      if (!held) {
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
      }
    }
    inner(notice);
  });
  ASSERT_TRUE(created);
  watcher_ = std::move(*created);
  // The handler above uses this body's locals: it is let go and the watcher stopped before
  // they go, also when an assertion ends the test early.
  const auto release = [&] {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    cv.notify_all();
  };
  struct StopFirst {
    std::function<void()> release;
    RecursiveWatcher& watcher;
    ~StopFirst() {
      release();
      watcher.stop();
    }
  } stop_first{release, *watcher_};
  ASSERT_TRUE(watcher_->watch(root_));
  touch(root_ / "hold");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return held; }));
  }

  // Two paths in turn, so no single read of the kernel's queue folds a path's changes.
  for (int i = 0; i < 10; ++i) {
    ::chmod((root_ / "f").c_str(), i % 2 == 0 ? 0600 : 0644);
    ::chmod((root_ / "g").c_str(), i % 2 == 0 ? 0600 : 0644);
  }
  for (int i = 0; i < 5; ++i) {
    touch(root_ / "f", "write " + std::to_string(i));
    ::chmod((root_ / "g").c_str(), i % 2 == 0 ? 0600 : 0644);
  }
  touch(root_ / "new", "one");
  ::chmod((root_ / "new").c_str(), 0600);
  touch(root_ / "new", "two");
  fs::remove(root_ / "new");
  touch(root_ / "new", "three");
  ::chmod((root_ / "new").c_str(), 0644);
  // The handler is let go only once the reader has read every change above: it watches a
  // folder made after them only when it reaches that folder's creation.
  const std::size_t watches = inotify_watches();
  fs::create_directory(root_ / "last");
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (inotify_watches() == watches && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(inotify_watches(), watches);
  release();
  settle();

  const auto count = [&](WatchKind kind, const std::string& path) {
    const auto seen = recorder_.seen();
    return std::count(seen.begin(), seen.end(), Seen{kind, path});
  };
  EXPECT_EQ(count(WatchKind::Modify, "root/f"), 1) << recorder_.dump();
  EXPECT_EQ(count(WatchKind::Access, "root/f"), 1) << recorder_.dump();
  EXPECT_EQ(count(WatchKind::Modify, "root/g"), 1) << recorder_.dump();
  EXPECT_EQ(naming("root/new"), (std::vector<Seen>{{WatchKind::Create, "root/new"},
                                                   {WatchKind::Remove, "root/new"},
                                                   {WatchKind::Create, "root/new"}}))
      << recorder_.dump();
}

// A creation the process said it makes is taken as known; everything else about the path is
// still reported, and an expectation whose event never came is dropped by what moves or
// removes the path (or a lost queue), so it never hides a later creation by another program.
TEST_F(WatchTest, TheProcessesOwnCreationsAreTakenAsKnownAndNothingElseIs) {
  fs::create_directories(root_ / "d");
  fs::create_directories(root_ / "e");
  start();
  const auto full = [&](const std::string& relative) { return (root_ / relative).string(); };

  own_creations::expect(full("own"));
  touch(root_ / "own");
  // Expected, then withdrawn: the creation failed, and another program's file is reported.
  own_creations::expect(full("withdrawn"));
  own_creations::withdraw(full("withdrawn"));
  touch(root_ / "withdrawn");
  // Never came (its folder was not watched yet, say); the folder is removed and made again.
  own_creations::expect(full("d/stale"));
  fs::remove_all(root_ / "d");
  ASSERT_TRUE(recorder_.wait_for_all({{WatchKind::Remove, "root/d"}})) << recorder_.dump();
  fs::create_directories(root_ / "d");
  ASSERT_TRUE(recorder_.wait_for_all({{WatchKind::Create, "root/d"}})) << recorder_.dump();
  touch(root_ / "d" / "stale");
  // The same with a rename of the folder away.
  own_creations::expect(full("e/stale"));
  fs::rename(root_ / "e", root_ / "e2");
  ASSERT_TRUE(recorder_.wait_for_all({{WatchKind::Rename, "root/e -> root/e2"}}))
      << recorder_.dump();
  fs::create_directories(root_ / "e");
  ASSERT_TRUE(recorder_.wait_for_all({{WatchKind::Create, "root/e"}})) << recorder_.dump();
  touch(root_ / "e" / "stale");
  // An own file changed afterwards by another program is reported as changed.
  touch(root_ / "own", "changed");
  settle();

  EXPECT_TRUE(recorder_.wait_for_all({{WatchKind::Create, "root/withdrawn"},
                                      {WatchKind::Create, "root/d/stale"},
                                      {WatchKind::Create, "root/e/stale"},
                                      {WatchKind::Modify, "root/own"}}))
      << recorder_.dump();
  for (const Seen& seen : naming("own")) EXPECT_NE(seen.kind, WatchKind::Create) << seen.path;

  // A lost queue drops every expectation.
  own_creations::expect(full("after-overflow"));
  watcher_->simulate_overflow();
  touch(root_ / "after-overflow");
  EXPECT_TRUE(recorder_.wait_for_all({{WatchKind::Create, "root/after-overflow"}}))
      << recorder_.dump();
}

// A file another program puts at a name this process is about to give its own new file (its
// creation expected, the name not yet given), made there or moved there, is that program's: it
// is reported, and this process's naming then fails without replacing it. Its own file named
// there is not reported.
TEST_F(WatchTest, AnotherProgramsFileAtAnExpectedNameIsReported) {
  start();
  const std::string folder = root_.string();
  enum class Theirs { None, Made, MovedIn };
  struct Case {
    const char* name;
    Theirs theirs;
    std::vector<Seen> reported;
  };
  touch(root_ / "elsewhere", "theirs");
  settle();
  const Case cases[] = {
      {"made", Theirs::Made, {{WatchKind::Create, "root/made"}}},
      {"moved", Theirs::MovedIn, {{WatchKind::Rename, "root/elsewhere -> root/moved"}}},
      {"mine", Theirs::None, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ::openat(AT_FDCWD, folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct stat st {};
    std::int64_t birth = 0;
    ASSERT_EQ(beneath::stat_with_birth(fd, "", AT_EMPTY_PATH, st, birth), 0);
    const std::string path = folder + "/" + c.name;
    own_creations::expect(path, false, {}, own_creations::Made{st.st_dev, st.st_ino, birth});
    if (c.theirs == Theirs::Made) touch(root_ / c.name, "theirs");
    if (c.theirs == Theirs::MovedIn) fs::rename(root_ / "elsewhere", root_ / c.name);
    // The watcher has read what the other program did while this process's file is expected.
    settle();
    const bool linked = ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;
    ::close(fd);
    EXPECT_EQ(linked, c.theirs == Theirs::None) << std::strerror(errno);
    if (!linked) own_creations::withdraw(path);
    settle();
    if (c.theirs != Theirs::None) {
      EXPECT_EQ(test::read_file(root_ / c.name), "theirs");
      EXPECT_TRUE(recorder_.wait_for_all(c.reported)) << recorder_.dump();
    }
    // Their writes after the arrival may be reported too, merged or apart as the watcher
    // happens to read them; the arrival is what tells their file from this process's own.
    std::vector<Seen> arrivals = naming(std::string("root/") + c.name);
    if (c.theirs != Theirs::None) {
      std::erase_if(arrivals, [](const Seen& s) {
        return s.kind != WatchKind::Create && s.kind != WatchKind::Rename;
      });
    }
    EXPECT_EQ(arrivals, c.reported) << recorder_.dump();
  }
}

// A file this process builds without a name (O_TMPFILE) and then names is its own: the kernel
// reports its changes under the stand-in name "#<inode>", and none is handed on. Once it is
// named, or given up, a file another program calls "#<digits>" is reported as any other.
TEST_F(WatchTest, ChangesToAFileBuiltWithoutANameAreTheProcessesOwn) {
  start();
  const std::string folder = root_.string();
  const int fd = ::openat(AT_FDCWD, folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  own_creations::build_nameless(folder);
  EXPECT_EQ(::ftruncate(fd, 5), 0);
  EXPECT_EQ(::fchmod(fd, 0), 0);
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  own_creations::expect(folder + "/built", true);
  EXPECT_EQ(::linkat(fd, "", AT_FDCWD, (root_ / "built").c_str(), AT_EMPTY_PATH), 0)
      << std::strerror(errno);
  ::close(fd);
  settle();
  EXPECT_TRUE(naming("root/#" + std::to_string(st.st_ino)).empty()) << recorder_.dump();
  for (const Seen& seen : naming("built")) EXPECT_NE(seen.kind, WatchKind::Create);

  // Given up before it was named: changes of another program's file called so are reported.
  touch(root_ / "#12");
  ASSERT_TRUE(recorder_.wait_for_all({{WatchKind::Create, "root/#12"}})) << recorder_.dump();
  settle();
  own_creations::build_nameless(folder);
  own_creations::abandon_nameless(folder);
  const std::size_t before = naming("root/#12").size();
  touch(root_ / "#12", "changed");
  EXPECT_TRUE(recorder_.wait_for([&](const std::vector<Seen>& seen) {
    return std::count_if(seen.begin(), seen.end(), [](const Seen& s) {
             return s.path == "root/#12";
           }) > static_cast<std::ptrdiff_t>(before);
  })) << recorder_.dump();
}

// The process's own folder, built under a hidden name it never watched and given its name
// with what it made in it already there: once named it is watched and listed, and only what
// another program put in it is reported.
TEST_F(WatchTest, WhatTheProcessMadeInItsOwnFolderBeforeItWasNamedIsNotReported) {
  start();
  const auto full = [&](const std::string& relative) { return (root_ / relative).string(); };
  own_creations::expect(full(".hidden"));
  fs::create_directory(root_ / ".hidden");
  settle();
  fs::create_directories(root_ / ".hidden" / "sub");
  touch(root_ / ".hidden" / "mine.txt");
  touch(root_ / ".hidden" / "sub" / "mine-too.txt");
  touch(root_ / ".hidden" / "theirs.txt");
  for (const char* made : {"own", "own/sub", "own/mine.txt", "own/sub/mine-too.txt"}) {
    own_creations::expect(full(made));
  }
  fs::rename(root_ / ".hidden", root_ / "own");
  settle();
  EXPECT_EQ(naming("own"), (std::vector<Seen>{{WatchKind::Create, "root/own/theirs.txt"}}))
      << recorder_.dump();
  EXPECT_TRUE(naming(".hidden").empty()) << recorder_.dump();
  // Watched now: a later file in it is reported.
  touch(root_ / "own" / "sub" / "later.txt");
  EXPECT_TRUE(recorder_.wait_for_all({{WatchKind::Create, "root/own/sub/later.txt"}}))
      << recorder_.dump();
}

// Only the latest expectations are kept: an old one that never came is gone.
TEST(OwnCreations, OnlyTheLatestAreKeptAndEachIsUsedOnce) {
  own_creations::forget("");
  own_creations::expect("/x/first");
  for (int i = 0; i < 5000; ++i) own_creations::expect("/x/many-" + std::to_string(i));
  EXPECT_FALSE(own_creations::take("/x/first"));
  EXPECT_TRUE(own_creations::take("/x/many-4999"));
  EXPECT_FALSE(own_creations::take("/x/many-4999"));
  own_creations::forget("/x");
  EXPECT_FALSE(own_creations::take("/x/many-4998"));
  own_creations::expect("/x/again");
  own_creations::forget("/x/again-not");
  EXPECT_TRUE(own_creations::take("/x/again"));
}

TEST_F(WatchTest, ManyItemsMovedOutAtOnceAreEachRemoved) {
  for (int i = 0; i < 200; ++i) touch(root_ / ("f" + std::to_string(i)));
  for (int i = 0; i < 20; ++i) fs::create_directories(root_ / ("d" + std::to_string(i)) / "x");
  start();
  std::vector<Seen> expected;
  for (int i = 0; i < 200; ++i) {
    const auto name = "f" + std::to_string(i);
    fs::rename(root_ / name, outside_ / name);
    expected.push_back({WatchKind::Remove, "root/" + name});
  }
  for (int i = 0; i < 20; ++i) {
    const auto name = "d" + std::to_string(i);
    fs::rename(root_ / name, outside_ / name);
    expected.push_back({WatchKind::Remove, "root/" + name});
  }
  ASSERT_TRUE(recorder_.wait_for_all(expected)) << recorder_.dump();
  for (int i = 0; i < 20; ++i) touch(outside_ / ("d" + std::to_string(i)) / "x" / "after");
  settle();
  EXPECT_TRUE(naming("after").empty()) << recorder_.dump();
}

TEST_F(WatchTest, AWatchedFolderMovedAwayOrDeletedIsReportedAndForgotten) {
  start();
  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "deleted" : "moved away");
    const std::string name = deleted ? "deleted" : "moved";
    fs::create_directories(outside_ / name / "sub");
    auto errors = [&] {
      std::size_t count = 0;
      for (const auto& notice : recorder_.notices()) {
        const auto* error = std::get_if<WatchError>(&notice);
        if (error != nullptr && error->path == outside_ / name) ++count;
      }
      return count;
    };
    ASSERT_TRUE(watcher_->watch(outside_ / name));
    if (deleted) {
      fs::remove_all(outside_ / name);
    } else {
      fs::rename(outside_ / name, outside_ / "elsewhere");
    }
    ASSERT_TRUE(recorder_.wait_for_all({{WatchKind::Remove, "outside/" + name}}))
        << recorder_.dump();
    const auto gone = recorder_.seen().size();
    // Made again under the same name, or changed where it went: none of it is reported.
    fs::create_directories(outside_ / name / "sub");
    touch(outside_ / name / "sub" / "f");
    if (!deleted) touch(outside_ / "elsewhere" / "sub" / "f");
    settle();
    EXPECT_EQ(errors(), 1u);
    const auto seen = recorder_.seen();
    for (auto i = gone; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].path.find("outside/"), std::string::npos) << recorder_.dump();
    }
  }
}

}  // namespace
}  // namespace yavorn::host
