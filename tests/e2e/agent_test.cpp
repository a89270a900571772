// The agent mode of the built binary, driven over its standard input and output: start-up and
// its log lines, the status while signed out, request faults, signing in and out across
// restarts, selective sync and pins, taking the drive off, and the ways the channel ends.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_fixture.h"
#include "state/store.h"
#include "support/fake_service.h"

namespace yavorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fixture's data folder, roots folder and vault outlast a run of the agent, so a test can
// prepare them before a start, stop one agent, start another and check what was kept.
class AgentE2E : public AgentTest {
 protected:
  // Compares the whole line, so the level, the target and every field must match to the character.
  // Levels are five wide: " INFO" and " WARN" start with a space, "ERROR" does not.
  bool logged_line(const std::string& line) const {
    return log_shows([&](const std::string& seen) { return seen == line; });
  }
};

// The pieces join into one line, compared as text, so the order of the keys counts as well as
// their values. The id is 1 because the request that is answered with it sends 1. The API base
// still shows its trailing slash here; once signed in, the status shows it without.
const std::string kSignedOutStatus =
    R"({"id":1,"ok":true,"result":{"apiBase":"http://127.0.0.1:9/api/","lastError":null,)"
    R"("launchSummary":null,"organisations":[],"refusedUploads":[],"signedIn":false,)"
    R"("syncing":false,"transfers":[],"withdrawals":[]}})";

// The log is compared as a whole list, so one extra line, or a warning during a normal start,
// fails the test. The agent has to be stopped first, as the last expected line is written on
// shutdown.
TEST_F(AgentE2E, ColdStartWaitsSignedOutAndLogsItsSteps) {
  auto agent = start();
  EXPECT_EQ(ask(*agent, R"({"id":1,"cmd":"status"})"), kSignedOutStatus);
  const ProcessResult result = stop(*agent);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{
                " INFO yavorn_sync: starting version=\"0.1.0\" data_dir=" + data.string(),
                " INFO yavorn_sync: no credential; waiting for the desktop app",
                " INFO yavorn_sync::ipc: shutdown requested"}));
  // Start-up alone must leave both files in the data folder, with nobody signed in.
  EXPECT_TRUE(fs::exists(data / "sync.db"));
  EXPECT_EQ(read_file(data / "register-column.ico").size(), 7886u);
}

// A line that cannot be read as a request is answered with a null id, even when an id stood in it,
// as with the 5 in the duplicate case. A request that is read gets its id back unchanged, whatever
// JSON value it is, such as [1].
TEST_F(AgentE2E, RequestFaultsAreAnsweredWithTheirExactTexts) {
  auto agent = start();
  // The columns count from 1. In the duplicate case the second "id" key fills columns 24 to 27,
  // and 27 is reported. In the missing field case column 59 is the closing brace, since the lack
  // of a path is known only when the object ends. The three bytes of a byte order mark are not
  // skipped, so that line fails at column 1.
  const struct {
    std::string line;
    std::string reply;
  } cases[] = {
      {R"({"cmd":"nope"})",
       R"({"error":"bad request: unknown variant `nope`, expected one of `credential.set`, )"
       R"(`credential.clear`, `drive.remove`, `status`, `sync.now`, `selective.set`, `pin.set`, )"
       R"(`shutdown` at line 1 column 14","id":null,"ok":false})"},
      {R"({"id":5,"cmd":"status","id":6})",
       R"({"error":"bad request: duplicate field `id` at line 1 column 27","id":null,"ok":false})"},
      {R"({"id":3,"cmd":"pin.set","organisationId":"o","pinned":true})",
       R"({"error":"bad request: missing field `path` at line 1 column 59","id":null,"ok":false})"},
      {"\xef\xbb\xbf{}",
       R"({"error":"bad request: expected value at line 1 column 1","id":null,"ok":false})"},
      {R"({"id":[1],"cmd":"sync.now"})", R"({"id":[1],"ok":true,"result":{"woken":true}})"},
      // A command that fails is answered with its error and the request's id.
      {R"({"id":4,"cmd":"pin.set","organisationId":"ghost","path":"a","pinned":true})",
       R"({"error":"unknown organisation ghost","id":4,"ok":false})"},
  };
  // One agent takes the cases in turn, so a faulty line must neither end the channel nor disturb
  // the answer to the next one.
  for (const auto& c : cases) EXPECT_EQ(ask(*agent, c.line), c.reply) << c.line;
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

