// The agent's data folder as another local user could prepare it: folders on its way that
// others can change, and links planted under the names of the files the agent writes there.
// The agent runs as root here (as it does for on-demand reads), or as an unused uid through
// setpriv; canaries are checked byte for byte, with their mode and owner, afterwards.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/agent_fixture.h"
#include "log/writer.h"
#include "support/canary.h"

namespace yavorn::test {
namespace {

namespace fs = std::filesystem;

// Uids and gids no account on a test machine has.
constexpr uid_t kUser = 54321;
constexpr uid_t kOtherUser = 54322;

// Today's and tomorrow's log file names: a run across UTC midnight opens the second.
std::vector<std::string> log_names_around_now() {
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return {log::log_file_name(today), log::log_file_name(today + std::chrono::days(1))};
}

class DataFolderE2E : public AgentTest {
 protected:
  ProcessResult run_agent(const fs::path& data_dir, const std::string& input,
                          const std::vector<std::string>& prefix = {}) const {
    ProcessOptions options;
    std::string program = YAVORN_SYNC_BINARY;
    if (!prefix.empty()) {
      program = prefix.front();
      options.args.assign(prefix.begin() + 1, prefix.end());
      options.args.push_back(YAVORN_SYNC_BINARY);
    }
    for (const std::string& arg :
         {std::string("--data-dir"), data_dir.string(), std::string("--roots-dir"), roots.string(),
          std::string("--api-base"), api_base}) {
      options.args.push_back(arg);
    }
    options.input = input;
    options.env = {{"YAVORN_SYNC_LOG", std::nullopt}};
    options.timeout = std::chrono::seconds(60);
    return run_process(program, options);
  }

  static std::string refusal(const fs::path& data_dir) {
    return fmt::format(
        "yavorn-sync: cannot open state: the data folder {} can be changed by other users\n",
        data_dir.string());
  }

