// Other programs reading online-only files of the running agent, through the test's reads
// service: `cat` (as root and as another user) gets exactly the service's bytes; a content URL
// answering 500 gives EIO and leaves the file online-only. The agent as an ordinary user
// serves that user's programs and uploads their saves; with the agent gone (killed or
// stopped), readers get EIO, never zeros; killed after a reader was answered and before it
// recorded the hydration, the next start takes the bytes for the service's. Root only
// (fanotify pre-content events).
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_fixture.h"
#include "e2e/user_programs.h"
#include "host/cloud/placeholders.h"
#include "support/fake_service.h"
#include "support/reads_service.h"

namespace yavorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

std::string bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed) & 0xFF);
  return out;
}

class ReadsE2E : public AgentTest {
 protected:
  // Waits for the agent to project `path` as an online-only file.
  static bool projected(const fs::path& path) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < limit) {
      const auto record = host::read_record(path.string());
      if (record && record->kind == host::RecordKind::Placeholder && !record->full) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST_F(ReadsE2E, OtherProgramsReadTheServicesBytesOrGetEio) {
  if (::geteuid() != 0) GTEST_SKIP() << "fanotify pre-content events need root";
  FakeService service;
  service.add_organisation("o1", "Alpha");
  const std::string report = bytes(5 * 1024 * 1024 + 123, 1);
  const std::string broken = bytes(70000, 2);
  service.add_document("o1", DocumentSpec{.name = "report.pdf", .content = report});
  service.add_document("o1", DocumentSpec{.name = "broken.pdf", .content = broken});
  auto agent = start();
  ASSERT_EQ(ask(*agent, R"({"cmd":"credential.set","clientId":"c","refreshToken":")" +
                            service.issue_refresh_token("c") + R"(","apiBase":")" +
                            service.base_url() + R"("})"),
            R"({"id":null,"ok":true,"result":{"signedIn":true}})");
  const fs::path folder = roots / "Alpha" / "Organisation";
  if (!projected(folder / "report.pdf")) {
    std::string tree;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir.path(), ec), end; !ec && it != end;
         it.increment(ec)) {
      tree += it->path().string() + "\n";
    }
    FAIL() << tree << ::testing::PrintToString(log_lines());
  }
  ASSERT_TRUE(projected(folder / "broken.pdf"));
  // Another user reaches the drive through the test's folders.
  for (fs::path p = folder; p != dir.path().parent_path(); p = p.parent_path()) {
    ::chmod(p.c_str(), 0755);
  }

  const Read as_nobody = cat(folder / "report.pdf", kNobody);
  EXPECT_EQ(as_nobody.exit_code, 0) << as_nobody.err;
  EXPECT_TRUE(as_nobody.out == report) << as_nobody.out.size() << " bytes";
  const Read as_root = cat(folder / "report.pdf", 0);
  EXPECT_TRUE(as_root.out == report) << as_root.out.size() << " bytes";

  service.inject("GET", "/content/.*", FakeFault::server_error(500));
  const Read failed = cat(folder / "broken.pdf", kNobody);
  EXPECT_NE(failed.exit_code, 0);
  EXPECT_NE(failed.err.find("Input/output error"), std::string::npos) << failed.err;
  EXPECT_TRUE(failed.out.empty()) << failed.out.size() << " bytes";
  const auto record = host::read_record((folder / "broken.pdf").string());
  ASSERT_TRUE(record.has_value());
  EXPECT_FALSE(record->full);
  EXPECT_EQ(record->on_disk_size, 0u);

  EXPECT_EQ(stop(*agent).exit_code, 0);
  const auto lines = log_lines();
  // The reader's process is not told to the agent.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("FETCH_DATA") != std::string::npos &&
           line.find("report.pdf") != std::string::npos &&
           line.find("/usr/bin/cat") == std::string::npos;
  })) << ::testing::PrintToString(lines);
}

