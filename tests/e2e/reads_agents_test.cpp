// Several agents at once against one reads service, each with a roots folder of its own: two
// as ordinary users (unused uids, through setpriv), one as root. Documents come and go on the
// service round after round; every online-only file each agent makes is read first by root or
// by its owner, and gives the service's bytes: never zeros, never "Permission denied", never
// EIO. Root only (fanotify pre-content events, other uids). YAVORN_E2E_READS_ROUNDS sets the
// rounds (for a longer run by hand).
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_fixture.h"
#include "e2e/user_programs.h"
#include "support/fake_service.h"
#include "support/reads_service.h"

namespace yavorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string content_of(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  // Never a zero byte: a file read as zeros can never pass for it.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(1 + (i * 131 + seed) % 255);
  return out;
}

bool all_zeros(const std::string& text) {
  return !text.empty() && text.find_first_not_of('\0') == std::string::npos;
}

// Uids no account holds, `count` of them.
std::vector<uid_t> unused_uids(std::size_t count) {
  std::vector<uid_t> found;
  for (uid_t uid = 52000; found.size() < count; ++uid) {
    if (::getpwuid(uid) == nullptr) found.push_back(uid);
  }
  return found;
}

class ReadsAgentsE2E : public AgentTest {
 protected:
  // One agent: its user, folders and process.
  struct Agent {
    uid_t uid = 0;
    fs::path home;
    fs::path data;
    fs::path roots;
    std::unique_ptr<Child> child;
    fs::path folder() const { return roots / "Alpha" / "Organisation"; }
  };

  std::unique_ptr<Child> launch(const Agent& a) {
    std::vector<std::string> own = {"--data-dir",     a.data.string(), "--roots-dir",
                                    a.roots.string(), "--api-base",    api_base};
    ProcessOptions options;
    options.env = {{"YAVORN_SYNC_LOG", std::nullopt},
                   {"HOME", a.home.string()},
                   {"XDG_STATE_HOME", (a.home / "state").string()},
                   {"XDG_DATA_HOME", (a.home / ".local" / "share").string()},
                   {"XDG_CONFIG_HOME", (a.home / ".config").string()},
                   {"XDG_CACHE_HOME", (a.home / ".cache").string()},
                   {"XDG_RUNTIME_DIR", std::nullopt}};
    if (a.uid == 0) {
      options.args = own;
      return std::make_unique<Child>(YAVORN_SYNC_BINARY, options);
    }
    options.args = {"--reuid=" + std::to_string(a.uid), "--regid=" + std::to_string(a.uid),
                    "--clear-groups", "--", YAVORN_SYNC_BINARY};
    options.args.insert(options.args.end(), own.begin(), own.end());
    return std::make_unique<Child>("/usr/bin/setpriv", options);
  }

  // Waits for `path` to stand as an online-only file of `size` bytes (an agent of another user
  // keeps its records where root's tools need not look: the size and the missing blocks tell).
  static bool made(const fs::path& path, std::size_t size) {
    const auto limit = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < limit) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == size &&
          static_cast<std::size_t>(st.st_blocks) * 512 < size && (st.st_mode & 0444) != 0) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static bool gone(const fs::path& path) {
    const auto limit = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < limit) {
      std::error_code ec;
      if (!fs::exists(path, ec) && !ec) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  void wake(Agent& a) {
    EXPECT_EQ(ask(*a.child, R"({"id":"w","cmd":"sync.now"})"),
              R"({"id":"w","ok":true,"result":{"woken":true}})");
  }
};

