// Named mutexes of the user: the names they take, ownership until release, and exclusion of
// the threads of this process and of another process (which may also end while holding one).
// Whether the mutex is held is probed with a non-blocking flock on its lock file from a new
// open description, which conflicts with any owner, in this process or another.
#include "host/user/named_mutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/common/codes.h"
#include "host/user/sync_roots.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace yavorn::host {
namespace {

constexpr char kName[] = "Local\\yavorn-test.mutex";
// A second process of this test program holds the mutex (see MutexChild at the end).
constexpr char kChildState[] = "YAVORN_MUTEX_CHILD_STATE";
constexpr char kChildMarker[] = "YAVORN_MUTEX_CHILD_MARKER";
constexpr char kReportPrefix[] = "mutex-child: ";

// Whether some owner holds the mutex: a non-blocking exclusive flock on its lock file fails.
bool held(std::string_view name) {
  const auto path = named_mutex_path(name);
  EXPECT_TRUE(path);
  if (!path) return false;
  const int fd = ::open(path->c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}

class NamedMutexTest : public ::testing::Test {
 protected:
  NamedMutexTest() { ::setenv("XDG_STATE_HOME", state_dir().c_str(), 1); }
  ~NamedMutexTest() override { ::setenv("XDG_STATE_HOME", saved_.c_str(), 1); }

  std::filesystem::path state_dir() const { return dir_.path() / "state"; }

  std::string saved_ = std::getenv("XDG_STATE_HOME");
  test::TempDir dir_;
};

TEST_F(NamedMutexTest, NamesOutsideTheUsersNamespaceAreRefused) {
  const std::int32_t invalid = hresult_from_win32(ERROR_INVALID_NAME);
  const struct {
    std::string name;
    bool taken;
  } cases[] = {
      {"plain", true},
      {"Local\\with.dots-and space", true},
      {"", false},
      {"Local\\", false},
      {".", false},
      {"Local\\..", false},
      {"a/b", false},
      {"Global\\x", false},
      {"Local\\a\\b", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mutex = NamedMutex::acquire(c.name);
    ASSERT_EQ(mutex.has_value(), c.taken);
    if (!c.taken) {
      EXPECT_EQ(mutex.error(), invalid);
      EXPECT_EQ(named_mutex_path(c.name).error(), invalid);
    } else {
      EXPECT_TRUE(mutex->owned());
    }
  }
  // The user's namespace is the only one: with or without its prefix a name is one mutex.
  EXPECT_EQ(*named_mutex_path("Local\\shared"), *named_mutex_path("shared"));
  EXPECT_NE(*named_mutex_path("shared"), *named_mutex_path("other"));
  EXPECT_EQ(std::filesystem::path(*named_mutex_path("shared")).parent_path(),
            std::filesystem::path(sync_roots::state_folder()));
}

TEST_F(NamedMutexTest, OwnedUntilReleasedOrDestroyedAndPrivateToTheUser) {
  {
    auto mutex = NamedMutex::acquire(kName);
    ASSERT_TRUE(mutex);
    EXPECT_TRUE(held(kName));
    struct stat st {};
    ASSERT_EQ(::stat(named_mutex_path(kName)->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(state_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    NamedMutex moved = std::move(*mutex);
    EXPECT_FALSE(mutex->owned());
    EXPECT_TRUE(held(kName)) << "a move hands the ownership over";
    moved.release();
    EXPECT_FALSE(moved.owned());
    EXPECT_FALSE(held(kName));
    moved.release();
  }
  {
    auto again = NamedMutex::acquire(kName);
    ASSERT_TRUE(again);
    EXPECT_TRUE(held(kName));
  }
  EXPECT_FALSE(held(kName)) << "the destructor releases";
}

// Without the exclusion, two threads that read the same count would both write count + 1.
TEST_F(NamedMutexTest, ExcludesTheOtherThreadsOfThisProcess) {
  const std::filesystem::path counter = dir_.path() / "counter";
  test::write_file(counter, "0");
  constexpr int kThreads = 4;
  constexpr int kTimes = 25;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kTimes; ++i) {
          auto mutex = NamedMutex::acquire(kName);
          if (!mutex) {
            ++failures;
            continue;
          }
          // A torn read (another writer midway) is a failure of the exclusion too.
          const std::string text = test::read_file(counter);
          int value = 0;
          if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc{}) {
            ++failures;
            continue;
          }
          std::this_thread::yield();
          test::write_file(counter, std::to_string(value + 1));
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(test::read_file(counter), std::to_string(kThreads * kTimes));
}

class NamedMutexProcessTest : public NamedMutexTest {
 protected:
  test::Child start_holder() {
    test::ProcessOptions options;
    options.args = {"--gtest_filter=NamedMutexChild.Hold"};
    options.env = {{kChildState, state_dir().string()}, {kChildMarker, marker().string()}};
    return test::Child(std::filesystem::read_symlink("/proc/self/exe").string(), options);
  }
  std::filesystem::path marker() const { return dir_.path() / "released-by-child"; }

  // The child's next report, passing over the test framework's own lines; empty at its end.
  static std::string report(test::Child& child) {
    while (auto line = child.read_line(std::chrono::seconds(30))) {
      if (line->starts_with(kReportPrefix)) return line->substr(sizeof kReportPrefix - 1);
    }
    return {};
  }
};

TEST_F(NamedMutexProcessTest, AnotherProcessWaitsUntilTheOwnerReleases) {
  test::Child child = start_holder();
  ASSERT_EQ(report(child), "holding");
  EXPECT_TRUE(held(kName));

  // This process waits for the mutex while the child owns it; the child leaves its marker
  // just before it releases, so an owner that did not wait finds no marker.
  std::atomic<bool> marker_seen{false};
  std::atomic<bool> acquired{false};
  std::jthread waiter([&] {
    auto mutex = NamedMutex::acquire(kName);
    if (!mutex) return;
    marker_seen = std::filesystem::exists(marker());
    acquired = true;
  });
  child.close_stdin();
  EXPECT_EQ(report(child), "released");
  EXPECT_EQ(child.wait(std::chrono::seconds(30)).exit_code, 0);
  waiter.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_TRUE(marker_seen.load());
  EXPECT_FALSE(held(kName));
}

TEST_F(NamedMutexProcessTest, AnOwnerThatEndsWithoutReleasingFreesTheMutex) {
  test::Child child = start_holder();
  ASSERT_EQ(report(child), "holding");
  EXPECT_TRUE(held(kName));
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  (void)child.wait(std::chrono::seconds(30));
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_FALSE(held(kName));
  EXPECT_TRUE(NamedMutex::acquire(kName));
}

// The child's side: registered only in a process started by the tests above.
class MutexChild : public ::testing::Test {
 protected:
  void TestBody() override {
    ::setenv("XDG_STATE_HOME", std::getenv(kChildState), 1);
    auto mutex = NamedMutex::acquire(kName);
    ASSERT_TRUE(mutex);
    std::printf("%sholding\n", kReportPrefix);
    std::fflush(stdout);
    // Holds until the parent closes standard input.
    while (std::getchar() != EOF) {
    }
    test::write_file(std::getenv(kChildMarker), "x");
    mutex->release();
    std::printf("%sreleased\n", kReportPrefix);
    std::fflush(stdout);
  }
};

[[maybe_unused]] const bool kChildRegistered = [] {
  if (std::getenv(kChildState) == nullptr) return false;
  ::testing::RegisterTest("NamedMutexChild", "Hold", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new MutexChild; });
  return true;
}();

}  // namespace
}  // namespace yavorn::host