// A reader is answered once the bytes are durable and recorded in the file, and the agent
// records the hydration in its state after that. Killed between the two, it leaves a complete
// file whose row still says online-only, with no local baseline: the next start takes the
// bytes for the service's (no change of its own is seen, nothing is sent for them), and an
// edit made after that is sent once, as a new revision of the same document.
TEST_F(ReadsE2E, AReadAnsweredBeforeItsHydrationWasRecordedIsTheServicesAfterARestart) {
  if (::geteuid() != 0 || !reads_) GTEST_SKIP() << "no pre-content marks here";
  service.add_organisation("o1", "Alpha");
  const std::string content = bytes(6000, 9);
  const std::string id =
      service.add_document("o1", DocumentSpec{.name = "memo.txt", .content = content});
  auto agent = start_signed_in();
  const fs::path file = roots / "Alpha" / "Organisation" / "memo.txt";
  ASSERT_TRUE(projected(file));
  const Read served = cat(file, 0);
  ASSERT_EQ(served.exit_code, 0) << served.err;
  ASSERT_TRUE(served.out == content) << served.out.size() << " bytes";
  const auto baseline_recorded = [&] {
    const auto row = open_store().entry("o1", id);
    return row && *row && (*row)->local_checksum.has_value();
  };
  ASSERT_TRUE(eventually(baseline_recorded));
  ::kill(agent->pid(), SIGKILL);
  agent->wait();
  // What the kill leaves when it lands between the answer and the record.
  ASSERT_TRUE(open_store().set_local_baseline("o1", id, state::LocalState::Placeholder,
                                              std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(host::read_record(file.string())->full);

  auto again = start_signed_in();
  // Its first pass compared every file with its row: this one holds nothing of its own.
  const auto lines = log_lines();
  EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("a local change nobody was watching for") != std::string::npos &&
           line.find("memo.txt") != std::string::npos;
  })) << ::testing::PrintToString(lines);
  write_file(file, "edited here");
  ASSERT_TRUE(eventually(
      [&] { return service.item("o1", FakeKind::Document, id)->content == "edited here"; }));

  EXPECT_EQ(service.item("o1", FakeKind::Document, id)->version, 2);
  const auto items = service.items("o1");
  EXPECT_EQ(std::count_if(items.begin(), items.end(),
                          [](const FakeItem& item) { return item.kind == FakeKind::Document; }),
            1)
      << "a copy of the file was made";
  EXPECT_EQ(stop(*again).exit_code, 0);
}

