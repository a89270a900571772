// Placeholder state on items: creation, transfers, the rules and codes of the Cf calls, and
// the state following (or not following) the inode.
#include "host/cloud/placeholders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "host/beneath/beneath.h"
#include "host/cloud/listed_identity.h"
#include "host/common/codes.h"
#include "host/common/faults.h"
#include "host/files/fs.h"
#include "host/files/hydrate_hook.h"
#include "host/files/read_marks.h"
#include "host/files/record.h"
#include "host/files/security.h"
#include "host/files/xattr.h"
#include "host/user/sync_roots.h"
#include "host/watch/watch.h"
#include "host/reads/reopen.h"
#include "support/temp_dir.h"

namespace yavorn::host {
namespace {

constexpr std::int64_t kEpoch = 116444736000000000;
// 2023-11-14 22:13:20 UTC.
constexpr std::int64_t kSeconds = 1700000000;
constexpr std::int64_t kWritten = kSeconds * 10000000 + kEpoch;
constexpr std::int64_t kCreated = (kSeconds - 86400) * 10000000 + kEpoch;

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

std::vector<std::uint8_t> byte_pattern(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + 17) & 0xFF);
  return out;
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::int64_t modified_ns(const std::string& path) {
  const struct stat st = stat_of(path);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::string read_all(const std::string& path) {
  // Read through a lent permission: an incomplete file has none.
  const struct stat st = stat_of(path);
  ::chmod(path.c_str(), 0600);
  std::string out = test::read_file(path);
  ::chmod(path.c_str(), st.st_mode & 07777);
  return out;
}

// Opens a file for reading whatever its mode (the test owns it; root needs no lending).
int open_for_reading(const std::string& path) {
  const struct stat st = stat_of(path);
  ::chmod(path.c_str(), 0600);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ::chmod(path.c_str(), st.st_mode & 07777);
  return fd;
}

// The size of an attribute's stored value (read through a lent permission, as user
// attributes need read permission); -1 when the attribute is absent.
ssize_t stored_size(const std::string& path, const char* name) {
  const struct stat st = stat_of(path);
  ::chmod(path.c_str(), 0600);
  const ssize_t size = ::lgetxattr(path.c_str(), name, nullptr, 0);
  const int err = errno;
  ::chmod(path.c_str(), st.st_mode & 07777);
  if (size < 0 && err != ENODATA) ADD_FAILURE() << "cannot read " << name << " of " << path;
  return size < 0 ? -1 : size;
}

// Stores an attribute value as it stands, bypassing the host.
void store_raw(const std::string& path, const char* name, std::string_view value) {
  const struct stat st = stat_of(path);
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(::lsetxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << name;
  ::chmod(path.c_str(), st.st_mode & 07777);
}

// Whether the file system in `folder` tells holes from data through SEEK_DATA. Linux leaves
// it to the file system: the generic fallback calls every byte data.
bool reports_holes(const std::string& folder) {
  const std::string probe = folder + "/.holes-probe";
  const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool holes =
      ::ftruncate(fd, 1 << 20) == 0 && ::lseek(fd, 0, SEEK_DATA) < 0 && errno == ENXIO;
  ::close(fd);
  ::unlink(probe.c_str());
  return holes;
}

// No byte of the file holds data: every block is a hole. st_blocks is no measure of that:
// ext4 counts the block holding the item's extended attributes in it.
::testing::AssertionResult no_data_on_disk(const std::string& path) {
  if (!reports_holes(std::filesystem::path(path).parent_path().string())) {
    std::cout << "note: this file system does not report holes; not checked that " << path
              << " holds no data\n";
    return ::testing::AssertionSuccess();
  }
  const int fd = open_for_reading(path);
  if (fd < 0) return ::testing::AssertionFailure() << "cannot open " << path;
  const off_t data = ::lseek(fd, 0, SEEK_DATA);
  const int err = errno;
  ::close(fd);
  if (data < 0 && err == ENXIO) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << path << " holds data at offset " << data;
}

class PlaceholdersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (dir_.path() / "root").string();
    std::filesystem::create_directories(root_);
    static std::atomic<int> counter{0};
    id_ = "HostA!" + std::to_string(::getpid()) + "!" + std::to_string(++counter);
    sync_roots::SyncRootRecord record;
    record.id = id_;
    record.path = root_;
    ASSERT_EQ(sync_roots::register_root(record), S_OK);
    // These tests play the provider themselves; the cloud filter's raiser comes back after.
    filter_raiser_ = set_fetch_raiser({});
  }
  void TearDown() override {
    faults::clear();
    set_fetch_raiser(std::move(filter_raiser_));
    sync_roots::unregister_root(id_);
  }

  std::string at(const std::string& name) const { return root_ + "/" + name; }

  static PlaceholderCreateInfo entry(const std::string& name, std::int64_t size,
                                     std::string_view identity,
                                     std::uint32_t attributes = fs::FILE_ATTRIBUTE_NORMAL) {
    PlaceholderCreateInfo e;
    e.relative_file_name = name;
    e.fs_metadata.creation_time = kCreated;
    e.fs_metadata.last_access_time = kWritten;
    e.fs_metadata.last_write_time = kWritten;
    e.fs_metadata.change_time = kWritten;
    e.fs_metadata.file_attributes = attributes;
    e.fs_metadata.file_size = size;
    e.file_identity = bytes(identity);
    e.flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    return e;
  }

  // Creates one entry; the entry's result (or the call's failure).
  std::int32_t create(const std::string& parent, PlaceholderCreateInfo e) {
    std::uint32_t processed = 0;
    const std::int32_t hr =
        cf_create_placeholders(parent, std::span(&e, 1), CF_CREATE_FLAG_STOP_ON_ERROR, &processed);
    return hr != S_OK ? hr : e.result;
  }

  std::string make_file(const std::string& name, std::int64_t size,
                        std::string_view identity = "yavorn1|o||e") {
    EXPECT_EQ(create(root_, entry(name, size, identity)), S_OK);
    return at(name);
  }

  static fs::Handle open(const std::string& path,
                         std::uint32_t flags = fs::CF_OPEN_FILE_FLAG_NONE) {
    auto handle = fs::open_with_oplock(path, flags);
    EXPECT_TRUE(handle.has_value()) << path;
    return handle ? std::move(*handle) : fs::Handle{};
  }

  static PlaceholderRecord record_of(const std::string& path) {
    auto r = read_record(path);
    EXPECT_TRUE(r.has_value()) << path;
    return r ? *r : PlaceholderRecord{};
  }

  // Installs a provider that answers every fetch with the file's bytes from `content`.
  void serve(std::vector<std::uint8_t> content) {
    set_fetch_raiser([content = std::move(content)](const std::string& path, std::uint64_t,
                                                    std::uint64_t, std::uint32_t) -> std::int32_t {
      return write_transfer(path, 0, content) == S_OK ? 0 : STATUS_CLOUD_FILE_UNSUCCESSFUL;
    });
  }

  test::TempDir dir_;
  std::string root_;
  std::string id_;
  FetchRaiser filter_raiser_;
};

TEST_F(PlaceholdersTest, OnlineOnlyFileIsSparseWithheldAndInSync) {
  const std::string path = make_file("a.bin", 10000);
  const struct stat st = stat_of(path);
  EXPECT_EQ(st.st_size, 10000);
  EXPECT_TRUE(no_data_on_disk(path));
  EXPECT_EQ(st.st_mode & 07777, 0u) << "an incomplete file carries no permission";
  EXPECT_EQ(modified_ns(path), kSeconds * 1000000000);

  const PlaceholderRecord r = record_of(path);
  EXPECT_EQ(r.kind, RecordKind::Placeholder);
  EXPECT_TRUE(r.in_sync);
  EXPECT_FALSE(r.full);
  EXPECT_EQ(r.logical_size, 10000u);
  EXPECT_EQ(r.on_disk_size, 0u);
  EXPECT_EQ(r.created, kCreated);
  EXPECT_FALSE(r.read_only);
  EXPECT_EQ(r.state_bits(), CF_PLACEHOLDER_STATE_PLACEHOLDER | CF_PLACEHOLDER_STATE_IN_SYNC |
                                CF_PLACEHOLDER_STATE_PARTIAL);
  EXPECT_EQ(read_identity(path).value(), bytes("yavorn1|o||e"));
  EXPECT_EQ(first_missing_byte(path).value(), 0u);

  const auto found = fs::find_first(path);
  ASSERT_TRUE(found);
  EXPECT_EQ(cf_get_placeholder_state_from_attribute_tag(found->attributes, found->reparse_tag),
            r.state_bits());
  EXPECT_EQ(
      found->attributes & (fs::FILE_ATTRIBUTE_REPARSE_POINT | fs::FILE_ATTRIBUTE_SPARSE_FILE |
                           fs::FILE_ATTRIBUTE_OFFLINE | fs::FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS),
      fs::FILE_ATTRIBUTE_REPARSE_POINT | fs::FILE_ATTRIBUTE_SPARSE_FILE |
          fs::FILE_ATTRIBUTE_OFFLINE | fs::FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS);
  EXPECT_EQ(found->creation_time, kCreated);
}

// What the reads listener was handed to mark: the inode, and its link count at that moment.
struct Marked {
  ino_t inode = 0;
  nlink_t links = 0;
};
std::mutex marked_lock;
std::vector<Marked> marked;

std::uint32_t record_mark(int fd, std::uint32_t mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  std::lock_guard guard(marked_lock);
  marked.push_back({st.st_ino, st.st_nlink});
  return mode;
}

// An incomplete file is marked through the descriptor it is built on, before it has its name,
// and then carries the mode of the complete file; a complete one is never marked; a file whose
// bytes are dropped is marked again on its own inode. Without a marker it stays closed.
TEST_F(PlaceholdersTest, AnIncompleteFileIsMarkedBeforeItIsNamedAndThenOpens) {
  struct Case {
    std::string name;
    std::int64_t size;
    std::uint32_t attributes;
    bool marked;
    mode_t mode;
  };
  const mode_t mask = ::umask(022);
  ::umask(mask);
  const std::vector<Case> cases = {
      {"online.bin", 10000, fs::FILE_ATTRIBUTE_NORMAL, true, 0666 & ~mask},
      {"view-only.bin", 10000, fs::FILE_ATTRIBUTE_READONLY, true, 0444 & ~mask},
      {"empty.bin", 0, fs::FILE_ATTRIBUTE_NORMAL, false, 0666 & ~mask},
  };
  read_marks::install(&record_mark);
  struct Uninstall {
    ~Uninstall() { read_marks::install(nullptr); }
  } uninstall;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard guard(marked_lock);
      marked.clear();
    }
    ASSERT_EQ(create(root_, entry(c.name, c.size, "yavorn1|o||" + c.name, c.attributes)), S_OK);
    const struct stat st = stat_of(at(c.name));
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    std::lock_guard guard(marked_lock);
    if (!c.marked) {
      EXPECT_TRUE(marked.empty());
      continue;
    }
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_EQ(marked[0].inode, st.st_ino);
    EXPECT_EQ(marked[0].links, 0u) << "marked before it appeared under its name";
  }

  const std::string full = make_file("full.bin", 8192, "yavorn1|o||full");
  ASSERT_EQ(write_transfer(full, 0, byte_pattern(8192)), S_OK);
  {
    std::lock_guard guard(marked_lock);
    marked.clear();
  }
  {
    auto handle = open(full, fs::CF_OPEN_FILE_FLAG_EXCLUSIVE);
    ASSERT_EQ(cf_dehydrate_placeholder(handle, 0, -1, 0), S_OK);
  }
  EXPECT_EQ(stat_of(full).st_mode & 07777, 0666 & ~mask);
  {
    std::lock_guard guard(marked_lock);
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_EQ(marked[0].inode, stat_of(full).st_ino);
  }

  read_marks::install(nullptr);
  ASSERT_EQ(create(root_, entry("unserved.bin", 10, "yavorn1|o||unserved")), S_OK);
  EXPECT_EQ(stat_of(at("unserved.bin")).st_mode & 07777, 0u);
}