TEST_F(ReadsAgentsE2E, EveryFirstReadOfThreeAgentsGivesTheServicesBytes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (other uids, pre-content events)";
  if (!reads_) GTEST_SKIP() << "no pre-content marks here";
  int rounds = 3;
  if (const char* asked = std::getenv("YAVORN_E2E_READS_ROUNDS")) rounds = std::atoi(asked);
  ASSERT_GT(rounds, 0);

  service.add_organisation("o1", "Alpha");
  const std::vector<uid_t> users = unused_uids(2);
  std::vector<Agent> agents(3);
  for (std::size_t i = 0; i < agents.size(); ++i) {
    Agent& a = agents[i];
    a.uid = i < users.size() ? users[i] : 0;
    a.home = dir / ("agent-" + std::to_string(i));
    a.data = a.home / "data";
    a.roots = a.home / "Yavorn Drive";
    for (const fs::path& p : {a.home, a.data, a.home / "state"}) {
      fs::create_directories(p);
      ASSERT_EQ(::chown(p.c_str(), a.uid, a.uid), 0) << p;
    }
    ASSERT_EQ(::chmod(a.home.c_str(), 0755), 0);
  }
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  for (Agent& a : agents) {
    a.child = launch(a);
    sign_in(*a.child);
  }

  std::size_t reads = 0;
  std::size_t zeros = 0;
  std::size_t denied = 0;
  std::size_t wrong = 0;
  std::vector<std::string> failures;
  std::vector<std::pair<std::string, std::string>> live;  // id, name
  unsigned seed = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::pair<std::string, std::string>> added;
    // Never read: marked when they are deleted, the inodes they free go to new files.
    std::vector<std::pair<std::string, std::string>> unread;
    for (int k = 0; k < 4; ++k) {
      const std::string name = "u" + std::to_string(round) + "-" + std::to_string(k) + ".bin";
      unread.emplace_back(
          service.add_document("o1",
                               DocumentSpec{.name = name, .content = content_of(7000, ++seed)}),
          name);
    }
    for (int k = 0; k < 4; ++k) {
      const std::string name = "r" + std::to_string(round) + "-" + std::to_string(k) + ".bin";
      const std::string text = content_of(9000 + 4096 * static_cast<std::size_t>(k), ++seed);
      added.emplace_back(service.add_document("o1", DocumentSpec{.name = name, .content = text}),
                         name);
    }
    for (Agent& a : agents) wake(a);
    for (const Agent& a : agents) {
      for (const auto& [id, name] : unread) {
        ASSERT_TRUE(made(a.folder() / name, 7000))
            << a.folder() / name << " never stood readable as an online-only file";
      }
    }
    for (std::size_t i = 0; i < agents.size(); ++i) {
      const Agent& a = agents[i];
      for (std::size_t k = 0; k < added.size(); ++k) {
        const auto& [id, name] = added[k];
        const std::string text = service.item("o1", FakeKind::Document, id)->content;
        const fs::path file = a.folder() / name;
        ASSERT_TRUE(made(file, text.size()))
            << file << " never stood readable as an online-only file";
        // The first read by root for half of them, by the owner for the others; then the other.
        const bool root_first = (k + i + static_cast<std::size_t>(round)) % 2 == 0;
        const uid_t first = root_first ? 0 : a.uid;
        const uid_t second = root_first ? a.uid : 0;
        for (const uid_t reader : {first, second}) {
          const Read r = cat(file, reader);
          ++reads;
          if (r.out == text && r.exit_code == 0) continue;
          if (all_zeros(r.out)) ++zeros;
          if (r.err.find("Permission denied") != std::string::npos) ++denied;
          if (!all_zeros(r.out) && r.err.find("Permission denied") == std::string::npos) ++wrong;
          failures.push_back(file.string() + " read by uid " + std::to_string(reader) + ": exit " +
                             std::to_string(r.exit_code) + ", " + std::to_string(r.out.size()) +
                             " bytes, " + r.err);
        }
      }
    }
    live.insert(live.end(), added.begin(), added.end());
    // What was never read goes, with half of what was: its files are deleted by each agent,
    // and the inodes they free are taken by the next round's files, of any agent.
    for (const auto& [id, name] : unread) service.remove("o1", FakeKind::Document, id);
    std::vector<std::pair<std::string, std::string>> kept;
    for (std::size_t j = 0; j < live.size(); ++j) {
      if (j % 2 == 0) {
        service.remove("o1", FakeKind::Document, live[j].first);
      } else {
        kept.push_back(live[j]);
      }
    }
    for (Agent& a : agents) wake(a);
    for (const Agent& a : agents) {
      for (const auto& [id, name] : unread) ASSERT_TRUE(gone(a.folder() / name)) << name;
      for (std::size_t j = 0; j < live.size(); j += 2) {
        ASSERT_TRUE(gone(a.folder() / live[j].second)) << a.folder() / live[j].second;
      }
    }
    live = kept;
  }

  std::cout << "[ figures  ] agents: 3, rounds: " << rounds << ", reads: " << reads
            << ", zeros: " << zeros << ", permission denied: " << denied
            << ", other failures: " << wrong << "\n";
  RecordProperty("reads", static_cast<int>(reads));
  RecordProperty("zeros", static_cast<int>(zeros));
  EXPECT_EQ(zeros, 0u);
  EXPECT_EQ(denied, 0u);
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  EXPECT_EQ(reads, static_cast<std::size_t>(rounds) * 3 * 4 * 2);
  for (Agent& a : agents) EXPECT_EQ(stop(*a.child).exit_code, 0);
}

