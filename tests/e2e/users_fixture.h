#pragma once
// The fixture of the end-to-end tests of what users' programs do in the running agent's drive:
// one organisation "Acme" (o1), the drive's organisation folder and a folder outside the
// drive, the agent on the test clock, and the service's and the drive's trees side by side.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/naming.h"
#include "e2e/agent_fixture.h"
#include "e2e/user_programs.h"
#include "host/cloud/placeholders.h"
#include "support/fake_service.h"

namespace yavorn::test {

using UserFiles = std::map<std::string, std::string>;  // path -> bytes; "/" for a folder

class UsersE2E : public AgentTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "fanotify pre-content events need root";
    service.add_organisation("o1", "Acme");
    std::filesystem::create_directories(outside());
  }

  // The agent with its queue on the test clock, so a back-off is ended, never waited for.
  std::unique_ptr<Child> start_agent() override {
    return std::make_unique<Child>(YAVORN_SYNC_BINARY, clocked_options());
  }
  void kill_agent(std::unique_ptr<Child>& agent) {
    ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
    agent->wait(std::chrono::seconds(60));
    agent.reset();
  }
  static ProcessResult end(Child& agent) {
    EXPECT_TRUE(agent.write(std::string(R"({"id":"bye","cmd":"shutdown"})") + "\n"));
    return agent.wait(std::chrono::seconds(60));
  }

  static bool placeholder(const std::filesystem::path& path) {
    const auto record = host::read_record(path.string());
    return record && record->kind == host::RecordKind::Placeholder;
  }

  UserFiles service_files() const {
    UserFiles files;
    for (const FakeItem& item : service.items("o1")) {
      if (item.path.rfind("Organisation/", 0) != 0) continue;
      files[item.path] = item.is_document() ? item.content : "/";
    }
    return files;
  }
  // The drive as the service should hold it: names never synced are left out with what
  // they hold.
  UserFiles drive_files() const {
    UserFiles files;
    std::error_code ec;
    const std::filesystem::path top = org();
    for (std::filesystem::recursive_directory_iterator it(top, ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (naming::is_ignored_name(name) || naming::is_local_temporary(name)) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      const std::string path =
          "Organisation/" + std::filesystem::relative(it->path(), top).string();
      // Links and special files are never synced (and a FIFO is never opened here either).
      if (it->is_symlink() || !(it->is_directory() || it->is_regular_file())) continue;
      files[path] = it->is_directory() ? std::string("/") : read_file(it->path());
    }
    return files;
  }
  bool settled() const { return queued().empty() && service_files() == drive_files(); }
  std::string describe() const {
    const auto show = [](const UserFiles& files) {
      std::string text;
      for (const auto& [path, bytes] : files) {
        text += "\n  " + path + (bytes == "/" ? "/" : " " + std::to_string(bytes.size()) + "b");
      }
      return text;
    };
    std::string text = "\nservice:" + show(service_files()) + "\ndrive:" + show(drive_files());
    text += "\nqueued:";
    for (const std::string& row : queued()) text += "\n  " + row;
    text += "\nlog:";
    for (const std::string& line : log_lines()) {
      if (line.find("DEBUG") == std::string::npos) text += "\n  " + line;
    }
    return text;
  }
  std::multiset<std::string> document_ids() const {
    std::multiset<std::string> ids;
    for (const FakeItem& item : service.items("o1")) {
      if (item.is_document()) ids.insert(item.id);
    }
    return ids;
  }

  std::filesystem::path org() const { return roots / "Acme" / "Organisation"; }
  std::filesystem::path outside() const { return dir / "outside"; }
  // Runs `script` in the drive's organisation folder, with OUT naming a folder outside it.
  Ran in_drive(const std::string& script) const {
    return shell("cd " + quoted(org()) + " && OUT=" + quoted(outside()) + " && export OUT && " +
                 script + " 2>&1");
  }
};

}  // namespace yavorn::test
