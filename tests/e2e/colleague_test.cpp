// A colleague's change on the service meeting the user's change on this computer that the
// write-back has not sent yet: the built agent against the fake service, the colleague a second
// client of it, the user real programs in the drive. Each ordering is met online (the colleague
// acts within the intake's settle time) and across an offline spell (the user's change is
// queued before the service is reached again); each ends with nothing of either side lost, on
// the service and on the disk. Root only (fanotify pre-content events serve the reads).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/agent_fixture.h"
#include "e2e/user_programs.h"
#include "host/cloud/placeholders.h"
#include "support/fake_service.h"

namespace yavorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Online: the colleague acts within the intake's settle time. Failing: online, and the user's
// change is queued and tried, but the service fails it for now. Offline: the user's change is
// queued while the service cannot be reached.
enum class ColleagueSpell { Online, Failing, Offline };

std::string colleague_spell_name(const ::testing::TestParamInfo<ColleagueSpell>& info) {
  switch (info.param) {
    case ColleagueSpell::Online:
      return "Online";
    case ColleagueSpell::Failing:
      return "WhileTheServiceFailsTheUsersChange";
    case ColleagueSpell::Offline:
      return "AcrossAnOfflineSpell";
  }
  return "Unknown";
}

class ColleagueE2E : public AgentTest, public ::testing::WithParamInterface<ColleagueSpell> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "fanotify pre-content events need root";
    service.add_organisation("o1", "Acme");
  }

  std::unique_ptr<Child> start_agent() override {
    ProcessOptions options = clocked_options();
    // The intake looks often, so that a change settles within a few looks of a loaded machine.
    options.env.emplace("YAVORN_SYNC_TEST_WATCH_PERIOD_MS", "250");
    return std::make_unique<Child>(YAVORN_SYNC_BINARY, options);
  }

  // The reply is read here, so that the next request's reply is its own.
  void wake_pass(Child& agent) override { sync_now(agent); }

  bool offline() const { return GetParam() == ColleagueSpell::Offline; }

  // The user's change, then the colleague's. Offline, the user's change is queued while the
  // service cannot be reached, and the colleague's is made before it is reached again: the
  // first pass then meets both. Online, the colleague acts at once, before the intake has
  // settled the user's change. With `pass_saw_it`, a queued change is first sent once that holds
  // (a pass has applied the colleague's change), as when the connection comes back before a
  // pass rather than in the middle of one.
  void user_then_colleague(Child& agent, const std::string& script, const std::string& queued_kind,
                           const std::function<void()>& colleague,
                           const std::function<bool()>& pass_saw_it = {}) {
    const bool failing = GetParam() == ColleagueSpell::Failing;
    if (offline()) service.set_reachable(false);
    const std::size_t tried_before = writes_to_drive();
    if (failing) {
      for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
        service.inject(method, "/api/o1/drive/.*", FakeFault::server_error(502));
      }
    }
    const Ran ran = shell(script);
    ASSERT_EQ(ran.exit_code, 0) << ran.out;
    if (offline() || failing) {
      ASSERT_TRUE(eventually([&] {
        if (failing && writes_to_drive() == tried_before) return false;
        for (const std::string& row : queued()) {
          if (row.rfind(queued_kind + " ", 0) == 0) return true;
        }
        return false;
      })) << dump();
    }
    colleague();
    const bool hold = pass_saw_it && (offline() || failing);
    if (hold && !failing) {
      for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
        service.inject(method, "/api/o1/drive/.*", FakeFault::server_error(502));
      }
    }
    if (offline()) service.set_reachable(true);
    if (hold) {
      ASSERT_TRUE(drive_until(agent, pass_saw_it)) << dump();
    }
    if (failing || hold) service.clear_faults();
    sync_now(agent);
  }
  // The requests that would change the drive, tried or answered.
  std::size_t writes_to_drive() const {
    std::size_t found = 0;
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
      found += service.request_count(method, "/api/o1/drive/.*");
    }
    return found;
  }

  // Passes are woken until `done` holds and nothing is left in the queue.
  void settle(Child& agent, const std::function<bool()>& done) {
    ASSERT_TRUE(drive_until(agent, [&] { return done() && queued().empty(); })) << dump();
  }

  // Waits until a pass that began after this call has ended.
  void pass_after_now(Child& agent) {
    const std::size_t before = service.request_count("GET", "/api/o1/drive/delta");
    ASSERT_TRUE(drive_until(agent, [&] {
      return service.request_count("GET", "/api/o1/drive/delta") > before + 1;
    })) << dump();
  }

  std::string cat(const fs::path& path) const { return shell("cat " + quoted(path)).out; }

  std::vector<FakeItem> named(const std::string& name) const {
    std::vector<FakeItem> found;
    for (const FakeItem& item : service.items("o1")) {
      if (item.name == name) found.push_back(item);
    }
    return found;
  }
  std::optional<FakeItem> document_at(const std::string& path) const {
    auto item = service.item_at("o1", path);
    if (item && !item->is_document()) return std::nullopt;
    return item;
  }

  std::size_t logged_count(const std::string& part) const {
    const auto lines = log_lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.find(part) != std::string::npos;
    }));
  }
  std::string dump() const {
    std::string text = "\n";
    for (const std::string& line : log_lines()) text += line + "\n";
    return text;
  }

  static bool online_only(const fs::path& path) {
    const auto record = host::read_record(path.string());
    return record && record->kind == host::RecordKind::Placeholder && !record->full;
  }
  static bool full_placeholder(const fs::path& path) {
    const auto record = host::read_record(path.string());
    return record && record->kind == host::RecordKind::Placeholder && record->full &&
           record->in_sync;
  }

  fs::path top() const { return roots / "Acme" / "Organisation"; }
};

