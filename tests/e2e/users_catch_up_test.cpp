// What users do in the drive just before the agent stops, while it is down, and just as it
// starts again: the next agent catches up with all of it. A save over an online-only file is
// the user's new version; a file left empty by an overwrite that could not be served is put
// back; an item moved and then removed ends the same on the service and the drive. Root only
// (fanotify pre-content events).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2e/agent_fixture.h"
#include "e2e/user_programs.h"
#include "e2e/users_fixture.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace yavorn::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kConflictedCopy = " (conflicted copy on ";

// When the user's save comes: just before the agent is killed, just before it is asked to
// end, or while the next agent's start is held just before its watcher is armed.
enum class Stop { Kill, Shutdown, HeldStart };

struct TruncatingSave {
  const char* name;
  Stop stop;
  bool service_changed;  // someone saved a revision on the service while the agent was down
};

class CatchUpE2E : public UsersE2E {
 protected:
  void go_away(std::unique_ptr<Child>& agent, Stop how) {
    if (how == Stop::Kill) {
      kill_agent(agent);
    } else {
      const ProcessResult ended = end(*agent);
      EXPECT_EQ(ended.exit_code, 0) << ended.err;
      agent.reset();
    }
  }

  // Starts an agent whose start waits, just before its watcher is armed, until `act` has run.
  std::unique_ptr<Child> start_held(const std::function<void()>& act) {
    const fs::path fifo = dir / "hold-watch";
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ProcessOptions options = clocked_options();
    options.env["YAVORN_SYNC_TEST_HOLD_WATCH"] = fifo.string();
    auto agent = std::make_unique<Child>(YAVORN_SYNC_BINARY, options);
    // The writing end opens once the agent has opened the reading end: it is held then.
    int fd = -1;
    EXPECT_TRUE(eventually([&] {
      fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return fd >= 0;
    })) << describe();
    act();
    EXPECT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
    return agent;
  }

  // Projected, with nothing queued, and no file of the drive read (reading hydrates).
  bool projected_unread(Child& agent, const std::filesystem::path& file) {
    return drive_until(agent, [&] { return placeholder(file) && queued().empty(); });
  }

  // The documents of the service whose name holds the conflicted-copy mark.
  std::vector<FakeItem> conflicted_copies() const {
    std::vector<FakeItem> copies;
    for (const FakeItem& item : service.items("o1")) {
      if (item.is_document() && item.path.find(kConflictedCopy) != std::string::npos) {
        copies.push_back(item);
      }
    }
    return copies;
  }
};

class TruncatingSaves : public CatchUpE2E, public ::testing::WithParamInterface<TruncatingSave> {};