// The service's record of a roots folder (its state file): what it holds of the folder.
std::vector<fs::path> records_of(const fs::path& state_dir, const fs::path& folder) {
  struct stat st {};
  std::vector<fs::path> found;
  if (::stat(folder.c_str(), &st) != 0) return found;
  const std::string name = std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + ".root";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(state_dir, ec)) {
    if (entry.path().filename() == name) found.push_back(entry.path());
  }
  return found;
}

// The marks the service keeps in its journals: each mark line less each unmark line.
std::ptrdiff_t journaled_marks(const fs::path& state_dir) {
  std::ptrdiff_t marks = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(state_dir, ec)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("mark ")) ++marks;
      if (line.starts_with("unmark ")) --marks;
    }
  }
  return marks;
}

// A drive removed from this computer takes its online-only files with it, and the service
// keeps no mark of any of them: it would hold them against the user's later files.
TEST_F(ReadsAgentsE2E, RemovingTheDriveLeavesTheServiceNoMark) {
  if (::geteuid() != 0 || !reads_) GTEST_SKIP() << "no pre-content marks here";
  // The service's own sweep of gone files is held back (its clock set an hour back once the
  // agent is connected): only the agent's unmarks can empty its journal here.
  const fs::path clock = dir / "reads-clock";
  write_file(clock, "0");
  reads_.reset();
  reads_ = std::make_unique<ReadsService>(ReadsService::Config{
      dir / "run" / "reads.sock", dir / "reads-state", {"--test-clock-file", clock.string()}});
  ASSERT_TRUE(reads_->start()) << reads_->errors();
  service.add_organisation("o1", "Alpha");
  for (int i = 0; i < 3; ++i) {
    service.add_document("o1", DocumentSpec{.name = "d" + std::to_string(i) + ".bin",
                                            .content = content_of(9000, static_cast<unsigned>(i))});
  }
  auto agent = start();
  sign_in(*agent);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(made(roots / "Alpha" / "Organisation" / ("d" + std::to_string(i) + ".bin"), 9000));
  }
  ASSERT_TRUE(eventually([&] { return journaled_marks(dir / "reads-state") >= 3; }))
      << journaled_marks(dir / "reads-state") << " marks";
  write_file(clock, "-3600000");

  const auto removed = ask_json(*agent, R"({"id":"r","cmd":"drive.remove"})");
  ASSERT_TRUE(removed["ok"].get<bool>()) << removed.dump();
  EXPECT_FALSE(fs::exists(roots / "Alpha" / "Organisation" / "d0.bin"));
  // Dropped without waiting: the journal takes the lines at the service's next rounds.
  EXPECT_TRUE(eventually([&] { return journaled_marks(dir / "reads-state") == 0; }))
      << journaled_marks(dir / "reads-state") << " marks kept";
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

