// Local changes made by real programs in the running agent's drive: edits in read-only areas
// are rescued and the service's version comes back, a moved register file is put back, and
// links and the agent's own writes queue nothing and send nothing. Root only (fanotify
// pre-content events let programs read online-only files).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_fixture.h"
#include "e2e/user_programs.h"
#include "host/cloud/placeholders.h"
#include "state/store.h"
#include "support/fake_service.h"

namespace yavorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Against a fake service filled beforehand, the tests start the agent, sign in, wait for a status
// event and for a file to turn up online-only, and then change the drive from outside the agent.
// The agent reacts in its own time, so outcomes are polled with eventually, and only then are the
// log and the writes recorded by the service compared. Two tests also read the queue of pending
// operations, after stopping the agent, so that they see its final state.
class WritebackE2E : public AgentTest {
 protected:
  // A skip raised in SetUp keeps the test body from running, so without root no agent is started.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "fanotify pre-content events need root";
  }
  // A path without a record gives false rather than a failure, so this can be polled before the
  // agent has made the file.
  static bool online_only(const fs::path& path) {
    const auto record = host::read_record(path.string());
    return record && record->kind == host::RecordKind::Placeholder && !record->full;
  }
  // Unlike online_only, this ignores whether the content is present: reading a file back can make
  // it full, and a poll that reads it must still pass the next time round. It says nothing about
  // the bytes, so the tests compare those separately.
  static bool placeholder(const fs::path& path) {
    const auto record = host::read_record(path.string());
    return record && record->kind == host::RecordKind::Placeholder;
  }
  // Streamed into an assertion, this runs only when the assertion fails, so it shows the log as it
  // stood when the wait gave up.
  std::string dump() const { return ::testing::PrintToString(log_lines()); }
};

