// The running agent when the drive, or a project of it, leaves this computer and comes back,
// and when files went while it was stopped.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "e2e/agent_fixture.h"
#include "host/cloud/placeholders.h"
#include "state/store.h"
#include "support/fake_service.h"

namespace yavorn::test {
namespace {

namespace fs = std::filesystem;

// Runs a real agent against the fake service and checks what happens to local files when access
// goes or returns, or when a file vanishes while the agent is stopped. The tests fill the service
// first, start and sign in the agent, then wait for a "status" event, which closes the first pass,
// before touching the tree. After that they change the service or the disk, wake a pass or restart
// the agent, and wait for the matching event before looking at files, log or store. The order
// matters because the agent works in its own process, and its events are what show that a pass has
// got far enough.
class AccessE2E : public AgentTest {
 protected:
  // As an editor saves: a new file written beside it, then renamed over it.
  static void save_over(const fs::path& file, std::string_view content) {
    // The temp file sits in the same folder, so the rename stays within one filesystem. The braces
    // around the stream below close it, and so flush the content, before the rename.
    const fs::path temp = file.parent_path() / ".save.tmp";
    { std::ofstream(temp, std::ios::binary) << content; }
    fs::rename(temp, file);
  }
};

TEST_F(AccessE2E, AccessWithdrawnKeepsTheUsersFilesAndAccessBackHandsThemBack) {
  service.add_organisation("o1", "Acme");
  service.add_document("o1", {.name = "edit.txt", .content = "v1"});
  service.add_document("o1", {.name = "plain.txt", .content = "plain"});
  auto agent = start();
  sign_in(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());

  const fs::path root = roots / "Acme";
  const fs::path folder = root / "Organisation";
  // Saved over the online-only file: the user's, whether or not it was ever read.
  save_over(folder / "edit.txt", "edited on this computer");
  { std::ofstream(folder / "new.txt") << "made on this computer"; }

  // Set before the wake, so the pass that sync_now asks for meets the refusal. An
  // "access-withdrawn" event that arrives ahead of the reply is held by ask, and next_event still
  // finds it.
  service.set_withdrawal("o1", "not_a_member");
  sync_now(*agent);
  const auto withdrawn = next_event(*agent, "access-withdrawn");
  ASSERT_FALSE(withdrawn.is_null());
  EXPECT_EQ(withdrawn["withdrawal"]["organisationId"], "o1");
  EXPECT_EQ(withdrawn["withdrawal"]["projectId"], nullptr);
  // Two files count as the user's: edit.txt, saved over the service's copy, and new.txt, which the
  // service never listed. plain.txt was not touched here, so it is removed and not counted.
  EXPECT_EQ(withdrawn["withdrawal"]["kept"], 2);
  EXPECT_EQ(withdrawn["withdrawal"]["path"], root.string());
  EXPECT_EQ(
      withdrawn["withdrawal"]["message"],
      "You no longer have access to Acme. 2 files you changed were kept in " + root.string() + ".");
  EXPECT_EQ(read_file(folder / "edit.txt"), "edited on this computer");
  EXPECT_EQ(read_file(folder / "new.txt"), "made on this computer");
  EXPECT_FALSE(fs::exists(folder / "plain.txt")) << "it only mirrored the service";
  EXPECT_TRUE(logged("drive retracted: access withdrawn"));

  service.set_withdrawal("o1", std::nullopt);
  sync_now(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());
  EXPECT_TRUE(fs::exists(folder / "plain.txt")) << "the drive is built again";
  EXPECT_EQ(read_file(folder / "edit.txt"), "edited on this computer");
  EXPECT_EQ(read_file(folder / "new.txt"), "made on this computer");
  EXPECT_TRUE(logged("access is back: what the retraction kept was handed to the write-back"));
  EXPECT_EQ(stop(*agent).exit_code, 0);

  // Opened once the agent has exited, so the rows read are the ones it left behind.
  state::Store store = open_store();
  EXPECT_TRUE(store.kept_files("o1")->empty());
  const auto organisation = *store.organisation("o1");
  EXPECT_EQ(organisation->withdrawn, std::nullopt);
  EXPECT_EQ(organisation->root_path, root.string()) << "back in its own folder";
}

// Losing one project differs from losing the organisation: the project folder goes and the edit
// moves to a separate tree, where the test above finds its files left in place.
TEST_F(AccessE2E, AProjectNoLongerListedTakesItsEditToKeptFiles) {
  service.add_organisation("o1", "Acme");
  const std::string project = service.add_project("o1", {.name = "Bridge"});
  service.add_project_document("o1", project,
                               {.name = "notes.txt", .content = "v1", .read_only = false});
  auto agent = start();
  sign_in(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());

  const fs::path file = roots / "Acme" / "Projects" / "Bridge" / "notes.txt";
  save_over(file, "edited on this computer");
  EXPECT_EQ(stop(*agent).exit_code, 0);

  // Gone from the service while the agent was stopped: the first pass asks for the projects.
  service.remove("o1", FakeKind::ProjectRoot, project);
  // There is no second sign_in: the new agent has to go on with the credential the first run
  // stored.
  agent = start();
  const auto withdrawn = next_event(*agent, "access-withdrawn");
  ASSERT_FALSE(withdrawn.is_null());
  // Kept files lie beside the organisation's folder under the roots folder, sorted by organisation
  // and then project.
  const fs::path kept = roots / "Kept files" / "Acme" / "Bridge";
  EXPECT_EQ(withdrawn["withdrawal"]["projectId"], project);
  EXPECT_EQ(withdrawn["withdrawal"]["kept"], 1);
  EXPECT_EQ(withdrawn["withdrawal"]["message"],
            "You no longer have access to Bridge in Acme. 1 file you changed was kept in " +
                kept.string() + ".");
  EXPECT_EQ(read_file(kept / "notes.txt"), "edited on this computer");
  EXPECT_FALSE(fs::exists(roots / "Acme" / "Projects" / "Bridge"));
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

TEST_F(AccessE2E, UntickingIsRefusedWhileWorkIsUnsentAndATickBringsTheProjectBack) {
  service.add_organisation("o1", "Acme");
  const std::string project = service.add_project("o1", {.name = "Bridge"});
  service.add_project_document("o1", project, {.name = "register.pdf", .content = "r"});
  auto agent = start();
  sign_in(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());
  const fs::path folder = roots / "Acme" / "Projects" / "Bridge";
  // The same request is sent twice: first while made.txt is unsent, then after it is gone, so only
  // the state of the folder explains the different answers.
  const std::string untick = R"({"id":"u","cmd":"selective.set","organisationId":"o1",)"
                             R"("projectId":")" +
                             project + R"(","excluded":true})";

