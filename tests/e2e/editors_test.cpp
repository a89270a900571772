// What users' editors and shells leave in the running agent's drive: names the service does not
// take are told once in the log and never sent, and vim's swap file never becomes a document
// while vim has a file open. Root only (fanotify pre-content events let programs read
// online-only files).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_fixture.h"
#include "e2e/user_programs.h"
#include "host/cloud/placeholders.h"
#include "support/fake_service.h"

namespace yavorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A program started in a folder of the drive, reading its standard input from the test: it
// keeps what it opened open until it has read every line the test gives it.
class Session {
 public:
  Session(const fs::path& folder, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int in[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      if (::chdir(folder.c_str()) != 0) ::_exit(126);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    in_ = in[1];
  }
  ~Session() { finish(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void command(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Ends its input and returns its exit code.
  int finish() {
    if (in_ >= 0) {
      ::close(in_);
      in_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return code_;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int code_ = -1;
};

bool have_vim() {
  return shell("command -v vim").exit_code == 0;
}

class EditorsE2E : public AgentTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "fanotify pre-content events need root";
    service.add_organisation("o1", "Acme");
  }
  bool service_has(const std::string& path, const std::string& content) const {
    const auto item = service.item_at("o1", path);
    return item && item->is_document() && item->content == content;
  }
  // The paths of the organisation's documents on the service, in order.
  std::vector<std::string> service_documents() const {
    std::vector<std::string> paths;
    for (const FakeItem& item : service.items("o1")) {
      if (item.is_document()) paths.push_back(item.path);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  std::string dump() const { return ::testing::PrintToString(log_lines()); }

  fs::path folder() const { return roots / "Acme" / "Organisation"; }
};

TEST_F(EditorsE2E, ANameTheServiceDoesNotTakeIsToldOnceAndNeverSent) {
  auto agent = start_signed_in();
  ASSERT_TRUE(eventually([&] { return fs::is_directory(folder()); }));
  const std::vector<std::pair<std::string, std::string>> names = {{"a*b.txt", "*"},
                                                                  {"why?.txt", "?"}};
  for (const auto& [name, character] : names) {
    const Ran made = shell("printf 'kept here' > " + quoted(folder() / name));
    ASSERT_EQ(made.exit_code, 0) << made.out;
  }
  // Written after them: once it is on the service, the intake has been past the others.
  ASSERT_EQ(shell("printf 'sent' > " + quoted(folder() / "plain.txt")).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return service_has("Organisation/plain.txt", "sent"); })) << dump();

  for (const auto& [name, character] : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(log_shows([&](const std::string& line) {
      return line ==
             " INFO yavorn_sync::writeback: not synced: the name holds a character the service "
             "does not take path=\"Organisation/" +
                 name + "\" character=\"" + character + "\"";
    })) << dump();
    EXPECT_TRUE(fs::exists(folder() / name));
  }
  sync_now(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());
  EXPECT_EQ(service_documents(), std::vector<std::string>{"Organisation/plain.txt"});
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

TEST_F(EditorsE2E, VimsSwapFileIsNeverSentWhileVimHasTheFileOpen) {
  if (!have_vim()) GTEST_SKIP() << "vim is not installed";
  service.add_document("o1", {.name = "notes.txt", .content = "first draft\n"});
  auto agent = start_signed_in();
  ASSERT_TRUE(eventually([&] { return fs::exists(folder() / "notes.txt"); }));
  // Read first: an online-only file is read-only until its bytes are on the disk.
  ASSERT_EQ(shell("cat " + quoted(folder() / "notes.txt")).out, "first draft\n");

  // vim in Ex mode, its commands from the test: it keeps the file and its swap file open.
  Session vim(folder(), {"vim", "-u", "NONE", "-i", "NONE", "-N", "-e", "-s", "notes.txt"});
  ASSERT_TRUE(eventually([&] { return fs::exists(folder() / ".notes.txt.swp"); }));
  // Written while the swap file is there, and two passes after it reached the service.
  ASSERT_EQ(shell("printf 'sent' > " + quoted(folder() / "later.txt")).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return service_has("Organisation/later.txt", "sent"); })) << dump();
  sync_now(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());
  sync_now(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());
  EXPECT_TRUE(fs::exists(folder() / ".notes.txt.swp")) << "vim still has the file open";

  vim.command("s/first/second/");
  vim.command("wq");
  ASSERT_EQ(vim.finish(), 0);
  EXPECT_FALSE(fs::exists(folder() / ".notes.txt.swp"));
  ASSERT_TRUE(eventually([&] { return service_has("Organisation/notes.txt", "second draft\n"); }))
      << dump();
  EXPECT_EQ(service_documents(),
            (std::vector<std::string>{"Organisation/later.txt", "Organisation/notes.txt"}));
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

TEST_F(EditorsE2E, VimsSaveThatKeepsABackupIsANewRevisionOfTheSameDocument) {
  if (!have_vim()) GTEST_SKIP() << "vim is not installed";
  const std::string doc = service.add_document("o1", {.name = "notes.txt", .content = "first\n"});
  auto agent = start_signed_in();
  ASSERT_TRUE(eventually([&] { return fs::exists(folder() / "notes.txt"); }));
  // Read first: an online-only file is read-only until its bytes are on the disk.
  ASSERT_EQ(shell("cat " + quoted(folder() / "notes.txt")).out, "first\n");

  // vim renames the file to "notes.txt~" and writes a new "notes.txt" (its default skips
  // backups of files under /tmp, where the drive may be).
  const Ran saved = shell("cd " + quoted(folder()) +
                          " && vim -u NONE -i NONE -N -e -s -c 'set backup backupcopy=no "
                          "backupskip=' -c 's/first/second/' -c wq notes.txt");
  ASSERT_EQ(saved.exit_code, 0) << saved.out;
  ASSERT_EQ(read_file(folder() / "notes.txt~"), "first\n");
  ASSERT_TRUE(eventually([&] {
    const auto item = service.item("o1", FakeKind::Document, doc);
    return item && item->content == "second\n";
  })) << dump();
  sync_now(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());

  const auto item = service.item("o1", FakeKind::Document, doc);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->path, "Organisation/notes.txt");
  EXPECT_EQ(item->version, 2);
  EXPECT_EQ(service_documents(), std::vector<std::string>{"Organisation/notes.txt"});
  EXPECT_EQ(read_file(folder() / "notes.txt"), "second\n");
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

}  // namespace
}  // namespace yavorn::test