// Every file marked as it is made is kept under its own identity, whether its marks were asked
// together or one by one: the handle kept for an identity opens that very file, never a
// neighbour of the same request. Once taken to be stored, a handle leaves memory.
TEST_F(PlaceholdersTest, TheHandleOfEachMarkedFileIsKeptUnderItsOwnIdentity) {
  reopen::keep_handles();
  read_marks::install(&record_mark);
  struct Uninstall {
    ~Uninstall() {
      read_marks::install_batch(nullptr);
      read_marks::install(nullptr);
      read_marks::install_observer(nullptr);
    }
  } uninstall;
  struct Case {
    const char* what;
    bool batch;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"asked together", true, {"a.bin", "b.bin", "c.bin"}},
      {"asked one by one", false, {"d.bin", "e.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    read_marks::install_batch(c.batch ? +[](std::span<const int>, std::span<std::uint32_t>) {}
                                      : nullptr);
    std::vector<PlaceholderCreateInfo> entries;
    for (const std::string& name : c.names)
      entries.push_back(entry(name, 4096, "yavorn1|o||kept-" + name));
    std::uint32_t processed = 0;
    ASSERT_EQ(cf_create_placeholders(root_, entries, CF_CREATE_FLAG_NONE, &processed), S_OK);
    for (const PlaceholderCreateInfo& e : entries) ASSERT_EQ(e.result, S_OK);
    for (const std::string& name : c.names) {
      SCOPED_TRACE(name);
      const int fd = ::open(at(name).c_str(), O_PATH | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const auto handle = reopen::handle_of(fd);
      ::close(fd);
      ASSERT_TRUE(handle.has_value());
      const auto kept = reopen::kept_handle("yavorn1|o||kept-" + name);
      ASSERT_TRUE(kept.has_value());
      EXPECT_EQ(*kept, *handle);
    }
  }
  // Taken to be stored, they leave memory; not stored, they are given again, oldest first,
  // and found again meanwhile.
  auto taken = reopen::take_unsaved();
  ASSERT_GE(taken.size(), 5u);
  EXPECT_TRUE(reopen::take_unsaved().empty());
  EXPECT_FALSE(reopen::kept_handle("yavorn1|o||kept-a.bin"));
  reopen::keep_unsaved(taken);
  EXPECT_TRUE(reopen::kept_handle("yavorn1|o||kept-a.bin"));
  EXPECT_EQ(reopen::take_unsaved(), taken);
}

// A document made read-only after it was named (a register document, a put-back, a
// re-projection) is read-only while online-only too, not only once its bytes are here; made
// writable again, its write bits come back. A file closed up (mode 0, unmarked) stays closed,
// its mode to come held in its record; so does a complete one, which has its own mode.
TEST_F(PlaceholdersTest, AnOnlineOnlyFileMadeReadOnlyShowsItAtOnce) {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  read_marks::install(&record_mark);
  struct Uninstall {
    ~Uninstall() { read_marks::install(nullptr); }
  } uninstall;
  const std::string online = make_file("online.bin", 10000, "yavorn1|o||online");
  const std::string full = make_file("full.bin", 4096, "yavorn1|o||full");
  ASSERT_EQ(write_transfer(full, 0, byte_pattern(4096)), S_OK);
  read_marks::install(nullptr);
  const std::string closed = make_file("closed.bin", 10000, "yavorn1|o||closed");
  ASSERT_EQ(stat_of(online).st_mode & 07777, 0666 & ~mask);
  ASSERT_EQ(stat_of(closed).st_mode & 07777, 0u);

  struct Case {
    std::string path;
    bool read_only;
    mode_t shown;
    std::optional<std::uint32_t> held;
  };
  const std::vector<Case> cases = {
      {online, true, 0444 & ~mask, 0444 & ~mask}, {online, false, 0666 & ~mask, 0666 & ~mask},
      {online, true, 0444 & ~mask, 0444 & ~mask}, {closed, true, 0, 0444 & ~mask},
      {full, true, 0444 & ~mask, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.read_only ? " read-only" : " writable"));
    ASSERT_TRUE(fs::set_attributes(
        c.path, c.read_only ? fs::FILE_ATTRIBUTE_READONLY : fs::FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(stat_of(c.path).st_mode & 07777, c.shown);
    const auto r = record::load(record::Node{c.path, false});
    ASSERT_TRUE(r && r->record);
    EXPECT_EQ(r->record->held_mode, c.held);
  }
}

TEST_F(PlaceholdersTest, ReadOnlyAndEmptyFiles) {
  ASSERT_EQ(create(root_, entry("ro.txt", 5, "yavorn1|o||ro", fs::FILE_ATTRIBUTE_READONLY)), S_OK);
  EXPECT_TRUE(record_of(at("ro.txt")).read_only);
  EXPECT_TRUE(fs::get_attributes(at("ro.txt")).value() & fs::FILE_ATTRIBUTE_READONLY);

  // Nothing to fetch: an empty file is complete and readable at once.
  const std::string empty = make_file("empty.txt", 0);
  EXPECT_TRUE(record_of(empty).full);
  EXPECT_NE(stat_of(empty).st_mode & 0400, 0u);
}

TEST_F(PlaceholdersTest, CreationCodes) {
  make_file("taken", 1);
  struct Case {
    const char* what;
    std::string parent;
    PlaceholderCreateInfo entry;
    std::int32_t code;
  };
  std::string identity_4097(4097, 'x');
  const std::string outside = (dir_.path() / "outside").string();
  std::filesystem::create_directories(outside);
  const std::vector<Case> cases = {
      {"an existing name", root_, entry("taken", 1, "i"), hresult_from_win32(ERROR_ALREADY_EXISTS)},
      {"an existing name, for a folder", root_,
       entry("taken", 0, "i", fs::FILE_ATTRIBUTE_DIRECTORY),
       hresult_from_win32(ERROR_ALREADY_EXISTS)},
      {"a folder outside every root", outside, entry("x", 1, "i"),
       static_cast<std::int32_t>(0xD000CF13u)},
      {"a missing folder", root_ + "/nope", entry("x", 1, "i"),
       hresult_from_win32(ERROR_PATH_NOT_FOUND)},
      {"an identity over 4096 bytes", root_, entry("x", 1, identity_4097), E_INVALIDARG},
      {"a name with a separator", root_, entry("a/b", 1, "i"), E_INVALIDARG},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(create(c.parent, c.entry), c.code) << c.what;
  }
  EXPECT_FALSE(fs::exists(outside + "/x"));
  EXPECT_FALSE(fs::exists(at("x")));
}

// What the call makes is whole and in sync when its name appears: a watcher of the folder takes
// its creation as known and hands nothing on, while another program's file is handed on.
TEST_F(PlaceholdersTest, WhatIsMadeUnderAWatchedFolderIsNotHandedOnAsACreation) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> created;
  auto watcher = RecursiveWatcher::create([&](const WatchNotice& notice) {
    const auto* event = std::get_if<WatchEvent>(&notice);
    if (event == nullptr || (event->kind != WatchKind::Create && event->kind != WatchKind::Rename))
      return;
    std::lock_guard lock(mutex);
    for (const auto& path : event->paths) created.push_back(path.filename().string());
    changed.notify_all();
  });
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(root_));

  make_file("made.pdf", 5000);
  make_file("empty.txt", 0);
  ASSERT_EQ(create(root_, entry("made folder", 0, "yavorn1|o||f", fs::FILE_ATTRIBUTE_DIRECTORY)),
            S_OK);
  // One queue keeps order: once the other program's file is reported, ours would have been.
  std::ofstream(at("theirs.txt")) << "x";
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] {
    return std::find(created.begin(), created.end(), "theirs.txt") != created.end();
  }));
  EXPECT_EQ(created, std::vector<std::string>{"theirs.txt"});
  lock.unlock();
  (*watcher)->stop();
  EXPECT_TRUE(record_of(at("made.pdf")).in_sync);
}

// Records every path a watcher of the test's root hands on, and lets the test wait for one.
class HandedOn {
 public:
  explicit HandedOn(const std::string& root) {
    auto watcher = RecursiveWatcher::create([this](const WatchNotice& notice) {
      const auto* event = std::get_if<WatchEvent>(&notice);
      if (event == nullptr) return;
      std::lock_guard lock(mutex_);
      for (const auto& path : event->paths) paths_.push_back(path.filename().string());
      changed_.notify_all();
    });
    EXPECT_TRUE(watcher);
    if (!watcher) return;
    watcher_ = std::move(*watcher);
    EXPECT_TRUE(watcher_->watch(root));
  }
  ~HandedOn() {
    if (watcher_) watcher_->stop();
  }

  bool wait_for(const std::string& name) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::find(paths_.begin(), paths_.end(), name) != paths_.end();
    });
  }

  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }

  std::uint64_t reads() const { return watcher_ ? watcher_->reads() : 0; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> paths_;
  std::unique_ptr<RecursiveWatcher> watcher_;
};

// A run of creations, open until it is ended or goes out of scope.
struct CreationRun {
  CreationRun() { own_creations::begin_run(); }
  ~CreationRun() { end(); }
  void end() {
    if (open) own_creations::end_run();
    open = false;
  }
  bool open = true;
};

// Nothing of what the call makes reaches a watcher's handler, neither the creation nor the
// changes the kernel reports while the item is built under a stand-in or hidden name: the
// handler would only look at an item that is already known.
TEST_F(PlaceholdersTest, NothingOfWhatIsMadeUnderAWatchedFolderIsHandedOn) {
  HandedOn handed(root_);
  make_file("made.pdf", 5000);
  make_file("empty.txt", 0);
  ASSERT_EQ(create(root_, entry("locked.txt", 7, "yavorn1|o||l", fs::FILE_ATTRIBUTE_READONLY)),
            S_OK);
  ASSERT_EQ(create(root_, entry("made folder", 0, "yavorn1|o||f", fs::FILE_ATTRIBUTE_DIRECTORY)),
            S_OK);
  // One queue keeps order: once the other program's file is reported, ours would have been.
  std::ofstream(at("theirs.txt")) << "x";
  ASSERT_TRUE(handed.wait_for("theirs.txt"));
  for (const std::string& name : handed.paths()) EXPECT_EQ(name, "theirs.txt");
}

// While a run of creations is open, a watcher reads what they queued in a few reads rather than
// at each event. Another program's file made in the same folder amid the run is still reported:
// once the run ends, and, in a long run, before it ends.
TEST_F(PlaceholdersTest, ARunsCreationsAreReadTogetherAndAnotherProgramsFileAmongThemIsReported) {
  HandedOn handed(root_);
  {
    CreationRun run;
    for (int i = 0; i < 20; ++i) make_file("a" + std::to_string(i) + ".txt", 10);
    std::ofstream(at("theirs.txt")) << "x";
    for (int i = 0; i < 20; ++i) make_file("b" + std::to_string(i) + ".txt", 10);
    run.end();
    ASSERT_TRUE(handed.wait_for("theirs.txt"));
  }
  // The first event may be read as it comes, before the reader sees the run; the rest come
  // with the run's end.
  EXPECT_LE(handed.reads(), 3u);
  for (const std::string& name : handed.paths()) EXPECT_EQ(name, "theirs.txt");

  // Another program's file in folders the run made is reported.
  {
    CreationRun run;
    ASSERT_EQ(create(root_, entry("F", 0, "yavorn1|o||F", fs::FILE_ATTRIBUTE_DIRECTORY)), S_OK);
    ASSERT_EQ(create(at("F"), entry("x.txt", 3, "yavorn1|o||x")), S_OK);
    ASSERT_EQ(create(at("F"), entry("G", 0, "yavorn1|o||G", fs::FILE_ATTRIBUTE_DIRECTORY)), S_OK);
    ASSERT_EQ(create(at("F/G"), entry("y.txt", 3, "yavorn1|o||y")), S_OK);
    std::ofstream(at("F/G/theirs-inside.txt")) << "x";
    run.end();
    EXPECT_TRUE(handed.wait_for("theirs-inside.txt"));
  }

  // A run that goes on: the file is reported after a couple of hundred creations at most,
  // while the run is still open, and none of the run's own files is.
  CreationRun long_run;
  std::ofstream(at("amid.txt")) << "x";
  for (int i = 0; i < 200; ++i) make_file("c" + std::to_string(i) + ".txt", 10);
  EXPECT_TRUE(handed.wait_for("amid.txt"));
  for (const std::string& name : handed.paths()) EXPECT_FALSE(name.starts_with("c")) << name;
}