// Four runs of the agent over one vault: sign in, restore, clear, and a start with nothing stored.
// Each run is stopped before the next begins, and the vault is read between runs to tell what was
// stored from what an agent held in memory.
TEST_F(AgentE2E, CredentialIsKeptAcrossRestartsUntilCleared) {
  FakeService service;
  {
    auto agent = start();
    // The base is sent with two trailing slashes on purpose. The status must show it trimmed, as
    // ".../api", while the vault keeps it as it was sent, ".../api//".
    const std::string request = R"({"id":1,"cmd":"credential.set","clientId":"desk",)"
                                R"("refreshToken":")" +
                                service.issue_refresh_token("desk") + R"(","apiBase":")" +
                                service.base_url() + R"(/api//"})";
    EXPECT_EQ(ask(*agent, request), R"({"id":1,"ok":true,"result":{"signedIn":true}})");
    // The new credential wakes the sync loop, whose pass reaches the service.
    EXPECT_EQ(next_event(*agent, "status")["status"]["lastError"], nullptr);
    // Asked after the pass has ended, so signedIn shows that the credential outlived real use by
    // the service and not just its acceptance.
    const auto status = ask_json(*agent, R"({"cmd":"status"})");
    EXPECT_EQ(status["result"]["signedIn"], true);
    EXPECT_EQ(status["result"]["apiBase"], service.base_url() + "/api");
    EXPECT_EQ(stop(*agent).exit_code, 0);
  }
  {
    auto agent = start();
    // The restored credential's first pass.
    EXPECT_EQ(next_event(*agent, "status")["status"]["signedIn"], true);
    const auto status = ask_json(*agent, R"({"cmd":"status"})");
    EXPECT_EQ(status["result"]["signedIn"], true);
    EXPECT_EQ(status["result"]["apiBase"], service.base_url() + "/api");
    // A credential whose client cannot be built is refused and replaces nothing.
    const auto refused = ask_json(
        *agent,
        R"({"id":2,"cmd":"credential.set","clientId":"x","refreshToken":"y","apiBase":"no url"})");
    EXPECT_EQ(refused["ok"], false);
    // Only the start of the error is fixed here; the details after "api base: " are left open.
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with("api base: ")) << refused;
    // Still signed in with the earlier credential: the refused one must not have displaced it.
    EXPECT_EQ(ask_json(*agent, R"({"cmd":"status"})")["result"]["signedIn"], true);
    EXPECT_EQ(stop(*agent).exit_code, 0);
  }
  EXPECT_TRUE(logged_line(" INFO yavorn_sync: credential restored from the keychain"));
  // The passes renewed the token; the vault holds the live one.
  const auto kept = vault().load();
  // Two checks in one: the load itself succeeded, and it found an entry. Both must hold before the
  // double dereferences below, hence ASSERT.
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->client_id, "desk");
  EXPECT_EQ((*kept)->api_base, service.base_url() + "/api//");
  // The token may differ from the one issued at the top, so the service is asked whether it is
  // live instead of comparing the two.
  EXPECT_TRUE(service.refresh_token_live((*kept)->refresh_token));
  {
    auto agent = start();
    EXPECT_EQ(ask(*agent, R"({"id":3,"cmd":"credential.clear"})"),
              R"({"id":3,"ok":true,"result":{"signedIn":false}})");
    EXPECT_EQ(ask_json(*agent, R"({"cmd":"status"})")["result"]["signedIn"], false);
    // Signed out already: the same answer.
    EXPECT_EQ(ask(*agent, R"({"id":4,"cmd":"credential.clear"})"),
              R"({"id":4,"ok":true,"result":{"signedIn":false}})");
    EXPECT_EQ(stop(*agent).exit_code, 0);
  }
  // The outer result is a successful load and the inner value is empty: the entry is gone, which
  // is different from a vault that could not be read.
  EXPECT_EQ(*vault().load(), std::nullopt);
  auto agent = start();
  EXPECT_EQ(ask_json(*agent, R"({"cmd":"status"})")["result"]["signedIn"], false);
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

