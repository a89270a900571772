#pragma once
// What the end-to-end tests of the agent mode and the maintenance mode share: a temp folder
// that also holds the per-user state (HOME and XDG_STATE_HOME point into it for this process
// and the agents it starts), the agent's data and roots folders, the fake service it signs in
// to, and a running agent whose replies are read past the events the sync loop sends.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/credential_store.h"
#include "host/reads/reads_wire.h"
#include "state/store.h"
#include "support/fake_service.h"
#include "support/process.h"
#include "support/reads_service.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "wire/token.h"

namespace yavorn::test {

class AgentTest : public ::testing::Test {
 protected:
  AgentTest() {
    for (const char* name : {"HOME", "XDG_STATE_HOME", host::reads_wire::kSocketVariable}) {
      const char* value = std::getenv(name);
      saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    std::filesystem::create_directories(dir / "home");
    start_reads_service();
  }
  ~AgentTest() override {
    reads_.reset();
    for (const auto& [name, value] : saved_env_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  std::vector<std::string> agent_args() const {
    return {"--data-dir", data.string(), "--roots-dir", roots.string(), "--api-base", api_base};
  }
  std::unique_ptr<Child> start() {
    ProcessOptions options;
    options.args = agent_args();
    options.env = {{"YAVORN_SYNC_LOG", std::nullopt}};
    auto agent = std::make_unique<Child>(YAVORN_SYNC_BINARY, options);
    held_events().erase(agent.get());
    return agent;
  }

  // The agent as a suite starts it, logging its decisions too; a suite that needs more (a test
  // clock) starts it its own way.
  virtual std::unique_ptr<Child> start_agent() {
    ProcessOptions options;
    options.args = agent_args();
    options.env = {{"YAVORN_SYNC_LOG", "debug"}};
    return std::make_unique<Child>(YAVORN_SYNC_BINARY, options);
  }
  // The agent as start_agent starts it, with its queue reading the time through the test
  // clock (YAVORN_SYNC_TEST_CLOCK_FILE: seconds added to the system clock), which
  // move_queue_clock_on turns forward so that a back-off is over at once, never waited for.
  ProcessOptions clocked_options() const {
    ProcessOptions options;
    options.args = agent_args();
    options.env = {{"YAVORN_SYNC_LOG", "debug"},
                   {"YAVORN_SYNC_TEST_CLOCK_FILE", queue_clock_file.string()}};
    return options;
  }
  // Beyond the longest back-off (an hour) of every row failed so far.
  void move_queue_clock_on() {
    queue_clock_offset += 3700;
    const std::filesystem::path next = queue_clock_file.string() + ".next";
    {
      std::ofstream out(next);
      out << queue_clock_offset;
    }
    std::filesystem::rename(next, queue_clock_file);
  }
  // Wakes passes (through wake_pass), with every back-off over, until `done` holds.
  bool drive_until(Child& agent, const std::function<bool()>& done) {
    int looks = 0;
    return eventually([&] {
      if (done()) return true;
      if (looks++ % 20 == 0) {
        move_queue_clock_on();
        wake_pass(agent);
      }
      return false;
    });
  }
  // How drive_until wakes a pass: the reply is left to the next `ask`, which passes it over.
  virtual void wake_pass(Child& agent) {
    EXPECT_TRUE(agent.write(std::string(R"({"id":"w","cmd":"sync.now"})") + "\n"));
  }

  // The operations waiting in the queue of organisation o1, as "kind payload".
  std::vector<std::string> queued() const {
    std::vector<std::string> rows;
    const auto ops = open_store().pending_ops("o1");
    EXPECT_TRUE(ops);
    if (ops) {
      for (const auto& op : *ops) rows.push_back(op.kind + " " + op.payload);
    }
    return rows;
  }

  // Every request that could change something on the service (the token refresh aside).
  std::vector<std::string> writes() const {
    std::vector<std::string> found;
    for (const auto& request : service.requests()) {
      if (request.method != "GET" && request.path != "/oauth/token") {
        found.push_back(request.method + " " + request.path);
      }
    }
    return found;
  }

  // Starts the agent, signs it in and waits for its first pass to end.
  std::unique_ptr<Child> start_signed_in() {
    auto agent = start_agent();
    held_events().erase(agent.get());
    sign_in(*agent);
    EXPECT_FALSE(next_event(*agent, "status").is_null());
    return agent;
  }
  void sign_in(Child& agent) {
    ASSERT_EQ(ask(agent, R"({"cmd":"credential.set","clientId":"c","refreshToken":")" +
                             service.issue_refresh_token("c") + R"(","apiBase":")" +
                             service.base_url() + R"("})"),
              R"({"id":null,"ok":true,"result":{"signedIn":true}})");
  }

  // The local watch and the passes run on their own: their effects are awaited, never timed.
  // A look (the tree, the log, the service's items) costs more than a step of the agent, so
  // it is taken gently.
  static bool eventually(const std::function<bool()>& done) {
    return ::yavorn::test::eventually(done, std::chrono::seconds(90),
                                      std::chrono::milliseconds(50));
  }
  // The same for what a pass brings about: the sync loop is woken every two seconds meanwhile.
  static bool eventually(Child& agent, const std::function<bool()>& done) {
    auto wake = std::chrono::steady_clock::now();
    return ::yavorn::test::eventually(
        [&] {
          if (done()) return true;
          if (std::chrono::steady_clock::now() >= wake) {
            ask(agent, R"({"id":"w","cmd":"sync.now"})");
            wake = std::chrono::steady_clock::now() + std::chrono::seconds(2);
          }
          return false;
        },
        std::chrono::seconds(120), std::chrono::milliseconds(50));
  }

  // The credential store the agent uses, seen from this process.
  static KeyringCredentialStore vault() {
    return KeyringCredentialStore(
        StoredCredentialText{wire::write_stored_credential, wire::read_stored_credential});
  }

  // Sends one request line and returns the next reply line. A pass the test did not ask for (a
  // wake stored before, the local watch) may send events before the reply comes: those that
  // tell of a change (signed out, access withdrawn, ...) are held for next_event; a "status"
  // is dropped, as a test waiting for one wants the report of a pass after its request.
  static std::string ask(Child& agent, const std::string& request) {
    EXPECT_TRUE(agent.write(request + "\n"));
    for (;;) {
      // Generous: an agent under the sanitizers on a loaded machine can be slow to start.
      const std::optional<std::string> line = agent.read_line(kAgentPatience);
      if (!line) {
        ADD_FAILURE() << "no reply to " << request;
        return {};
      }
      nlohmann::json value = nlohmann::json::parse(*line);
      if (value.contains("ok")) return *line;
      if (value.value("event", "") != "status") held_events()[&agent].push_back(std::move(value));
    }
  }
  // The next event of `kind`, the held ones first (replies and other events are passed over);
  // null when the output ends first.
  static nlohmann::json next_event(Child& agent, const std::string& kind) {
    auto& held = held_events()[&agent];
    while (!held.empty()) {
      nlohmann::json value = std::move(held.front());
      held.pop_front();
      if (value.value("event", "") == kind) return value;
    }
    // A pass can take a while on a small, loaded machine under the sanitizers.
    while (const std::optional<std::string> line = agent.read_line(kAgentPatience)) {
      nlohmann::json value = nlohmann::json::parse(*line);
      if (value.value("event", "") == kind) return value;
    }
    ADD_FAILURE() << "no " << kind << " event";
    return nullptr;
  }
  static nlohmann::json ask_json(Child& agent, const std::string& request) {
    const std::string line = ask(agent, request);
    return line.empty() ? nlohmann::json() : nlohmann::json::parse(line);
  }

  // Asks the agent to end and waits for it.
  static ProcessResult stop(Child& agent) {
    EXPECT_EQ(ask(agent, R"({"id":"bye","cmd":"shutdown"})"),
              R"({"id":"bye","ok":true,"result":{"shuttingDown":true}})");
    return agent.wait(std::chrono::seconds(60));
  }

  // The agent's store, opened beside the running agent.
  state::Store open_store() const {
    auto opened = state::Store::open(data / "sync.db");
    EXPECT_TRUE(opened) << opened.error().display();
    return std::move(*opened);
  }

  void sync_now(Child& agent) {
    ASSERT_EQ(ask(agent, R"({"id":"w","cmd":"sync.now"})"),
              R"({"id":"w","ok":true,"result":{"woken":true}})");
  }

  // Whether a line of the log holds `part`, waiting for it as `log_shows` does.
  bool logged(const std::string& part) const {
    return log_shows([&](const std::string& line) { return line.find(part) != std::string::npos; });
  }

  // The log has a writer thread of its own, so a line can reach the file after the report that
  // follows it: waits up to a minute for a line that `match` accepts.
  bool log_shows(const std::function<bool(const std::string&)>& match) const {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const auto lines = log_lines();
      if (std::any_of(lines.begin(), lines.end(), match)) return true;
      if (std::chrono::steady_clock::now() >= limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The messages (level, target and message onwards) of every line of the data folder's logs.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    const auto folder = data / "logs";
    if (!std::filesystem::exists(folder)) return lines;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      files.push_back(entry.path());
    }
    // Named by date: in name order, the lines are in time order.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      const std::string text = read_file(file);
      std::size_t start = 0;
      while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        // "2025-01-31T09:15:02.123456Z " comes first.
        if (end - start > 28) lines.push_back(text.substr(start + 28, end - start - 28));
        start = end + 1;
      }
    }
    return lines;
  }

