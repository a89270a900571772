// The soak: the built agent killed (SIGKILL) at a moment drawn from a seed while it projects,
// hydrates, writes back and follows moves, met by a faulty service, a full disk and a store it
// cannot write; then restarted and settled, after which nothing may be lost or doubled.
//
// Every cycle prints its seed. YAVORN_SOAK_CYCLES sets the cycles per scenario (1 by default),
// YAVORN_SOAK_SEED the seed the cycles' seeds are drawn from (a fixed one by default),
// YAVORN_SOAK_REPLAY one cycle's seed to run again; YAVORN_SOAK_STRICT=1 fails the scenarios
// marked with an open fault too.
// scripts/soak runs many cycles and sums up the violations per scenario.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e/agent_fixture.h"
#include "e2e/user_programs.h"
#include "host/cloud/placeholders.h"
#include "support/fake_service.h"
#include "support/patterned.h"
#include "support/wait.h"

namespace yavorn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kOrg = "o1";
constexpr const char* kOrgName = "Acme";

// --- settings from the environment ----------------------------------------------------------

std::optional<std::uint64_t> env_number(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::strtoull(text, nullptr, 0);
}

int cycles() {
  if (env_number("YAVORN_SOAK_REPLAY")) return 1;
  return static_cast<int>(env_number("YAVORN_SOAK_CYCLES").value_or(1));
}

std::uint64_t base_seed() {
  static const std::uint64_t seed = [] {
    // CI runs the same cycles every time, so only a change can turn it red; scripts/soak
    // draws a new seed for each run by hand.
    const std::uint64_t drawn = env_number("YAVORN_SOAK_SEED").value_or(20261213);
    std::cout << "[soak] base seed " << drawn << " (YAVORN_SOAK_SEED=" << drawn
              << " runs these cycles again)\n";
    return drawn;
  }();
  return seed;
}

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::uint64_t cycle_seed(const std::string& scenario, int cycle) {
  if (const auto replay = env_number("YAVORN_SOAK_REPLAY")) return *replay;
  return mix(base_seed() ^ mix(std::hash<std::string>{}(scenario)) ^ mix(cycle));
}

// A program reading a file to its end: what it got and how it ended.
struct Reader {
  pid_t pid = -1;
  fs::path out;

  static Reader start(const fs::path& file, const fs::path& out) {
    Reader r;
    r.out = out;
    // What it says on failure, beside what it read.
    const std::string said = out.string() + ".err";
    r.pid = ::fork();
    if (r.pid == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, STDOUT_FILENO);
      const int err = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, STDERR_FILENO);
      ::execl("/bin/cat", "cat", file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return r;
  }
  int finish() const {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

class Soak : public AgentTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the agent's reads of online-only files need root";
    service.add_organisation(kOrg, kOrgName);
  }

  // Draws this cycle's seed and prints it with the way to run the cycle again.
  void begin(const std::string& scenario) {
    scenario_ = scenario;
    seed_ = cycle_seed(scenario, GetParam());
    random_.seed(seed_);
    std::cout << "[soak] " << scenario << " cycle " << GetParam() << " seed " << seed_ << "\n";
  }

