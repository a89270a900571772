// The way of a new file from its queued row to the service and back: the file's bytes are read
// once and exactly those bytes are hashed and sent, and the agent's own finishing of the file
// is not taken for a change by the intake.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "counting_platform.h"
#include "executor_fixture.h"
#include "state/entries.h"
#include "store_visits.h"
#include "writeback/executor.h"

namespace yavorn::writeback::testing {
namespace {

class CreatePathTest : public ExecutorTest {
 protected:
  void SetUp() override {
    ExecutorTest::SetUp();
    counting = std::make_shared<CountingPlatform>(platform);
    writeback =
        Writeback::create(*store, counting, slot, "LAPTOP-7", [this] { return now.load(); });
    writeback->set_event_sender(*sender);
  }

  const yavorn::test::FakeItem* service_item(const std::string& name) {
    items = service.items("o1");
    for (const auto& item : items) {
      if (item.name == name) return &item;
    }
    return nullptr;
  }

  // A new file at the top of the drive, queued and sent; its path.
  std::string create_and_drain(const std::string& name, const std::string& content) {
    const auto item = write_local("Organisation/" + name, content);
    enqueue(WriteOp::Create{item.path, std::nullopt, item.size, item.mtime_ms});
    auto drained = drain();
    EXPECT_TRUE(drained) << drained.error().display();
    EXPECT_TRUE(entry_at(item.path)) << item.path;
    return item.path;
  }

  // Hands `path` to the write-back as the watcher would and lets the intake look a few times;
  // how many changes it queued.
  std::uint64_t hand_over_and_scan(const std::string& path) {
    platform->hand_to_writeback("o1", path);
    std::uint64_t total = 0;
    for (int run = 0; run < 4; ++run) {
      auto queued_now = writeback->scan_local_changes(Writeback::Looks::All);
      EXPECT_TRUE(queued_now) << queued_now.error().display();
      if (queued_now) total += *queued_now;
    }
    return total;
  }

  // Rewrites the file at `path` with `content`, of the same size, right after the write-back's
  // first read of it, and puts its times back to the nanosecond: no size or time tells.
  void rewrite_after_first_read(const std::string& path, const std::string& content) {
    const auto full = root.root / path;
    struct stat before {};
    ASSERT_EQ(::stat(full.c_str(), &before), 0);
    auto done = std::make_shared<bool>(false);
    counting->after_read = [path, full, before, content, done](std::string_view read) {
      if (read != path || *done) return;
      *done = true;
      yavorn::test::write_file(full, content);
      const timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, full.c_str(), times, 0), 0);
    };
  }

  std::vector<yavorn::test::FakeItem> items;
  std::shared_ptr<CountingPlatform> counting;
};

// The bytes are read once, and what is recorded of them is what went out: a file rewritten
// after that read (same size, its time put back, so no check can tell) leaves the record
// naming the bytes the service holds, not bytes read apart from them.
TEST_F(CreatePathTest, TheBytesSentAreTheBytesReadAndHashedOnce) {
  struct Case {
    const char* what;
    bool drop;
  };
  for (const Case& c : {Case{"a new document", false}, Case{"a drop into an inbox", true}}) {
    SCOPED_TRACE(c.what);
    const std::string name = c.drop ? "drop.txt" : "new.txt";
    const std::string path = c.drop ? "Projects/P/Inbox/" + name : "Organisation/" + name;
    std::string project;
    if (c.drop) {
      project = service.add_project("o1", {.name = "P"});
      std::filesystem::create_directories(root.root / "Projects/P/Inbox");
    }
    const auto item = write_local(path, "first bytes");
    rewrite_after_first_read(path, "other bytes");
    counting->clear();
    if (c.drop) {
      enqueue(WriteOp::Drop{item.path, project, item.size, item.mtime_ms});
    } else {
      enqueue(WriteOp::Create{item.path, std::nullopt, item.size, item.mtime_ms});
    }
    auto drained = drain();
    ASSERT_TRUE(drained) << drained.error().display();
    counting->after_read = nullptr;
    EXPECT_EQ(counting->reads(path), 1);
    const auto* sent = service_item(name);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->content, "first bytes");
    const auto row = entry_at(path);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->local_checksum, yavorn::test::FakeService::checksum_of(sent->content));
  }
}

// The conversion of a file just sent writes its attributes, and the watcher hands those
// reports on while it is under way: the intake looks at no such file again. Anything done to
// the file after it is looked at and decided.
TEST_F(CreatePathTest, TheAgentsOwnFinishingOfASentFileIsNotLookedAtAgain) {
  const std::string path = create_and_drain("new.txt", "sent bytes");
  counting->clear();
  platform->hand_to_writeback("o1", path);
  for (int run = 0; run < 4; ++run) {
    auto queued = writeback->scan_local_changes(Writeback::Looks::All);
    ASSERT_TRUE(queued) << queued.error().display();
    EXPECT_EQ(*queued, 0u);
  }
  EXPECT_EQ(counting->looks(path), 0);
  EXPECT_TRUE(queued("o1").empty());
}