// A folder the run makes is watched only once the reader reads its creation; what is made in it
// before then is known by its path when the folder is listed. Another program's item put at
// such a path in the meantime, in place of the one made there, is that program's and is
// reported; the item as it was made is not.
TEST_F(PlaceholdersTest,
       AnotherProgramsItemInPlaceOfOneMadeInANewFolderBeforeItIsWatchedIsReported) {
  struct Case {
    const char* name;
    std::function<void(const std::string& made, const std::string& elsewhere)> change;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"left as made", [](const std::string&, const std::string&) {}, false},
      {"removed and written again",
       [](const std::string& made, const std::string&) {
         std::filesystem::remove(made);
         std::ofstream(made) << "theirs";
       },
       true},
      {"another file moved over it",
       [](const std::string& made, const std::string& elsewhere) {
         std::ofstream(elsewhere) << "theirs";
         std::filesystem::rename(elsewhere, made);
       },
       true},
      {"a folder in its place",
       [](const std::string& made, const std::string&) {
         std::filesystem::remove(made);
         std::filesystem::create_directory(made);
       },
       true},
  };
  const std::string elsewhere = (dir_.path() / "elsewhere").string();
  std::filesystem::create_directories(elsewhere);
  HandedOn handed(root_);
  CreationRun run;
  // Whatever the reader was doing when the run began, it reads once more now and from then on
  // only when the run tells it to.
  std::ofstream(at("warm.txt")) << "x";
  std::vector<std::string> fillers;
  for (int i = 0; i < 128; ++i) {
    fillers.push_back(at("filler-" + std::to_string(i)));
    own_creations::expect(fillers.back());
  }
  ASSERT_TRUE(handed.wait_for("warm.txt"));
  for (const std::string& filler : fillers) own_creations::withdraw(filler);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string folder = "F" + std::to_string(i);
    const std::string made = "made-" + std::to_string(i) + ".txt";
    ASSERT_EQ(create(root_, entry(folder, 0, "yavorn1|o||" + folder, fs::FILE_ATTRIBUTE_DIRECTORY)),
              S_OK);
    ASSERT_EQ(create(at(folder), entry(made, 3, "yavorn1|o||" + made)), S_OK);
    cases[i].change(at(folder + "/" + made), elsewhere + "/" + made);
    std::ofstream(at(folder + "/theirs-" + std::to_string(i) + ".txt")) << "x";
  }
  run.end();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(handed.wait_for("theirs-" + std::to_string(i) + ".txt")) << cases[i].name;
  }
  const std::vector<std::string> paths = handed.paths();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string made = "made-" + std::to_string(i) + ".txt";
    EXPECT_EQ(std::find(paths.begin(), paths.end(), made) != paths.end(), cases[i].reported)
        << cases[i].name;
  }
}

TEST_F(PlaceholdersTest, AnIdentityOf4096BytesGoesToABlobAndReadsBack) {
  std::string identity(4096, 'q');
  identity[0] = 'y';
  identity[4095] = 'z';
  const std::string path = make_file("big-id", 10, identity);
  EXPECT_EQ(read_identity(path).value(), bytes(identity));
  // The attribute itself holds only the blob's name.
  const ssize_t stored = stored_size(path, "user.yavorn.id");
  EXPECT_GT(stored, 0);
  EXPECT_LT(stored, 100);

  auto handle = open(path);
  PlaceholderStandardInfo info;
  std::uint32_t returned = 0;
  ASSERT_EQ(cf_get_placeholder_info(handle, CF_PLACEHOLDER_INFO_STANDARD, 4160, &info, &returned),
            S_OK);
  EXPECT_EQ(info.file_identity_length, 4096u);
  EXPECT_EQ(info.file_identity, bytes(identity));
  EXPECT_EQ(returned, CF_PLACEHOLDER_STANDARD_INFO_FIXED_SIZE + 4096);
}

// What a listing of a folder tagged as a placeholder is read relative to the folder held open,
// each identity as read_identity reads it: short, kept in a blob, a folder's; a missing item is
// reported missing.
TEST_F(PlaceholdersTest, AListedFolderReadsEachIdentityAsItsPathDoes) {
  std::string long_identity(4096, 'q');
  long_identity[0] = 'y';
  std::filesystem::create_directories(at("folder"));
  const std::string folder = at("folder");
  struct Case {
    const char* name;
    std::string identity;
    std::uint32_t attributes;
  };
  const std::vector<Case> cases = {
      {"short.txt", "yavorn1|o||short", fs::FILE_ATTRIBUTE_NORMAL},
      {"blob.bin", long_identity, fs::FILE_ATTRIBUTE_NORMAL},
      {"sub", "yavorn1|o||sub", fs::FILE_ATTRIBUTE_DIRECTORY},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(create(folder, entry(c.name, 4, c.identity, c.attributes)), S_OK) << c.name;
  }
  const ListedFolder listed(folder);
  for (const Case& c : cases) {
    EXPECT_EQ(listed.identity(c.name).value(), bytes(c.identity)) << c.name;
    EXPECT_EQ(listed.identity(c.name).value(), read_identity(folder + "/" + c.name).value());
  }
  EXPECT_EQ(listed.identity("absent").error(), read_identity(folder + "/absent").error());
  EXPECT_EQ(listed.identity("absent").error(), static_cast<std::int32_t>(0x80070002));
}

// The folder is held by its descriptor: renamed after it was opened, its items still read
// where the kernel reads attributes relative to a descriptor; by path they would be gone.
TEST_F(PlaceholdersTest, AListedFolderReadsThroughItsDescriptor) {
  errno = 0;
  if (::syscall(464, -1, "x", 0, "user.x", nullptr, 0) < 0 && errno == ENOSYS) {
    GTEST_SKIP() << "the kernel reads no attribute relative to a descriptor";
  }
  std::filesystem::create_directories(at("before"));
  ASSERT_EQ(create(at("before"), entry("a.txt", 4, "yavorn1|o||a")), S_OK);
  const ListedFolder listed(at("before"));
  std::filesystem::rename(at("before"), at("after"));
  EXPECT_FALSE(read_identity(at("before/a.txt")).has_value());
  EXPECT_EQ(listed.identity("a.txt").value(), bytes("yavorn1|o||a"));
}

TEST_F(PlaceholdersTest, FoldersAppearWholeUnderTheirName) {
  ASSERT_EQ(create(root_, entry("dir", 0, "yavorn1|o||d", fs::FILE_ATTRIBUTE_DIRECTORY)), S_OK);
  const PlaceholderRecord r = record_of(at("dir"));
  EXPECT_EQ(r.kind, RecordKind::Placeholder);
  EXPECT_TRUE(r.directory);
  EXPECT_TRUE(r.in_sync);
  EXPECT_EQ(modified_ns(at("dir")), kSeconds * 1000000000);
  // No temporary name is left behind, and a second folder of that name is refused.
  EXPECT_EQ(create(root_, entry("dir", 0, "i", fs::FILE_ATTRIBUTE_DIRECTORY)),
            hresult_from_win32(ERROR_ALREADY_EXISTS));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root_))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"dir"});
}

TEST_F(PlaceholdersTest, DenyCreateRefusesPlaceholders) {
  const std::string guarded = at("guarded");
  std::filesystem::create_directories(guarded);
  security::Acl acl;
  acl.aces.push_back(
      security::make_ace(security::ACCESS_DENIED_ACE_TYPE, 0, 0x6, security::process_user_sid()));
  ASSERT_EQ(security::set_named_security_info(guarded, security::SE_FILE_OBJECT,
                                              security::DACL_SECURITY_INFORMATION |
                                                  security::UNPROTECTED_DACL_SECURITY_INFORMATION,
                                              &acl),
            0u);
  EXPECT_EQ(create(guarded, entry("f", 1, "i")), E_ACCESSDENIED);
  EXPECT_EQ(create(guarded, entry("d", 0, "i", fs::FILE_ATTRIBUTE_DIRECTORY)), E_ACCESSDENIED);
  EXPECT_TRUE(std::filesystem::is_empty(guarded));
}

// Within a run of creations, what a creation learned of its folder (under a registered root, its
// DACL) serves the next ones in it. A change this process makes meanwhile (the registry, the
// folder's rule) is seen by the very next creation, the folder moved away by any process is
// seen at once, and a change no watch reports (the root moved by another program) from the next
// run on.
TEST_F(PlaceholdersTest, WhatACreationLearnedOfItsFolderServesItsRunUntilSomethingChangesIt) {
  ASSERT_EQ(beneath::attach_root(root_), 0);
  struct Detach {
    std::string root;
    ~Detach() { beneath::detach_root(root); }
  } detach{root_};
  const auto deny_creations = [](const std::string& folder) {
    security::Acl acl;
    acl.aces.push_back(
        security::make_ace(security::ACCESS_DENIED_ACE_TYPE, 0, 0x6, security::process_user_sid()));
    return security::set_named_security_info(
        folder, security::SE_FILE_OBJECT,
        security::DACL_SECURITY_INFORMATION | security::UNPROTECTED_DACL_SECURITY_INFORMATION,
        &acl);
  };
  struct Case {
    const char* what;
    // Made between two creations of a run in `folder` (relative to the root; "" is the root).
    std::function<void(const std::string& folder)> change;
    std::string folder;
    // The next creation in the same run (not asserted where it may go either way), and the
    // first one of the next run.
    std::optional<std::int32_t> same_run;
    std::int32_t next_run;
  };
  const std::int32_t not_under_root = static_cast<std::int32_t>(0xD000CF13u);
  const std::int32_t missing = hresult_from_win32(ERROR_PATH_NOT_FOUND);
  const std::vector<Case> cases = {
      {"nothing changed", [](const std::string&) {}, "plain", S_OK, S_OK},
      {"the root unregistered here",
       [&](const std::string&) { ASSERT_EQ(sync_roots::unregister_root(id_), S_OK); }, "plain",
       not_under_root, not_under_root},
      {"the folder's rule set here",
       [&](const std::string& folder) { ASSERT_EQ(deny_creations(folder), 0u); }, "ruled",
       E_ACCESSDENIED, E_ACCESSDENIED},
      {"the folder moved away by another program",
       [&](const std::string& folder) { std::filesystem::rename(folder, at("elsewhere")); },
       "moving", missing, missing},
      {"the root moved away by another program",
       [&](const std::string&) {
         std::filesystem::rename(root_, root_ + "-moved");
         std::filesystem::create_directories(root_);
       },
       "", std::nullopt, not_under_root},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = c.folder.empty() ? root_ : at(c.folder);
    std::filesystem::create_directories(folder);
    const auto next = [&] { return "n" + std::to_string(++made); };
    {
      CreationRun run;
      ASSERT_EQ(create(folder, entry(next(), 1, "yavorn1|o||a")), S_OK);
      c.change(folder);
      const std::int32_t second = create(folder, entry(next(), 1, "yavorn1|o||b"));
      if (c.same_run) {
        EXPECT_EQ(second, *c.same_run);
      }
    }
    {
      CreationRun run;
      EXPECT_EQ(create(folder, entry(next(), 1, "yavorn1|o||c")), c.next_run);
    }
    // Set up again for the next case.
    if (std::filesystem::exists(root_ + "-moved")) {
      std::filesystem::remove_all(root_);
      std::filesystem::rename(root_ + "-moved", root_);
    }
    if (!sync_roots::find(id_)) {
      sync_roots::SyncRootRecord record;
      record.id = id_;
      record.path = root_;
      ASSERT_EQ(sync_roots::register_root(record), S_OK);
    }
  }
}