// A root agent that finds no service starts one, detached: it outlives the agent, so a
// reader after the agent is killed gets EIO, not zeros.
TEST_F(ReadsE2E, ARootAgentWithoutAServiceStartsOneThatOutlivesIt) {
  if (::geteuid() != 0 || !reads_) GTEST_SKIP() << "no pre-content marks here";
  reads_.reset();
  const fs::path run = dir / "agents-run";
  fs::create_directories(run);
  ::chmod(run.c_str(), 0755);
  const fs::path socket = run / "reads.sock";
  ::setenv(host::reads_wire::kSocketVariable, socket.c_str(), 1);
  ::setenv("YAVORN_READS_STATE_DIR", (dir / "started-state").c_str(), 1);
  FakeService service;
  service.add_organisation("o1", "Alpha");
  const std::string content = bytes(20000, 5);
  service.add_document("o1", DocumentSpec{.name = "one.bin", .content = content});
  service.add_document("o1", DocumentSpec{.name = "two.bin", .content = content});
  auto agent = start();
  ASSERT_EQ(ask(*agent, R"({"cmd":"credential.set","clientId":"c","refreshToken":")" +
                            service.issue_refresh_token("c") + R"(","apiBase":")" +
                            service.base_url() + R"("})"),
            R"({"id":null,"ok":true,"result":{"signedIn":true}})");
  const fs::path folder = roots / "Alpha" / "Organisation";
  ASSERT_TRUE(projected(folder / "one.bin"));
  ASSERT_TRUE(projected(folder / "two.bin"));
  for (fs::path p = folder; p != dir.path().parent_path(); p = p.parent_path()) {
    ::chmod(p.c_str(), 0755);
  }
  const Read served = cat(folder / "one.bin", kNobody);
  EXPECT_EQ(served.exit_code, 0) << served.err;
  EXPECT_TRUE(served.out == content) << served.out.size() << " bytes";
  // The service the agent started, as the kernel names it.
  const int probe = connect_as(socket, 0);
  ASSERT_GE(probe, 0);
  const auto peer = host::reads_wire::peer_of(probe);
  ::close(probe);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->uid, 0u);
  EXPECT_NE(peer->pid, agent->pid());
  // Ended by the test whatever happens: it is no child of the test.
  struct EndService {
    pid_t pid;
    ~EndService() {
      if (pid > 0) ::kill(pid, SIGTERM);
    }
  } end_service{peer->pid};

  ::kill(agent->pid(), SIGKILL);
  agent->wait();

  for (const uid_t uid : {uid_t{0}, kNobody}) {
    SCOPED_TRACE(uid);
    EXPECT_TRUE(eio(cat(folder / "two.bin", uid)));
  }
  ::kill(peer->pid, SIGTERM);
  const auto limit = std::chrono::steady_clock::now() + 30s;
  int still = 0;
  while (std::chrono::steady_clock::now() < limit && (still = connect_as(socket, 0)) >= 0) {
    ::close(still);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(still, 0) << "the service it started is still there";
  // Ended: its pid may be another process's by the end of the test.
  if (still < 0) end_service.pid = 0;
  ::unsetenv("YAVORN_READS_STATE_DIR");
}

// A service a root agent starts for a socket other than the machine's keeps its marks beside
// that socket: in the machine's service's state directory it loaded that service's marks,
// held the machine's drives in a group none of their agents served, and removed their records.
TEST_F(ReadsE2E, AServiceStartedForAnotherSocketKeepsItsMarksBesideIt) {
  if (::geteuid() != 0 || !reads_) GTEST_SKIP() << "no pre-content marks here";
  reads_.reset();
  const fs::path run = dir / "agents-run";
  fs::create_directories(run);
  ::chmod(run.c_str(), 0755);
  const fs::path socket = run / "reads.sock";
  ::setenv(host::reads_wire::kSocketVariable, socket.c_str(), 1);
  const char* named_state = std::getenv(host::reads_wire::kStateVariable);
  const std::string state_before = named_state ? named_state : "";
  ::unsetenv(host::reads_wire::kStateVariable);
  FakeService service;
  service.add_organisation("o1", "Alpha");
  service.add_document("o1", DocumentSpec{.name = "one.bin", .content = bytes(20000, 7)});
  auto agent = start();
  ASSERT_EQ(ask(*agent, R"({"cmd":"credential.set","clientId":"c","refreshToken":")" +
                            service.issue_refresh_token("c") + R"(","apiBase":")" +
                            service.base_url() + R"("})"),
            R"({"id":null,"ok":true,"result":{"signedIn":true}})");
  const fs::path folder = roots / "Alpha" / "Organisation";
  const bool made = projected(folder / "one.bin");
  // The service the agent started, as the kernel names it, once it listens.
  int probe = -1;
  const bool listening = eventually([&] { return (probe = connect_as(socket, 0)) >= 0; });
  const auto peer = probe >= 0 ? host::reads_wire::peer_of(probe) : std::nullopt;
  if (probe >= 0) ::close(probe);
  // Ended by the test whatever happens: it is no child of the test.
  struct EndService {
    pid_t pid;
    ~EndService() {
      if (pid > 0) ::kill(pid, SIGTERM);
    }
  } end_service{peer ? peer->pid : 0};
  if (!state_before.empty()) ::setenv(host::reads_wire::kStateVariable, state_before.c_str(), 1);
  ASSERT_TRUE(made);
  ASSERT_TRUE(listening);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->uid, 0u);

  // The roots folder's record, with the file's mark.
  const auto records = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(run / "reads-state", ec)) {
      if (entry.path().extension() == ".root" &&
          read_file(entry.path()).find("\nmark ") != std::string::npos) {
        ++n;
      }
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return records() == 1; }))
      << "no record of the roots folder beside the socket";
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