  // A reads service of the test's own, on its own socket, for the agents it starts: without
  // it a root agent would start one on the machine's socket.
  void start_reads_service() {
    ::setenv(host::reads_wire::kSocketVariable, (dir / "run" / "reads.sock").c_str(), 1);
    if (pre_content_unavailable(dir.path())) return;
    std::filesystem::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0755);
    reads_ = std::make_unique<ReadsService>(
        ReadsService::Config{dir / "run" / "reads.sock", dir / "reads-state", {}});
    if (!reads_->start()) {
      ADD_FAILURE() << "the reads service did not start: " << reads_->errors();
      reads_.reset();
    }
  }

  BuildDir dir;
  std::unique_ptr<ReadsService> reads_;
  std::filesystem::path data = dir / "data";
  std::filesystem::path roots = dir / "home" / "Yavorn Drive";
  std::string api_base = "http://127.0.0.1:9/api/";
  FakeService service;
  std::filesystem::path queue_clock_file = dir / "queue-clock";
  std::int64_t queue_clock_offset = 0;

 private:
  // By agent; an agent's entry is emptied when it starts, as a new one may reuse the address.
  static std::map<const Child*, std::deque<nlohmann::json>>& held_events() {
    static std::map<const Child*, std::deque<nlohmann::json>> held;
    return held;
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace yavorn::test
