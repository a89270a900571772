// The agent as a broken machine or a careless user starts it: standard output closed, a second
// agent on the same data folder (and the maintenance mode beside a running agent), a vault file
// that is not a vault, and an API base carrying a password.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/agent_fixture.h"
#include "host/user/credentials.h"
#include "host/user/sync_roots.h"

namespace yavorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets or clears the immutable attribute (root ignores mode bits); false where it cannot.
bool set_immutable(const fs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

class HostileStartE2E : public AgentTest {
 protected:
  fs::path vault_file() const { return dir / "state" / "yavorn-host" / "credentials.json"; }

  std::string all_logs() const {
    std::string text;
    for (const std::string& line : log_lines()) text += line + "\n";
    return text;
  }

  // Runs the agent with `input` on standard input, standard output closed from the start and
  // standard error collected; the exit code and what standard error received.
  std::pair<int, std::string> run_without_stdout(const std::string& input) const {
    int in[2];
    int err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> args = {YAVORN_SYNC_BINARY};
    for (const std::string& arg : agent_args()) args.push_back(arg);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::close(STDOUT_FILENO);
      ::unsetenv("YAVORN_SYNC_LOG");
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(err[1]);
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    std::string error_text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) error_text.append(buffer, n);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, error_text};
  }

  ProcessResult run_maintenance() const {
    ProcessOptions options;
    options.args = {"--unregister-all", "--data-dir", data.string(), "--roots-dir", roots.string()};
    options.env = {{"USERPROFILE", std::nullopt}};
    return run_process(YAVORN_SYNC_BINARY, options);
  }
};

TEST_F(HostileStartE2E, RepliesNeverReachTheLogWhenStandardOutputIsClosed) {
  const auto [code, error_text] = run_without_stdout(
      "{\"id\":1,\"cmd\":\"status\"}\n"
      "{\"id\":2,\"cmd\":\"credential.set\",\"clientId\":\"c\",\"refreshToken\":\"secret-rt\"}\n"
      "{\"id\":3,\"cmd\":\"shutdown\"}\n");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(error_text, "");
  // Every file of the log folder holds log lines only.
  for (const auto& entry : fs::directory_iterator(data / "logs")) {
    const std::string text = read_file(entry.path());
    EXPECT_EQ(text.find("\"ok\""), std::string::npos) << text;
    EXPECT_EQ(text.find("secret-rt"), std::string::npos) << text;
  }
  // A pass woken by the credential may end after it; the shutdown is logged all the same.
  const auto lines = log_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), " INFO yavorn_sync::ipc: shutdown requested"),
            lines.end());
  // The requests were carried out all the same.
  EXPECT_EQ(*vault().load(), (StoredCredential{"c", "secret-rt", api_base}));
}

TEST_F(HostileStartE2E, ASecondAgentOnTheDataFolderIsRefused) {
  ASSERT_TRUE(vault().save({"c", "t", api_base}));
  fs::create_directories(roots / "Alpha");
  host::sync_roots::SyncRootRecord record;
  record.id = "Yavorn!S-1-5-21-1!o1";
  record.path = (roots / "Alpha").string();
  record.display_name = "Alpha";
  ASSERT_EQ(host::sync_roots::register_root(record), 0);

  auto first = start();
  EXPECT_EQ(ask_json(*first, R"({"id":1,"cmd":"status"})")["ok"], true);

  ProcessOptions options;
  options.args = agent_args();
  const ProcessResult second = run_process(YAVORN_SYNC_BINARY, options);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "yavorn-sync: another agent is running with this data folder\n");

  // The maintenance mode touches nothing while the agent runs.
  const ProcessResult maintenance = run_maintenance();
  EXPECT_EQ(maintenance.exit_code, 1);
  EXPECT_EQ(maintenance.out, "");
  EXPECT_EQ(maintenance.err, "yavorn-sync: another agent is running with this data folder\n");
  EXPECT_EQ(host::sync_roots::list()->size(), 1u);
  EXPECT_TRUE(vault().load()->has_value());
  EXPECT_TRUE(fs::is_directory(roots / "Alpha"));

  // The first goes on serving, and once it has ended the folder is free again.
  EXPECT_EQ(ask_json(*first, R"({"id":2,"cmd":"sync.now"})")["ok"], true);
  EXPECT_EQ(stop(*first).exit_code, 0);
  EXPECT_EQ(run_maintenance().exit_code, 0);
  EXPECT_TRUE(host::sync_roots::list()->empty());
  EXPECT_FALSE(vault().load()->has_value());
  auto again = start();
  EXPECT_EQ(ask_json(*again, R"({"id":1,"cmd":"status"})")["ok"], true);
  EXPECT_EQ(stop(*again).exit_code, 0);
}