// The request has no id, so the reply carries null. Signing in is answered with true although
// nothing answers at the configured base: the reply does not depend on the service accepting the
// token.
TEST_F(AgentE2E, ACredentialWithoutABaseGetsTheConfiguredOne) {
  auto agent = start();
  EXPECT_EQ(ask(*agent, R"({"cmd":"credential.set","clientId":"c","refreshToken":"t"})"),
            R"({"id":null,"ok":true,"result":{"signedIn":true}})");
  EXPECT_EQ(ask_json(*agent, R"({"cmd":"status"})")["result"]["apiBase"], "http://127.0.0.1:9/api");
  EXPECT_EQ(stop(*agent).exit_code, 0);
  // The configured base is written out into the stored entry, trailing slash included, while the
  // status above shows it trimmed.
  EXPECT_EQ(*vault().load(), (StoredCredential{"c", "t", "http://127.0.0.1:9/api/"}));
}

// Covers two kinds of bad entry: a well-formed credential with an unusable base, and text that
// does not parse. In both cases the agent must start, answer as signed out and exit with 0.
TEST_F(AgentE2E, AStoredCredentialThatCannotBeUsedLeavesTheAgentSignedOut) {
  ASSERT_TRUE(vault().save({"c", "t", "not a url"}));
  {
    auto agent = start();
    EXPECT_EQ(ask_json(*agent, R"({"cmd":"status"})")["result"]["signedIn"], false);
    EXPECT_EQ(stop(*agent).exit_code, 0);
  }
  const auto lines = log_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(
      lines[1].starts_with(" WARN yavorn_sync: could not restore the credential "
                           "error=api base: "))
      << lines[1];
  // The entry stays for the desktop app to replace.
  EXPECT_EQ(*vault().load(), (StoredCredential{"c", "t", "not a url"}));

  // An entry that is not a credential at all.
  KeyringCredentialStore garbage(
      StoredCredentialText{[](const StoredCredential&) { return std::string("not json"); },
                           wire::read_stored_credential});
  // The writer ignores the credential it is given and stores "not json", so an empty one will do.
  ASSERT_TRUE(garbage.save({}));
  // Clears the lines of the first run, so that index 1 below is the second run's warning. The
  // first agent has already been stopped and its log is no longer needed.
  fs::remove_all(data / "logs");
  auto agent = start();
  EXPECT_EQ(ask_json(*agent, R"({"cmd":"status"})")["result"]["signedIn"], false);
  EXPECT_EQ(stop(*agent).exit_code, 0);
  const auto again = log_lines();
  ASSERT_GE(again.size(), 2u);
  EXPECT_TRUE(again[1].starts_with(" WARN yavorn_sync: could not restore the credential error="))
      << again[1];
}