  // A file made here that the service does not have yet.
  { std::ofstream(folder / "Inbox" / "made.txt") << "made here"; }
  // A refusal is still a reply with "ok" true. It shows in "excluded" staying false and in
  // "files", which names the blocking work relative to the organisation's folder.
  const auto refused = ask_json(*agent, untick);
  ASSERT_TRUE(refused["ok"].get<bool>()) << refused.dump();
  EXPECT_EQ(refused["result"]["excluded"], false);
  EXPECT_EQ(refused["result"]["files"], nlohmann::json::array({"Projects/Bridge/Inbox/made.txt"}));
  EXPECT_TRUE(fs::exists(folder / "register.pdf"));

  // Deleting the unsent file removes the reason for the refusal. The pass awaited next lets the
  // agent notice that before it is asked again.
  fs::remove(folder / "Inbox" / "made.txt");
  sync_now(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());
  const auto taken = ask_json(*agent, untick);
  ASSERT_TRUE(taken["ok"].get<bool>()) << taken.dump();
  EXPECT_EQ(taken["result"]["excluded"], true) << taken.dump();
  // A pass woken before the request may report first; one after it acts on the request.
  const auto after_passes = [&](const std::function<bool()>& done) {
    sync_now(*agent);
    // Looks after at most three reports. If the first status belongs to an earlier pass, done() is
    // false and the second is awaited; a null event means the output ended or went quiet, so it
    // gives up.
    for (int pass = 0; pass < 3; ++pass) {
      if (next_event(*agent, "status").is_null()) return false;
      if (done()) return true;
    }
    return false;
  };
  EXPECT_TRUE(after_passes([&] { return !fs::exists(folder); }))
      << "a clean untick takes the project off";

  const auto tick = ask_json(*agent, R"({"id":"t","cmd":"selective.set","organisationId":"o1",)"
                                     R"("projectId":")" +
                                         project + R"(","excluded":false})");
  ASSERT_TRUE(tick["ok"].get<bool>()) << tick.dump();
  // Waits for the document and not just the folder, which could exist before its content is
  // listed.
  EXPECT_TRUE(after_passes([&] { return fs::exists(folder / "register.pdf"); }))
      << "a tick enumerates it back";
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

TEST_F(AccessE2E, AFileDeletedWhileStoppedIsPutBackAtTheNextStart) {
  service.add_organisation("o1", "Acme");
  service.add_document("o1", {.name = "top.txt", .content = "12345678"});
  auto agent = start();
  sign_in(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());
  EXPECT_EQ(stop(*agent).exit_code, 0);

  const fs::path file = roots / "Acme" / "Organisation" / "top.txt";
  // The assertion also proves that the first run had created the file, without which finding it
  // later would say nothing about putting it back.
  ASSERT_TRUE(fs::remove(file));
  agent = start();
  const auto summary = next_event(*agent, "launch-summary");
  ASSERT_FALSE(summary.is_null());
  EXPECT_TRUE(fs::exists(file));
  const auto record = host::read_record(file.string());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->kind, host::RecordKind::Placeholder);
  // The size is that of "12345678", eight bytes, although the file came back as a placeholder.
  EXPECT_EQ(record->logical_size, 8u);
  EXPECT_TRUE(
      logged("put back what went while nothing was watching: a delete reaches Yavorn only while "
             "the drive is running"));
  EXPECT_EQ(service.request_count("DELETE", ".*"), 0u) << "nothing was deleted on the service";
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

}  // namespace
}  // namespace yavorn::test