// Within a run, what the creations learned of each of several folders serves the next ones in any
// of them, as a page whose files are spread over folders makes them, one call after another. A
// folder replaced by another is looked at again and never taken for the one it replaced, a rule
// this process sets is seen by the very next creation, and a rule another program writes counts
// from the next run.
TEST_F(PlaceholdersTest, WhatARunLearnedOfEachOfItsFoldersServesItUntilThatFolderChanges) {
  ASSERT_EQ(beneath::attach_root(root_), 0);
  struct Detach {
    std::string root;
    ~Detach() { beneath::detach_root(root); }
  } detach{root_};
  const auto deny_creations = [](const std::string& folder) {
    security::Acl acl;
    acl.aces.push_back(
        security::make_ace(security::ACCESS_DENIED_ACE_TYPE, 0, 0x6, security::process_user_sid()));
    return security::set_named_security_info(
        folder, security::SE_FILE_OBJECT,
        security::DACL_SECURITY_INFORMATION | security::UNPROTECTED_DACL_SECURITY_INFORMATION,
        &acl);
  };
  constexpr const char* kRule = "user.yavorn.dacl";
  const auto raw_rule = [&](const std::string& folder) {
    std::string value(4096, '\0');
    const ssize_t n = ::getxattr(folder.c_str(), kRule, value.data(), value.size());
    value.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return value;
  };
  struct Case {
    const char* what;
    // Made between the run's two calls to the folder `a` (`spare` is a folder beside it with a
    // deny rule, `rule` the raw record a deny rule of `a` itself has).
    std::function<void(const std::string& a, const std::string& spare, const std::string& rule)>
        change;
    // The creation in `a` of the run's second call, and the first one of the next run.
    std::int32_t same_run;
    std::int32_t next_run;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](const std::string&, const std::string&, const std::string&) {}, S_OK,
       S_OK},
      {"its rule set here",
       [&](const std::string& a, const std::string&, const std::string&) {
         ASSERT_EQ(deny_creations(a), 0u);
       },
       E_ACCESSDENIED, E_ACCESSDENIED},
      {"replaced by another program with a folder that has a rule",
       [&](const std::string& a, const std::string& spare, const std::string&) {
         std::filesystem::rename(a, a + "-away");
         std::filesystem::rename(spare, a);
       },
       E_ACCESSDENIED, E_ACCESSDENIED},
      {"its rule written by another program",
       [&](const std::string& a, const std::string&, const std::string& rule) {
         ASSERT_EQ(::setxattr(a.c_str(), kRule, rule.data(), rule.size(), 0), 0);
       },
       S_OK, E_ACCESSDENIED},
      {"its rule written by another program, and the folder opened anew",
       [&](const std::string& a, const std::string& spare, const std::string& rule) {
         ASSERT_EQ(::setxattr(a.c_str(), kRule, rule.data(), rule.size(), 0), 0);
         // A folder the run opened moves: every folder held open is let go.
         const std::string b = std::filesystem::path(a).parent_path() / "moved";
         std::filesystem::rename(spare, b);
         ASSERT_EQ(create(b, entry("in-moved", 1, "yavorn1|o||m")), E_ACCESSDENIED);
         std::filesystem::rename(b, b + "-again");
       },
       S_OK, E_ACCESSDENIED},
  };
  int made = 0;
  const auto next = [&] { return "n" + std::to_string(++made); };
  // One call making one file in each folder, in this order.
  const auto call = [&](const std::vector<std::string>& folders) {
    std::vector<PlaceholderCreateInfo> entries;
    for (std::size_t i = 0; i < folders.size(); ++i)
      entries.push_back(entry(next(), 1, "yavorn1|o||x"));
    std::vector<PlaceholderCreateGroup> groups;
    for (std::size_t i = 0; i < folders.size(); ++i)
      groups.push_back(PlaceholderCreateGroup{folders[i], std::span(&entries[i], 1)});
    cf_create_placeholders_in_folders(groups, CF_CREATE_FLAG_NONE);
    std::vector<std::int32_t> results;
    for (std::size_t i = 0; i < folders.size(); ++i)
      results.push_back(groups[i].result != S_OK ? groups[i].result : entries[i].result);
    return results;
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string a = at("A" + std::to_string(i));
    const std::string b = at("B" + std::to_string(i));
    const std::string spare = at("spare" + std::to_string(i));
    for (const std::string& folder : {a, b, spare}) std::filesystem::create_directories(folder);
    // Set up before the run: the spare folder's rule, and the record a rule of `a` has, taken
    // off again behind the host's back.
    ASSERT_EQ(deny_creations(spare), 0u);
    ASSERT_EQ(deny_creations(a), 0u);
    const std::string rule = raw_rule(a);
    ASSERT_FALSE(rule.empty());
    ASSERT_EQ(::removexattr(a.c_str(), kRule), 0);
    {
      CreationRun run;
      EXPECT_EQ(call({a, b}), (std::vector<std::int32_t>{S_OK, S_OK}));
      c.change(a, spare, rule);
      EXPECT_EQ(call({b, a}), (std::vector<std::int32_t>{S_OK, c.same_run}));
    }
    {
      CreationRun run;
      EXPECT_EQ(call({a}), std::vector<std::int32_t>{c.next_run});
    }
  }
}

// What a run learned of the root its folders lie beneath serves folders it has not made anything
// in yet: they are opened beneath that root, so no look at each one's own name is needed. A change
// no watch reports (the root moved away by another program) therefore counts from the next run
// for them as for the folders already used; a root that was never registered is refused at once.
TEST_F(PlaceholdersTest, WhatARunLearnedOfItsRootServesFoldersItHadNotUsedYet) {
  ASSERT_EQ(beneath::attach_root(root_), 0);
  struct Detach {
    std::string root;
    ~Detach() { beneath::detach_root(root); }
  } detach{root_};
  const std::int32_t not_under_root = static_cast<std::int32_t>(0xD000CF13u);
  for (const char* folder : {"used", "unused", "later"})
    std::filesystem::create_directories(at(folder));
  {
    CreationRun run;
    ASSERT_EQ(create(at("used"), entry("a", 1, "yavorn1|o||a")), S_OK);
    std::filesystem::rename(root_, root_ + "-moved");
    std::filesystem::create_directories(root_);
    // Opened beneath the root the run learned, where the root now stands.
    EXPECT_EQ(create(at("unused"), entry("b", 1, "yavorn1|o||b")), S_OK);
    EXPECT_TRUE(std::filesystem::exists(root_ + "-moved/unused/b"));
  }
  {
    CreationRun run;
    EXPECT_EQ(create(at("later"), entry("c", 1, "yavorn1|o||c")), not_under_root);
  }
  std::filesystem::remove_all(root_);
  std::filesystem::rename(root_ + "-moved", root_);
  // An attached folder that no registered root holds is refused in a run as well.
  const std::string outside = (dir_.path() / "outside").string();
  std::filesystem::create_directories(outside + "/inner");
  ASSERT_EQ(beneath::attach_root(outside), 0);
  {
    CreationRun run;
    EXPECT_EQ(create(outside + "/inner", entry("d", 1, "yavorn1|o||d")), not_under_root);
    EXPECT_EQ(create(outside, entry("e", 1, "yavorn1|o||e")), not_under_root);
  }
  beneath::detach_root(outside);
}

TEST_F(PlaceholdersTest, TransfersFillTheFileWithoutTouchingTheMtime) {
  const std::size_t size = 3 * 4096 + 100;
  const std::string path = make_file("t.bin", static_cast<std::int64_t>(size));
  const auto content = byte_pattern(size);
  const std::int64_t mtime = modified_ns(path);

  ASSERT_EQ(write_transfer(path, 4096, std::span(content).subspan(4096, 4096)), S_OK);
  PlaceholderRecord r = record_of(path);
  EXPECT_FALSE(r.full);
  EXPECT_EQ(r.on_disk_size, 4096u);
  EXPECT_EQ(r.state_bits() & CF_PLACEHOLDER_STATE_PARTIALLY_ON_DISK,
            CF_PLACEHOLDER_STATE_PARTIALLY_ON_DISK);
  EXPECT_EQ(present_ranges(path).value(), (std::vector<ByteRange>{{4096, 4096}}));
  EXPECT_EQ(first_missing_byte(path).value(), 0u);
  EXPECT_TRUE(range_present(path, 4096, 4096).value());
  EXPECT_FALSE(range_present(path, 4000, 200).value());
  EXPECT_EQ(stat_of(path).st_mode & 07777, 0u);
  EXPECT_EQ(read_all(path).substr(4096, 4096),
            std::string(content.begin() + 4096, content.begin() + 8192));

  // The tail ends at the end of the file, so it is recorded although it is not a whole block.
  ASSERT_EQ(write_transfer(path, 3 * 4096, std::span(content).subspan(3 * 4096)), S_OK);
  ASSERT_EQ(write_transfer(path, 0, std::span(content).subspan(0, 4096)), S_OK);
  EXPECT_EQ(first_missing_byte(path).value(), 2u * 4096);
  ASSERT_EQ(write_transfer(path, 2 * 4096, std::span(content).subspan(2 * 4096, 4096)), S_OK);

  r = record_of(path);
  EXPECT_TRUE(r.full);
  EXPECT_TRUE(r.in_sync);
  EXPECT_EQ(r.on_disk_size, size);
  EXPECT_EQ(modified_ns(path), mtime);
  EXPECT_NE(stat_of(path).st_mode & 0400, 0u) << "the permission comes back with the last byte";
  EXPECT_EQ(test::read_file(path), std::string(content.begin(), content.end()));
  EXPECT_EQ(stored_size(path, "user.yavorn.ranges"), -1) << "the range list is dropped";
}

TEST_F(PlaceholdersTest, LookingAtAFileWhileItsLastBytesArriveLeavesItReadable) {
  // For a user other than root, reading the host's attributes of a withheld file lends the
  // owner permission for the call. A lend put back must never undo the permission the last
  // transfer gives back, nor make another look fail.
  const auto content = byte_pattern(8192);
  for (int round = 0; round < 8; ++round) {
    const std::string path = make_file("race" + std::to_string(round), 8192);
    ASSERT_EQ(write_transfer(path, 0, std::span(content).subspan(0, 4096)), S_OK);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> lookers;
    for (int t = 0; t < 4; ++t) {
      lookers.emplace_back([&] {
        while (!stop) {
          if (!fs::get_attributes(path)) ++failures;
        }
      });
    }
    EXPECT_EQ(write_transfer(path, 4096, std::span(content).subspan(4096)), S_OK);
    stop = true;
    for (auto& looker : lookers) looker.join();
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(record_of(path).full);
    EXPECT_NE(stat_of(path).st_mode & 0400, 0u) << "round " << round;
  }
}

TEST_F(PlaceholdersTest, APartialBlockIsNeverReportedPresent) {
  const std::string path = make_file("p.bin", 3 * 4096);
  ASSERT_EQ(write_transfer(path, 0, byte_pattern(1000)), S_OK);
  EXPECT_EQ(record_of(path).on_disk_size, 0u);
  EXPECT_EQ(write_transfer(path, 2 * 4096, byte_pattern(4097)), E_INVALIDARG)
      << "past the end of the file";
  EXPECT_EQ(write_transfer(at("nothing"), 0, byte_pattern(1)),
            hresult_from_win32(ERROR_FILE_NOT_FOUND));
}