TEST_F(AgentE2E, SelectiveAndPinCommands) {
  {
    // The scope closes this store before the agent opens the same database. Only o1 is given a
    // root, which the "no root yet" case for o2 relies on. The entry row ties project p3 to
    // Projects/P3, the folder under which the unsent file is found; p1 has no such row and nothing
    // to hold it back.
    state::Store store = open_store();
    ASSERT_TRUE(store.upsert_organisation("o1", "Alpha", true));
    ASSERT_TRUE(store.upsert_organisation("o2", "Beta", true));
    ASSERT_TRUE(store.set_root("o1", (roots / "Alpha").string(), std::nullopt));
    state::EntryRow project;
    project.organisation_id = "o1";
    project.entity_id = "p3";
    project.entity_type = state::EntityType::ProjectRoot;
    project.project_id = "p3";
    project.path = "Projects/P3";
    project.name = "P3";
    ASSERT_TRUE(store.upsert_entry(project));
  }
  // A file made on this computer that the service does not have yet.
  write_file(roots / "Alpha" / "Projects" / "P3" / "notes" / "new.txt", "mine");
  auto agent = start();
  // The order matters: p2 is excluded and then included again, so o2 ends with an empty list. An
  // unknown organisation is accepted by selective.set but refused by pin.set. The last case is
  // answered with ok true yet excluded false: the refusal is told by that value and the listed
  // file, not by an error.
  const struct {
    std::string line;
    std::string reply;
  } cases[] = {
      {R"({"id":1,"cmd":"selective.set","organisationId":"o1","projectId":"p1","excluded":true})",
       R"({"id":1,"ok":true,"result":{"excluded":true,"files":[],"queued":0}})"},
      {R"({"id":2,"cmd":"selective.set","organisationId":"o2","projectId":"p2","excluded":true})",
       R"({"id":2,"ok":true,"result":{"excluded":true,"files":[],"queued":0}})"},
      {R"({"id":3,"cmd":"selective.set","organisationId":"o2","projectId":"p2","excluded":false})",
       R"({"id":3,"ok":true,"result":{"excluded":false,"files":[],"queued":0}})"},
      {R"({"id":4,"cmd":"selective.set","organisationId":"zz","projectId":"p","excluded":false})",
       R"({"id":4,"ok":true,"result":{"excluded":false,"files":[],"queued":0}})"},
      {R"({"id":5,"cmd":"pin.set","organisationId":"o9","path":"a.txt","pinned":true})",
       R"({"error":"unknown organisation o9","id":5,"ok":false})"},
      {R"({"id":6,"cmd":"pin.set","organisationId":"o2","path":"a.txt","pinned":true})",
       R"({"error":"organisation has no root yet","id":6,"ok":false})"},
      {R"({"id":7,"cmd":"pin.set","organisationId":"o1","path":"a/../../x","pinned":false})",
       R"({"error":"illegal engine path a/../../x","id":7,"ok":false})"},
      {R"({"id":8,"cmd":"selective.set","organisationId":"o1","projectId":"p3","excluded":true})",
       R"({"id":8,"ok":true,"result":{"excluded":false,"files":["Projects/P3/notes/new.txt"],"queued":0}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(*agent, c.line), c.reply) << c.line;
  const auto status = ask_json(*agent, R"({"cmd":"status"})");
  const auto& organisations = status["result"]["organisations"];
  // Still two organisations: the command for zz must not have added one.
  ASSERT_EQ(organisations.size(), 2u) << status;
  // p1 alone: p3 was refused because of its unsent file, so it must not show up here.
  EXPECT_EQ(organisations[0]["excludedProjects"], nlohmann::json({"p1"}));
  EXPECT_EQ(organisations[1]["excludedProjects"], nlohmann::json::array());
  EXPECT_EQ(stop(*agent).exit_code, 0);
  EXPECT_TRUE(
      logged_line(" WARN yavorn_sync::ipc: not unticked: the project holds work that has not "
                  "reached Yavorn organisation=\"o1\" project=\"p3\" files=1 queued=0"));
  // The exclusions outlive the agent; the refused one was not written.
  state::Store store = open_store();
  EXPECT_EQ(*store.excluded_projects("o1"), std::vector<std::string>{"p1"});
  EXPECT_EQ(*store.excluded_projects("zz"), std::vector<std::string>{});
}

// The two organisations differ on purpose. Alpha has a root, a cursor, a kept file and a real file
// on disk; Beta has no root in the store and holds just an empty folder. Both are named as
// removed, but only Beta's folder disappears.
TEST_F(AgentE2E, DriveRemoveTakesTheRootsDownAndSignsOut) {
  write_file(roots / "Alpha" / "notes.txt", "mine");
  fs::create_directories(roots / "Beta" / "empty");
  {
    state::Store store = open_store();
    ASSERT_TRUE(store.upsert_organisation("o1", "Alpha", true));
    ASSERT_TRUE(store.set_root("o1", (roots / "Alpha").string(), std::nullopt));
    // Set so that hasCursor being false after the removal shows that it was cleared.
    ASSERT_TRUE(store.set_cursor("o1", "d4"));
    ASSERT_TRUE(store.upsert_organisation("o2", "Beta", false));
    state::KeptFile kept;
    kept.organisation_id = "o1";
    kept.path = "Kept/a.txt";
    ASSERT_TRUE(store.upsert_kept_file(kept));
  }
  auto agent = start();
  ASSERT_EQ(ask(*agent, R"({"cmd":"credential.set","clientId":"c","refreshToken":"t"})"),
            R"({"id":null,"ok":true,"result":{"signedIn":true}})");
  // The pass the sign-in wakes fails (nothing answers at the API base); the drive is removed
  // after it, as a pass in flight keeps working with its own client.
  ASSERT_FALSE(next_event(*agent, "error").is_null());
  EXPECT_EQ(ask(*agent, R"({"id":1,"cmd":"drive.remove"})"),
            R"({"id":1,"ok":true,"result":{"removed":["Alpha","Beta"]}})");
  const auto status = ask_json(*agent, R"({"cmd":"status"})")["result"];
  EXPECT_EQ(status["signedIn"], false);
  // The organisation stays listed after the removal; its root and cursor are what is reset.
  EXPECT_EQ(status["organisations"][0]["rootPath"], nullptr);
  EXPECT_EQ(status["organisations"][0]["hasCursor"], false);
  EXPECT_EQ(stop(*agent).exit_code, 0);

  // Ordinary files stay; the folders left empty go, the roots folder stays while it holds any.
  EXPECT_EQ(read_file(roots / "Alpha" / "notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(roots / "Beta"));
  EXPECT_EQ(*vault().load(), std::nullopt);
  EXPECT_TRUE(open_store().kept_files("o1")->empty());
  EXPECT_TRUE(logged_line(" INFO yavorn_sync::ipc: drive removed from this computer removed=2"));
}

TEST_F(AgentE2E, ShutdownEndsTheAgentWhileStandardInputStaysOpen) {
  auto agent = start();
  ASSERT_EQ(ask(*agent, R"({"cmd":"credential.set","clientId":"c","refreshToken":"t"})"),
            R"({"id":null,"ok":true,"result":{"signedIn":true}})");
  // Written without waiting for the reply, which is looked for in the collected output once the
  // process has ended.
  EXPECT_TRUE(agent->write("{\"id\":9,\"cmd\":\"shutdown\"}\n"));
  // Standard input is left open: the agent must end by itself.
  const ProcessResult result = agent->wait(60s);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.out.find(R"({"id":9,"ok":true,"result":{"shuttingDown":true}})"),
            std::string::npos)
      << result.out;
}

TEST_F(AgentE2E, ACredentialTheServiceRefusesSignsTheAgentOut) {
  // Declared before the agent so that it is destroyed after it and can answer for as long as the
  // agent runs.
  FakeService service;
  auto agent = start();
  // The service never issued this refresh token.
  ASSERT_EQ(ask(*agent, R"({"cmd":"credential.set","clientId":"c","refreshToken":"stale",)"
                        R"("apiBase":")" +
                            service.base_url() + R"(/"})"),
            R"({"id":null,"ok":true,"result":{"signedIn":true}})");
  // Compared as a whole object, so the event must carry no other field.
  EXPECT_EQ(next_event(*agent, "signed-out"), nlohmann::json({{"event", "signed-out"}}));
  const auto status = ask_json(*agent, R"({"cmd":"status"})")["result"];
  EXPECT_EQ(status["signedIn"], false);
  EXPECT_EQ(status["lastError"], "Signed out");
  EXPECT_EQ(stop(*agent).exit_code, 0);
  EXPECT_TRUE(logged_line(" WARN yavorn_sync::ipc: credential refused; signing the engine out"));
}

TEST_F(AgentE2E, AFailedPassIsReportedAndKeptAsTheLastError) {
  FakeService service;
  // Set before the agent starts, so the first pass after sign-in already meets the fault.
  service.inject("GET", "/api/desktop/sync-engine/organisations",
                 FakeFault::answer(503, R"({"message":"down for maintenance"})"));
  auto agent = start();
  ASSERT_EQ(ask(*agent, R"({"cmd":"credential.set","clientId":"c","refreshToken":")" +
                            service.issue_refresh_token("c") + R"(","apiBase":")" +
                            service.base_url() + R"("})"),
            R"({"id":null,"ok":true,"result":{"signedIn":true}})");
  const std::string message = next_event(*agent, "error")["message"];
  // Built from the status code and the message field of the JSON body: 503 and "down for
  // maintenance".
  EXPECT_EQ(message, "server answered 503: down for maintenance");
  const auto status = ask_json(*agent, R"({"cmd":"status"})")["result"];
  // A server fault keeps the credential, unlike a refused token, which signs the agent out. The
  // same text must appear in the event, the status and the log.
  EXPECT_EQ(status["signedIn"], true);
  EXPECT_EQ(status["lastError"], message);
  EXPECT_EQ(stop(*agent).exit_code, 0);
  EXPECT_TRUE(logged_line("ERROR yavorn_sync::ipc: sync pass failed error=" + message))
      << ::testing::PrintToString(log_lines());
}