// A file the service will not mark (it holds as many marks as it allows) is not made at all:
// nothing stands that root could read as zeros, and the agent says why. Once the agent removes
// another file, its mark goes and the left-out file is made at the next pass.
TEST_F(ReadsAgentsE2E, AFileTheServiceWillNotMarkIsMadeOnceItCan) {
  if (::geteuid() != 0 || !reads_) GTEST_SKIP() << "no pre-content marks here";
  // The service's own sweep of gone files is held back as above.
  const fs::path clock = dir / "reads-clock";
  write_file(clock, "0");
  reads_.reset();
  reads_ = std::make_unique<ReadsService>(
      ReadsService::Config{dir / "run" / "reads.sock",
                           dir / "reads-state",
                           {"--max-marks", "1", "--test-clock-file", clock.string()}});
  ASSERT_TRUE(reads_->start()) << reads_->errors();
  service.add_organisation("o1", "Alpha");
  const std::string a =
      service.add_document("o1", DocumentSpec{.name = "a.bin", .content = content_of(9000, 1)});
  const std::string b =
      service.add_document("o1", DocumentSpec{.name = "b.bin", .content = content_of(9000, 2)});
  const fs::path folder = roots / "Alpha" / "Organisation";
  auto agent = start();
  sign_in(*agent);
  ASSERT_TRUE(
      eventually([&] { return fs::exists(folder / "a.bin") || fs::exists(folder / "b.bin"); }));
  ASSERT_FALSE(next_event(*agent, "status").is_null());
  write_file(clock, "-3600000");
  const bool a_made = fs::exists(folder / "a.bin");
  const fs::path made_one = folder / (a_made ? "a.bin" : "b.bin");
  const fs::path left_out = folder / (a_made ? "b.bin" : "a.bin");
  EXPECT_TRUE(made(made_one, 9000));
  EXPECT_FALSE(fs::exists(left_out)) << "named though its mark was refused";
  // The log is written by its own thread: the line may land a moment after the pass ended.
  std::vector<std::string> lines;
  EXPECT_TRUE(eventually([&] {
    lines = log_lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find("WARN") != std::string::npos &&
             line.find("left out until a later pass") != std::string::npos &&
             line.find(left_out.string()) != std::string::npos;
    });
  })) << ::testing::PrintToString(lines);

  service.remove("o1", FakeKind::Document, a_made ? a : b);
  ASSERT_TRUE(eventually([&] {
    sync_now(*agent);
    return !fs::exists(made_one) && fs::exists(left_out);
  })) << ::testing::PrintToString(log_lines());
  ASSERT_TRUE(made(left_out, 9000));
  const Read r = cat(left_out, 0);
  EXPECT_TRUE(r.out == content_of(9000, a_made ? 2 : 1)) << r.out.size() << " bytes";
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