// A program rewrote the file while its bytes went out, keeping its size and its time to the
// nanosecond (cp -p, rsync --inplace): nothing but the file's change time tells. The finishing
// must not pass the intake over it, and the rewritten bytes are sent next.
TEST_F(CreatePathTest, ARewriteWhileTheBytesWentOutIsLookedAtAndSent) {
  const std::string path = "Organisation/rewritten.txt";
  const auto item = write_local(path, "first bytes");
  rewrite_after_first_read(path, "other bytes");
  enqueue(WriteOp::Create{item.path, std::nullopt, item.size, item.mtime_ms});
  auto drained = drain();
  ASSERT_TRUE(drained) << drained.error().display();
  counting->after_read = nullptr;
  ASSERT_EQ(yavorn::test::read_file(root.root / path), "other bytes");
  ASSERT_TRUE(queued("o1").empty());
  // What the watcher reported of the rewrite reaches the intake.
  EXPECT_EQ(hand_over_and_scan(path), 1u);
  const auto rows = queued("o1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows.front().find("upload"), std::string::npos) << rows.front();
  ASSERT_TRUE(drain());
  const auto* sent = service_item("rewritten.txt");
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->content, "other bytes");
}

TEST_F(CreatePathTest, AChangeRightAfterTheAgentsFinishingIsLookedAtAndSent) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> change;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"bytes added", [](const auto& full) { yavorn::test::write_file(full, "sent bytes, more"); },
       true},
      {"rewritten, same size, a minute later",
       [](const auto& full) {
         yavorn::test::write_file(full, "SENT BYTES");
         std::filesystem::last_write_time(
             full, std::filesystem::last_write_time(full) + std::chrono::minutes(1));
       },
       true},
      {"made read-only", [](const auto& full) { ::chmod(full.c_str(), 0444); }, false},
      // An editor's save (or rsync's): new bytes written aside and renamed over the file,
      // with its size and its time to the nanosecond; only the file itself is another one.
      {"replaced by a rename, same size and time",
       [](const auto& full) {
         struct stat before {};
         ASSERT_EQ(::stat(full.c_str(), &before), 0);
         const auto aside = full.parent_path() / ".new.txt.swp";
         yavorn::test::write_file(aside, "SENT BYTES");
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, aside.c_str(), times, 0), 0);
         std::filesystem::rename(aside, full);
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = create_and_drain("new" + std::to_string(++n) + ".txt", "sent bytes");
    ASSERT_TRUE(queued("o1").empty());
    c.change(root.root / path);
    counting->clear();
    const std::uint64_t total = hand_over_and_scan(path);
    EXPECT_GE(counting->looks(path), 1);
    EXPECT_EQ(total, c.sent ? 1u : 0u);
    for (const auto& row : queued("o1")) {
      EXPECT_NE(row.find("upload"), std::string::npos) << row;
    }
    // The next case starts with an empty queue.
    auto rows = store->pending_ops("o1");
    ASSERT_TRUE(rows);
    for (const auto& row : *rows) ASSERT_TRUE(store->delete_pending_op(row.id));
  }
}

// On its way out a new file of one request is looked at once, after its bytes are read; which
// file stands there is taken before it is checked and again when it is finished, and a file
// that stands the same then needs no other look.
TEST_F(CreatePathTest, ANewFileIsLookedAtOnceOnItsWay) {
  struct Case {
    const char* what;
    bool drop;
  };
  for (const Case& c : {Case{"a new document", false}, Case{"a drop into an inbox", true}}) {
    SCOPED_TRACE(c.what);
    const std::string name = c.drop ? "drop.txt" : "new.txt";
    const std::string path = c.drop ? "Projects/P/Inbox/" + name : "Organisation/" + name;
    std::string project;
    if (c.drop) {
      project = service.add_project("o1", {.name = "P"});
      std::filesystem::create_directories(root.root / "Projects/P/Inbox");
    }
    const auto item = write_local(path, "new bytes");
    counting->clear();
    if (c.drop) {
      enqueue(WriteOp::Drop{item.path, project, item.size, item.mtime_ms});
    } else {
      enqueue(WriteOp::Create{item.path, std::nullopt, item.size, item.mtime_ms});
    }
    auto drained = drain();
    ASSERT_TRUE(drained) << drained.error().display();
    ASSERT_NE(service_item(name), nullptr);
    ASSERT_TRUE(entry_at(path));
    EXPECT_EQ(counting->reads(path), 1);
    EXPECT_EQ(counting->looks(path), 1);
    EXPECT_EQ(counting->standings(path), 2);
    // Finished as the agent's own: the intake passes it over.
    EXPECT_TRUE(platform->stands_as_left(root, path));
  }
}

