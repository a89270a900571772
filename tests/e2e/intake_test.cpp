// Moves made by real programs in the running agent's drive, and while it is down: a moved
// folder whose new parent is renamed, a new file at a moved document's old name, moves inside
// a folder renamed while nothing watched, and a storm of random renames and moves with and
// without a kill in the middle. Whatever happens, the service keeps every document and ends
// with the drive's tree, and nothing stays queued. Root only (fanotify pre-content events).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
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
using Tree = std::map<std::string, bool>;  // item path -> is a folder

class IntakeE2E : public AgentTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "fanotify pre-content events need root";
  }

  void kill_agent(std::unique_ptr<Child>& agent) {
    ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
    agent->wait(60s);
    agent.reset();
  }

  bool projected(Child& agent, const std::string& path) {
    return eventually(agent, [&] {
      const auto record = host::read_record((drive() / path).string());
      return record && record->kind == host::RecordKind::Placeholder;
    });
  }

  Tree service_tree() const {
    Tree tree;
    for (const FakeItem& item : service.items("o1")) {
      if (item.path.rfind("Organisation/", 0) == 0) tree[item.path] = !item.is_document();
    }
    return tree;
  }
  Tree drive_tree() const {
    Tree tree;
    std::error_code ec;
    const fs::path top = drive() / "Organisation";
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
      tree["Organisation/" + it->path().lexically_relative(top).string()] =
          it->is_directory() && !it->is_symlink();
    }
    return tree;
  }
  std::set<std::string> document_ids() const {
    std::set<std::string> ids;
    for (const FakeItem& item : service.items("o1")) {
      if (item.is_document()) ids.insert(item.id);
    }
    return ids;
  }
  std::size_t deletes() const {
    std::size_t found = 0;
    for (const auto& request : service.requests()) found += request.method == "DELETE";
    return found;
  }
  // The drive and the service hold the same tree and nothing waits in the queue.
  bool settled() const { return service_tree() == drive_tree() && queued().empty(); }
  std::string describe() const {
    std::string text = "\nservice:";
    for (const auto& [path, folder] : service_tree()) text += "\n  " + path + (folder ? "/" : "");
    text += "\ndrive:";
    for (const auto& [path, folder] : drive_tree()) text += "\n  " + path + (folder ? "/" : "");
    text += "\nqueued:";
    for (const std::string& row : queued()) text += "\n  " + row;
    text += "\nlog:";
    for (const std::string& line : log_lines()) {
      if (line.find("DEBUG") == std::string::npos) text += "\n  " + line;
    }
    return text;
  }

  fs::path drive() const { return roots / "Acme"; }
  std::string in_drive(const std::string& script) const {
    return "cd " + quoted(drive() / "Organisation") + " && " + script;
  }
};