TEST_F(HostileStartE2E, ACorruptVaultIsSetAsideAndSigningInWorks) {
  fs::create_directories(vault_file().parent_path());
  write_file(vault_file(), "{\"version\":1,\"credentials\":[{\"blob\":\"7b");
  auto agent = start();
  EXPECT_EQ(ask_json(*agent, R"({"cmd":"status"})")["result"]["signedIn"], false);
  EXPECT_EQ(ask(*agent, R"({"id":1,"cmd":"credential.set","clientId":"c","refreshToken":"t"})"),
            R"({"id":1,"ok":true,"result":{"signedIn":true}})");
  EXPECT_EQ(stop(*agent).exit_code, 0);
  const auto lines = log_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines[1].starts_with(" WARN yavorn_host::credentials: ")) << lines[1];
  EXPECT_EQ(lines[2], " INFO yavorn_sync: no credential; waiting for the desktop app");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with(" WARN"); }),
            1);
  EXPECT_EQ(*vault().load(), (StoredCredential{"c", "t", api_base}));
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(vault_file().parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("credentials.json.unreadable-")) kept.push_back(name);
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(vault_file().parent_path() / kept[0]),
            "{\"version\":1,\"credentials\":[{\"blob\":\"7b");

  // The maintenance mode clears a corrupt vault too.
  write_file(vault_file(), "garbage");
  const ProcessResult maintenance = run_maintenance();
  EXPECT_EQ(maintenance.exit_code, 0);
  EXPECT_EQ(maintenance.err.find("could not clear the credential"), std::string::npos)
      << maintenance.err;
  EXPECT_FALSE(vault().load()->has_value());
}

TEST_F(HostileStartE2E, AnApiBaseWithAPasswordIsRefusedEverywhere) {
  const std::string with_password = "http://user:s3cret@127.0.0.1:9/api/";
  const std::string refusal = "an API base must not hold a user name or password";
  // On the command line.
  ProcessOptions options;
  options.args = {"--data-dir", data.string(), "--api-base", with_password};
  const ProcessResult refused = run_process(YAVORN_SYNC_BINARY, options);
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err, "yavorn-sync: --api-base: " + refusal + "\n");

  // In credential.set: nothing is stored, and nothing shows the password.
  {
    auto agent = start();
    EXPECT_EQ(ask(*agent, R"({"id":1,"cmd":"credential.set","clientId":"c","refreshToken":"t",)"
                          R"("apiBase":")" +
                              with_password + R"("})"),
              R"({"error":"api base: )" + refusal + R"(","id":1,"ok":false})");
    const auto status = ask(*agent, R"({"id":2,"cmd":"status"})");
    EXPECT_EQ(status.find("s3cret"), std::string::npos) << status;
    EXPECT_EQ(nlohmann::json::parse(status)["result"]["signedIn"], false);
    EXPECT_EQ(stop(*agent).exit_code, 0);
  }
  EXPECT_FALSE(vault().load()->has_value());

  // Stored by someone else: not restored, one warning without the URL.
  const std::string text = wire::write_stored_credential({"c", "t", with_password});
  host::Credential stored;
  stored.target_name = u"sync-engine.Yavorn Desktop Sync";
  stored.user_name = u"sync-engine";
  stored.persist = host::CRED_PERSIST_ENTERPRISE;
  for (const char ch : text) {
    stored.credential_blob.push_back(static_cast<std::uint8_t>(ch));
    stored.credential_blob.push_back(0);
  }
  ASSERT_EQ(host::cred_write(stored, 0), host::ERROR_SUCCESS);
  fs::remove_all(data / "logs");
  {
    auto agent = start();
    EXPECT_EQ(ask_json(*agent, R"({"cmd":"status"})")["result"]["signedIn"], false);
    EXPECT_EQ(stop(*agent).exit_code, 0);
  }
  const auto lines = log_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            " WARN yavorn_sync: could not restore the credential error=api base: " + refusal);
  EXPECT_EQ(all_logs().find("s3cret"), std::string::npos);
}

TEST_F(HostileStartE2E, AStoreThatCannotBeWrittenEndsStartUpAtOnce) {
  {
    auto agent = start();
    EXPECT_EQ(stop(*agent).exit_code, 0);
  }
  if (!set_immutable(data / "sync.db", true)) GTEST_SKIP() << "no immutable attribute here";
  ProcessOptions options;
  options.args = agent_args();
  const ProcessResult result = run_process(YAVORN_SYNC_BINARY, options);
  set_immutable(data / "sync.db", false);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "yavorn-sync: cannot open state: store: attempt to write a readonly database\n");
}

}  // namespace
}  // namespace yavorn::test