// A file that is gone or is no longer the queued file by the time its row is carried out is
// not sent, and its row ends: what stands there now is decided by the intake.
TEST_F(CreatePathTest, AFileChangedOrGoneSinceItWasQueuedIsNotSent) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> change;
  };
  const std::vector<Case> cases = {
      {"removed", [](const auto& full) { std::filesystem::remove(full); }},
      {"a folder in its place",
       [](const auto& full) {
         std::filesystem::remove(full);
         std::filesystem::create_directory(full);
       }},
      {"a link in its place",
       [](const auto& full) {
         std::filesystem::remove(full);
         std::filesystem::create_symlink("elsewhere.txt", full);
       }},
      {"grown", [](const auto& full) { yavorn::test::write_file(full, "queued bytes, and more"); }},
      {"rewritten, same size, a minute later",
       [](const auto& full) {
         yavorn::test::write_file(full, "QUEUED BYTES");
         std::filesystem::last_write_time(
             full, std::filesystem::last_write_time(full) + std::chrono::minutes(1));
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "changed" + std::to_string(++n) + ".txt";
    const std::string path = "Organisation/" + name;
    const auto item = write_local(path, "queued bytes");
    enqueue(WriteOp::Create{item.path, std::nullopt, item.size, item.mtime_ms});
    c.change(root.root / path);
    auto drained = drain();
    ASSERT_TRUE(drained) << drained.error().display();
    EXPECT_EQ(service_item(name), nullptr);
    EXPECT_FALSE(entry_at(path));
    EXPECT_TRUE(queued("o1").empty());
  }
}

// A new file's way visits the database three times, each taking and giving back its locks
// once: the row's looks into the records, the send's record (with what it looks at to see
// whether the row is done and which documents of these bytes are already recorded), and the
// made item's record with the row's end.
TEST_F(CreatePathTest, ANewFilesWayVisitsTheDatabaseThreeTimes) {
  struct Case {
    const char* what;
    std::string folder;  // where the new files are made
    bool drop;
  };
  const std::string project = service.add_project("o1", {.name = "P"});
  std::filesystem::create_directories(root.root / "Projects/P/Inbox");
  const std::string plans = service.add_folder("o1", {.name = "Plans"});
  record_folder(plans, "Organisation/Plans");
  const std::vector<Case> cases = {
      {"new documents at the top of the drive", "Organisation", false},
      {"new documents in a folder", "Organisation/Plans", false},
      {"drops into an inbox", "Projects/P/Inbox", true},
  };
  StoreVisits visits(*store);
  int n = 0;
  // The visits of a drain of `files` new files.
  const auto drain_files = [&](const Case& c, int files) {
    for (int i = 0; i < files; ++i) {
      const std::string path = c.folder + "/v" + std::to_string(++n) + ".txt";
      const auto item = write_local(path, "bytes of " + path);
      if (c.drop) {
        enqueue(WriteOp::Drop{item.path, project, item.size, item.mtime_ms});
      } else {
        enqueue(WriteOp::Create{item.path, c.folder == "Organisation" ? std::nullopt
                                                                      : std::optional(plans),
                                item.size, item.mtime_ms});
      }
    }
    visits.clear();
    auto drained = drain();
    EXPECT_TRUE(drained) << drained.error().display();
    EXPECT_EQ(drained.value_or(0), static_cast<std::uint64_t>(files));
    EXPECT_TRUE(queued("o1").empty());
    return visits.visits();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto one = drain_files(c, 1).size();
    const auto three = drain_files(c, 3);
    // What the drain does once for its batch is the same in both.
    EXPECT_EQ(three.size() - one, 2u * 3u);
    // The send's record is one transaction with its looks.
    int records = 0;
    for (const auto& visit : three) {
      const bool records_send = std::any_of(visit.begin(), visit.end(), [](const auto& sql) {
        return sql.starts_with("UPDATE pending_op SET payload");
      });
      if (!records_send) continue;
      ++records;
      ASSERT_GE(visit.size(), 5u);
      EXPECT_EQ(visit.front(), "BEGIN IMMEDIATE");
      EXPECT_EQ(visit.back(), "COMMIT");
      const auto looks = [&](std::string_view clause) {
        return std::count_if(visit.begin(), visit.end(), [&](const std::string& sql) {
          return sql.find(clause) != std::string::npos;
        });
      };
      EXPECT_EQ(looks(state::ENTRY_BY_PATH_CLAUSE), 1);
      EXPECT_EQ(looks(c.drop ? state::SAME_BYTES_IN_INBOX_CLAUSE
                             : state::SAME_BYTES_IN_FOLDER_CLAUSE),
                1);
    }
    EXPECT_EQ(records, 3);
  }
}

}  // namespace
}  // namespace yavorn::writeback::testing
