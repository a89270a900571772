// What the drivers do on this computer around a request: a new folder that is gone is not
// made, what the intake watches follows a folder to its stored name, and a move never replaces
// what lies at its target (a put-back leaves both; a stored name taken here is an error whose
// answer is kept, so the retry sends nothing).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "executor_fixture.h"
#include "unit/cfapi/log_capture.h"
#include "writeback/executor.h"

namespace yavorn::writeback::testing {
namespace {

using yavorn::test::FakeFault;
using yavorn::test::read_file;

bool logged(const std::vector<std::string>& lines, std::string_view level,
            const std::vector<std::string>& parts) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    if (line.find(level) == std::string::npos) return false;
    return std::all_of(parts.begin(), parts.end(),
                       [&](const std::string& p) { return line.find(p) != std::string::npos; });
  });
}

class LocalFinishTest : public ExecutorTest {};

// A new folder with no folder at its path any more: nothing is sent, the row is done, and
// the skip is said at DEBUG.
TEST_F(LocalFinishTest, NewFolderNoLongerOnDiskIsNotCreated) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> leave;
  };
  const Case cases[] = {
      {"nothing there", [](const std::filesystem::path&) {}},
      {"a file there now",
       [](const std::filesystem::path& p) { yavorn::test::write_file(p, "not a folder"); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "Organisation/Gone" + std::to_string(++n);
    c.leave(root.root / path);
    const auto id = enqueue(WriteOp::Mkdir{path, std::nullopt});
    cfapi::test_support::LogCapture capture;
    auto drained = drain();
    ASSERT_TRUE(drained) << drained.error().display();
    EXPECT_EQ(*drained, 1u);
    EXPECT_FALSE(row_state(id).exists);
    EXPECT_EQ(service.request_count("POST", "/api/o1/drive/folders/root"), 0u);
    EXPECT_FALSE(entry_at(path));
    EXPECT_TRUE(logged(capture.lines(), "DEBUG",
                       {"the folder is gone; not created", "path=\"" + path + "\""}));
  }
}

// Paths the intake is still watching below a new folder that takes a stored name are watched
// at their new place, so the file inside is created there; a sibling sharing the prefix is not
// moved.
TEST_F(LocalFinishTest, WatchedPathsFollowAFolderToItsStoredName) {
  service.add_folder("o1", {.name = "New"});  // the service holds the name already
  std::filesystem::create_directories(root.root / "Organisation/New");
  write_local("Organisation/New/inner.txt", "inside");
  write_local("Organisation/Newer.txt", "beside");
  platform->hand_to_writeback("o1", "Organisation/New/inner.txt");
  platform->hand_to_writeback("o1", "Organisation/Newer.txt");
  auto first = writeback->scan_local_changes();  // seen once, not settled yet
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, 0u);

  enqueue(WriteOp::Mkdir{"Organisation/New", std::nullopt});
  auto drained = drain();
  ASSERT_TRUE(drained) << drained.error().display();
  EXPECT_EQ(*drained, 1u);
  const auto folder = entry_at("Organisation/New (1)");
  ASSERT_TRUE(folder);
  ASSERT_EQ(read_file(root.root / "Organisation/New (1)/inner.txt"), "inside");

  std::uint64_t queued_now = 0;
  for (int i = 0; i < 4; ++i) {
    auto run = writeback->scan_local_changes();
    ASSERT_TRUE(run) << run.error().display();
    queued_now += *run;
  }
  EXPECT_EQ(queued_now, 2u);
  const auto rows = queued("o1");
  const auto has = [&](const std::string& text) {
    return std::any_of(rows.begin(), rows.end(),
                       [&](const std::string& r) { return r.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has(R"("path":"Organisation/New (1)/inner.txt","parent_folder_id":")" +
                  folder->entity_id + "\""))
      << ::testing::PrintToString(rows);
  EXPECT_TRUE(has(R"("path":"Organisation/Newer.txt")")) << ::testing::PrintToString(rows);
  EXPECT_FALSE(has("Organisation/New/inner.txt")) << ::testing::PrintToString(rows);
}

// A move put back when something else took the old name meanwhile: both stay, it is said at
// WARN, the row is done, and a refused rename still leaves its conflict row.
TEST_F(LocalFinishTest, PutBackOntoATakenPathLeavesBoth) {
  struct Case {
    const char* name;
    bool view_only_target;  // else the service answers the rename with a conflict
    std::int64_t conflict_rows;
  };
  const Case cases[] = {
      {"moved where this computer may not put it", true, 0},
      {"renamed onto a name the service holds", false, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(++n);
    const std::string from = "Organisation/a" + tag + ".txt";
    const std::string doc =
        service.add_document("o1", {.name = "a" + tag + ".txt", .content = "a"});
    record_document(doc, from, "a");
    std::string to;
    if (c.view_only_target) {
      record_folder("ro" + tag, "Organisation/View" + tag, /*read_only=*/true);
      to = "Organisation/View" + tag + "/a" + tag + ".txt";
    } else {
      service.add_document("o1", {.name = "b" + tag + ".txt", .content = "b"});
      to = "Organisation/b" + tag + ".txt";
    }
    write_local(to, "moved");
    write_local(from, "new one");
    const auto id = enqueue(WriteOp::Rename{doc, to});
    cfapi::test_support::LogCapture capture;
    auto drained = drain();
    ASSERT_TRUE(drained) << drained.error().display();
    EXPECT_EQ(*drained, 1u);
    EXPECT_FALSE(row_state(id).exists);
    EXPECT_EQ(read_file(root.root / from), "new one");
    EXPECT_EQ(read_file(root.root / to), "moved");
    EXPECT_TRUE(logged(capture.lines(), "WARN",
                       {"moved, and something else now has its old name; both are left where "
                        "they are",
                        "from=\"" + from + "\"", "to=\"" + to + "\""}));
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM conflict WHERE path = '" + from +
                         "' AND conflicted_copy_path = '" + to + "'"),
              c.conflict_rows);
  }
}