// The user's change meets the colleague's also while it is queued and the service fails it.
class ColleagueE2EWhileFailing : public ColleagueE2E {};

// The user renames a file the colleague deletes: the file was the user's to keep under its new
// name, so it stays on the disk and becomes a new document; a restart does not take it.
TEST_P(ColleagueE2EWhileFailing, AFileRenamedHereThatTheColleagueDeletedIsKeptAndSentAsNew) {
  const std::string words = "the report the user renamed";
  const std::string doc = service.add_document("o1", {.name = "report.txt", .content = words});
  auto agent = start_signed_in();
  ASSERT_TRUE(eventually([&] { return fs::exists(top() / "report.txt"); }));
  // Read once, so its bytes are on the disk.
  ASSERT_EQ(cat(top() / "report.txt"), words);
  ASSERT_TRUE(eventually([&] { return full_placeholder(top() / "report.txt"); }));

  user_then_colleague(
      *agent, "cd " + quoted(top()) + " && mv report.txt renamed.txt", "rename",
      [&] { service.remove("o1", FakeKind::Document, doc); },
      [&] {
        const auto recorded = open_store().entry("o1", doc);
        return recorded && !*recorded;
      });

  settle(*agent, [&] {
    const auto made = document_at("Organisation/renamed.txt");
    return made && made->content == words;
  });
  EXPECT_FALSE(service.item("o1", FakeKind::Document, doc));
  EXPECT_EQ(cat(top() / "renamed.txt"), words);
  EXPECT_FALSE(fs::exists(top() / "report.txt"));
  EXPECT_EQ(stop(*agent).exit_code, 0);

  // The next start finds the file the new document's, and leaves it.
  agent = start_signed_in();
  pass_after_now(*agent);
  EXPECT_EQ(cat(top() / "renamed.txt"), words) << dump();
  ASSERT_EQ(named("renamed.txt").size(), 1u);
  EXPECT_EQ(named("renamed.txt").front().content, words);
  EXPECT_EQ(logged_count("could not apply an entry"), 0u) << dump();
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

// The user renames a folder the colleague adds a file to: the colleague's file comes down into
// the folder where it now is, and no folder of the old name is made again on either side.
TEST_P(ColleagueE2E, AFileTheColleagueAddsToAFolderRenamedHereComesDownWhereTheFolderIs) {
  const std::string folder = service.add_folder("o1", {.name = "Plans"});
  const std::string mine =
      service.add_document("o1", {.name = "mine.txt", .content = "mine", .parent_id = folder});
  auto agent = start_signed_in();
  ASSERT_TRUE(eventually([&] { return online_only(top() / "Plans" / "mine.txt"); }));

  const std::string theirs = "added by the colleague";
  std::string added;
  user_then_colleague(*agent, "cd " + quoted(top()) + " && mv Plans Drafts", "rename", [&] {
    added =
        service.add_document("o1", {.name = "theirs.txt", .content = theirs, .parent_id = folder});
  });

  settle(*agent, [&] {
    const auto renamed = service.item("o1", FakeKind::Folder, folder);
    const auto file = service.item("o1", FakeKind::Document, added);
    return renamed && renamed->path == "Organisation/Drafts" && file &&
           file->path == "Organisation/Drafts/theirs.txt" &&
           fs::exists(top() / "Drafts" / "theirs.txt");
  });
  pass_after_now(*agent);
  EXPECT_EQ(cat(top() / "Drafts" / "theirs.txt"), theirs);
  EXPECT_EQ(cat(top() / "Drafts" / "mine.txt"), "mine");
  EXPECT_FALSE(fs::exists(top() / "Plans")) << dump();
  EXPECT_TRUE(named("Plans").empty()) << dump();
  ASSERT_EQ(named("theirs.txt").size(), 1u) << dump();
  EXPECT_EQ(named("theirs.txt").front().content, theirs);
  EXPECT_EQ(named("mine.txt").size(), 1u);
  EXPECT_EQ(service.item("o1", FakeKind::Document, mine)->path, "Organisation/Drafts/mine.txt");
  EXPECT_EQ(logged_count("could not apply an entry"), 0u) << dump();
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

// The user writes a new file in a folder the colleague renames: the file follows its folder and
// is sent from there, without a restart.
TEST_P(ColleagueE2E, ANewFileInAFolderTheColleagueRenamedIsSentFromWhereTheFolderWent) {
  const std::string folder = service.add_folder("o1", {.name = "Inbox"});
  service.add_document("o1", {.name = "old.txt", .content = "old", .parent_id = folder});
  auto agent = start_signed_in();
  ASSERT_TRUE(eventually([&] { return online_only(top() / "Inbox" / "old.txt"); }));

  const std::string words = "written by the user";
  user_then_colleague(*agent, "printf '" + words + "' > " + quoted(top() / "Inbox" / "new.txt"),
                      "create", [&] { service.rename("o1", FakeKind::Folder, folder, "Sorted"); });

  // The service may take the create (sent to the folder by its id) before a pass has brought
  // the folder's new name here: both sides are waited for.
  settle(*agent, [&] {
    const auto made = document_at("Organisation/Sorted/new.txt");
    return made && made->content == words && fs::exists(top() / "Sorted" / "new.txt");
  });
  EXPECT_EQ(cat(top() / "Sorted" / "new.txt"), words);
  EXPECT_FALSE(fs::exists(top() / "Inbox")) << dump();
  EXPECT_TRUE(named("Inbox").empty()) << dump();
  EXPECT_EQ(named("new.txt").size(), 1u) << dump();
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

// The user writes a new file in a folder the colleague deletes: the colleague's file goes, the
// user's stays, and no pass fails over the folder it keeps, before a restart or after.
TEST_P(ColleagueE2E, ANewFileInAFolderTheColleagueDeletedStaysAndNoPassFailsOverIt) {
  const std::string folder = service.add_folder("o1", {.name = "Shared"});
  service.add_document("o1", {.name = "old.txt", .content = "old", .parent_id = folder});
  auto agent = start_signed_in();
  ASSERT_TRUE(eventually([&] { return online_only(top() / "Shared" / "old.txt"); }));

  const std::string words = "new notes of the user";
  user_then_colleague(*agent, "printf '" + words + "' > " + quoted(top() / "Shared" / "new.txt"),
                      "create", [&] { service.remove("o1", FakeKind::Folder, folder); });

  // The user's file goes to the service as a new document, in a folder made again for it.
  settle(*agent, [&] {
    const auto made = named("new.txt");
    return !fs::exists(top() / "Shared" / "old.txt") && made.size() == 1 &&
           made.front().content == words;
  });
  for (int round = 0; round < 3; ++round) pass_after_now(*agent);
  EXPECT_EQ(cat(top() / "Shared" / "new.txt"), words) << dump();
  EXPECT_EQ(logged_count("could not apply an entry"), 0u) << dump();
  EXPECT_EQ(stop(*agent).exit_code, 0);

  agent = start_signed_in();
  for (int round = 0; round < 2; ++round) pass_after_now(*agent);
  EXPECT_EQ(cat(top() / "Shared" / "new.txt"), words) << dump();
  EXPECT_EQ(logged_count("could not apply an entry"), 0u) << dump();
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(EverySpell, ColleagueE2EWhileFailing,
                         ::testing::Values(ColleagueSpell::Online, ColleagueSpell::Failing,
                                           ColleagueSpell::Offline),
                         colleague_spell_name);
INSTANTIATE_TEST_SUITE_P(BothSpells, ColleagueE2E,
                         ::testing::Values(ColleagueSpell::Online, ColleagueSpell::Offline),
                         colleague_spell_name);

}  // namespace
}  // namespace yavorn::test
