/*
 * Gives each test its own temporary folder, registered as a sync root before the test body and
 * unregistered after it. The placeholder helpers build one entry with fixed times, pass it to
 * cf_create_placeholders and return the full path of the new item, so they depend on the root path
 * that SetUp stores. Failures inside them are reported as test failures while the path is still
 * returned. The mailbox stands apart from the fixture: callback threads add values under its
 * mutex, and the test thread blocks until enough have come.
 */
#pragma once
// A registered sync root in a temp folder, with helpers to make placeholders in it; shared by
// the tests of the cloud filter and of the simulated programs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "host/cloud/cloud_filter.h"
#include "host/cloud/placeholders.h"
#include "host/common/faults.h"
#include "host/user/sync_roots.h"
#include "support/temp_dir.h"

namespace yavorn::host::test_support {

// 2024-01-02 03:04:05 UTC as FILETIME.
inline constexpr std::int64_t kModified = (1704164645LL * 10'000'000LL) + 116444736000000000LL;

// Byte i is (i * 31 + seed) mod 256, so seed 7 gives 7, 38, 69 and so on. The sequence repeats
// every 256 bytes; data shifted by a multiple of 256 looks the same, and another seed tells two
// contents apart.
inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed = 7) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + seed) & 0xFF);
  return out;
}

// Copies the characters only, with no terminating zero.
inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

class RootFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (dir_.path() / "root").string();
    std::filesystem::create_directories(root_);
    // Static because googletest builds a new fixture object for each test. The counter separates
    // the tests of one process, and the process id separates test processes running at the same
    // time.
    static std::atomic<int> counter{0};
    id_ = "Test!S-1-22-1-0!" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    sync_roots::SyncRootRecord record;
    record.id = id_;
    record.path = root_;
    record.display_name = "test";
    // A fatal failure here makes googletest skip the test body, but TearDown still runs.
    ASSERT_EQ(sync_roots::register_root(record), 0);
  }

  void TearDown() override {
    // The clock and the faults outlive the fixture object, so they are reset for the next test.
    // Faults go before the unregistration, which an armed one could otherwise make fail.
    set_deadline_clock(nullptr);
    faults::clear();
    sync_roots::unregister_root(id_);
  }

  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

  // An online-only placeholder file, in sync, with the identity given.
  std::string make_placeholder(const std::string& relative, std::int64_t size,
                               std::string_view identity = "yavorn1|org||doc") {
    // "a/b/doc.txt" becomes parent root/a/b and name doc.txt; a name without a slash goes straight
    // into the root. This helper does not make the parent folder itself.
    const auto slash = relative.rfind('/');
    const std::string parent = slash == std::string::npos ? root_ : path(relative.substr(0, slash));
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    PlaceholderCreateInfo entry;
    entry.relative_file_name = name;
    entry.fs_metadata.creation_time = kModified;
    entry.fs_metadata.last_access_time = kModified;
    entry.fs_metadata.last_write_time = kModified;
    entry.fs_metadata.change_time = kModified;
    entry.fs_metadata.file_attributes = 0x80;
    entry.fs_metadata.file_size = size;
    entry.file_identity = bytes_of(identity);
    entry.flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    std::uint32_t processed = 0;
    EXPECT_EQ(cf_create_placeholders(parent, std::span(&entry, 1), CF_CREATE_FLAG_STOP_ON_ERROR,
                                     &processed),
              0);
    // The call and the entry each carry a result, and both are checked.
    EXPECT_EQ(entry.result, 0) << relative;
    return path(relative);
  }

  // A placeholder folder.
  std::string make_placeholder_folder(const std::string& relative,
                                      std::string_view identity = "yavorn1|org||folder") {
    PlaceholderCreateInfo entry;
    // The relative path is passed whole against the root, not split into parent and name as for
    // files.
    entry.relative_file_name = relative;
    entry.fs_metadata.creation_time = kModified;
    entry.fs_metadata.last_write_time = kModified;
    entry.fs_metadata.file_attributes = 0x10;
    entry.file_identity = bytes_of(identity);
    // Turning off on-demand population marks the folder's children as already present, so listing
    // it does not ask the provider for them.
    entry.flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC |
                  CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION;
    std::uint32_t processed = 0;
    EXPECT_EQ(cf_create_placeholders(root_, std::span(&entry, 1), CF_CREATE_FLAG_STOP_ON_ERROR,
                                     &processed),
              0);
    EXPECT_EQ(entry.result, 0) << relative;
    return path(relative);
  }

  // Returns -1 when the item cannot be read, and follows symbolic links.
  static std::int64_t mtime_ns(const std::string& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
  }

  test::TempDir dir_;
  std::string root_;
  std::string id_;
};

// Collects callbacks from the dispatcher threads and lets a test wait for them.
template <class T>
class Mailbox {
 public:
  void put(T value) {
    std::lock_guard guard(mu_);
    items_.push_back(std::move(value));
    // Wakes every waiter, as each may be waiting for a different count.
    cv_.notify_all();
  }
  // Waits for the n-th item (1-based); fails the test when it does not come.
  T wait(std::size_t n = 1) {
    std::unique_lock lock(mu_);
    // The condition is tested before sleeping, so an item that came earlier is returned at once.
    const bool came =
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return items_.size() >= n; });
    EXPECT_TRUE(came) << "callback " << n << " never came";
    // Items are copied out and stay in the list, so wait(1) gives the same item each time. n must
    // be at least 1, and T must be copyable and have a default value for the timeout case.
    return came ? items_[n - 1] : T{};
  }
  std::size_t size() const {
    std::lock_guard guard(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

}  // namespace yavorn::host::test_support