TEST_F(WritebackE2E, AnEditedRegisterDocumentGoesToTheInboxAndTheRegisterComesBack) {
  service.add_organisation("o1", "Acme");
  const std::string project = service.add_project("o1", {.name = "Bridge"});
  service.add_project_document("o1", project, {.name = "register.txt", .content = "issued\n"});
  auto agent = start();
  sign_in(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());

  const fs::path folder = roots / "Acme" / "Projects" / "Bridge";
  const fs::path file = folder / "register.txt";
  ASSERT_TRUE(eventually([&] { return online_only(file); }));
  // The shell reads the service's bytes first (the agent supplies them), then appends.
  const Ran edit = shell("echo 'marked up here' >> " + quoted(file));
  ASSERT_EQ(edit.exit_code, 0) << edit.out;

  // The date in the copy's name is not known here, so only the start "register (edited on " and
  // the ending ".txt" are matched. While the inbox does not exist the iterator sets ec, the loop
  // is skipped and the result is empty, which the poll below takes as not yet.
  const auto copy_in_inbox = [&]() -> std::optional<fs::path> {
    std::error_code ec;
    for (fs::directory_iterator it(folder / "Inbox", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.rfind("register (edited on ", 0) == 0 && name.size() > 4 &&
          name.substr(name.size() - 4) == ".txt") {
        return it->path();
      }
    }
    return std::nullopt;
  };
  // The copy is written and the register file put back in steps; wait for where they end.
  ASSERT_TRUE(eventually([&] {
    const auto copy = copy_in_inbox();
    // The order matters: the copy is dereferenced only once found, and the cat comes last because
    // it starts a program and may bring the file's content in.
    return copy && read_file(*copy) == "issued\nmarked up here\n" && placeholder(file) &&
           shell("cat " + quoted(file)).out == "issued\n";
  })) << dump();
  EXPECT_TRUE(logged("the project register is read-only; the edit went to the project inbox"));
  EXPECT_TRUE(logged("reverted a change to the project register"));
  // The copy may go to the inbox as a new drop; nothing else is written.
  for (const std::string& write : writes()) {
    // An empty list passes too, so the upload of the copy is allowed but not required.
    EXPECT_NE(write.find("/projects/" + project + "/inbox"), std::string::npos) << write;
  }
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

TEST_F(WritebackE2E, AnEditedViewOnlyDocumentIsCarriedToKeptFiles) {
  service.add_organisation("o1", "Acme");
  service.add_document("o1", {.name = "view.txt", .content = "as issued\n", .read_only = true});
  auto agent = start();
  sign_in(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());

  const fs::path file = roots / "Acme" / "Organisation" / "view.txt";
  ASSERT_TRUE(eventually([&] { return online_only(file); }));
  const Ran edit = shell("echo 'changed here' >> " + quoted(file));
  ASSERT_EQ(edit.exit_code, 0) << edit.out;

  // The kept copy repeats the document's place in the drive, with organisation and folder, below
  // "Kept files".
  const fs::path kept = roots / "Kept files" / "Acme" / "Organisation" / "view.txt";
  ASSERT_TRUE(eventually([&] { return fs::exists(kept) && placeholder(file); })) << dump();
  EXPECT_EQ(read_file(kept), "as issued\nchanged here\n");
  // A separate program does the reading, since the file may be online-only again and its bytes
  // then come from the agent.
  EXPECT_EQ(shell("cat " + quoted(file)).out, "as issued\n");
  EXPECT_TRUE(
      logged("this computer may view this document but not change it; the edit was carried to "
             "Kept files"));
  // Unlike an edit in a project register, this one may send nothing at all: the rescued copy stays
  // on this computer.
  EXPECT_EQ(writes(), std::vector<std::string>{});
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

TEST_F(WritebackE2E, ARegisterFileMovedAwayIsPutBack) {
  service.add_organisation("o1", "Acme");
  const std::string project = service.add_project("o1", {.name = "Bridge"});
  service.add_project_document("o1", project, {.name = "plan.txt", .content = "the plan"});
  auto agent = start();
  sign_in(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());

  const fs::path folder = roots / "Acme" / "Projects" / "Bridge";
  ASSERT_TRUE(eventually([&] { return online_only(folder / "plan.txt"); }));
  // Both names are in one folder, so mv only renames the file and does not read its content.
  const Ran moved = shell("mv " + quoted(folder / "plan.txt") + " " + quoted(folder / "moved.txt"));
  ASSERT_EQ(moved.exit_code, 0) << moved.out;

  // Both halves are needed: the old name alone could be back while a second copy stayed under the
  // new one.
  ASSERT_TRUE(eventually([&] {
    return placeholder(folder / "plan.txt") && !fs::exists(folder / "moved.txt");
  })) << dump();
  EXPECT_EQ(shell("cat " + quoted(folder / "plan.txt")).out, "the plan");
  EXPECT_TRUE(logged("reverted a change to the project register"));
  EXPECT_EQ(writes(), std::vector<std::string>{});
  EXPECT_EQ(stop(*agent).exit_code, 0);
  // A move that was queued but not yet sent would not show in writes(), so the queue is checked as
  // well.
  EXPECT_TRUE(open_store().pending_ops("o1")->empty());
}

TEST_F(WritebackE2E, ALinkAndTheAgentsOwnWritesQueueNothingAndSendNothing) {
  service.add_organisation("o1", "Acme");
  service.add_document("o1", {.name = "read.txt", .content = "read me"});
  service.add_document("o1", {.name = "pinned.txt", .content = "keep me here"});
  auto agent = start();
  sign_in(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());

  const fs::path folder = roots / "Acme" / "Organisation";
  ASSERT_TRUE(eventually([&] { return online_only(folder / "pinned.txt"); }));
  // Hydrated by a read, pinned (downloaded by the agent), then a sync pass.
  EXPECT_EQ(shell("cat " + quoted(folder / "read.txt")).out, "read me");
  const auto pinned = ask_json(*agent, R"({"id":"p","cmd":"pin.set","organisationId":"o1",)"
                                       R"("path":"Organisation/pinned.txt","pinned":true})");
  // The ok reply does not show that the download has finished, hence the wait for a full record
  // that follows. A reply without "ok" counts as a refusal.
  ASSERT_TRUE(pinned.value("ok", false)) << pinned.dump();
  ASSERT_TRUE(eventually([&] {
    const auto record = host::read_record((folder / "pinned.txt").string());
    return record && record->full;
  })) << dump();
  sync_now(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());

  // A link to bytes outside the drive, made last: once the intake has decided it, the agent's
  // own writes above were handed over before it and decided too.
  const fs::path outside = dir / "secret.txt";
  { std::ofstream(outside) << "not for the service"; }
  const Ran linked = shell("ln -s " + quoted(outside) + " " + quoted(folder / "link.txt"));
  ASSERT_EQ(linked.exit_code, 0) << linked.out;
  ASSERT_TRUE(eventually([&] { return logged("a link is not synced; left where it is"); }))
      << dump();
  // One more pass after the link was decided gives the agent the chance to send it, if it were
  // going to, before the writes are compared.
  sync_now(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());

  // is_symlink looks at the entry itself, so a link replaced by a copy of its target would fail
  // here.
  EXPECT_TRUE(fs::is_symlink(folder / "link.txt")) << "left where it is";
  EXPECT_EQ(read_file(outside), "not for the service");
  EXPECT_EQ(shell("cat " + quoted(folder / "read.txt")).out, "read me");
  EXPECT_EQ(writes(), std::vector<std::string>{});
  const auto lines = log_lines();
  // A change the agent failed to handle would also leave the writes empty; this keeps such a
  // failure from passing as a decision to leave things alone.
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("could not act on a local change") != std::string::npos;
  })) << dump();
  EXPECT_EQ(stop(*agent).exit_code, 0);
  const auto queued = open_store().pending_ops("o1");
  // Checked first, so that a queue that could not be read is not taken for an empty one.
  ASSERT_TRUE(queued);
  std::vector<std::string> rows;
  // Kind and payload are gathered as text so that a failed comparison prints what was queued.
  for (const auto& op : *queued) rows.push_back(op.kind + " " + op.payload);
  EXPECT_EQ(rows, std::vector<std::string>{});
}