// An agent running as an ordinary user, with root's reads service: a file of its drive whose
// bytes are not all here, moved by the user into their home, is filled by the agent as that
// user through the descriptor the service hands it, and the user reads every byte of it.
TEST_F(ReadsAgentsE2E, AnOrdinaryUsersFileMovedOutOfTheDriveKeepsItsBytes) {
  if (::geteuid() != 0 || !reads_) GTEST_SKIP() << "no pre-content marks here";
  service.add_organisation("o1", "Alpha");
  const std::string text = content_of(90000, 7);
  const std::string doc =
      service.add_document("o1", DocumentSpec{.name = "plan.bin", .content = text});
  Agent a;
  a.uid = unused_uids(1).front();
  a.home = dir / "user";
  a.data = a.home / "data";
  a.roots = a.home / "Yavorn Drive";
  for (const fs::path& p : {a.home, a.data, a.home / "state"}) {
    fs::create_directories(p);
    ASSERT_EQ(::chown(p.c_str(), a.uid, a.uid), 0) << p;
  }
  ASSERT_EQ(::chmod(a.home.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  a.child = launch(a);
  sign_in(*a.child);
  const fs::path file = a.folder() / "plan.bin";
  ASSERT_TRUE(made(file, text.size())) << file << " never stood as an online-only file";

  const fs::path moved = a.home / "plan.bin";
  ProcessOptions mv;
  mv.args = {"--reuid=" + std::to_string(a.uid),
             "--regid=" + std::to_string(a.uid),
             "--clear-groups",
             "--",
             "/bin/mv",
             file.string(),
             moved.string()};
  const ProcessResult ran = run_process("/usr/bin/setpriv", mv);
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  ASSERT_TRUE(eventually(*a.child, [&] { return !service.item("o1", FakeKind::Document, doc); }))
      << "the document was never deleted";
  const Read as_user = cat(moved, a.uid);
  EXPECT_EQ(as_user.exit_code, 0) << as_user.err;
  EXPECT_TRUE(as_user.out == text) << as_user.out.size() << " bytes";
  const Read as_root = cat(moved, 0);
  EXPECT_TRUE(as_root.out == text) << as_root.out.size() << " bytes";
  struct stat st {};
  ASSERT_EQ(::stat(moved.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, a.uid);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), text.size());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(stop(*a.child).exit_code, 0);
}

// Unregistering a drive has the service forget its roots folder: the record it kept, and with
// it the marks of the online-only files the agent left.
TEST_F(ReadsAgentsE2E, UnregisteringTheDriveHasTheServiceForgetItsRootsFolder) {
  if (::geteuid() != 0 || !reads_) GTEST_SKIP() << "no pre-content marks here";
  service.add_organisation("o1", "Alpha");
  service.add_document("o1", DocumentSpec{.name = "left.bin", .content = content_of(9000, 3)});
  auto agent = start();
  sign_in(*agent);
  ASSERT_TRUE(made(roots / "Alpha" / "Organisation" / "left.bin", 9000));
  EXPECT_EQ(stop(*agent).exit_code, 0);
  ASSERT_EQ(records_of(dir / "reads-state", roots).size(), 1u)
      << "the service keeps no record of the roots folder";
  // A file of the user's keeps the roots folder on the disk: the service cannot tell that the
  // folder went.
  write_file(roots / "mine.txt", "mine");

  ProcessOptions options;
  options.args = {"--unregister-all", "--data-dir", data.string(), "--roots-dir", roots.string()};
  options.env = {{"USERPROFILE", std::nullopt}};
  const ProcessResult result = run_process(YAVORN_SYNC_BINARY, options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(fs::exists(roots / "mine.txt"));
  EXPECT_TRUE(records_of(dir / "reads-state", roots).empty());
}

// A register document is read-only on the disk while online-only too, from the moment it is
// made (with its register's columns or without), after it is put back, and after its project is
// unticked and ticked again; a program never gets to write one.
TEST_F(ReadsAgentsE2E, RegisterDocumentsAreReadOnlyWhileOnlineOnly) {
  if (::geteuid() != 0 || !reads_) GTEST_SKIP() << "no pre-content marks here";
  service.add_organisation("o1", "Acme");
  const std::string project = service.add_project("o1", {.name = "Bridge"});
  service.add_project_document(
      "o1", project,
      {.name = "columns.pdf",
       .content = content_of(30000, 4),
       .register_columns = FakeRegister{.document_number = "D-1", .title = "Plan"}});
  service.add_project_document("o1", project,
                               {.name = "plain.pdf", .content = content_of(30000, 5)});
  const fs::path folder = roots / "Acme" / "Projects" / "Bridge";
  const auto read_only_online = [&](const std::string& name) {
    const fs::path p = folder / name;
    const auto limit = std::chrono::steady_clock::now() + 90s;
    struct stat st {};
    while (std::chrono::steady_clock::now() < limit) {
      if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0444) != 0 &&
          static_cast<std::size_t>(st.st_blocks) * 512 < static_cast<std::size_t>(st.st_size)) {
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return ::testing::AssertionResult((st.st_mode & 0222) == 0 && (st.st_mode & 0444) != 0)
           << p << ": mode " << std::oct << (st.st_mode & 07777);
  };
  auto agent = start();
  sign_in(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());
  for (const char* name : {"columns.pdf", "plain.pdf"}) EXPECT_TRUE(read_only_online(name));

  // Put back after it was deleted while the agent was stopped.
  EXPECT_EQ(stop(*agent).exit_code, 0);
  for (const char* name : {"columns.pdf", "plain.pdf"}) fs::remove(folder / name);
  agent = start();
  ASSERT_FALSE(next_event(*agent, "status").is_null());
  for (const char* name : {"columns.pdf", "plain.pdf"}) EXPECT_TRUE(read_only_online(name));

  // Unticked, then ticked: made again.
  const auto selective = [&](bool excluded) {
    return ask_json(*agent, R"({"id":"s","cmd":"selective.set","organisationId":"o1",)"
                            R"("projectId":")" +
                                project + R"(","excluded":)" + (excluded ? "true" : "false") + "}");
  };
  ASSERT_EQ(selective(true)["result"]["excluded"], true);
  ASSERT_TRUE(eventually([&] {
    sync_now(*agent);
    return !fs::exists(folder);
  }));
  ASSERT_TRUE(selective(false)["ok"].get<bool>());
  ASSERT_TRUE(eventually([&] {
    sync_now(*agent);
    return fs::exists(folder / "plain.pdf") && fs::exists(folder / "columns.pdf");
  }));
  for (const char* name : {"columns.pdf", "plain.pdf"}) EXPECT_TRUE(read_only_online(name));

  const Read r = cat(folder / "plain.pdf", 0);
  EXPECT_TRUE(r.out == content_of(30000, 5)) << r.out.size() << " bytes";
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

}  // namespace
}  // namespace yavorn::test