TEST_F(IntakeE2E, AFolderMovedIntoAFolderThatIsThenRenamedStaysOnTheService) {
  service.add_organisation("o1", "Acme");
  const std::string a = service.add_folder("o1", {.name = "A"});
  service.add_folder("o1", {.name = "B"});
  const std::string c = service.add_folder("o1", {.name = "C", .parent_id = a});
  service.add_document("o1", {.name = "c1.txt", .content = "one", .parent_id = c});
  service.add_document("o1", {.name = "c2.txt", .content = "two", .parent_id = c});
  const std::set<std::string> documents = document_ids();
  auto agent = start_signed_in();
  ASSERT_TRUE(projected(*agent, "Organisation/A/C/c2.txt"));

  const Ran moved = shell(in_drive("mv A/C B/C && mv B B2"));
  ASSERT_EQ(moved.exit_code, 0) << moved.out;

  ASSERT_TRUE(eventually(*agent, [&] {
    const auto folder = service.item("o1", FakeKind::Folder, c);
    return folder && folder->path == "Organisation/B2/C" && settled();
  })) << describe();
  EXPECT_EQ(document_ids(), documents);
  EXPECT_EQ(deletes(), 0u);
  EXPECT_TRUE(fs::exists(drive() / "Organisation/B2/C/c1.txt"));
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

// Moves inside a folder, then the folder's own move, all before the intake looks: the watcher
// named what moved inside at paths the folder's move made stale.
struct FolderMovedAfterCase {
  const char* label;
  const char* script;
  std::map<std::string, std::string> documents;  // name -> where the service ends with it

  friend void PrintTo(const FolderMovedAfterCase& c, std::ostream* os) { *os << c.script; }
};

class FolderMovedAfter : public IntakeE2E,
                         public ::testing::WithParamInterface<FolderMovedAfterCase> {};

TEST_P(FolderMovedAfter, WhatMovedInsideItReachesTheService) {
  const FolderMovedAfterCase& test = GetParam();
  service.add_organisation("o1", "Acme");
  const std::string d = service.add_folder("o1", {.name = "D"});
  const std::string s = service.add_folder("o1", {.name = "S", .parent_id = d});
  service.add_folder("o1", {.name = "E"});
  std::map<std::string, std::string> ids;
  ids["a.txt"] = service.add_document("o1", {.name = "a.txt", .content = "a", .parent_id = d});
  ids["s.txt"] = service.add_document("o1", {.name = "s.txt", .content = "s", .parent_id = s});
  ids["top.txt"] = service.add_document("o1", {.name = "top.txt", .content = "top"});
  const std::set<std::string> documents = document_ids();
  auto agent = start_signed_in();
  ASSERT_TRUE(projected(*agent, "Organisation/top.txt"));
  ASSERT_TRUE(projected(*agent, "Organisation/D/S/s.txt"));
  ASSERT_TRUE(eventually(*agent, [&] { return settled(); })) << describe();

  const Ran moved = shell(in_drive(test.script));
  ASSERT_EQ(moved.exit_code, 0) << moved.out;

  const auto arrived = [&] {
    for (const auto& [name, path] : test.documents) {
      const auto document = service.item("o1", FakeKind::Document, ids[name]);
      if (!document || document->path != path) return false;
    }
    return true;
  };
  ASSERT_TRUE(eventually(*agent, [&] { return arrived() && settled(); })) << describe();
  EXPECT_EQ(document_ids(), documents);
  EXPECT_EQ(deletes(), 0u);
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Intake, FolderMovedAfter,
    ::testing::Values(FolderMovedAfterCase{"RenamedInside",
                                           "mv D/a.txt D/b.txt && mv D F",
                                           {{"a.txt", "Organisation/F/b.txt"}}},
                      FolderMovedAfterCase{"MovedIn",
                                           "mv top.txt D/in.txt && mv D F",
                                           {{"top.txt", "Organisation/F/in.txt"},
                                            {"a.txt", "Organisation/F/a.txt"}}},
                      FolderMovedAfterCase{"MovedIntoASubfolderRenamedToo",
                                           "mv D/a.txt D/S/b.txt && mv D/S D/T && mv D E/",
                                           {{"a.txt", "Organisation/E/D/T/b.txt"},
                                            {"s.txt", "Organisation/E/D/T/s.txt"}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(IntakeE2E, ANewFileAtAMovedDocumentsOldNameBecomesADocumentOfItsOwn) {
  service.add_organisation("o1", "Acme");
  service.add_folder("o1", {.name = "Archive"});
  const std::string report =
      service.add_document("o1", {.name = "report.txt", .content = "last year"});
  const std::string memo = service.add_document("o1", {.name = "memo.txt", .content = "old memo"});
  auto agent = start_signed_in();
  ASSERT_TRUE(projected(*agent, "Organisation/memo.txt"));

  // The report was read here before; the memo never was.
  const Ran moved = shell(in_drive(
      "cat report.txt > /dev/null && mv report.txt Archive/ && printf 'this year' > report.txt"
      " && mv memo.txt Archive/ && printf 'new memo' > memo.txt"));
  ASSERT_EQ(moved.exit_code, 0) << moved.out;

  const auto content_at = [&](const std::string& path) -> std::optional<std::string> {
    const auto item = service.item_at("o1", path);
    if (!item || !item->is_document()) return std::nullopt;
    return item->content;
  };
  ASSERT_TRUE(eventually(*agent, [&] {
    return content_at("Organisation/report.txt") == "this year" &&
           content_at("Organisation/memo.txt") == "new memo" && settled();
  })) << describe();
  for (const auto& [id, name, bytes] :
       {std::tuple{report, "report.txt", "last year"}, std::tuple{memo, "memo.txt", "old memo"}}) {
    const auto moved_doc = service.item("o1", FakeKind::Document, id);
    ASSERT_TRUE(moved_doc) << name;
    EXPECT_EQ(moved_doc->path, std::string("Organisation/Archive/") + name);
    EXPECT_EQ(moved_doc->content, bytes);
    EXPECT_NE(service.item_at("o1", std::string("Organisation/") + name)->id, id);
    EXPECT_EQ(read_file(drive() / "Organisation" / name),
              std::string(name) == "report.txt" ? "this year" : "new memo");
  }
  EXPECT_EQ(deletes(), 0u);
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

TEST_F(IntakeE2E, MovesInsideAFolderRenamedWhileTheAgentWasDownReachTheService) {
  service.add_organisation("o1", "Acme");
  const std::string f1 = service.add_folder("o1", {.name = "F1"});
  const std::string f3 = service.add_folder("o1", {.name = "F3"});
  service.add_document("o1", {.name = "in.txt", .content = "in", .parent_id = f1});
  service.add_document("o1", {.name = "out.txt", .content = "out", .parent_id = f3});
  service.add_document("o1", {.name = "old.txt", .content = "old", .parent_id = f3});
  service.add_document("o1", {.name = "stays.txt", .content = "stays", .parent_id = f3});
  const std::set<std::string> documents = document_ids();
  auto agent = start_signed_in();
  ASSERT_TRUE(projected(*agent, "Organisation/F3/stays.txt"));
  ASSERT_TRUE(eventually(*agent, [&] { return settled(); })) << describe();
  kill_agent(agent);

  const Ran moved = shell(
      in_drive("mv F1/in.txt F3/in.txt && mv F3/out.txt F1/out.txt && mv F3/old.txt F3/new.txt"
               " && mv F3 F3renamed"));
  ASSERT_EQ(moved.exit_code, 0) << moved.out;

  agent = start_agent();
  ASSERT_TRUE(eventually(*agent, [&] {
    const auto folder = service.item("o1", FakeKind::Folder, f3);
    return folder && folder->path == "Organisation/F3renamed" && settled();
  })) << describe();
  const Tree expected = {{"Organisation/F1", true},
                         {"Organisation/F1/out.txt", false},
                         {"Organisation/F3renamed", true},
                         {"Organisation/F3renamed/in.txt", false},
                         {"Organisation/F3renamed/new.txt", false},
                         {"Organisation/F3renamed/stays.txt", false}};
  EXPECT_EQ(service_tree(), expected) << describe();
  EXPECT_EQ(document_ids(), documents);
  EXPECT_EQ(deletes(), 0u);
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

// Written over by a program while the agent was down and no reads were served: the record
// went on saying "online-only", so the user's bytes read as missing for good and nothing was
// sent.
TEST_F(IntakeE2E, AnOnlineOnlyFileWrittenOverWhileNothingWatchedKeepsTheUsersBytes) {
  service.add_organisation("o1", "Acme");
  const std::string services(850, 's');
  const std::string users(860, '0');
  const std::string doc = service.add_document("o1", {.name = "report.txt", .content = services});
  auto agent = start_signed_in();
  ASSERT_TRUE(projected(*agent, "Organisation/report.txt"));
  ASSERT_TRUE(eventually(*agent, [&] { return settled(); })) << describe();
  kill_agent(agent);
  reads_.reset();

  const Ran written = shell(in_drive("printf '%0860d' 0 > report.txt"));
  ASSERT_EQ(written.exit_code, 0) << written.out;

  start_reads_service();
  agent = start_agent();
  const auto kept = [&] {
    for (const FakeItem& item : service.items("o1")) {
      if (item.is_document() && item.id != doc && item.content == users) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(*agent, [&] { return kept() && settled(); })) << describe();
  EXPECT_EQ(service.item("o1", FakeKind::Document, doc)->content, services);
  EXPECT_EQ(shell("cat " + quoted(drive() / "Organisation/report.txt")).out, services);
  EXPECT_EQ(document_ids().size(), 2u);
  EXPECT_EQ(deletes(), 0u);
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

TEST_F(IntakeE2E, OverwritingADocumentNeverReadHereSavesARevisionOfIt) {
  service.add_organisation("o1", "Acme");
  const std::string copied =
      service.add_document("o1", {.name = "Cp target.txt", .content = "the service's first"});
  const std::string truncated = service.add_document(
      "o1", {.name = "Truncate target.txt", .content = "the service's second"});
  const std::set<std::string> documents = document_ids();
  write_file(dir / "new.txt", "the user's new bytes");
  auto agent = start_signed_in();
  ASSERT_TRUE(projected(*agent, "Organisation/Cp target.txt"));
  ASSERT_TRUE(projected(*agent, "Organisation/Truncate target.txt"));
  ASSERT_TRUE(eventually(*agent, [&] { return settled(); })) << describe();

  // Both still online-only: neither was ever read here.
  const Ran saved = shell(in_drive("cp " + quoted(dir / "new.txt") +
                                   " 'Cp target.txt' && echo text > 'Truncate target.txt'"));
  ASSERT_EQ(saved.exit_code, 0) << saved.out;

  const auto revision = [&](const std::string& id) {
    return service.item("o1", FakeKind::Document, id);
  };
  ASSERT_TRUE(eventually(*agent, [&] {
    return revision(copied)->content == "the user's new bytes" &&
           revision(truncated)->content == "text\n" && settled();
  })) << describe();
  EXPECT_EQ(revision(copied)->version, 2);
  EXPECT_EQ(revision(truncated)->version, 2);
  EXPECT_EQ(document_ids(), documents) << describe();
  const Tree expected = {{"Organisation/Cp target.txt", false},
                         {"Organisation/Truncate target.txt", false}};
  EXPECT_EQ(drive_tree(), expected);
  EXPECT_EQ(read_file(drive() / "Organisation/Cp target.txt"), "the user's new bytes");
  EXPECT_EQ(read_file(drive() / "Organisation/Truncate target.txt"), "text\n");
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

// A move the service carried out while its answer was in flight when the agent was killed,
// and the user's next move of the item while nothing watched: the place the service has is
// this computer's own move, so the next one is sent after it, never undone as a colleague's.
class MoveAnswerLost : public IntakeE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(MoveAnswerLost, TheUsersNextMoveIsSentNotUndone) {
  const bool folder = GetParam();
  service.add_organisation("o1", "Acme");
  const std::string a = service.add_folder("o1", {.name = "A"});
  service.add_document("o1", {.name = "inside.txt", .content = "inside", .parent_id = a});
  service.add_document("o1", {.name = "a.txt", .content = "top"});
  const std::set<std::string> documents = document_ids();
  auto agent = start_signed_in();
  ASSERT_TRUE(projected(*agent, "Organisation/A/inside.txt"));
  ASSERT_TRUE(projected(*agent, "Organisation/a.txt"));
  ASSERT_TRUE(eventually(*agent, [&] { return settled(); })) << describe();

  const std::string from = folder ? "A" : "a.txt";
  const std::string first = folder ? "P" : "p.txt";
  const std::string last = folder ? "C" : "c.txt";
  service.inject("PATCH", "/api/o1/drive/.*", FakeFault::hold(), 1);
  ASSERT_EQ(shell(in_drive("mv '" + from + "' '" + first + "'")).exit_code, 0);
  ASSERT_TRUE(eventually(*agent, [&] { return service.held_requests() == 1; })) << describe();
  kill_agent(agent);
  service.release_held();
  ASSERT_TRUE(eventually([&] { return service.item_at("o1", "Organisation/" + first).has_value(); }));
  ASSERT_EQ(shell(in_drive("mv '" + first + "' '" + last + "'")).exit_code, 0);

  agent = start_agent();
  ASSERT_TRUE(eventually(*agent, [&] {
    return service.item_at("o1", "Organisation/" + last).has_value() && settled();
  })) << describe();
  const Tree expected =
      folder ? Tree{{"Organisation/C", true},
                    {"Organisation/C/inside.txt", false},
                    {"Organisation/a.txt", false}}
             : Tree{{"Organisation/A", true},
                    {"Organisation/A/inside.txt", false},
                    {"Organisation/c.txt", false}};
  EXPECT_EQ(drive_tree(), expected) << describe();
  EXPECT_EQ(service_tree(), expected);
  EXPECT_EQ(document_ids(), documents);
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(FolderOrDocument, MoveAnswerLost, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Folder" : "Document"; });

// --- the storm --------------------------------------------------------------------------------

// A drive's tree as the storm moves it: its folders and files, each by path.
struct StormModel {
  std::vector<std::string> folders;  // below "Organisation", the top itself left out
  std::vector<std::string> files;
  std::uint64_t next_name = 0;

  static bool under(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
  }
  static std::string parent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
  }
  static std::string join(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
  }
  // Renames every path equal to or under `from`.
  void move_tree(const std::string& from, const std::string& to) {
    for (auto* list : {&folders, &files}) {
      for (std::string& path : *list) {
        if (path == from || under(path, from)) path = to + path.substr(from.size());
      }
    }
  }
};

// One storm: the shell commands of `steps` moves, drawn from the seed. Folders move only into
// folders outside themselves; every name is new, so no move replaces anything.
std::vector<std::string> storm_steps(std::uint32_t seed, StormModel& model, int steps) {
  std::mt19937 random(seed);
  const auto pick = [&](std::size_t n) {
    return static_cast<std::size_t>(random() % static_cast<std::uint32_t>(n));
  };
  std::vector<std::string> commands;
  for (int step = 0; step < steps; ++step) {
    const std::string name = "n" + std::to_string(model.next_name++);
    std::vector<std::string> places{""};
    places.insert(places.end(), model.folders.begin(), model.folders.end());
    std::string from;
    std::string to;
    switch (pick(4)) {
      case 0: {  // a file renamed in its folder
        from = model.files[pick(model.files.size())];
        to = StormModel::join(StormModel::parent(from), name + ".txt");
        break;
      }
      case 1: {  // a file moved to another folder
        from = model.files[pick(model.files.size())];
        to = StormModel::join(places[pick(places.size())], name + ".txt");
        break;
      }
      case 2: {  // a folder renamed
        if (model.folders.empty()) continue;
        from = model.folders[pick(model.folders.size())];
        to = StormModel::join(StormModel::parent(from), name);
        break;
      }
      default: {  // a folder moved into another
        if (model.folders.empty()) continue;
        from = model.folders[pick(model.folders.size())];
        std::vector<std::string> targets;
        for (const std::string& place : places) {
          if (place != from && !StormModel::under(place, from)) targets.push_back(place);
        }
        to = StormModel::join(targets[pick(targets.size())], name);
        break;
      }
    }
    commands.push_back("mv '" + from + "' '" + to + "'");
    model.move_tree(from, to);
  }
  return commands;
}

std::uint32_t env_number(const char* name, std::uint32_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10)) : fallback;
}

// By default three storms, the middle one with a kill: seeds 1 to 3. YAVORN_STORM_SEED (the
// first seed, 1 by default) or YAVORN_STORM_SEEDS (how many, 3 by default) runs each seed both
// with and without the kill.
std::vector<std::tuple<bool, std::uint32_t>> storm_runs() {
  if (!std::getenv("YAVORN_STORM_SEED") && !std::getenv("YAVORN_STORM_SEEDS")) {
    return {{false, 1}, {true, 2}, {false, 3}};
  }
  const std::uint32_t first = env_number("YAVORN_STORM_SEED", 1);
  const std::uint32_t count = env_number("YAVORN_STORM_SEEDS", 3);
  std::vector<std::tuple<bool, std::uint32_t>> runs;
  for (std::uint32_t seed = first; seed < first + count; ++seed) {
    runs.emplace_back(false, seed);
    runs.emplace_back(true, seed);
  }
  return runs;
}

class StormE2E : public IntakeE2E,
                 public ::testing::WithParamInterface<std::tuple<bool, std::uint32_t>> {
 protected:
  // About a hundred documents in two levels of folders.
  void seed_service() {
    service.add_organisation("o1", "Acme");
    std::vector<std::optional<std::string>> parents{std::nullopt};
    for (int i = 0; i < 6; ++i) {
      const std::string name = "D" + std::to_string(i);
      const std::string folder = service.add_folder("o1", {.name = name});
      model.folders.push_back(name);
      parents.push_back(folder);
      if (i % 2 == 0) {
        const std::string sub = name + "/S" + std::to_string(i);
        parents.push_back(
            service.add_folder("o1", {.name = "S" + std::to_string(i), .parent_id = folder}));
        model.folders.push_back(sub);
      }
    }
    const std::vector<std::string> places = [&] {
      std::vector<std::string> p{""};
      p.insert(p.end(), model.folders.begin(), model.folders.end());
      return p;
    }();
    for (int i = 0; i < 100; ++i) {
      const std::size_t at = static_cast<std::size_t>(i) % places.size();
      const std::string name = "doc" + std::to_string(i) + ".txt";
      service.add_document(
          "o1",
          {.name = name, .content = "document " + std::to_string(i), .parent_id = parents[at]});
      model.files.push_back(StormModel::join(places[at], name));
    }
  }

  void run_seed(std::uint32_t seed, bool kill_in_middle) {
    seed_service();
    const std::set<std::string> documents = document_ids();
    auto agent = start_signed_in();
    ASSERT_TRUE(projected(*agent, "Organisation/" + model.files.back()));
    // The same storm every time: it starts once the first pass (and its catch-up) is over.
    ASSERT_TRUE(log_shows([](const std::string& line) {
      return line.find("sync pass finished") != std::string::npos;
    }));
    ASSERT_TRUE(eventually(*agent, [&] { return settled(); })) << describe();

    const std::vector<std::string> steps = storm_steps(seed, model, 60);
    const std::size_t half = steps.size() / 2;
    const auto run_steps = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) {
        const Ran ran = shell(in_drive(steps[i]));
        ASSERT_EQ(ran.exit_code, 0) << steps[i] << ": " << ran.out;
      }
    };
    run_steps(0, half);
    if (kill_in_middle) kill_agent(agent);
    run_steps(half, steps.size());
    if (kill_in_middle) agent = start_agent();

    std::string storm = "\nthe storm:";
    for (std::size_t i = 0; i < steps.size(); ++i) {
      storm += (i == half && kill_in_middle ? "\n  (kill -9)\n  " : "\n  ") + steps[i];
    }
    ASSERT_TRUE(eventually(*agent, [&] { return settled(); })) << describe() << storm;
    EXPECT_EQ(document_ids(), documents) << describe() << storm;
    Tree expected;
    for (const std::string& folder : model.folders) expected["Organisation/" + folder] = true;
    for (const std::string& file : model.files) expected["Organisation/" + file] = false;
    EXPECT_EQ(tree_difference(drive_tree(), expected), "") << describe() << storm;
    EXPECT_EQ(stop(*agent).exit_code, 0);
  }

  // What the drive holds that the user's moves did not make, and what they made that it lacks.
  static std::string tree_difference(const Tree& drive, const Tree& wanted) {
    std::string text;
    for (const auto& [path, folder] : drive) {
      const auto it = wanted.find(path);
      if (it == wanted.end() || it->second != folder) text += "\n  unexpected: " + path;
    }
    for (const auto& [path, folder] : wanted) {
      const auto it = drive.find(path);
      if (it == drive.end() || it->second != folder) text += "\n  missing: " + path;
    }
    return text;
  }

  StormModel model;
};

// A failing seed is replayed alone with YAVORN_STORM_SEED=<seed> YAVORN_STORM_SEEDS=1.
TEST_P(StormE2E, EveryDocumentKeptAndBothSidesAlike) {
  const auto& [kill_in_middle, seed] = GetParam();
  SCOPED_TRACE("YAVORN_STORM_SEED=" + std::to_string(seed) + (kill_in_middle ? " (kill -9)" : ""));
  run_seed(seed, kill_in_middle);
}

INSTANTIATE_TEST_SUITE_P(Storm, StormE2E, ::testing::ValuesIn(storm_runs()), [](const auto& info) {
  return std::string(std::get<0>(info.param) ? "KilledInTheMiddle" : "Live") + "_seed" +
         std::to_string(std::get<1>(info.param));
});

}  // namespace
}  // namespace yavorn::test