TEST_F(PlaceholdersTest, ReadingPresentBytesNeverFetches) {
  const std::size_t size = 3 * 4096 + 100;
  const std::string path = make_file("present.bin", static_cast<std::int64_t>(size));
  const auto content = byte_pattern(size);
  int fetches = 0;
  set_fetch_raiser([&](const std::string&, std::uint64_t, std::uint64_t, std::uint32_t) {
    ++fetches;
    return 0;
  });
  ASSERT_EQ(write_transfer(path, 4096, std::span(content).subspan(4096, 4096)), S_OK);
  ASSERT_EQ(write_transfer(path, 3 * 4096, std::span(content).subspan(3 * 4096)), S_OK);
  const std::int32_t missing = E_BYTES_NOT_PRESENT;
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::size_t length;
    std::int32_t error;
    std::size_t read;
  };
  const Case cases[] = {
      {"a present block", 4096, 4096, 0, 4096},
      {"inside a present block", 5000, 10, 0, 10},
      {"the tail, cut at the end of the file", 3 * 4096 + 50, 200, 0, 50},
      {"past the end of the file", size + 10, 10, 0, 0},
      {"a missing block", 0, 10, missing, 0},
      {"running from a present into a missing block", 8000, 400, missing, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> buffer(c.length, 0xEE);
    const auto got = read_present(path, c.offset, buffer);
    if (c.error != 0) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << std::hex << got.error();
    ASSERT_EQ(*got, c.read);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(c.read),
                           content.begin() + static_cast<std::ptrdiff_t>(c.offset)));
  }
  EXPECT_EQ(fetches, 0);
  EXPECT_FALSE(record_of(path).full);

  // An ordinary file reads as it is; a missing one does not.
  test::write_file(at("plain.txt"), "plain");
  std::vector<std::uint8_t> buffer(10);
  EXPECT_EQ(read_present(at("plain.txt"), 1, buffer).value_or(99), 4u);
  EXPECT_EQ(read_present(at("none"), 0, buffer).error(), hresult_from_win32(ERROR_FILE_NOT_FOUND));
}

TEST_F(PlaceholdersTest, AWriteByAProgramClearsInSync) {
  const std::string path = make_file("w.txt", 4);
  ASSERT_EQ(write_transfer(path, 0, bytes("abcd")), S_OK);
  ASSERT_TRUE(record_of(path).in_sync);
  test::write_file(path, "abcdef");
  EXPECT_FALSE(record_of(path).in_sync);
  // Setting it again takes a fresh stamp.
  auto handle = open(path);
  ASSERT_EQ(cf_set_in_sync_state(handle, CF_IN_SYNC_STATE_IN_SYNC, 0), S_OK);
  EXPECT_TRUE(record_of(path).in_sync);
  EXPECT_EQ(record_of(path).logical_size, 6u);

  // A write that keeps the size is seen by its time.
  const std::string same = make_file("same.txt", 4);
  ASSERT_EQ(write_transfer(same, 0, bytes("abcd")), S_OK);
  ASSERT_TRUE(record_of(same).in_sync);
  test::write_file(same, "wxyz");
  EXPECT_FALSE(record_of(same).in_sync);
  EXPECT_EQ(test::read_file(same), "wxyz");
}

// Bytes written over an online-only file by a program the host never saw: the record would
// keep saying "nothing on disk" for bytes that are the user's.
TEST_F(PlaceholdersTest, ARecordWhoseFileWasWrittenElsewhereIsDroppedAndTheBytesKept) {
  const std::string written = make_file("written.txt", 850);
  ::chmod(written.c_str(), 0600);
  test::write_file(written, std::string(860, 'u'));
  ASSERT_EQ(drop_written_record(written).value(), true);
  EXPECT_EQ(record_of(written).kind, RecordKind::Ordinary);
  EXPECT_EQ(test::read_file(written), std::string(860, 'u'));
  EXPECT_TRUE(read_identity(written).value().empty());
  EXPECT_EQ(drop_written_record(written).value(), false) << "an ordinary file has no record";

  // Whatever the host wrote itself, or what is still as it was stamped, keeps its record.
  const std::string online = make_file("online.txt", 850);
  const std::string hydrated = make_file("hydrated.txt", 4);
  ASSERT_EQ(write_transfer(hydrated, 0, bytes("abcd")), S_OK);
  for (const std::string& path : {online, hydrated}) {
    EXPECT_EQ(drop_written_record(path).value(), false) << path;
    EXPECT_EQ(record_of(path).kind, RecordKind::Placeholder) << path;
  }
  EXPECT_EQ(stat_of(online).st_mode & 07777, 0u) << "still withheld";
  EXPECT_FALSE(drop_written_record(at("missing.txt")).has_value());
}

// The host's own write into a file still being filled, its time never put back (the process
// killed in between), is no write of the user's: the record stays, the written bytes stay
// unexposed, and the time goes back to the stamp. A complete file written in place is the
// user's.
TEST_F(PlaceholdersTest, AFillCutShortBeforeItsTimeWentBackKeepsTheRecord) {
  struct Case {
    const char* name;
    bool complete;
  };
  for (const Case& c : {Case{"cut.bin", false}, Case{"complete.bin", true}}) {
    const std::string path = make_file(c.name, 8);
    if (c.complete) {
      ASSERT_EQ(write_transfer(path, 0, bytes("abcdefgh")), S_OK);
    }
    const struct stat stamped = stat_of(path);
    ::chmod(path.c_str(), 0600);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_EQ(::pwrite(fd, "wxyz", 4, 0), 4);
    ::close(fd);
    ::chmod(path.c_str(), stamped.st_mode & 07777);
    ASSERT_NE(stat_of(path).st_mtim.tv_sec, stamped.st_mtim.tv_sec) << c.name;

    EXPECT_EQ(drop_written_record(path).value(), c.complete) << c.name;
    if (c.complete) {
      EXPECT_EQ(record_of(path).kind, RecordKind::Ordinary);
      continue;
    }
    EXPECT_EQ(record_of(path).kind, RecordKind::Placeholder);
    EXPECT_EQ(first_missing_byte(path).value(), 0u) << "what the cut fill wrote is not exposed";
    const struct stat after = stat_of(path);
    EXPECT_EQ(after.st_mtim.tv_sec, stamped.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, stamped.st_mtim.tv_nsec);
    EXPECT_EQ(drop_written_record(path).value(), false) << "in step with its stamp again";
  }
}

TEST_F(PlaceholdersTest, StateFollowsTheInode) {
  const std::string path = make_file("m.txt", 8, "yavorn1|o||moved");
  std::filesystem::create_directories(at("sub"));
  std::filesystem::rename(path, at("sub/n.txt"));
  EXPECT_EQ(record_of(at("sub/n.txt")).kind, RecordKind::Placeholder);
  EXPECT_EQ(read_identity(at("sub/n.txt")).value(), bytes("yavorn1|o||moved"));

  // A copy that carried the attributes along belongs to another inode: an ordinary file.
  const std::string full = make_file("c.txt", 3);
  ASSERT_EQ(write_transfer(full, 0, bytes("xyz")), S_OK);
  const std::string command = "cp -a '" + full + "' '" + at("copy.txt") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  ASSERT_GT(stored_size(at("copy.txt"), "user.yavorn.cf"), 0) << "cp -a keeps attributes";
  EXPECT_EQ(record_of(at("copy.txt")).kind, RecordKind::Ordinary);
  EXPECT_TRUE(read_identity(at("copy.txt")).value().empty());

  // Save-by-replace: the new file is ordinary.
  test::write_file(at("new.txt"), "v2");
  std::filesystem::rename(at("new.txt"), full);
  EXPECT_EQ(record_of(full).kind, RecordKind::Ordinary);
}

TEST_F(PlaceholdersTest, ConvertingACopyLeavesNothingOfItsSource) {
  const std::string source = make_file("source.txt", 3, "yavorn1|o||source");
  ASSERT_EQ(write_transfer(source, 0, bytes("abc")), S_OK);
  ASSERT_EQ(set_item_properties(source, {{2, "R-1", "icon,0"}}), S_OK);
  const std::string command = "cp -a '" + source + "' '" + at("copy.txt") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  store_raw(at("copy.txt"), "user.yavorn.ranges", "v0+4096");

  auto handle = open(at("copy.txt"));
  ASSERT_EQ(
      cf_convert_to_placeholder(handle, bytes("yavorn1|o||copy"), CF_CONVERT_FLAG_MARK_IN_SYNC),
      S_OK);
  EXPECT_EQ(record_of(at("copy.txt")).kind, RecordKind::Placeholder);
  EXPECT_EQ(read_identity(at("copy.txt")).value(), bytes("yavorn1|o||copy"));
  EXPECT_TRUE(item_properties(at("copy.txt")).value().empty());
  EXPECT_EQ(stored_size(at("copy.txt"), "user.yavorn.ranges"), -1);
  // The source keeps its own.
  EXPECT_EQ(item_properties(source).value().size(), 1u);
  EXPECT_EQ(read_identity(source).value(), bytes("yavorn1|o||source"));
}

TEST_F(PlaceholdersTest, BrokenRecordsReadAsInvalid) {
  const std::string linked = make_file("l.txt", 1);
  ASSERT_EQ(::link(linked.c_str(), at("l2.txt").c_str()), 0);
  EXPECT_EQ(record_of(linked).kind, RecordKind::Invalid);

  const std::string garbled = make_file("g.txt", 1);
  const std::vector<std::string> bad = {
      "", "v", "vyavorn-cf 1\nplaceholder=1\n", "vyavorn-cf 2\n", "bxyz", "z"};
  for (const std::string& value : bad) {
    store_raw(garbled, "user.yavorn.cf", value);
    const PlaceholderRecord r = record_of(garbled);
    EXPECT_EQ(r.kind, RecordKind::Invalid) << value;
    EXPECT_EQ(r.state_bits(), CF_PLACEHOLDER_STATE_INVALID);
    const auto found = fs::find_first(garbled);
    ASSERT_TRUE(found);
    EXPECT_EQ(cf_get_placeholder_state_from_attribute_tag(found->attributes, found->reparse_tag),
              CF_PLACEHOLDER_STATE_INVALID);
  }

  // The range list of a partial file is part of its state.
  const std::string partial = make_file("r.bin", 3 * 4096);
  ASSERT_EQ(write_transfer(partial, 0, byte_pattern(4096)), S_OK);
  for (const std::string value : {"v0+4096,x", "v4096", "vlots", "b0000"}) {
    store_raw(partial, "user.yavorn.ranges", value);
    EXPECT_EQ(record_of(partial).kind, RecordKind::Invalid) << value;
  }
  store_raw(partial, "user.yavorn.ranges", "v0+4096");
  EXPECT_EQ(record_of(partial).kind, RecordKind::Placeholder);
  EXPECT_EQ(record_of(partial).on_disk_size, 4096u);
}

TEST_F(PlaceholdersTest, DehydrateRules) {
  const std::string path = make_file("d.bin", 8192);
  ASSERT_EQ(write_transfer(path, 0, byte_pattern(8192)), S_OK);
  auto handle = open(path, fs::CF_OPEN_FILE_FLAG_EXCLUSIVE);

  ASSERT_EQ(cf_set_pin_state(handle, CF_PIN_STATE_PINNED, 0), S_OK);
  EXPECT_EQ(cf_dehydrate_placeholder(handle, 0, -1, 0), static_cast<std::int32_t>(0xD000CF15u));
  ASSERT_EQ(cf_set_pin_state(handle, CF_PIN_STATE_UNSPECIFIED, 0), S_OK);

  const std::int64_t mtime = modified_ns(path);
  ASSERT_EQ(cf_set_in_sync_state(handle, CF_IN_SYNC_STATE_NOT_IN_SYNC, 0), S_OK);
  EXPECT_EQ(cf_dehydrate_placeholder(handle, 0, -1, 0), static_cast<std::int32_t>(0xD000CF08u));
  ASSERT_EQ(cf_set_in_sync_state(handle, CF_IN_SYNC_STATE_IN_SYNC, 0), S_OK);

  ASSERT_EQ(cf_dehydrate_placeholder(handle, 0, -1, 0), S_OK);
  const PlaceholderRecord r = record_of(path);
  EXPECT_FALSE(r.full);
  EXPECT_TRUE(r.in_sync);
  EXPECT_EQ(r.on_disk_size, 0u);
  EXPECT_TRUE(no_data_on_disk(path));
  EXPECT_EQ(stat_of(path).st_mode & 07777, 0u);
  EXPECT_EQ(modified_ns(path), mtime);

  const std::string folder = at("folder");
  ASSERT_EQ(create(root_, entry("folder", 0, "i", fs::FILE_ATTRIBUTE_DIRECTORY)), S_OK);
  auto folder_handle = open(folder);
  EXPECT_EQ(cf_dehydrate_placeholder(folder_handle, 0, -1, 0), E_INVALIDARG);
}