TEST_F(AgentE2E, ShutdownDoesNotWaitForARequestInFlight) {
  FakeService service;
  // The service would answer the pass's first listing after an hour.
  service.inject("GET", "/api/desktop/sync-engine/organisations", FakeFault::slow(1h));
  auto agent = start();
  ASSERT_EQ(ask(*agent, R"({"cmd":"credential.set","clientId":"c","refreshToken":")" +
                            service.issue_refresh_token("c") + R"(","apiBase":")" +
                            service.base_url() + R"("})"),
            R"({"id":null,"ok":true,"result":{"signedIn":true}})");
  // The pass is under way once its token was fetched.
  while (service.requests().empty()) std::this_thread::sleep_for(10ms);
  // The first request seen may be the one for the token; the pause lets the pass go on to the
  // listing that hangs.
  std::this_thread::sleep_for(200ms);
  // The status is answered while the pass is blocked, so commands do not wait for it.
  EXPECT_EQ(ask_json(*agent, R"({"cmd":"status"})")["result"]["syncing"], true);
  EXPECT_TRUE(agent->write("{\"id\":9,\"cmd\":\"shutdown\"}\n"));
  // Half a minute is far below the hour the listing would take, so ending in time means the
  // request was abandoned.
  const ProcessResult result = agent->wait(30s);
  ASSERT_FALSE(result.timed_out) << "the shutdown waited for the request";
  EXPECT_EQ(result.exit_code, 0);
  // The cancelled pass ends silently: no error event, no ERROR line.
  EXPECT_EQ(result.out.find("\"event\":\"error\""), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(R"({"id":9,"ok":true,"result":{"shuttingDown":true}})"),
            std::string::npos)
      << result.out;
  for (const std::string& line : log_lines()) EXPECT_FALSE(line.starts_with("ERROR")) << line;
}