TEST_F(WritebackE2E, AFifoOrSocketInTheDriveIsLeftWhereItIsAndHoldsUpNothing) {
  service.add_organisation("o1", "Acme");
  service.add_document("o1", {.name = "read.txt", .content = "read me"});
  auto agent = start();
  sign_in(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());
  const fs::path folder = roots / "Acme" / "Organisation";
  ASSERT_TRUE(eventually([&] { return online_only(folder / "read.txt"); }));

  // A FIFO no program writes to, whose plain open would never return, and a socket.
  const Ran made = shell("mkfifo " + quoted(folder / "pipe"));
  ASSERT_EQ(made.exit_code, 0) << made.out;
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (folder / "sock").string();
  // Strictly less, so the zeroed array keeps a terminating null after the path: with Linux's 108
  // bytes, a path of 107 characters fits and one of 108 is refused.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  // bind creates the socket's entry in the folder, and closing the descriptor does not remove it,
  // so the agent still meets it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(sock);
  for (const char* name : {"pipe", "sock"}) {
    ASSERT_TRUE(eventually([&] {
      // The agent logs the same sentence for both entries, so the name must stand in the same
      // line; otherwise the pipe's line would also satisfy the wait for the socket.
      return log_shows([&](const std::string& line) {
        return line.find("a link is not synced; left where it is") != std::string::npos &&
               line.find(std::string("Organisation/") + name) != std::string::npos;
      });
    })) << name
        << "\n"
        << dump();
  }
  // Syncing goes on: a new file after them reaches the service, and a pass still ends.
  const Ran after = shell("printf 'after them' > " + quoted(folder / "after.txt"));
  ASSERT_EQ(after.exit_code, 0) << after.out;
  ASSERT_TRUE(eventually([&] {
    return service.item_at("o1", "Organisation/after.txt").has_value();
  })) << dump();
  sync_now(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());
  EXPECT_EQ(stop(*agent).exit_code, 0);

  struct stat st {};
  // lstat examines the entry without opening it, so the FIFO cannot block the test.
  ASSERT_EQ(::lstat((folder / "pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat(socket_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The upload of after.txt is expected among the writes, so the list is searched for the two
  // names instead of being compared with an empty one.
  for (const std::string& write : writes()) {
    EXPECT_EQ(write.find("pipe"), std::string::npos) << write;
    EXPECT_EQ(write.find("sock"), std::string::npos) << write;
  }
}

}  // namespace
}  // namespace yavorn::test