  std::uint64_t draw(std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random_);
  }

  // The end of a cycle: the violations found, a replay line, and the verdict. A scenario that
  // shows a fault still open elsewhere names it and is skipped unless YAVORN_SOAK_STRICT is set.
  void verdict(const std::vector<std::string>& violations,
               const std::optional<std::string>& open_fault = std::nullopt) {
    std::cout << "[soak] result scenario=" << scenario_ << " seed=" << seed_
              << " violations=" << violations.size() << "\n";
    if (violations.empty()) return;
    std::string text;
    for (const auto& v : violations) text += "  " + v + "\n";
    const std::string replay = "YAVORN_SOAK_REPLAY=" + std::to_string(seed_) + " " +
                               program_invocation_name + " --gtest_filter='*." + scenario_ + "/*'";
    if (open_fault && env_number("YAVORN_SOAK_STRICT").value_or(0) == 0) {
      GTEST_SKIP() << "expected to fail while this fault is open: " << *open_fault << "\n"
                   << text << "replay: " << replay << "\nlog tail:\n"
                   << log_tail();
    }
    ADD_FAILURE() << "violations:\n"
                  << text << "replay: " << replay << "\nlog tail:\n"
                  << log_tail();
  }

  std::string log_tail() const {
    const auto lines = log_lines();
    std::string text;
    for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) {
      text += lines[i] + "\n";
    }
    return text;
  }

  // --- the agent ----------------------------------------------------------------------------

  std::unique_ptr<Child> launch() {
    ProcessOptions options;
    options.args = agent_args();
    options.env = {{"YAVORN_SYNC_LOG", "info"}};
    return std::make_unique<Child>(YAVORN_SYNC_BINARY, options);
  }

  // Sends a request and reads up to its reply.
  json request(Child& agent, const std::string& line) {
    EXPECT_TRUE(agent.write(line + "\n"));
    while (const auto read = agent.read_line(kAgentPatience)) {
      json value = json::parse(*read, nullptr, false);
      if (value.is_object() && value.contains("ok")) return value;
    }
    return nullptr;
  }

  // Signed in without waiting for the first pass: a kill may come in the middle of it.
  std::unique_ptr<Child> launch_signed_in() {
    auto agent = launch();
    sign_in(*agent);
    return agent;
  }

  // Wakes a pass and waits for its report (a status, or an error while the service fails).
  bool pass(Child& agent) {
    if (request(agent, R"({"id":"w","cmd":"sync.now"})").is_null()) return false;
    while (const auto read = agent.read_line(kAgentPatience)) {
      const json value = json::parse(*read, nullptr, false);
      if (!value.is_object()) continue;
      const std::string event = value.value("event", "");
      if (event == "status" || event == "error") return true;
    }
    return false;
  }

  void kill(std::unique_ptr<Child>& agent) {
    ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
    std::cout << "[soak] kill scenario=" << scenario_ << "\n";
    const ProcessResult ended = agent->wait(60s);
    // What a killed agent said on its way (a sanitizer's report, a start-up failure).
    if (!ended.err.empty()) std::cout << "[soak] the killed agent's stderr:\n" << ended.err;
    agent.reset();
  }

  // Passes until every invariant holds or the time is up; the violations left. A sound agent
  // settles in a few passes, so the limit only matters on a loaded machine or for a fault.
  std::vector<std::string> settle(Child& agent, const std::map<std::string, std::string>& model,
                                  std::chrono::seconds limit = kAgentPatience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> found;
    for (;;) {
      if (!pass(agent)) return {"the agent answers no more"};
      found = check(model);
      if (found.empty() || std::chrono::steady_clock::now() > end) return found;
    }
  }

  // --- what must hold -----------------------------------------------------------------------

  fs::path drive() const { return roots / kOrgName; }

  // Folders end in "/"; items of the "Organisation/" tree only.
  std::map<std::string, std::string> service_tree(std::vector<std::string>& doubled) const {
    std::map<std::string, std::string> tree;
    for (const FakeItem& item : service.items(kOrg)) {
      if (item.path.rfind("Organisation/", 0) != 0) continue;
      const bool folder = item.kind == FakeKind::Folder;
      const std::string key = folder ? item.path + "/" : item.path;
      if (!tree.emplace(key, folder ? std::string() : item.content).second) {
        doubled.push_back(key);
      }
    }
    return tree;
  }

  std::set<std::string> drive_tree() const {
    std::set<std::string> tree;
    std::error_code ec;
    const fs::path top = drive() / "Organisation";
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
      // Lexical: an item the agent is making may be gone by the time it is looked at.
      const std::string relative = "Organisation/" + it->path().lexically_relative(top).string();
      std::error_code kind;
      tree.insert(it->is_directory(kind) ? relative + "/" : relative);
    }
    return tree;
  }

  std::vector<std::string> temp_files() const {
    static const std::regex temp(R"(.*(\.tmp\.[0-9]|\.tmp-[0-9]|\.yavorn-partial$).*)");
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir.path(), ec), end; !ec && it != end;
         it.increment(ec)) {
      if (std::regex_match(it->path().filename().string(), temp)) {
        found.push_back(it->path().lexically_relative(dir.path()).string());
      }
    }
    return found;
  }

  std::string integrity() const {
    sqlite3* db = nullptr;
    std::string result = "cannot open";
    if (sqlite3_open_v2((data / "sync.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_busy_timeout(db, 10000);
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW) {
        result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      } else {
        result = sqlite3_errmsg(db);
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return result;
  }

  std::vector<std::string> rows(const std::string& sql) const {
    std::vector<std::string> found;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((data / "sync.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_busy_timeout(db, 10000);
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
          const unsigned char* text = sqlite3_column_text(statement, 0);
          found.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return found;
  }

  // Where the user's bytes may have gone instead of the service: conflicted copies and Kept
  // files.
  bool kept_aside(const std::string& content) const {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(roots, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const bool aside = it->path().string().find("/Kept files/") != std::string::npos ||
                         name.find("conflicted copy") != std::string::npos;
      std::error_code kind;
      if (aside && it->is_regular_file(kind) && read_file(it->path()) == content) return true;
    }
    return false;
  }

  // The invariants after a restart and a settled pass. `model`: documents that must be on the
  // service at that path with those bytes (or kept aside), folders (ending in "/") that must
  // be there.
  std::vector<std::string> check(const std::map<std::string, std::string>& model) const {
    std::vector<std::string> found;
    if (const std::string ok = integrity(); ok != "ok") found.push_back("integrity_check: " + ok);
    std::vector<std::string> doubled;
    const auto on_service = service_tree(doubled);
    for (const auto& path : doubled) found.push_back("twice on the service: " + path);
    // A document made twice gets " (n)" from the service.
    static const std::regex numbered(R"(.* \([0-9]+\)(\.[^/]*)?/?$)");
    for (const auto& [path, content] : on_service) {
      if (std::regex_match(path, numbered)) found.push_back("created twice: " + path);
    }
    const auto on_drive = drive_tree();
    for (const auto& [path, content] : on_service) {
      if (!on_drive.contains(path)) found.push_back("on the service, not on the drive: " + path);
    }
    for (const auto& path : on_drive) {
      if (!on_service.contains(path)) found.push_back("on the drive, not on the service: " + path);
    }
    for (const auto& [path, content] : on_service) {
      if (path.ends_with("/") || !on_drive.contains(path)) continue;
      const auto record = host::read_record((drive() / path).string());
      if (!record || record->kind != host::RecordKind::Placeholder) {
        found.push_back("not a placeholder: " + path);
      } else if (record->full && read_file(drive() / path) != content) {
        found.push_back("the drive's bytes differ from the service's: " + path);
      }
    }
    for (const auto& [path, content] : model) {
      const auto it = on_service.find(path);
      if (path.ends_with("/")) {
        if (it == on_service.end()) found.push_back("folder lost: " + path);
      } else if ((it == on_service.end() || it->second != content) && !kept_aside(content)) {
        found.push_back("the user's bytes are not on the service: " + path);
      }
    }
    for (const auto& temp : temp_files()) found.push_back("temp file left: " + temp);
    const auto queued = rows("SELECT kind || ' ' || payload FROM pending_op");
    for (const auto& op : queued) found.push_back("still queued: " + op.substr(0, 200));
    return found;
  }

  // The model of what the service holds now.
  std::map<std::string, std::string> service_model() const {
    std::vector<std::string> ignored;
    return service_tree(ignored);
  }

  // --- building drives ----------------------------------------------------------------------

  // A tree of `folders` folders (some nested) and `documents` small documents; their ids by
  // path.
  std::map<std::string, std::string> make_tree(int folders, int documents) {
    std::map<std::string, std::string> ids;
    std::vector<std::pair<std::string, std::string>> made;  // path, id
    for (int i = 0; i < folders; ++i) {
      FolderSpec spec{.name = "F" + std::to_string(i)};
      std::string path = "Organisation/" + spec.name;
      if (i > 0 && draw(0, 2) == 0) {
        const auto& parent = made[draw(0, made.size() - 1)];
        spec.parent_id = parent.second;
        path = parent.first + "/" + spec.name;
      }
      const std::string id = service.add_folder(kOrg, spec);
      made.emplace_back(path, id);
      ids[path + "/"] = id;
    }
    for (int i = 0; i < documents; ++i) {
      DocumentSpec spec{.name = "d" + std::to_string(i) + ".txt",
                        .content = "document " + std::to_string(i) + " " +
                                   std::to_string(draw(0, 1u << 30)) + "\n"};
      std::string path = "Organisation/" + spec.name;
      if (!made.empty() && draw(0, 4) != 0) {
        const auto& parent = made[draw(0, made.size() - 1)];
        spec.parent_id = parent.second;
        path = parent.first + "/" + spec.name;
      }
      ids[path] = service.add_document(kOrg, spec);
    }
    return ids;
  }

  // A move of a file (or a folder) of the model into a folder of it (or the top), under a
  // name not used before: item paths without the folders' "/"; none when there is nothing
  // to move.
  std::optional<std::pair<std::string, std::string>> draw_move(
      const std::map<std::string, std::string>& model, bool folder, const std::string& name,
      const std::optional<std::string>& into = std::nullopt) {
    std::vector<std::string> sources;
    for (const auto& [path, content] : model) {
      if (path.ends_with("/") != folder) continue;
      const std::string item = folder ? path.substr(0, path.size() - 1) : path;
      if (into &&
          (*into == item || into->starts_with(item + "/") || item.starts_with(*into + "/"))) {
        continue;
      }
      sources.push_back(item);
    }
    if (sources.empty()) return std::nullopt;
    const std::string from = sources[draw(0, sources.size() - 1)];
    std::string to_folder;
    if (into) {
      to_folder = *into;
    } else {
      std::vector<std::string> targets{"Organisation"};
      for (const auto& [path, content] : model) {
        if (!path.ends_with("/")) continue;
        const std::string target = path.substr(0, path.size() - 1);
        if (folder && (target == from || target.starts_with(from + "/"))) continue;
        targets.push_back(target);
      }
      to_folder = targets[draw(0, targets.size() - 1)];
    }
    return std::make_pair(from, to_folder + "/" + name + (folder ? "" : ".txt"));
  }

  // The model once `from` moved to `to` (item paths, without the folders' "/").
  static std::map<std::string, std::string> moved_model(
      const std::map<std::string, std::string>& model, const std::string& from,
      const std::string& to, bool folder) {
    std::map<std::string, std::string> next;
    for (const auto& [path, content] : model) {
      if (!folder && path == from) {
        next[to] = content;
      } else if (folder && path.starts_with(from + "/")) {
        next[to + path.substr(from.size())] = content;
      } else {
        next[path] = content;
      }
    }
    return next;
  }

  // The model without the folder `gone` and what it held.
  static std::map<std::string, std::string> removed_model(
      const std::map<std::string, std::string>& model, const std::string& gone) {
    std::map<std::string, std::string> next;
    for (const auto& [path, content] : model) {
      if (!path.starts_with(gone + "/")) next[path] = content;
    }
    return next;
  }

  bool projected(std::size_t items) const {
    return eventually([&] { return drive_tree().size() >= items; });
  }

  std::string scenario_;
  std::uint64_t seed_ = 0;
  std::mt19937_64 random_;
};

// --- scenarios ------------------------------------------------------------------------------

// The first projection of a few thousand items, cut short.
TEST_P(Soak, FirstProjection) {
  begin("FirstProjection");
  make_tree(40, 2000);
  const std::size_t items = service_model().size();
  const std::size_t kill_at = draw(0, items);
  auto agent = launch_signed_in();
  ASSERT_TRUE(eventually([&] { return drive_tree().size() >= kill_at; }));
  kill(agent);
  agent = launch();
  verdict(settle(*agent, service_model()));
}

// A large file hydrated for a program that reads it, the agent killed meanwhile: the program
// gets the service's bytes or an error, and so does the next one after the restart.
TEST_P(Soak, HydrationUnderARead) {
  begin("HydrationUnderARead");
  const std::string content = patterned(24u * 1024 * 1024 + draw(0, 4096), mix(seed_) | 1);
  service.add_document(kOrg, {.name = "large.bin", .content = content});
  auto agent = launch_signed_in();
  const fs::path file = drive() / "Organisation" / "large.bin";
  ASSERT_TRUE(eventually([&] {
    const auto record = host::read_record(file.string());
    return record && record->kind == host::RecordKind::Placeholder;
  }));
  // Slow answers spread the hydration over many requests, so the kill lands inside it.
  service.inject("GET", "/content/.*", FakeFault::slow(std::chrono::milliseconds(draw(0, 40))));
  const std::size_t kill_after = draw(0, 3);
  const Reader first = Reader::start(file, dir / "first.out");
  ASSERT_TRUE(
      eventually([&] { return service.request_count("GET", "/content/.*") >= kill_after; }));
  kill(agent);
  std::vector<std::string> violations;
  const int first_code = first.finish();
  const std::string first_read = read_file(first.out);
  std::cout << "[soak] the reader during the kill got " << first_read.size() << " of "
            << content.size() << " bytes, exit " << first_code << ": "
            << read_file(first.out.string() + ".err");
  if (first_code == 0 ? first_read != content
                      : content.compare(0, first_read.size(), first_read) != 0) {
    violations.push_back("a reader during the kill got bytes that are not the service's (" +
                         std::to_string(first_read.size()) + " bytes, exit " +
                         std::to_string(first_code) + ")");
  }
  service.clear_faults();
  agent = launch();
  ASSERT_TRUE(pass(*agent));
  const Reader second = Reader::start(file, dir / "second.out");
  const int second_code = second.finish();
  const std::string second_read = read_file(second.out);
  if (second_code == 0 ? second_read != content
                       : content.compare(0, second_read.size(), second_read) != 0) {
    violations.push_back("a reader after the restart got bytes that are not the service's (" +
                         std::to_string(second_read.size()) + " bytes, exit " +
                         std::to_string(second_code) + ")");
  }
  for (const auto& v : settle(*agent, service_model())) violations.push_back(v);
  verdict(violations);
}

// Many small new files and a multipart upload, the agent killed while it sends them.
TEST_P(Soak, WriteBack) {
  begin("WriteBack");
  make_tree(3, 5);
  auto agent = launch_signed_in();
  std::map<std::string, std::string> model = service_model();
  ASSERT_TRUE(projected(model.size()));
  const std::size_t small = 40;
  for (std::size_t i = 0; i < small; ++i) {
    const std::string path = "Organisation/new" + std::to_string(i) + ".txt";
    model[path] = "written here " + std::to_string(i) + " " + std::to_string(draw(0, 1u << 30));
    write_file(drive() / path, model[path]);
  }
  // Three parts of at most 16 MiB.
  const std::string large_path = "Organisation/large.bin";
  model[large_path] = patterned(36u * 1024 * 1024 + draw(0, 4096), mix(seed_) | 1);
  write_file(drive() / large_path, model[large_path]);
  const std::size_t kill_at = draw(0, small + 4);
  // The kill comes at that request, or when the wait ends with fewer sent (a slow machine).
  (void)eventually([&] {
    return service.requests_to("POST", ".*").size() + service.requests_to("PUT", ".*").size() >=
           kill_at;
  });
  kill(agent);
  // The parts the store holds as sent must not be sent again.
  const auto recorded = rows(
      "SELECT s.upload_id || '/' || p.part_number FROM upload_part p JOIN upload_session s "
      "USING (op_id)");
  service.clear_log();
  agent = launch();
  std::vector<std::string> violations = settle(*agent, model);
  for (const auto& part : recorded) {
    if (service.request_count("PUT", "/storage/" + part) > 0) {
      violations.push_back("a recorded part was sent again: " + part);
    }
  }
  if (!recorded.empty() && (service.request_count("POST", ".*/drive-create/start") > 0)) {
    violations.push_back("a multipart upload with recorded parts started over");
  }
  verdict(violations);
}

// A storm of renames and moves of files and folders, the agent killed inside it.
TEST_P(Soak, MoveStorm) {
  begin("MoveStorm");
  make_tree(8, 30);
  auto agent = launch_signed_in();
  std::map<std::string, std::string> model = service_model();
  ASSERT_TRUE(projected(model.size()));
  const int moves = 40;
  const int kill_at = static_cast<int>(draw(0, moves));
  std::vector<std::string> violations;
  for (int i = 0; i < moves; ++i) {
    if (i == kill_at) {
      kill(agent);
      agent = launch();
      ASSERT_TRUE(pass(*agent));
    }
    // Files or folders, to a folder of the tree, under a name not used before.
    std::vector<std::string> paths;
    for (const auto& [path, content] : model) paths.push_back(path);
    const std::string from = paths[draw(0, paths.size() - 1)];
    const bool folder = from.ends_with("/");
    const std::string source = folder ? from.substr(0, from.size() - 1) : from;
    std::vector<std::string> targets{"Organisation"};
    for (const auto& path : paths) {
      if (!path.ends_with("/")) continue;
      const std::string target = path.substr(0, path.size() - 1);
      if (folder && (target == source || target.rfind(source + "/", 0) == 0)) continue;
      targets.push_back(target);
    }
    const std::string to =
        targets[draw(0, targets.size() - 1)] + "/m" + std::to_string(i) + (folder ? "" : ".txt");
    const Ran moved = shell("mv " + quoted(drive() / source) + " " + quoted(drive() / to));
    if (moved.exit_code != 0) {
      // Something moved the user's item away meanwhile: the storm ends here.
      violations.push_back("the user's move failed: " + moved.out);
      break;
    }
    std::map<std::string, std::string> next;
    for (auto& [path, content] : model) {
      if (path == from) {
        next[folder ? to + "/" : to] = content;
      } else if (folder && path.rfind(from, 0) == 0) {
        next[to + "/" + path.substr(from.size())] = content;
      } else {
        next[path] = content;
      }
    }
    model = std::move(next);
  }
  for (auto& v : settle(*agent, model)) violations.push_back(std::move(v));
  verdict(violations);
}

// Moves of files and folders made while the agent is down, caught up at its start.
TEST_P(Soak, MovesWhileDown) {
  begin("MovesWhileDown");
  make_tree(5, 15);
  auto agent = launch_signed_in();
  std::map<std::string, std::string> model = service_model();
  ASSERT_TRUE(projected(model.size()));
  ASSERT_TRUE(pass(*agent));
  kill(agent);
  const std::size_t moves = draw(1, 6);
  for (std::size_t i = 0; i < moves; ++i) {
    const bool folder = draw(0, 2) == 0;
    const auto move = draw_move(model, folder, "w" + std::to_string(i));
    if (!move) continue;
    const Ran moved =
        shell("mv " + quoted(drive() / move->first) + " " + quoted(drive() / move->second));
    ASSERT_EQ(moved.exit_code, 0) << moved.out;
    model = moved_model(model, move->first, move->second, folder);
  }
  agent = launch();
  verdict(settle(*agent, model));
}

// Service faults at a set rate while the agent projects and writes back, killed once.
TEST_P(Soak, ServiceFaults) {
  begin("ServiceFaults");
  make_tree(6, 60);
  service.set_fault_rate(0.1 + 0.2 * static_cast<double>(draw(0, 100)) / 100.0,
                         {FakeFault::server_error(500), FakeFault::server_error(503),
                          FakeFault::answer(429, R"({"error":"slow down"})"), FakeFault::drop(),
                          FakeFault::cut(), FakeFault::slow(1500ms)},
                         seed_);
  // A refresh the service carried out but whose answer was cut leaves the agent holding a
  // refresh token the service has rotated away: it signs out, as it must, and waits for the
  // user. That is not what this scenario looks for.
  service.spare_from_rate("POST", "/oauth/token");
  auto agent = launch_signed_in();
  std::map<std::string, std::string> model = service_model();
  if (!eventually([&] {
        if (drive_tree().size() >= model.size()) return true;
        (void)pass(*agent);
        return false;
      })) {
    return verdict({"the first projection under faults did not complete: " +
                    std::to_string(drive_tree().size()) + " of " + std::to_string(model.size()) +
                    " items"});
  }
  for (int i = 0; i < 20; ++i) {
    const std::string path = "Organisation/faulty" + std::to_string(i) + ".txt";
    model[path] = "made under faults " + std::to_string(draw(0, 1u << 30));
    write_file(drive() / path, model[path]);
  }
  const std::size_t kill_at = draw(0, 20);
  (void)eventually([&] { return service.requests_to("POST", ".*").size() >= kill_at; });
  kill(agent);
  agent = launch();
  // The faults go on for a while after the restart, then the service recovers.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pass(*agent));
  service.set_fault_rate(0, {}, 0);
  std::cout << "[soak] faults met: " << service.rate_faults_met() << "\n";
  verdict(settle(*agent, model, 90s));
}

// The data folder on a file system that fills up during the first projection; room is made
// and the agent carries on.
TEST_P(Soak, FullDataDisk) {
  begin("FullDataDisk");
  fs::create_directories(data);
  if (::mount("soak", data.c_str(), "tmpfs", 0, "size=256m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs for the data folder here";
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{data};
  make_tree(20, 2000);
  auto agent = launch();
  // Its answer comes once the store is open.
  ASSERT_FALSE(request(*agent, R"({"id":"s","cmd":"status"})").is_null());
  // Room for the store as it is and a little more: the first projection fills the disk.
  std::uintmax_t used = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (entry.is_regular_file()) used += entry.file_size();
  }
  const std::string size = "size=" + std::to_string(used / 1024 + draw(16, 256)) + "k";
  ASSERT_EQ(::mount("soak", data.c_str(), "tmpfs", MS_REMOUNT, size.c_str()), 0) << size;
  const json reply = request(*agent, R"({"cmd":"credential.set","clientId":"c","refreshToken":")" +
                                         service.issue_refresh_token("c") + R"(","apiBase":")" +
                                         service.base_url() + R"("})");
  EXPECT_FALSE(reply.is_null()) << "the agent stopped answering on a full disk";
  // Passes fail while the disk is full; then room is made.
  for (int i = 0; i < 2 && !reply.is_null(); ++i) (void)pass(*agent);
  kill(agent);
  ASSERT_EQ(::mount("soak", data.c_str(), "tmpfs", MS_REMOUNT, "size=256m"), 0);
  agent = launch();
  verdict(settle(*agent, service_model()));
}

// The store unwritable for a while (immutable) while the user writes; then writable again.
TEST_P(Soak, UnwritableStore) {
  begin("UnwritableStore");
  make_tree(3, 10);
  auto agent = launch_signed_in();
  std::map<std::string, std::string> model = service_model();
  ASSERT_TRUE(projected(model.size()));
  ASSERT_TRUE(pass(*agent));
  std::string files;
  for (const char* name : {"sync.db", "sync.db-wal", "sync.db-shm"}) {
    if (fs::exists(data / name)) files += " " + quoted(data / name);
  }
  // Writable again however the test ends, so the temp folder can go.
  struct Unlock {
    std::string files;
    ~Unlock() { (void)shell("chattr -i" + files); }
  } unlock{files};
  const Ran locked = shell("chattr +i" + files + " 2>&1");
  if (locked.exit_code != 0) GTEST_SKIP() << "the file system refuses chattr +i: " << locked.out;
  const std::size_t count = draw(1, 10);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string path = "Organisation/while-locked" + std::to_string(i) + ".txt";
    model[path] = "written while the store was locked " + std::to_string(draw(0, 1u << 30));
    write_file(drive() / path, model[path]);
  }
  // The local watch looks at them (every two seconds) while the store refuses its writes.
  const std::size_t looks = draw(1, 3);
  for (std::size_t i = 0; i < looks; ++i) (void)pass(*agent);
  ASSERT_EQ(shell("chattr -i" + files).exit_code, 0);
  if (draw(0, 1) == 0) {
    kill(agent);
    agent = launch();
  }
  verdict(settle(*agent, model));
}

INSTANTIATE_TEST_SUITE_P(Cycles, Soak, ::testing::Range(0, cycles()));

// --- what users do just before a stop, and just after the start ---------------------------

// Three cycles each at least: these are cheap, and each cycle draws its own files and moves.
int catch_up_cycles() {
  if (env_number("YAVORN_SOAK_REPLAY")) return 1;
  return std::max(3, cycles());
}

class SoakCatchUp : public Soak {
 protected:
  // Programs save new bytes over a few online-only files nothing has read (the open
  // truncates, then they write), and the agent goes away at once: killed, or asked to end.
  void truncating_saves_then(bool kill_it) {
    make_tree(3, 12);
    auto agent = launch_signed_in();
    std::map<std::string, std::string> model = service_model();
    ASSERT_TRUE(projected(model.size()));
    ASSERT_TRUE(pass(*agent));
    std::vector<std::string> files;
    for (const auto& [path, content] : model) {
      if (!path.ends_with("/")) files.push_back(path);
    }
    const std::size_t saves = draw(1, 4);
    for (std::size_t i = 0; i < saves && !files.empty(); ++i) {
      const std::size_t pick = draw(0, files.size() - 1);
      const std::string path = files[pick];
      files.erase(files.begin() + static_cast<std::ptrdiff_t>(pick));
      model[path] = "saved over " + std::to_string(i) + " " + std::to_string(draw(0, 1u << 30));
      write_file(dir / "saved.txt", model[path]);
      const Ran saved =
          shell("cat " + quoted(dir / "saved.txt") + " > " + quoted(drive() / path) + " 2>&1");
      ASSERT_EQ(saved.exit_code, 0) << saved.out;
    }
    if (kill_it) {
      kill(agent);
    } else {
      ASSERT_FALSE(request(*agent, R"({"id":"bye","cmd":"shutdown"})").is_null());
      const ProcessResult ended = agent->wait(60s);
      ASSERT_EQ(ended.exit_code, 0) << ended.err;
      agent.reset();
    }
    agent = launch();
    verdict(settle(*agent, model));
  }
};

TEST_P(SoakCatchUp, TruncatingSavesBeforeAKill) {
  begin("TruncatingSavesBeforeAKill");
  truncating_saves_then(true);
}

TEST_P(SoakCatchUp, TruncatingSavesBeforeAShutdown) {
  begin("TruncatingSavesBeforeAShutdown");
  truncating_saves_then(false);
}

// A file or a folder moved into a folder just before a kill; after the restart, once the
// agent has caught up, the folder it went to is removed.
TEST_P(SoakCatchUp, MoveThenRemovalOfItsFolder) {
  begin("MoveThenRemovalOfItsFolder");
  make_tree(5, 15);
  auto agent = launch_signed_in();
  std::map<std::string, std::string> model = service_model();
  ASSERT_TRUE(projected(model.size()));
  ASSERT_TRUE(pass(*agent));
  std::vector<std::string> folders;
  for (const auto& [path, content] : model) {
    if (path.ends_with("/")) folders.push_back(path.substr(0, path.size() - 1));
  }
  ASSERT_FALSE(folders.empty());
  const std::string target = folders[draw(0, folders.size() - 1)];
  bool move_folder = draw(0, 1) == 0;
  auto move = draw_move(model, move_folder, "moved", target);
  if (!move) {
    move_folder = !move_folder;
    move = draw_move(model, move_folder, "moved", target);
  }
  ASSERT_TRUE(move);
  const Ran moved =
      shell("mv " + quoted(drive() / move->first) + " " + quoted(drive() / move->second));
  ASSERT_EQ(moved.exit_code, 0) << moved.out;
  model = moved_model(model, move->first, move->second, move_folder);
  kill(agent);
  agent = launch();
  ASSERT_TRUE(eventually([&] {
    return log_shows([](const std::string& line) {
      return line.find("caught up with the disk as it was left while nothing was watching") !=
             std::string::npos;
    });
  }));
  const Ran removed = shell("rm -rf " + quoted(drive() / target));
  ASSERT_EQ(removed.exit_code, 0) << removed.out;
  verdict(settle(*agent, removed_model(model, target)));
}

INSTANTIATE_TEST_SUITE_P(Cycles, SoakCatchUp, ::testing::Range(0, catch_up_cycles()));

}  // namespace
}  // namespace yavorn::test
