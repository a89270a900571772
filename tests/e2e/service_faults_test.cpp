// The running agent when the service misbehaves: a credential refused in the middle of a pass
// that a new token cannot cure, and items whose names or ids cannot be placed on this computer.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_fixture.h"
#include "state/store.h"
#include "support/fake_service.h"

namespace yavorn::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnplaceable =
    "the server listed an item that cannot be placed on this computer; left out";

// The level a log line begins with (padded to its column).
std::string level_of(const std::string& line) {
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string::npos) return {};
  return line.substr(start, line.find(' ', start) - start);
}

class ServiceFaultsE2E : public AgentTest {
 protected:
  std::vector<std::string> lines_with(const std::string& part) const {
    std::vector<std::string> found;
    for (const std::string& line : log_lines()) {
      if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
  }
  // The log is written by its own thread: a pass's lines may reach the file after its report.
  // Waits (up to a minute) until `count` lines hold `part`, and returns the lines that do.
  std::vector<std::string> logged_at_least(const std::string& part, std::size_t count) const {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::string> found = lines_with(part);
    while (found.size() < count && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      found = lines_with(part);
    }
    return found;
  }
  // Every path below the temp folder, relative to it.
  std::set<std::string> everything_on_disk() const {
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      found.insert(fs::relative(entry.path(), dir.path()).generic_string());
    }
    return found;
  }
};

TEST_F(ServiceFaultsE2E, ACredentialRefusedMidPassSignsOutAndKeepsTheCredential) {
  service.add_organisation("o1", "Acme");
  service.add_organisation("o2", "Beta");
  service.add_document("o1", {.name = "a.txt", .content = "a"});
  service.add_document("o2", {.name = "b.txt", .content = "b"});
  auto agent = start();
  sign_in(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());
  const auto stored = vault().load();
  ASSERT_TRUE(stored && *stored);

  // The organisation list is read, then the second drive's feed refuses every token, a fresh
  // one included.
  service.inject("GET", "/api/o2/drive/delta", FakeFault::unauthorized());
  const std::size_t grants = service.request_count("POST", "/oauth/token");
  sync_now(*agent);
  const auto event = next_event(*agent, "signed-out");
  ASSERT_FALSE(event.is_null());
  EXPECT_EQ(event, nlohmann::json({{"event", "signed-out"}}));
  EXPECT_GT(service.request_count("POST", "/oauth/token"), grants) << "renewal was tried";

  const auto status = ask_json(*agent, R"({"cmd":"status"})")["result"];
  EXPECT_EQ(status["signedIn"], false);
  EXPECT_EQ(status["lastError"], "Signed out");

  // The slot is empty: a wake runs no pass and asks nothing of the service.
  service.clear_faults();
  service.clear_log();
  sync_now(*agent);
  EXPECT_EQ(ask_json(*agent, R"({"cmd":"status"})")["result"]["signedIn"], false);
  EXPECT_EQ(stop(*agent).exit_code, 0);
  EXPECT_EQ(service.request_count("*", "/api/.*"), 0u);
  // Read once the agent has ended, so that every line is in the file.
  const auto warned = lines_with("credential refused; signing the engine out");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(level_of(warned[0]), "WARN") << warned[0];

  // The credential stays for the desktop app to hand over again: the latest one the service
  // rotated to, still live.
  const auto kept = vault().load();
  ASSERT_TRUE(kept);
  ASSERT_TRUE(*kept);
  EXPECT_EQ((*kept)->client_id, (*stored)->client_id);
  EXPECT_EQ((*kept)->refresh_token, service.last_refresh_token());
  EXPECT_TRUE(service.refresh_token_live((*kept)->refresh_token));
}

// How one tree entry is spoiled before the agent reads it.
struct Spoil {
  std::string label;
  std::string path;  // empty: as served
  std::string name;  // empty: as served
  std::string id;    // empty: as served
};