TEST_F(PlaceholdersTest, DehydratingFreesTheLastPartialBlockToo) {
  const std::string path = make_file("tail.bin", 5000);
  ASSERT_EQ(write_transfer(path, 0, byte_pattern(5000)), S_OK);
  auto handle = open(path, fs::CF_OPEN_FILE_FLAG_EXCLUSIVE);
  ASSERT_EQ(cf_dehydrate_placeholder(handle, 0, -1, 0), S_OK);
  EXPECT_TRUE(no_data_on_disk(path));
  EXPECT_EQ(stat_of(path).st_size, 5000);
  EXPECT_EQ(record_of(path).on_disk_size, 0u);
}

TEST_F(PlaceholdersTest, ADehydrationThatVerifiesInSyncNeverPunchesAnEditOrAnOpenFile) {
  constexpr std::uint32_t kVerified =
      CF_UPDATE_FLAG_MARK_IN_SYNC | CF_UPDATE_FLAG_DEHYDRATE | CF_UPDATE_FLAG_VERIFY_IN_SYNC;
  const auto in_use = static_cast<std::int32_t>(0xD000CF08u);
  const auto bytes = byte_pattern(8192);
  const std::string content(bytes.begin(), bytes.end());

  // Saved after the caller decided: the update refuses, and the edit stays whole.
  const std::string edited = make_file("edited.bin", 8192);
  ASSERT_EQ(write_transfer(edited, 0, byte_pattern(8192)), S_OK);
  auto edited_handle = open(edited, fs::CF_OPEN_FILE_FLAG_EXCLUSIVE);
  ASSERT_EQ(cf_set_in_sync_state(edited_handle, CF_IN_SYNC_STATE_NOT_IN_SYNC, 0), S_OK);
  EXPECT_EQ(cf_update_placeholder(edited_handle, nullptr, {}, kVerified), in_use);
  EXPECT_TRUE(record_of(edited).full);
  EXPECT_EQ(test::read_file(edited), content);
  EXPECT_EQ(cf_dehydrate_placeholder(edited_handle, 0, -1, 0), in_use);
  EXPECT_EQ(test::read_file(edited), content);

  // Open in another program (here a descriptor of the test's own): refused as in use.
  const std::string held = make_file("held.bin", 8192);
  ASSERT_EQ(write_transfer(held, 0, byte_pattern(8192)), S_OK);
  auto held_handle = open(held, fs::CF_OPEN_FILE_FLAG_EXCLUSIVE);
  {
    const int reader = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(cf_update_placeholder(held_handle, nullptr, {}, kVerified), in_use);
    EXPECT_EQ(cf_dehydrate_placeholder(held_handle, 0, -1, 0), in_use);
    ::close(reader);
  }
  EXPECT_TRUE(record_of(held).full);
  EXPECT_EQ(test::read_file(held), content);

  // Let go and in sync: dropped, in sync, the lease given back (a later open does not wait).
  ASSERT_EQ(cf_update_placeholder(held_handle, nullptr, {}, kVerified), S_OK);
  EXPECT_FALSE(record_of(held).full);
  EXPECT_TRUE(record_of(held).in_sync);
  EXPECT_TRUE(no_data_on_disk(held));
  const int again = ::open(held.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(again, 0) << std::strerror(errno);
  if (again >= 0) ::close(again);
}

TEST_F(PlaceholdersTest, CallsOnOrdinaryItemsAreRefused) {
  test::write_file(at("plain.txt"), "x");
  auto handle = open(at("plain.txt"));
  const std::int32_t not_cloud = hresult_from_win32(ERROR_NOT_A_CLOUD_FILE);
  FsMetadata metadata;
  PlaceholderStandardInfo info;
  std::uint32_t returned = 0;
  EXPECT_EQ(cf_update_placeholder(handle, &metadata, {}, CF_UPDATE_FLAG_MARK_IN_SYNC), not_cloud);
  EXPECT_EQ(cf_revert_placeholder(handle, 0), not_cloud);
  EXPECT_EQ(cf_dehydrate_placeholder(handle, 0, -1, 0), not_cloud);
  EXPECT_EQ(cf_set_pin_state(handle, CF_PIN_STATE_PINNED, 0), not_cloud);
  EXPECT_EQ(cf_set_in_sync_state(handle, CF_IN_SYNC_STATE_IN_SYNC, 0), not_cloud);
  EXPECT_EQ(cf_get_placeholder_info(handle, CF_PLACEHOLDER_INFO_STANDARD, 4160, &info, &returned),
            not_cloud);
  EXPECT_EQ(cf_hydrate_placeholder(handle, 0, -1, 0), not_cloud);
}

TEST_F(PlaceholdersTest, UpdateRules) {
  const std::string path = make_file("u.bin", 4096);
  ASSERT_EQ(write_transfer(path, 0, byte_pattern(4096)), S_OK);
  auto handle = open(path, fs::CF_OPEN_FILE_FLAG_EXCLUSIVE);
  FsMetadata m;
  m.creation_time = kCreated;
  m.last_write_time = kWritten + 10000000;
  m.file_attributes = fs::FILE_ATTRIBUTE_NORMAL;
  m.file_size = 5000;
  // A new size while the bytes are on disk needs DEHYDRATE.
  EXPECT_EQ(cf_update_placeholder(handle, &m, {}, CF_UPDATE_FLAG_MARK_IN_SYNC),
            static_cast<std::int32_t>(0xD000CF0Bu));
  EXPECT_EQ(record_of(path).logical_size, 4096u);

  ASSERT_EQ(cf_set_pin_state(handle, CF_PIN_STATE_PINNED, 0), S_OK);
  EXPECT_EQ(
      cf_update_placeholder(handle, &m, {}, CF_UPDATE_FLAG_MARK_IN_SYNC | CF_UPDATE_FLAG_DEHYDRATE),
      static_cast<std::int32_t>(0xD000CF15u));

  // An update without a pin bit resets the pin.
  m.file_size = 4096;
  ASSERT_EQ(cf_update_placeholder(handle, &m, bytes("yavorn1|o||v2"), CF_UPDATE_FLAG_MARK_IN_SYNC),
            S_OK);
  EXPECT_EQ(record_of(path).pin, CF_PIN_STATE_UNSPECIFIED);
  EXPECT_EQ(read_identity(path).value(), bytes("yavorn1|o||v2"));
  EXPECT_EQ(modified_ns(path), (kSeconds + 1) * 1000000000);
  EXPECT_TRUE(record_of(path).full) << "no DEHYDRATE keeps the bytes";

  m.file_size = 5000;
  m.file_attributes = fs::FILE_ATTRIBUTE_READONLY | fs::FILE_ATTRIBUTE_UNPINNED;
  ASSERT_EQ(
      cf_update_placeholder(handle, &m, {}, CF_UPDATE_FLAG_MARK_IN_SYNC | CF_UPDATE_FLAG_DEHYDRATE),
      S_OK);
  const PlaceholderRecord r = record_of(path);
  EXPECT_EQ(r.logical_size, 5000u);
  EXPECT_FALSE(r.full);
  EXPECT_TRUE(r.in_sync);
  EXPECT_TRUE(r.read_only);
  EXPECT_EQ(r.pin, CF_PIN_STATE_UNPINNED);
  EXPECT_TRUE(no_data_on_disk(path));
}

TEST_F(PlaceholdersTest, RevertKeepsBytesAndRefusesHoles) {
  const std::string partial = make_file("r1.bin", 10);
  auto partial_handle = open(partial);
  EXPECT_EQ(cf_revert_placeholder(partial_handle, 0), static_cast<std::int32_t>(0xD000CF0Bu));
  EXPECT_EQ(record_of(partial).kind, RecordKind::Placeholder);

  const std::string full = make_file("r2.txt", 5);
  ASSERT_EQ(write_transfer(full, 0, bytes("hello")), S_OK);
  auto handle = open(full);
  ASSERT_EQ(cf_revert_placeholder(handle, 0), S_OK);
  EXPECT_EQ(record_of(full).kind, RecordKind::Ordinary);
  EXPECT_EQ(test::read_file(full), "hello");
  EXPECT_EQ(stored_size(full, "user.yavorn.id"), -1);
}

TEST_F(PlaceholdersTest, ConvertMakesAFullInSyncPlaceholder) {
  test::write_file(at("doc.txt"), "content");
  auto handle = open(at("doc.txt"));
  ASSERT_EQ(cf_convert_to_placeholder(handle, bytes("yavorn1|o||c"), CF_CONVERT_FLAG_MARK_IN_SYNC),
            S_OK);
  PlaceholderRecord r = record_of(at("doc.txt"));
  EXPECT_EQ(r.kind, RecordKind::Placeholder);
  EXPECT_TRUE(r.full);
  EXPECT_TRUE(r.in_sync);
  EXPECT_EQ(test::read_file(at("doc.txt")), "content");

  const std::string outside = (dir_.path() / "out.txt").string();
  test::write_file(outside, "x");
  auto outside_handle = open(outside);
  EXPECT_EQ(cf_convert_to_placeholder(outside_handle, bytes("i"), CF_CONVERT_FLAG_MARK_IN_SYNC),
            static_cast<std::int32_t>(0xD000CF13u));
  EXPECT_EQ(cf_convert_to_placeholder(handle, std::vector<std::uint8_t>(4097, 'a'), 0),
            E_INVALIDARG);

  test::write_file(at("linked.txt"), "x");
  ASSERT_EQ(::link(at("linked.txt").c_str(), at("linked2.txt").c_str()), 0);
  auto linked_handle = open(at("linked.txt"));
  EXPECT_EQ(cf_convert_to_placeholder(linked_handle, bytes("i"), 0),
            static_cast<std::int32_t>(0xD000CF19u));
}

TEST_F(PlaceholdersTest, HydrateRaisesAFetchAndBlocksUntilItEnds) {
  const std::string path = make_file("h.bin", 5000);
  auto handle = open(path);
  EXPECT_EQ(cf_hydrate_placeholder(handle, 0, -1, 0), static_cast<std::int32_t>(0xD000CF01u))
      << "no provider";

  set_fetch_raiser(
      [](const std::string&, std::uint64_t, std::uint64_t, std::uint32_t) -> std::int32_t {
        return STATUS_CLOUD_FILE_NETWORK_UNAVAILABLE;
      });
  EXPECT_EQ(cf_hydrate_placeholder(handle, 0, -1, 0), static_cast<std::int32_t>(0xD000CF11u));

  // A provider that claims success but sends nothing does not make the file full.
  set_fetch_raiser(
      [](const std::string&, std::uint64_t, std::uint64_t, std::uint32_t) { return 0; });
  EXPECT_EQ(cf_hydrate_placeholder(handle, 0, -1, 0), static_cast<std::int32_t>(0xD000CF12u));

  std::string seen_path;
  std::uint32_t seen_flags = 0;
  const auto content = byte_pattern(5000);
  set_fetch_raiser(
      [&](const std::string& p, std::uint64_t, std::uint64_t, std::uint32_t flags) -> std::int32_t {
        seen_path = p;
        seen_flags = flags;
        return write_transfer(p, 0, content) == S_OK ? 0 : STATUS_CLOUD_FILE_UNSUCCESSFUL;
      });
  const std::int64_t mtime = modified_ns(path);
  ASSERT_EQ(cf_hydrate_placeholder(handle, 0, -1, 0), S_OK);
  EXPECT_EQ(seen_path, path);
  EXPECT_EQ(seen_flags, FETCH_FLAG_EXPLICIT_HYDRATION);
  EXPECT_TRUE(record_of(path).full);
  EXPECT_EQ(modified_ns(path), mtime);
  EXPECT_EQ(test::read_file(path), std::string(content.begin(), content.end()));
}

TEST_F(PlaceholdersTest, ReadsThroughTheFileFunctionsRecallMissingBytes) {
  const std::string path = make_file("read.bin", 6000);
  const auto content = byte_pattern(6000);
  auto handle = fs::create_file(path, fs::GENERIC_READ, fs::FILE_SHARE_READ, fs::OPEN_EXISTING, 0);
  ASSERT_TRUE(handle) << handle.error().display();
  std::vector<std::uint8_t> buffer(100);
  const auto failed = fs::read(*handle, 0, buffer);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().hresult(), static_cast<std::int32_t>(0xD000CF01u));

  serve(content);
  const auto got = fs::read(*handle, 4096, buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 100u);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(content.begin() + 4096, content.begin() + 4196));
}