// A stored name that something here already has: the move fails and the row is retried with
// back-off, nothing is replaced, and once the way is clear the kept answer is finished without
// a second request.
TEST_F(LocalFinishTest, StoredNameTakenHereIsAnErrorAndNothingIsSentTwice) {
  const std::string project = service.add_project("o1", {.name = "P"});
  std::filesystem::create_directories(root.root / "Projects/P/Inbox");
  struct Case {
    const char* name;
    bool folder;
    std::string wanted;  // the path the operation is queued for
    std::string stored;  // the path the service's name gives it
    std::string method;
    std::string route;
    std::function<WriteOp(const platform::LocalItem&)> op;
  };
  const Case cases[] = {
      {"new folder", true, "Organisation/F", "Organisation/F (1)", "POST",
       "/api/o1/drive/folders/root",
       [](const platform::LocalItem& i) {
         return WriteOp(WriteOp::Mkdir{i.path, std::nullopt});
       }},
      {"new document", false, "Organisation/d.txt", "Organisation/d (1).txt", "POST",
       "/api/o1/drive/drive-create",
       [](const platform::LocalItem& i) {
         return WriteOp(WriteOp::Create{i.path, std::nullopt, i.size, i.mtime_ms});
       }},
      {"inbox drop", false, "Projects/P/Inbox/p.txt", "Projects/P/Inbox/p (1).txt", "POST",
       "/api/o1/drive/projects/.*/inbox",
       [&](const platform::LocalItem& i) {
         return WriteOp(WriteOp::Drop{i.path, project, i.size, i.mtime_ms});
       }},
  };
  // The service stores every new item under its name with " (1)" added.
  service.set_stored_name_rule([](const std::string& wanted) {
    const auto dot = wanted.rfind('.');
    return dot == std::string::npos ? wanted + " (1)"
                                    : wanted.substr(0, dot) + " (1)" + wanted.substr(dot);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::LocalItem item;
    if (c.folder) {
      std::filesystem::create_directories(root.root / c.wanted);
      item.path = c.wanted;
    } else {
      item = write_local(c.wanted, "mine");
    }
    write_local(c.stored, "in the way");
    const auto id = enqueue(c.op(item));
    auto drained = drain();
    ASSERT_TRUE(drained) << drained.error().display();
    EXPECT_EQ(*drained, 0u);
    const RowState failed = row_state(id);
    EXPECT_EQ(failed.attempts, 1);
    EXPECT_EQ(failed.next_attempt_at, now + 2);
    EXPECT_EQ(read_file(root.root / c.stored), "in the way");
    EXPECT_TRUE(std::filesystem::exists(root.root / c.wanted));
    EXPECT_EQ(service.request_count(c.method, c.route), 1u);

    std::filesystem::remove(root.root / c.stored);
    now += 2;
    drained = drain();
    ASSERT_TRUE(drained) << drained.error().display();
    EXPECT_EQ(*drained, 1u);
    EXPECT_FALSE(row_state(id).exists);
    EXPECT_EQ(service.request_count(c.method, c.route), 1u);
    EXPECT_TRUE(std::filesystem::exists(root.root / c.stored));
    EXPECT_FALSE(std::filesystem::exists(root.root / c.wanted));
    EXPECT_TRUE(entry_at(c.stored));
  }
}

// A rename whose answer names the document by a name something here has: the service has
// accepted it, so sending it again cannot help. It ends as a refused move does (put back, a
// conflict row), once, and neither file is replaced.
TEST_F(LocalFinishTest, RenameToAStoredNameTakenHereReplacesNothing) {
  const std::string doc = service.add_document("o1", {.name = "a.txt", .content = "a"});
  record_document(doc, "Organisation/a.txt", "a");
  write_local("Organisation/b.txt", "a");
  write_local("Organisation/taken.txt", "in the way");
  service.rewrite_answers("PATCH", "/api/o1/drive/documents/.*",
                          [](nlohmann::json& answer) { answer["data"]["fileName"] = "taken.txt"; });
  const auto id = enqueue(WriteOp::Rename{doc, "Organisation/b.txt"});
  auto drained = drain();
  ASSERT_TRUE(drained) << drained.error().display();
  EXPECT_FALSE(row_state(id).exists);
  EXPECT_EQ(service.request_count("PATCH", "/api/o1/drive/documents/.*"), 1u);
  EXPECT_EQ(read_file(root.root / "Organisation/taken.txt"), "in the way");
  EXPECT_EQ(read_file(root.root / "Organisation/a.txt"), "a");
  EXPECT_FALSE(std::filesystem::exists(root.root / "Organisation/b.txt"));
  EXPECT_EQ(entry(doc)->path, "Organisation/a.txt");
  // Nothing is left to send again.
  now += 3600;
  ASSERT_TRUE(drain());
  EXPECT_EQ(service.request_count("PATCH", "/api/o1/drive/documents/.*"), 1u);
}

}  // namespace
}  // namespace yavorn::writeback::testing