// A root agent whose roots folder is another user's gives that user every folder and file it
// makes there: the user reads, and saves into the drive's folders, and the saves reach the
// service.
TEST_F(ReadsE2E, WhatARootAgentMakesInAUsersRootsFolderIsTheUsers) {
  if (::geteuid() != 0 || !reads_) GTEST_SKIP() << "no pre-content marks here";
  constexpr uid_t kUser = 61242;
  fs::create_directories(roots);
  ASSERT_EQ(::chown(roots.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chmod(roots.c_str(), 0755), 0);
  for (fs::path p = roots.parent_path(); p != dir.path().parent_path(); p = p.parent_path()) {
    ::chmod(p.c_str(), 0755);
  }
  FakeService service;
  service.add_organisation("o1", "Alpha");
  const std::string papers = service.add_folder("o1", FolderSpec{.name = "Papers"});
  const std::string content = bytes(20000, 7);
  service.add_document("o1",
                       DocumentSpec{.name = "a.bin", .content = content, .parent_id = papers});
  auto agent = start();
  ASSERT_EQ(ask(*agent, R"({"cmd":"credential.set","clientId":"c","refreshToken":")" +
                            service.issue_refresh_token("c") + R"(","apiBase":")" +
                            service.base_url() + R"("})"),
            R"({"id":null,"ok":true,"result":{"signedIn":true}})");
  const fs::path folder = roots / "Alpha" / "Organisation" / "Papers";
  ASSERT_TRUE(projected(folder / "a.bin")) << ::testing::PrintToString(log_lines());
  for (const fs::path& p :
       {roots / "Alpha", roots / "Alpha" / "Organisation", folder, folder / "a.bin"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, kUser) << p;
    EXPECT_EQ(st.st_gid, kUser) << p;
  }
  const Read read = cat(folder / "a.bin", kUser);
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_TRUE(read.out == content) << read.out.size() << " bytes";

  const Ran saved = shell("exec env F=" + quoted(folder / "new.txt") + " setpriv --reuid=" +
                          std::to_string(kUser) + " --regid=" + std::to_string(kUser) +
                          " --clear-groups -- sh -c 'printf saved > \"$F\"' 2>&1");
  ASSERT_EQ(saved.exit_code, 0) << saved.out;
  const auto limit = std::chrono::steady_clock::now() + 60s;
  bool uploaded = false;
  while (!uploaded && std::chrono::steady_clock::now() < limit) {
    for (const FakeItem& item : service.items("o1")) {
      uploaded = uploaded || (item.name == "new.txt" && item.content == "saved");
    }
    if (!uploaded) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(uploaded) << ::testing::PrintToString(log_lines());
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

// The agent as the drive's owner, an ordinary user, beside the reads service.
class UserAgentE2E : public ReadsE2E {
 protected:
  static constexpr uid_t kUser = 61240;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the test plays root's reads service";
    if (!reads_) GTEST_SKIP() << "no pre-content marks here";
    for (const fs::path& p : {dir / "home", dir / "state", data}) {
      fs::create_directories(p);
      ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0);
    }
    service.add_organisation("o1", "Alpha");
  }

  std::unique_ptr<Child> start_as_user() {
    ProcessOptions options;
    options.args = {"--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser),
                    "--clear-groups", "--", YAVORN_SYNC_BINARY};
    for (const std::string& arg : agent_args()) options.args.push_back(arg);
    options.env = {{"YAVORN_SYNC_LOG", std::nullopt},
                   {"HOME", (dir / "home").string()},
                   {"XDG_STATE_HOME", (dir / "state").string()},
                   {"XDG_DATA_HOME", (dir / "home" / ".local" / "share").string()},
                   {"XDG_CONFIG_HOME", (dir / "home" / ".config").string()},
                   {"XDG_CACHE_HOME", (dir / "home" / ".cache").string()},
                   {"XDG_RUNTIME_DIR", std::nullopt}};
    return std::make_unique<Child>("/usr/bin/setpriv", options);
  }

  // The user's program writes `text` over `file`, as a save does.
  static Ran save_as_user(const fs::path& file, const std::string& text) {
    return shell("exec env F=" + quoted(file) + " T=" + quoted(fs::path(text)) +
                 " setpriv --reuid=" + std::to_string(kUser) + " --regid=" + std::to_string(kUser) +
                 " --clear-groups -- sh -c 'printf %s \"$T\" > \"$F\"'");
  }

  fs::path folder() const { return roots / "Alpha" / "Organisation"; }

  // Waits for the user's agent to make `path` as an online-only file of `size` bytes (its
  // record lies with the user's state, so the size and the missing blocks tell).
  static bool made(const fs::path& path, std::size_t size) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < limit) {
      struct stat st {};
      // Blocks for its attributes at most: none of its bytes.
      if (::stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == size &&
          static_cast<std::size_t>(st.st_blocks) * 512 < size) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

// The user's programs read online-only files on demand, and what the user saves reaches
// the service: everything the agent made is the user's own.
TEST_F(UserAgentE2E, TheUsersProgramsReadOnDemandAndTheirSavesAreUploaded) {
  const std::string content = bytes(300000, 3);
  const std::string doc =
      service.add_document("o1", DocumentSpec{.name = "notes.txt", .content = content});
  auto agent = start_as_user();
  sign_in(*agent);
  const fs::path file = folder() / "notes.txt";
  ASSERT_TRUE(made(file, content.size())) << ::testing::PrintToString(log_lines());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);

  const Read read = cat(file, kUser);
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_TRUE(read.out == content) << read.out.size() << " bytes";

  const Ran saved = save_as_user(file, "written by the user");
  ASSERT_EQ(saved.exit_code, 0) << saved.out;
  const auto limit = std::chrono::steady_clock::now() + 60s;
  bool uploaded = false;
  while (!uploaded && std::chrono::steady_clock::now() < limit) {
    const auto item = service.item("o1", FakeKind::Document, doc);
    uploaded = item && item->content == "written by the user";
    if (!uploaded) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(uploaded) << ::testing::PrintToString(log_lines());
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

// While reads are served, an online-only document the user may write carries its write
// bits, as it will once its bytes are there: vim (which opens a file it cannot write
// read-only, and then refuses to save it) saves it; an overwrite with O_TRUNC wants none of
// the old bytes and fetches nothing. A view-only document stays read-only.
TEST_F(UserAgentE2E, OnlineOnlyWritableDocumentsCarryTheirWriteBits) {
  if (shell("command -v vim").exit_code != 0) GTEST_SKIP() << "vim is not installed";
  // Large enough that their records' blocks do not hide that none of their bytes are there.
  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += "line " + std::to_string(i) + "\n";
  const std::string edited =
      service.add_document("o1", DocumentSpec{.name = "edit.txt", .content = lines});
  service.add_document("o1", DocumentSpec{.name = "replace.bin", .content = bytes(70000, 6)});
  service.add_document("o1", DocumentSpec{.name = "view.txt", .content = lines, .read_only = true});
  auto agent = start_as_user();
  sign_in(*agent);
  const fs::path edit = folder() / "edit.txt";
  const fs::path replace = folder() / "replace.bin";
  const fs::path view = folder() / "view.txt";
  ASSERT_TRUE(made(edit, lines.size())) << ::testing::PrintToString(log_lines());
  ASSERT_TRUE(made(replace, 70000));
  ASSERT_TRUE(made(view, lines.size()));
  const auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  EXPECT_NE(mode_of(edit) & 0200, 0u) << std::oct << mode_of(edit);
  EXPECT_NE(mode_of(replace) & 0200, 0u) << std::oct << mode_of(replace);
  EXPECT_EQ(mode_of(view) & 0222, 0u) << std::oct << mode_of(view);
  EXPECT_NE(mode_of(view) & 0400, 0u) << std::oct << mode_of(view);

  const Ran vim =
      shell("cd " + quoted(folder()) + " && exec env HOME=" + quoted(dir / "home") +
            " setpriv --reuid=" + std::to_string(kUser) + " --regid=" + std::to_string(kUser) +
            " --clear-groups -- vim -u NONE -i NONE -N -n -e -s -c 'normal! Gosecond "
            "line' -c wq edit.txt 2>&1");
  EXPECT_EQ(vim.exit_code, 0) << vim.out;
  EXPECT_EQ(cat(edit, kUser).out, lines + "second line\n");

  service.clear_log();
  const Ran saved = save_as_user(replace, "all new");
  EXPECT_EQ(saved.exit_code, 0) << saved.out;
  EXPECT_EQ(service.request_count("GET", "/content/.*"), 0u);
  EXPECT_EQ(cat(replace, kUser).out, "all new");

  const Ran refused = save_as_user(view, "changed");
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_EQ(cat(view, kUser).out, lines);

  const auto uploaded = [&](const std::string& doc, const std::string& content) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < limit) {
      const auto item = service.item("o1", FakeKind::Document, doc);
      if (item && item->content == content) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  EXPECT_TRUE(uploaded(edited, lines + "second line\n")) << ::testing::PrintToString(log_lines());
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

// A reader held by a download when the agent is killed gets EIO; with the agent killed or
// stopped, root and the user both get EIO, never zeros; a new agent serves again.
TEST_F(UserAgentE2E, WithoutItsAgentAnOnlineOnlyFileGivesEioNeverZeros) {
  const std::string content = bytes(70000, 4);
  service.add_document("o1", DocumentSpec{.name = "held.bin", .content = content});
  service.add_document("o1", DocumentSpec{.name = "later.bin", .content = content});
  auto agent = start_as_user();
  sign_in(*agent);
  const fs::path held = folder() / "held.bin";
  const fs::path later = folder() / "later.bin";
  ASSERT_TRUE(made(held, content.size()));
  ASSERT_TRUE(made(later, content.size()));
  for (fs::path p = folder(); p != dir.path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);

  service.inject("GET", "/content/.*", FakeFault::hold());
  Reader blocked = start_cat(held, kUser);
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (service.held_requests() == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(service.held_requests(), 1u);

  ::kill(agent->pid(), SIGKILL);
  agent->wait();

  EXPECT_TRUE(eio(finish(blocked)));
  service.release_held();
  service.clear_faults();
  for (const uid_t uid : {uid_t{0}, kUser}) {
    SCOPED_TRACE(uid);
    EXPECT_TRUE(eio(cat(held, uid)));
    EXPECT_TRUE(eio(cat(later, uid)));
  }

  // A new agent of the same user takes the marks over and serves them once its drive is
  // connected; until then a reader gets EIO, and never anything but EIO or the bytes.
  agent = start_as_user();
  const auto until = std::chrono::steady_clock::now() + 60s;
  Read served;
  while (std::chrono::steady_clock::now() < until) {
    served = cat(later, kUser);
    if (served.exit_code == 0) break;
    ASSERT_TRUE(eio(served)) << served.err;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(served.exit_code, 0) << served.err;
  EXPECT_TRUE(served.out == content) << served.out.size() << " bytes";
  EXPECT_EQ(stop(*agent).exit_code, 0);

  // After a clean stop too.
  for (const uid_t uid : {uid_t{0}, kUser}) {
    SCOPED_TRACE(uid);
    EXPECT_TRUE(eio(cat(held, uid)));
  }
}

}  // namespace
}  // namespace yavorn::test