// A program saves over a document never read here (the open truncates, then it writes) and the
// agent goes away before the save settles: the next agent sends the user's bytes, as a revision
// when the service kept the row's version, as a conflicted copy when it moved on meanwhile.
TEST_P(TruncatingSaves, TheUsersBytesReachTheService) {
  const std::string doc =
      service.add_document("o1", {.name = "memo.txt", .content = "the service's memo\n"});
  auto agent = start_signed_in();
  ASSERT_TRUE(projected_unread(*agent, org() / "memo.txt")) << describe();
  const int version = service.item("o1", FakeKind::Document, doc)->version;

  write_file(outside() / "new.txt", "the user's memo\n");
  const auto save = [&] {
    const Ran saved = in_drive("cat \"$OUT/new.txt\" > memo.txt");
    EXPECT_EQ(saved.exit_code, 0) << saved.out;
  };
  const Stop stop = GetParam().stop;
  if (stop != Stop::HeldStart) save();
  go_away(agent, stop == Stop::Kill ? Stop::Kill : Stop::Shutdown);
  if (GetParam().service_changed) {
    service.set_content("o1", FakeKind::Document, doc, "someone else's memo\n");
  }

  agent = stop == Stop::HeldStart ? start_held(save) : start_agent();
  ASSERT_EQ(read_file(org() / "memo.txt"), "the user's memo\n");
  ASSERT_TRUE(drive_until(*agent, [&] {
    for (const auto& [path, bytes] : service_files()) {
      if (bytes == "the user's memo\n") return settled();
    }
    return false;
  })) << describe();
  const auto memo = service.item("o1", FakeKind::Document, doc);
  ASSERT_TRUE(memo) << describe();
  if (GetParam().service_changed) {
    EXPECT_EQ(memo->content, "someone else's memo\n") << describe();
    const auto copies = conflicted_copies();
    ASSERT_EQ(copies.size(), 1u) << describe();
    EXPECT_EQ(copies[0].content, "the user's memo\n");
  } else {
    EXPECT_EQ(memo->content, "the user's memo\n") << describe();
    EXPECT_EQ(memo->version, version + 1);
    EXPECT_TRUE(conflicted_copies().empty()) << describe();
    EXPECT_EQ(document_ids().size(), 1u) << describe();
  }
  EXPECT_EQ(end(*agent).exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    CatchUp, TruncatingSaves,
    ::testing::Values(TruncatingSave{"Killed", Stop::Kill, false},
                      TruncatingSave{"ShutDown", Stop::Shutdown, false},
                      TruncatingSave{"KilledServiceMovedOn", Stop::Kill, true},
                      TruncatingSave{"ShutDownServiceMovedOn", Stop::Shutdown, true},
                      TruncatingSave{"WhileTheStartIsHeld", Stop::HeldStart, false},
                      TruncatingSave{"WhileTheStartIsHeldServiceMovedOn", Stop::HeldStart, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- moved while the agent stopped, then removed ----------------------------------------------

struct MovedThenRemoved {
  const char* name;
  const char* move;               // run in the drive just before the kill
  std::vector<std::string> gone;  // what the service must no longer hold at the end
};

class MovesThenRemovals : public CatchUpE2E,
                          public ::testing::WithParamInterface<MovedThenRemoved> {};

// An item moved into a folder just before a kill; after the restart, and before the intake
// decides the move the next agent found, the folder it went to is removed: the service ends as
// the drive, the moved item removed from where the service had it.
TEST_P(MovesThenRemovals, EndWithTheServiceAsTheDrive) {
  const std::string a = service.add_folder("o1", {.name = "A"});
  service.add_folder("o1", {.name = "B"});
  service.add_document("o1", {.name = "x.txt", .content = "x\n", .parent_id = a});
  const std::string sub = service.add_folder("o1", {.name = "Sub", .parent_id = a});
  for (int i = 0; i < 4; ++i) {
    service.add_document("o1", {.name = "d" + std::to_string(i) + ".txt",
                                .content = "d" + std::to_string(i) + "\n",
                                .parent_id = sub});
  }
  auto agent = start_signed_in();
  ASSERT_TRUE(eventually([&] { return placeholder(org() / "A" / "Sub" / "d3.txt"); }))
      << describe();
  ASSERT_TRUE(drive_until(*agent, [&] { return settled(); })) << describe();

  const Ran moved = in_drive(GetParam().move);
  ASSERT_EQ(moved.exit_code, 0) << moved.out;
  kill_agent(agent);

  agent = start_agent();
  ASSERT_TRUE(logged("caught up with the disk as it was left while nothing was watching"))
      << describe();
  const Ran removed = in_drive("rm -rf B");
  ASSERT_EQ(removed.exit_code, 0) << removed.out;
  ASSERT_TRUE(drive_until(*agent, [&] { return settled(); })) << describe();
  const UserFiles on_service = service_files();
  for (const std::string& path : GetParam().gone) {
    EXPECT_FALSE(on_service.contains(path)) << path << describe();
  }
  EXPECT_TRUE(on_service.contains("Organisation/A")) << describe();
  EXPECT_FALSE(on_service.contains("Organisation/B")) << describe();
  EXPECT_EQ(end(*agent).exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    CatchUp, MovesThenRemovals,
    ::testing::Values(MovedThenRemoved{"File", "mv A/x.txt B/y.txt", {"Organisation/A/x.txt"}},
                      MovedThenRemoved{"Folder",
                                       "mv A/Sub B/Moved",
                                       {"Organisation/A/Sub", "Organisation/A/Sub/d0.txt",
                                        "Organisation/A/Sub/d1.txt", "Organisation/A/Sub/d2.txt",
                                        "Organisation/A/Sub/d3.txt"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- an overwrite that could not be served while the agent was down ---------------------------

struct EmptiedWhileDown {
  const char* name;
  const char* write;  // run in the drive while no agent runs
};

class EmptiedWhileDownE2E : public CatchUpE2E,
                            public ::testing::WithParamInterface<EmptiedWhileDown> {};

// With no agent, a program's truncating open empties an online-only file nothing was ever read
// from, and its write (if any) is refused: the next agent puts the placeholder back, tells it
// once, and sends nothing.
TEST_P(EmptiedWhileDownE2E, IsPutBackAndNothingIsSent) {
  if (!reads_) GTEST_SKIP() << "no pre-content marks here";
  const std::string doc =
      service.add_document("o1", {.name = "memo.txt", .content = "the service's memo\n"});
  auto agent = start_signed_in();
  ASSERT_TRUE(projected_unread(*agent, org() / "memo.txt")) << describe();
  const ProcessResult ended = end(*agent);
  ASSERT_EQ(ended.exit_code, 0) << ended.err;
  agent.reset();

  in_drive(GetParam().write);
  ASSERT_EQ(fs::file_size(org() / "memo.txt"), 0u);

  const std::size_t requests_before = writes().size();
  agent = start_agent();
  ASSERT_TRUE(drive_until(*agent, [&] {
    return in_drive("cat memo.txt").out == "the service's memo\n" && settled();
  })) << describe();
  constexpr std::string_view kPutBack =
      "an online-only file was found empty after a stop; put back as the service has it";
  ASSERT_TRUE(logged(std::string(kPutBack))) << describe();
  const auto lines = log_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) {
                            return line.find(kPutBack) != std::string::npos &&
                                   line.find("INFO") != std::string::npos;
                          }),
            1);
  EXPECT_EQ(writes().size(), requests_before) << describe();
  EXPECT_EQ(document_ids().size(), 1u) << describe();
  EXPECT_EQ(service.item("o1", FakeKind::Document, doc)->content, "the service's memo\n");
  EXPECT_EQ(end(*agent).exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(CatchUp, EmptiedWhileDownE2E,
                         ::testing::Values(EmptiedWhileDown{"Overwritten",
                                                            "printf 'mine\\n' > memo.txt"},
                                           EmptiedWhileDown{"Emptied", ": > memo.txt"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty file saved while the agent runs is the user's change like any other.
TEST_F(CatchUpE2E, AnEmptyingWhileTheAgentRunsIsSent) {
  const std::string doc =
      service.add_document("o1", {.name = "memo.txt", .content = "the service's memo\n"});
  auto agent = start_signed_in();
  ASSERT_TRUE(projected_unread(*agent, org() / "memo.txt")) << describe();
  ASSERT_EQ(in_drive(": > memo.txt").exit_code, 0);
  ASSERT_TRUE(drive_until(*agent, [&] {
    return service.item("o1", FakeKind::Document, doc)->content.empty() && settled();
  })) << describe();
  EXPECT_EQ(fs::file_size(org() / "memo.txt"), 0u);
  EXPECT_EQ(document_ids().size(), 1u) << describe();
  EXPECT_EQ(end(*agent).exit_code, 0);
}

}  // namespace
}  // namespace yavorn::test