TEST_F(PlaceholdersTest, PinsRecurseThroughFolders) {
  ASSERT_EQ(create(root_, entry("p", 0, "i", fs::FILE_ATTRIBUTE_DIRECTORY)), S_OK);
  ASSERT_EQ(create(at("p"), entry("a.txt", 3, "i")), S_OK);
  test::write_file(at("p/plain.txt"), "x");
  auto folder = open(at("p"));
  ASSERT_EQ(cf_set_pin_state(folder, CF_PIN_STATE_PINNED, CF_SET_PIN_FLAG_RECURSE), S_OK);
  EXPECT_EQ(record_of(at("p")).pin, CF_PIN_STATE_PINNED);
  EXPECT_EQ(record_of(at("p/a.txt")).pin, CF_PIN_STATE_PINNED);
  EXPECT_EQ(record_of(at("p/plain.txt")).kind, RecordKind::Ordinary);
  EXPECT_TRUE(fs::get_attributes(at("p/a.txt")).value() & fs::FILE_ATTRIBUTE_PINNED);
  EXPECT_EQ(cf_set_pin_state(folder, 9, 0), E_INVALIDARG);
}

TEST_F(PlaceholdersTest, ItemPropertiesRoundTrip) {
  const std::string path = make_file("props.txt", 1);
  const std::vector<ItemProperty> values = {{2, "R-001", "icon.exe,0"},
                                            {3, "Title \"quoted\"", "icon.exe,0"}};
  ASSERT_EQ(set_item_properties(path, values), S_OK);
  EXPECT_EQ(item_properties(path).value(), values);
  ASSERT_EQ(set_item_properties(path, {}), S_OK);
  EXPECT_TRUE(item_properties(path).value().empty());

  const std::string outside = (dir_.path() / "o.txt").string();
  test::write_file(outside, "x");
  EXPECT_EQ(set_item_properties(outside, values), static_cast<std::int32_t>(0xD000CF13u));
  EXPECT_EQ(set_item_properties(at("missing"), values), hresult_from_win32(ERROR_FILE_NOT_FOUND));
}

TEST_F(PlaceholdersTest, InjectedFaultsFailTheNamedCall) {
  faults::inject("CfCreatePlaceholders entry", E_ACCESSDENIED);
  EXPECT_EQ(create(root_, entry("f1", 1, "i")), E_ACCESSDENIED);
  EXPECT_EQ(create(root_, entry("f1", 1, "i")), S_OK);
  faults::inject("CfSetPinState", hresult_from_win32(ERROR_SHARING_VIOLATION), 2);
  auto handle = open(at("f1"));
  EXPECT_EQ(cf_set_pin_state(handle, 1, 0), hresult_from_win32(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(cf_set_pin_state(handle, 1, 0), hresult_from_win32(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(cf_set_pin_state(handle, 1, 0), S_OK);
}

// ---- Files made together in one call.

// What a batch marker was handed: the size of each request, and each file's inode, identity and
// link count at that moment. The file whose identity is `refused` gets no mark.
struct BatchMarks {
  std::vector<std::size_t> requests;
  std::vector<Marked> files;
  std::vector<std::string> identities;
  std::string refused;
};
BatchMarks batch_marks;

std::string identity_of(int fd) {
  const auto value = xattr::get(beneath::fd_path(fd), record::kIdentityAttribute, true);
  return value && *value ? **value : std::string();
}

void record_batch(std::span<const int> fds, std::span<std::uint32_t> modes) {
  std::lock_guard guard(marked_lock);
  batch_marks.requests.push_back(fds.size());
  for (std::size_t i = 0; i < fds.size(); ++i) {
    struct stat st {};
    ASSERT_EQ(::fstat(fds[i], &st), 0);
    batch_marks.files.push_back({st.st_ino, st.st_nlink});
    batch_marks.identities.push_back(identity_of(fds[i]));
    if (batch_marks.identities.back() == batch_marks.refused) modes[i] = 0;
  }
}

// Installs the batch marker (and no single-file marker) for a test's scope.
struct BatchMarker {
  explicit BatchMarker(std::string refused = {}) {
    std::lock_guard guard(marked_lock);
    batch_marks = BatchMarks{};
    batch_marks.refused = std::move(refused);
    read_marks::install_batch(&record_batch);
  }
  ~BatchMarker() { read_marks::install_batch(nullptr); }
  BatchMarker(const BatchMarker&) = delete;
  BatchMarker& operator=(const BatchMarker&) = delete;
  static BatchMarks taken() {
    std::lock_guard guard(marked_lock);
    return batch_marks;
  }
};

// Each entry of a call stands on its own: a refused mark leaves its file closed, an existing
// name, a fault and a bad name fail only their entry; the other files are made, whole and open,
// and every incomplete file was marked without a name, all in one request.
TEST_F(PlaceholdersTest, ABatchMakesEachEntryOnItsOwnWithTheMarksInOneRequest) {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  std::ofstream(at("taken")) << "mine";
  struct Case {
    std::string name;
    std::int64_t size;
    std::uint32_t attributes;
    std::int32_t code;
    // Made under its name with this mode (when `code` is S_OK).
    mode_t mode;
    bool marked;
  };
  const std::int32_t exists = hresult_from_win32(ERROR_ALREADY_EXISTS);
  const std::vector<Case> cases = {
      {"faulted.bin", 10000, fs::FILE_ATTRIBUTE_NORMAL, E_ACCESSDENIED, 0, false},
      {"a.bin", 10000, fs::FILE_ATTRIBUTE_NORMAL, S_OK, 0666 & ~mask, true},
      {"refused.bin", 10000, fs::FILE_ATTRIBUTE_NORMAL, S_OK, 0, true},
      {"taken", 10, fs::FILE_ATTRIBUTE_NORMAL, exists, 0, true},
      {"bad/name", 10, fs::FILE_ATTRIBUTE_NORMAL, E_INVALIDARG, 0, false},
      {"empty.bin", 0, fs::FILE_ATTRIBUTE_NORMAL, S_OK, 0666 & ~mask, false},
      {"view-only.bin", 10000, fs::FILE_ATTRIBUTE_READONLY, S_OK, 0444 & ~mask, true},
      {"b.bin", 1, fs::FILE_ATTRIBUTE_NORMAL, S_OK, 0666 & ~mask, true},
  };
  std::vector<PlaceholderCreateInfo> entries;
  for (const Case& c : cases)
    entries.push_back(entry(c.name, c.size, "yavorn1|o||" + c.name, c.attributes));
  const BatchMarker marker("yavorn1|o||refused.bin");
  faults::inject("CfCreatePlaceholders entry", E_ACCESSDENIED);
  HandedOn handed(root_);
  std::uint32_t processed = 0;
  ASSERT_EQ(cf_create_placeholders(root_, entries, CF_CREATE_FLAG_NONE, &processed), S_OK);
  EXPECT_EQ(processed, cases.size());

  const BatchMarks marks = BatchMarker::taken();
  std::size_t expected_marks = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entries[i].result, c.code);
    const auto marked =
        std::find(marks.identities.begin(), marks.identities.end(), "yavorn1|o||" + c.name);
    EXPECT_EQ(marked != marks.identities.end(), c.marked);
    if (c.marked) ++expected_marks;
    if (c.code != S_OK) continue;
    const struct stat st = stat_of(at(c.name));
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_size, c.size);
    const PlaceholderRecord r = record_of(at(c.name));
    EXPECT_EQ(r.kind, RecordKind::Placeholder);
    EXPECT_TRUE(r.in_sync);
    EXPECT_EQ(r.full, c.size == 0);
    EXPECT_EQ(read_identity(at(c.name)).value(), bytes("yavorn1|o||" + c.name));
    if (marked == marks.identities.end()) continue;
    const Marked& m = marks.files[static_cast<std::size_t>(marked - marks.identities.begin())];
    EXPECT_EQ(m.inode, st.st_ino);
    EXPECT_EQ(m.links, 0u) << "marked before it appeared under its name";
  }
  EXPECT_EQ(marks.requests, std::vector<std::size_t>{expected_marks});
  EXPECT_FALSE(fs::exists(at("faulted.bin")));
  EXPECT_EQ(test::read_file(at("taken")), "mine");
  // Nothing is left under a hidden name, and nothing made reaches a watcher of the folder.
  std::ofstream(at("theirs.txt")) << "x";
  ASSERT_TRUE(handed.wait_for("theirs.txt"));
  for (const std::string& name : handed.paths()) EXPECT_EQ(name, "theirs.txt");
  for (const auto& item : std::filesystem::directory_iterator(root_))
    EXPECT_FALSE(is_building_name(item.path().filename().string())) << item.path();
}

// The marks of a call's files go in as few requests as the bound of open descriptors allows (a
// folder made amid them needs no mark and waits for none); with STOP_ON_ERROR each file is
// named before the next is built.
TEST_F(PlaceholdersTest, TheMarksOfACallGoInOneRequestPerRunOfFiles) {
  struct Case {
    const char* what;
    // 'f' a file, 'D' a folder.
    std::string layout;
    std::uint32_t flags;
    std::vector<std::size_t> requests;
  };
  const std::vector<Case> cases = {
      {"300 files", std::string(300, 'f'), CF_CREATE_FLAG_NONE, {128, 128, 44}},
      {"a folder amid files", "fffffDfff", CF_CREATE_FLAG_NONE, {8}},
      {"stop on error", "fff", CF_CREATE_FLAG_STOP_ON_ERROR, {1, 1, 1}},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const BatchMarker marker;
    std::vector<PlaceholderCreateInfo> entries;
    for (const char kind : c.layout) {
      const std::string name = "item" + std::to_string(++made);
      entries.push_back(kind == 'D'
                            ? entry(name, 0, "yavorn1|o||" + name, fs::FILE_ATTRIBUTE_DIRECTORY)
                            : entry(name, 100, "yavorn1|o||" + name));
    }
    ASSERT_EQ(cf_create_placeholders(root_, entries, c.flags, nullptr), S_OK);
    const BatchMarks marks = BatchMarker::taken();
    EXPECT_EQ(marks.requests, c.requests);
    std::vector<ino_t> inodes;
    for (const PlaceholderCreateInfo& e : entries) {
      EXPECT_EQ(e.result, S_OK) << e.relative_file_name;
      if (e.fs_metadata.file_attributes & fs::FILE_ATTRIBUTE_DIRECTORY) {
        EXPECT_TRUE(std::filesystem::is_directory(at(e.relative_file_name)));
        continue;
      }
      const struct stat st = stat_of(at(e.relative_file_name));
      EXPECT_NE(st.st_mode & 0777, 0u) << e.relative_file_name;
      inodes.push_back(st.st_ino);
    }
    std::vector<ino_t> marked;
    for (const Marked& m : marks.files) {
      EXPECT_EQ(m.links, 0u);
      marked.push_back(m.inode);
    }
    std::sort(inodes.begin(), inodes.end());
    std::sort(marked.begin(), marked.end());
    EXPECT_EQ(marked, inodes) << "each file marked once";
  }
}

// One folder's part of a call spanning folders, for the tables below: its folder below the
// case's base, and its entries: 'f' a file, 'D' a folder, each with its name.
struct GroupOfCase {
  std::string folder;
  std::vector<std::pair<char, std::string>> items;
};

// What lies below `base`: each item's path, kind, size, mode and record, in order.
std::vector<std::string> tree_below(const std::string& base) {
  std::vector<std::string> items;
  for (const auto& item : std::filesystem::recursive_directory_iterator(base)) {
    const std::string path = item.path().string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    const auto r = read_record(path);
    items.push_back(path.substr(base.size()) + (S_ISDIR(st.st_mode) ? " dir " : " file ") +
                    std::to_string(S_ISDIR(st.st_mode) ? 0 : st.st_size) + " " +
                    std::to_string(st.st_mode & 07777) + " " +
                    std::to_string(r ? static_cast<int>(r->kind) : -1) + " " +
                    std::to_string(r && r->full));
  }
  std::sort(items.begin(), items.end());
  return items;
}

// A call spanning folders makes each entry as calls of their own, folder by folder, would: the
// same results, the same folder results and the same tree; but the marks of the files of every
// folder go in one request. A folder is made in its turn without naming the files before it,
// unless one of them takes its name or lies on the way to a later folder of the call.
TEST_F(PlaceholdersTest, ACallSpanningFoldersMarksTheirFilesInOneRequestWithTheSameEffects) {
  struct Case {
    const char* what;
    std::vector<GroupOfCase> groups;
    std::vector<std::size_t> requests;
    // The entries refused as an existing name; every other entry of a folder found is made.
    std::vector<std::string> existing = {};
  };
  const auto entries_of = [](const GroupOfCase& group) {
    std::vector<PlaceholderCreateInfo> entries;
    for (const auto& [kind, name] : group.items) {
      entries.push_back(kind == 'D'
                            ? entry(name, 0, "yavorn1|o||" + name, fs::FILE_ATTRIBUTE_DIRECTORY)
                            : entry(name, 700, "yavorn1|o||" + name));
    }
    return entries;
  };
  const std::vector<Case> cases = {
      {"files of three folders",
       {{"a", {{'f', "a1"}, {'f', "a2"}}},
        {"b", {{'f', "b1"}, {'f', "b2"}, {'f', "b3"}}},
        {"c", {{'f', "c1"}}}},
       {6}},
      {"a folder made amid files, then files in it",
       {{"", {{'f', "r1"}, {'D', "sub"}, {'f', "r2"}}}, {"sub", {{'f', "s1"}, {'f', "s2"}}}},
       {4}},
      {"a folder given a waiting file's name",
       {{"", {{'f', "x"}, {'f', "y"}, {'D', "x"}, {'f', "z"}}}},
       {2, 1},
       {"x"}},
      {"a folder below a waiting file", {{"", {{'f', "w"}}}, {"w", {{'f', "inner"}}}}, {1}},
      {"a folder that is not there",
       {{"", {{'f', "m1"}}}, {"nowhere", {{'f', "lost"}}}, {"a", {{'f', "m2"}}}},
       {2}},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.what);
    const std::string many = at("many" + std::to_string(n));
    const std::string one = at("one" + std::to_string(n));
    for (const std::string& base : {many, one}) {
      std::filesystem::create_directories(base + "/a");
      std::filesystem::create_directories(base + "/b");
      std::filesystem::create_directories(base + "/c");
    }
    const auto folder_of = [](const std::string& base, const GroupOfCase& g) {
      return g.folder.empty() ? base : base + "/" + g.folder;
    };

    // Calls of their own, folder by folder.
    std::vector<std::vector<PlaceholderCreateInfo>> alone;
    std::vector<std::int32_t> alone_results;
    {
      const BatchMarker marker;
      for (const GroupOfCase& g : c.groups) {
        alone.push_back(entries_of(g));
        alone_results.push_back(
            cf_create_placeholders(folder_of(one, g), alone.back(), CF_CREATE_FLAG_NONE, nullptr));
      }
    }

    const BatchMarker marker;
    std::vector<std::vector<PlaceholderCreateInfo>> together;
    std::vector<std::string> folders;
    for (const GroupOfCase& g : c.groups) {
      together.push_back(entries_of(g));
      folders.push_back(folder_of(many, g));
    }
    std::vector<PlaceholderCreateGroup> groups;
    for (std::size_t g = 0; g < c.groups.size(); ++g)
      groups.push_back(PlaceholderCreateGroup{folders[g], together[g]});
    cf_create_placeholders_in_folders(groups, CF_CREATE_FLAG_NONE);
    EXPECT_EQ(BatchMarker::taken().requests, c.requests);

    for (std::size_t g = 0; g < c.groups.size(); ++g) {
      SCOPED_TRACE(c.groups[g].folder);
      EXPECT_EQ(groups[g].result, alone_results[g]);
      EXPECT_EQ(groups[g].entries_processed, alone_results[g] == S_OK ? together[g].size() : 0u);
      for (std::size_t e = 0; e < together[g].size(); ++e) {
        const PlaceholderCreateInfo& made = together[g][e];
        SCOPED_TRACE(made.relative_file_name);
        EXPECT_EQ(made.result, alone[g][e].result);
        if (groups[g].result != S_OK) continue;
        // The file before it holds the name: only the folder is refused.
        const bool refused =
            std::ranges::find(c.existing, made.relative_file_name) != c.existing.end() &&
            (made.fs_metadata.file_attributes & fs::FILE_ATTRIBUTE_DIRECTORY) != 0;
        EXPECT_EQ(made.result, refused ? hresult_from_win32(ERROR_ALREADY_EXISTS) : S_OK);
      }
    }
    EXPECT_EQ(tree_below(many), tree_below(one));
    for (const auto& item : std::filesystem::recursive_directory_iterator(many))
      EXPECT_FALSE(is_building_name(item.path().filename().string())) << item.path();
  }
}