TEST_F(ServiceFaultsE2E, UnsafeItemsAreLeftOutAndNeverForceAnEnumerationEveryPass) {
  service.add_organisation("o1", "Acme");
  const std::string folder = service.add_folder("o1", {.name = "F"});
  const std::string good = service.add_document("o1", {.name = "good.txt", .content = "g"});
  service.add_document("o1", {.name = "inner.txt", .content = "i", .parent_id = folder});
  const std::vector<Spoil> spoils = {
      {"climbs out", "Organisation/../../escape.txt", "escape.txt", ""},
      {"climbs with backslashes", "Organisation/..\\..\\back.txt", "..\\..\\back.txt", ""},
      {"a colon", "Organisation/c:colon.txt", "c:colon.txt", ""},
      {"a dot component", "Organisation/./dot.txt", "dot.txt", ""},
      {"an empty component", "Organisation//empty.txt", "empty.txt", ""},
      {"outside the fixed folders", "Elsewhere/out.txt", "out.txt", ""},
      {"absolute", "/tmp/abs.txt", "abs.txt", ""},
      {"name not the last component", "Organisation/F/there.txt", "elsewhere.txt", ""},
      {"a bar in the id", "", "", "id|with|bar"},
      {"an id too long", "", "", std::string(4097, 'x')},
  };
  std::map<std::string, Spoil> spoiled;
  for (std::size_t i = 0; i < spoils.size(); ++i) {
    const std::string id = service.add_document(
        "o1", {.name = "spoiled" + std::to_string(i) + ".txt", .content = "s"});
    spoiled[id] = spoils[i];
  }
  service.rewrite_answers("GET", "/api/o1/drive/tree", [spoiled](nlohmann::json& body) {
    for (auto& entry : body["entries"]) {
      const auto it = spoiled.find(entry["entityId"].get<std::string>());
      if (it == spoiled.end()) continue;
      if (!it->second.path.empty()) entry["path"] = it->second.path;
      if (!it->second.name.empty()) entry["name"] = it->second.name;
      if (!it->second.id.empty()) entry["entityId"] = it->second.id;
    }
  });

  auto agent = start();
  sign_in(*agent);
  const auto first = next_event(*agent, "status");
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(first["status"]["lastError"], nullptr);
  EXPECT_EQ(service.request_count("GET", "/api/o1/drive/tree"), 1u);

  const fs::path root = roots / "Acme";
  EXPECT_TRUE(fs::exists(root / "Organisation" / "good.txt"));
  EXPECT_TRUE(fs::exists(root / "Organisation" / "F" / "inner.txt"));
  // Nothing but the fixed folders under the drive, and nothing new beside the drive.
  const std::string drive = fs::relative(root, dir.path()).generic_string();
  const std::string roots_rel = fs::relative(roots, dir.path()).generic_string();
  for (const std::string& path : everything_on_disk()) {
    SCOPED_TRACE(path);
    EXPECT_EQ(path.find("escape"), std::string::npos);
    EXPECT_EQ(path.find("abs.txt"), std::string::npos);
    EXPECT_EQ(path.find("there.txt"), std::string::npos);
    EXPECT_EQ(path.find("elsewhere.txt"), std::string::npos);
    if (path.rfind(roots_rel + "/", 0) == 0 && path != drive) {
      EXPECT_TRUE(path.rfind(drive + "/Organisation", 0) == 0 ||
                  path.rfind(drive + "/Projects", 0) == 0);
    }
  }
  EXPECT_FALSE(fs::exists("/tmp/abs.txt"));

  const auto warned = logged_at_least(kUnplaceable, spoils.size());
  EXPECT_EQ(warned.size(), spoils.size());
  for (const std::string& line : warned) EXPECT_EQ(level_of(line), "WARN") << line;

  {
    state::Store store = open_store();
    const auto rows = store.entries("o1");
    ASSERT_TRUE(rows) << rows.error().display();
    std::set<std::string> ids;
    for (const auto& row : *rows) {
      ids.insert(row.entity_id);
      // Every row names the file at its own path, and its name is that path's last part.
      EXPECT_TRUE(fs::exists(root / row.path)) << row.path;
      EXPECT_EQ(fs::path(row.path).filename().string(), row.name) << row.path;
    }
    for (const auto& [id, spoil] : spoiled) {
      EXPECT_FALSE(ids.contains(id)) << spoil.label;
      if (!spoil.id.empty()) {
        EXPECT_FALSE(ids.contains(spoil.id)) << spoil.label;
      }
    }
    EXPECT_TRUE(ids.contains(good));
    // Every file of the drive has its row: none lies away from it.
    std::set<std::string> paths;
    for (const auto& row : *rows) paths.insert(row.path);
    for (const auto& entry : fs::recursive_directory_iterator(root / "Organisation")) {
      const std::string path = fs::relative(entry.path(), root).generic_string();
      EXPECT_TRUE(paths.contains(path)) << path;
    }
  }

  // The left-out items do not ask for the whole listing again in the next passes.
  for (int pass = 0; pass < 2; ++pass) {
    sync_now(*agent);
    ASSERT_FALSE(next_event(*agent, "status").is_null());
  }
  EXPECT_EQ(service.request_count("GET", "/api/o1/drive/tree"), 1u);
  EXPECT_GE(service.request_count("GET", "/api/o1/drive/delta"), 3u);
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

TEST_F(ServiceFaultsE2E, AnUnsafeNameInARefetchLeavesTheFileAtItsRow) {
  service.add_organisation("o1", "Acme");
  const std::string doc = service.add_document("o1", {.name = "plan.txt", .content = "p"});
  auto agent = start();
  sign_in(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());
  const fs::path folder = roots / "Acme" / "Organisation";
  ASSERT_TRUE(fs::exists(folder / "plan.txt"));

  // Renamed on the service; its refetched record names a path out of the drive. The answers
  // are spoiled before the rename, as a pass the test did not ask for may already be running;
  // and the listing keeps the old name, so that the enumeration a refused refetch asks for
  // leaves the file where it is too.
  service.rewrite_answers("GET", "/api/o1/drive/documents/.*", [](nlohmann::json& body) {
    body["data"]["fileName"] = "../../escape.txt";
  });
  service.rewrite_answers("GET", "/api/o1/drive/tree", [doc](nlohmann::json& body) {
    for (auto& entry : body["entries"]) {
      if (entry["entityId"] != doc) continue;
      entry["name"] = "plan.txt";
      entry["path"] = "Organisation/plan.txt";
    }
  });
  service.rename("o1", FakeKind::Document, doc, "renamed");
  sync_now(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());
  EXPECT_EQ(logged_at_least(kUnplaceable, 1).size(), 1u);
  EXPECT_TRUE(fs::exists(folder / "plan.txt")) << "left where its row is";
  EXPECT_FALSE(fs::exists(roots / "escape.txt"));
  EXPECT_FALSE(fs::exists(roots.parent_path() / "escape.txt"));
  EXPECT_EQ(stop(*agent).exit_code, 0);

  state::Store store = open_store();
  const auto row = store.entry("o1", doc);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->path, "Organisation/plan.txt");
}

}  // namespace
}  // namespace yavorn::test