TEST_F(AgentE2E, AClosedStandardOutputDoesNotEndTheAgent) {
  auto agent = start();
  agent->close_stdout();
  // The reply cannot be written: the writer ends (SIGPIPE ignored), the agent goes on.
  EXPECT_TRUE(agent->write("{\"cmd\":\"status\"}\n"));
  // Gives the agent time to run into the failed write before the next request arrives.
  std::this_thread::sleep_for(300ms);
  // A request after the failed write is still carried out.
  EXPECT_TRUE(agent->write(R"({"cmd":"credential.set","clientId":"c","refreshToken":"t"})"
                           "\n"));
  // No shutdown command is sent here: the end of the input is what ends the agent, after it has
  // carried out the requests before it.
  agent->close_stdin();
  const ProcessResult result = agent->wait(60s);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  // With no reply to read, the stored entry is the proof that the request was carried out.
  EXPECT_EQ(*vault().load(), (StoredCredential{"c", "t", "http://127.0.0.1:9/api/"}));
}

TEST_F(AgentE2E, AStoreThatCannotBeOpenedEndsStartUpWithExitCodeOne) {
  // The file exists but is no database, so start-up can neither open it nor begin with a new one.
  write_file(data / "sync.db", std::string(4096, 'x'));
  ProcessOptions options;
  options.args = agent_args();
  // Run directly to its end instead of through start(), because this process exits by itself and
  // never serves a request.
  const ProcessResult result = run_process(YAVORN_SYNC_BINARY, options);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("yavorn-sync: cannot open state: ")) << result.err;
  // Exactly one newline: the failure is told in a single line.
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
  const auto lines = log_lines();
  // At most one line may be in the log, as start-up ends at the store.
  EXPECT_LE(lines.size(), 1u);
}

}  // namespace
}  // namespace yavorn::test