// With STOP_ON_ERROR the first failing entry ends a call spanning folders: the folders after
// it are not touched, and report nothing processed.
TEST_F(PlaceholdersTest, StopOnErrorEndsACallSpanningFoldersAtItsFirstFailure) {
  std::filesystem::create_directories(at("next"));
  std::ofstream(at("taken")) << "mine";
  std::vector<PlaceholderCreateInfo> first = {entry("made", 10, "yavorn1|o||made"),
                                              entry("taken", 10, "yavorn1|o||taken"),
                                              entry("after", 10, "yavorn1|o||after")};
  std::vector<PlaceholderCreateInfo> second = {entry("later", 10, "yavorn1|o||later")};
  const std::string next = at("next");
  std::vector<PlaceholderCreateGroup> groups = {{root_, first}, {next, second}};
  const BatchMarker marker;
  cf_create_placeholders_in_folders(groups, CF_CREATE_FLAG_STOP_ON_ERROR);
  EXPECT_EQ(groups[0].result, S_OK);
  EXPECT_EQ(groups[0].entries_processed, 2u);
  EXPECT_EQ(first[0].result, S_OK);
  EXPECT_EQ(first[1].result, hresult_from_win32(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(groups[1].entries_processed, 0u);
  EXPECT_TRUE(fs::exists(at("made")));
  EXPECT_FALSE(fs::exists(at("after")));
  EXPECT_FALSE(fs::exists(at("next/later")));
  EXPECT_EQ(BatchMarker::taken().requests, (std::vector<std::size_t>{1, 1}));
}

// The inodes a batch marker in a child process marked, written to `marks_out` as they are
// marked; `hold` (when not -1) is read before the marker answers, so the child stops there.
int marks_out = -1;
int hold = -1;

void report_batch(std::span<const int> fds, std::span<std::uint32_t> modes) {
  (void)modes;
  for (const int fd : fds) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) continue;
    const std::uint64_t inode = st.st_ino;
    if (::write(marks_out, &inode, sizeof inode) != sizeof inode) ::_exit(3);
  }
  char byte = 0;
  if (hold >= 0 && ::read(hold, &byte, 1) < 0) ::_exit(4);
}

// A process killed at any moment of a call leaves no named file that is half made or open
// without its mark: killed while the marks are asked, no file has a name yet; killed as the
// names appear, every named file is whole and, when it carries a mode, was marked.
TEST_F(PlaceholdersTest, AKillAmidACallLeavesNoNamedFileUnmarkedOrHalfMade) {
  struct Case {
    const char* what;
    // The child stops while its marks are asked.
    bool held_at_marks;
    // Its files lie in three folders of one call, the last made by the call itself.
    bool across;
  };
  const std::vector<Case> cases = {{"while the marks are asked", true, false},
                                   {"as the names appear", false, false},
                                   {"across folders, while the marks are asked", true, true},
                                   {"across folders, as the names appear", false, true}};
  constexpr int kFiles = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder =
        at(std::string(c.held_at_marks ? "held" : "naming") + (c.across ? "-across" : ""));
    std::filesystem::create_directories(folder);
    if (c.across) std::filesystem::create_directories(folder + "/second");
    int marks[2];
    int held[2];
    ASSERT_EQ(::pipe2(marks, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
    const int notify = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(notify, 0);
    // Across folders, the folder the call makes appears before any file is named: the names
    // of the second folder are watched for, which come amid the naming.
    const std::string watched = c.across ? folder + "/second" : folder;
    ASSERT_GE(::inotify_add_watch(notify, watched.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(marks[0]);
      ::close(held[1]);
      marks_out = marks[1];
      hold = c.held_at_marks ? held[0] : -1;
      read_marks::install_batch(&report_batch);
      std::vector<PlaceholderCreateInfo> entries;
      for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i);
        entries.push_back(entry(name, 5000, "yavorn1|o||" + name));
      }
      if (!c.across) {
        (void)cf_create_placeholders(folder, entries, CF_CREATE_FLAG_NONE, nullptr);
        ::_exit(0);
      }
      // A third of the files here, a third in a folder that was there, and the rest in a
      // folder the call makes in its turn.
      std::vector<PlaceholderCreateInfo> here(entries.begin(), entries.begin() + kFiles / 3);
      here.push_back(entry("third", 0, "yavorn1|o||third", fs::FILE_ATTRIBUTE_DIRECTORY));
      std::vector<PlaceholderCreateInfo> second(entries.begin() + kFiles / 3,
                                                entries.begin() + 2 * kFiles / 3);
      std::vector<PlaceholderCreateInfo> third(entries.begin() + 2 * kFiles / 3, entries.end());
      const std::string second_folder = folder + "/second";
      const std::string third_folder = folder + "/third";
      std::vector<PlaceholderCreateGroup> groups = {
          {folder, here}, {second_folder, second}, {third_folder, third}};
      cf_create_placeholders_in_folders(groups, CF_CREATE_FLAG_NONE);
      ::_exit(0);
    }
    ::close(marks[1]);
    ::close(held[0]);
    std::vector<ino_t> marked;
    if (c.held_at_marks) {
      // Every mark of the request is reported before the child waits.
      for (int i = 0; i < kFiles; ++i) {
        std::uint64_t inode = 0;
        ASSERT_EQ(::read(marks[0], &inode, sizeof inode), static_cast<ssize_t>(sizeof inode));
        marked.push_back(static_cast<ino_t>(inode));
      }
    } else {
      // The first name in the folder, or the child's end.
      pollfd ends[2] = {{notify, POLLIN, 0}, {marks[0], POLLHUP, 0}};
      char events[4096];
      while (::poll(ends, 2, -1) > 0) {
        if (ends[0].revents & POLLIN) {
          ASSERT_GT(::read(notify, events, sizeof events), 0);
          break;
        }
        if (ends[1].revents & (POLLHUP | POLLIN)) {
          std::uint64_t inode = 0;
          const ssize_t n = ::read(marks[0], &inode, sizeof inode);
          if (n <= 0) break;
          marked.push_back(static_cast<ino_t>(inode));
        }
      }
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (std::uint64_t inode = 0;
         ::read(marks[0], &inode, sizeof inode) == static_cast<ssize_t>(sizeof inode);) {
      marked.push_back(static_cast<ino_t>(inode));
    }
    ::close(marks[0]);
    ::close(held[1]);
    ::close(notify);

    std::size_t named = 0;
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
      const std::string path = item.path().string();
      SCOPED_TRACE(path);
      EXPECT_FALSE(is_building_name(item.path().filename().string()));
      if (item.is_directory()) continue;
      ++named;
      const struct stat st = stat_of(path);
      EXPECT_EQ(st.st_size, 5000);
      const PlaceholderRecord r = record_of(path);
      EXPECT_EQ(r.kind, RecordKind::Placeholder);
      EXPECT_FALSE(r.full);
      EXPECT_EQ(read_identity(path).value(),
                bytes("yavorn1|o||" + item.path().filename().string()));
      if ((st.st_mode & 0777) != 0) {
        EXPECT_NE(std::find(marked.begin(), marked.end(), st.st_ino), marked.end())
            << "open without its mark";
      }
    }
    if (c.held_at_marks) {
      EXPECT_EQ(named, 0u);
    }
  }
}
}  // namespace
}  // namespace yavorn::host