  // Writes a root-owned 0600 canary and returns it.
  fs::path canary(const std::string& name) const {
    const fs::path path = dir / "canaries" / name;
    write_file(path, "root's own bytes: " + name + "\n");
    ::chmod(path.c_str(), 0600);
    return path;
  }
};

TEST_F(DataFolderE2E, AFolderOthersCanChangeOnTheWayIsRefusedBeforeAnythingIsMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to other uids";
  const struct {
    const char* name;
    // Prepares `chain` (an existing folder above the data folder) and returns the data folder.
    std::function<fs::path(const fs::path& chain)> arrange;
  } cases[] = {
      {"parent owned by another user",
       [](const fs::path& chain) {
         EXPECT_EQ(::chown(chain.c_str(), kUser, kUser), 0);
         return chain / "data";
       }},
      {"parent writable by everyone, not sticky",
       [](const fs::path& chain) {
         ::chmod(chain.c_str(), 0777);
         return chain / "data";
       }},
      {"parent writable by a group that is not the agent's",
       [](const fs::path& chain) {
         EXPECT_EQ(::chown(chain.c_str(), 0, kUser), 0);
         ::chmod(chain.c_str(), 0775);
         return chain / "data";
       }},
      {"sticky parent owned by another user",
       [](const fs::path& chain) {
         EXPECT_EQ(::chown(chain.c_str(), kUser, kUser), 0);
         ::chmod(chain.c_str(), 01777);
         return chain / "data";
       }},
      {"data folder itself writable by everyone",
       [](const fs::path& chain) {
         fs::create_directories(chain / "data");
         ::chmod((chain / "data").c_str(), 0757);
         return chain / "data";
       }},
      {"data folder owned by another user",
       [](const fs::path& chain) {
         fs::create_directories(chain / "data");
         EXPECT_EQ(::chown((chain / "data").c_str(), kUser, kUser), 0);
         return chain / "data";
       }},
      {"a folder two levels up, reached through a link",
       [&](const fs::path& chain) {
         fs::create_directories(chain / "real" / "inner");
         ::chmod((chain / "real").c_str(), 0777);
         fs::create_symlink(chain / "real" / "inner", dir / "link");
         return dir / "link" / "data";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path chain = dir / c.name;
    fs::create_directories(chain);
    const fs::path data_dir = c.arrange(chain);
    const ProcessResult result = run_agent(data_dir, R"({"id":1,"cmd":"shutdown"})"
                                                     "\n");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, refusal(data_dir));
    EXPECT_FALSE(fs::exists(data_dir / "logs"));
    EXPECT_FALSE(fs::exists(data_dir / "sync.db"));
    std::error_code ignored;
    fs::remove(dir / "link", ignored);
  }
}

TEST_F(DataFolderE2E, ASoundChainIsUsedAndWhatTheAgentMakesIsItsUsersAlone) {
  // A sticky folder of root's that everyone may write (as /tmp is) is sound on the way.
  const fs::path shared = dir / "shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  const fs::path data_dir = shared / "agent" / "data";
  const ProcessResult result = run_agent(data_dir, R"({"id":1,"cmd":"status"})"
                                                   "\n"
                                                   R"({"id":2,"cmd":"shutdown"})"
                                                   "\n");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(mode_of(shared / "agent"), 0700u);
  EXPECT_EQ(mode_of(data_dir), 0700u);
  EXPECT_EQ(mode_of(data_dir / "logs"), 0700u);
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data_dir)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
  }
  // The store, the lock, the icon and the day's log at least.
  EXPECT_GE(files, 4u);
}

TEST_F(DataFolderE2E, AnOrdinaryUserIsHeldToTheSameRule) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another uid";
  // Reachable by the other uid: the temp folder is root's 0700.
  ::chmod(dir.path().c_str(), 0755);
  const fs::path home = dir / "user";
  fs::create_directories(home / "state");
  for (const fs::path& p : {home, home / "state"}) {
    ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0);
  }
  fs::create_directories(dir / "other");
  ASSERT_EQ(::chown((dir / "other").c_str(), kOtherUser, kOtherUser), 0);
  ::chmod((dir / "other").c_str(), 0755);
  fs::create_directories(dir / "other" / "mine");
  ASSERT_EQ(::chown((dir / "other" / "mine").c_str(), kUser, kUser), 0);

  const std::vector<std::string> as_user = {"/usr/bin/setpriv",
                                            fmt::format("--reuid={}", kUser),
                                            fmt::format("--regid={}", kUser),
                                            "--clear-groups",
                                            "/usr/bin/env",
                                            "HOME=" + home.string(),
                                            "XDG_STATE_HOME=" + (home / "state").string(),
                                            "XDG_DATA_HOME=" + (home / "share").string()};
  const std::string input = R"({"id":1,"cmd":"shutdown"})"
                            "\n";
  // Its own folder under root's: used.
  const ProcessResult own = run_agent(home / "data", input, as_user);
  EXPECT_EQ(own.exit_code, 0) << own.err;
  struct stat st {};
  ASSERT_EQ(::stat((home / "data" / "sync.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Its own folder under another user's: refused.
  const ProcessResult under_other = run_agent(dir / "other" / "mine" / "data", input, as_user);
  EXPECT_EQ(under_other.exit_code, 1);
  EXPECT_EQ(under_other.err, refusal(dir / "other" / "mine" / "data"));
  EXPECT_FALSE(fs::exists(dir / "other" / "mine" / "data"));
}

TEST_F(DataFolderE2E, LinksPlantedUnderItsFileNamesAreNeverWrittenThrough) {
  const std::string input = R"({"id":1,"cmd":"status"})"
                            "\n"
                            R"({"id":2,"cmd":"shutdown"})"
                            "\n";
  // The icon: replaced by the agent's own file; the run goes on.
  {
    const fs::path target = canary("icon");
    const Canary before = canary_at(target);
    fs::create_directories(data / "logs");
    fs::create_symlink(target, data / "register-column.ico");
    const ProcessResult result = run_agent(data, input);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(canary_at(target), before);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data / "register-column.ico")));
    EXPECT_EQ(mode_of(data / "register-column.ico"), 0600u);
  }
  // The day's log: the agent will not log into someone else's file, so it does not start.
  {
    const fs::path target = canary("log");
    const Canary before = canary_at(target);
    for (const std::string& name : log_names_around_now()) {
      fs::remove(data / "logs" / name);
      fs::create_symlink(target, data / "logs" / name);
    }
    const ProcessResult result = run_agent(data, input);
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_NE(result.err.find("cannot open the log file"), std::string::npos) << result.err;
    EXPECT_EQ(canary_at(target), before);
    for (const std::string& name : log_names_around_now()) fs::remove(data / "logs" / name);
  }
  // The store and its journal files: the state cannot be opened.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    const fs::path target = canary(std::string("store") + suffix);
    // An empty file is what SQLite would make a database of.
    write_file(target, "");
    const Canary before = canary_at(target);
    const fs::path planted = data / (std::string("sync.db") + suffix);
    fs::remove(planted);
    fs::create_symlink(target, planted);
    const ProcessResult result = run_agent(data, input);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, fmt::format("yavorn-sync: cannot open state: store: {} is not a regular "
                                      "file\n",
                                      planted.string()));
    EXPECT_EQ(canary_at(target), before);
    fs::remove(planted);
  }
}

}  // namespace
}  // namespace yavorn::test
