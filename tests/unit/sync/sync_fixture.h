#pragma once
// A pass context over the real adapter, a real sync.db and the fake service, with a client
// signed in to it; the sync roots the tests attach are taken off again at the end.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cfapi/placeholder.h"
#include "cfapi/syncroot.h"
#include "platform/roots.h"
#include "support/fake_service.h"
#include "support/sim.h"
#include "sync/organisation_pass.h"
#include "sync/sync_context.h"
#include "unit/cfapi/log_capture.h"
#include "unit/engine/engine_fixture.h"
#include "unit/sync/creation_counting_platform.h"

namespace yavorn::sync::testing {

class SyncTest : public engine::testing::EngineTest {
 protected:
  SyncTest() {
    const StoredCredential credential{"desk", service.issue_refresh_token("desk"),
                                      service.base_url() + "/api/"};
    credentials->stored = credential;
    auto built = remote::RemoteClient::create(credentials, credential);
    EXPECT_TRUE(built) << built.error().display();
    client = *built;
    slot->set(client);
    state =
        std::make_shared<SyncState>([this] { return wall.load(); }, [this] { return monotonic; });
    context.emplace(SyncContext(*store, client, platform, dir / "roots").with_state(state));
  }
  ~SyncTest() override {
    for (const std::string& id : organisations) {
      if (auto root = platform::sync_root_id(id); root) (void)cfapi::syncroot::unregister(*root);
    }
  }

  // An organisation on the service and in the store.
  void organisation(const std::string& id, const std::string& name) {
    service.add_organisation(id, name);
    ASSERT_TRUE(store->upsert_organisation(id, name, true));
    organisations.push_back(id);
  }

  Result<PassSummary> pass(const std::string& id) {
    ListedOrganisations listed(std::in_place);
    for (const std::string& known : organisations) listed->insert(known);
    return run_organisation_pass(*context, id, listed, {});
  }

  // One pass of `org` (its drive named `name`) through an adapter that counts the creations
  // asked of it, batched or one by one, with the read-mark requests counted; its rows and log
  // lines told apart from another organisation's only by their ids.
  CountedPass counted_pass(const std::string& org, const std::string& name, bool batched) {
    auto counting = std::make_shared<CreationCountingPlatform>(platform, batched);
    SyncContext counted = SyncContext(*store, client, counting, dir / "roots").with_state(state);
    ListedOrganisations listed(std::in_place);
    for (const std::string& known : organisations) listed->insert(known);
    CountedPass out;
    {
      const CountedMarks marks;
      cfapi::test_support::LogCapture log;
      auto passed = run_organisation_pass(counted, org, listed, {});
      EXPECT_TRUE(passed) << passed.error().display();
      if (passed) out.summary = *passed;
      out.lines = log.lines_with("yavorn_sync::sync");
      out.mark_requests = CountedMarks::taken();
    }
    out.tree = tree_of(root_of(name));
    auto rows = store->entries(org);
    EXPECT_TRUE(rows);
    if (rows) out.rows = *rows;
    without_ids(out.rows, out.lines, {org, name});
    out.summary.organisation.clear();
    out.singles = counting->singles();
    out.batches = counting->batches();
    return out;
  }

  std::filesystem::path root_of(const std::string& name) { return dir / "roots" / name; }

  std::optional<state::EntryRow> row(const std::string& org, const std::string& id) {
    auto found = store->entry(org, id);
    EXPECT_TRUE(found) << found.error().display();
    return found ? *found : std::nullopt;
  }

  // Reads the whole file as a program would: bytes not on disk are fetched through the root's
  // callbacks.
  static std::string read_as_program(const std::filesystem::path& file) {
    auto program =
        host::sim::Program::open(file.string(), host::fs::GENERIC_READ, host::fs::FILE_SHARE_ALL);
    EXPECT_TRUE(program) << file;
    if (!program) return {};
    auto bytes = program->read(0, 1 << 20);
    EXPECT_TRUE(bytes) << file;
    (void)program->close();
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

  // Writes bytes as a program would.
  static void write_as_program(const std::filesystem::path& file, std::string_view content) {
    auto program = host::sim::Program::open(file.string(), host::fs::GENERIC_WRITE,
                                            host::fs::FILE_SHARE_ALL, host::fs::OPEN_ALWAYS);
    ASSERT_TRUE(program) << file;
    const std::vector<std::uint8_t> bytes(content.begin(), content.end());
    ASSERT_TRUE(program->write(0, bytes));
    ASSERT_TRUE(program->close());
  }

  static cfapi::PlaceholderState placeholder_state(const std::filesystem::path& file) {
    auto read = cfapi::placeholder::state(file.string());
    EXPECT_TRUE(read) << file;
    return read ? *read : cfapi::PlaceholderState{};
  }

  static std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  test::FakeService service;
  std::shared_ptr<remote::RemoteClient> client;
  std::atomic<std::int64_t> wall{1'700'000'000};
  std::chrono::steady_clock::time_point monotonic{};
  std::shared_ptr<SyncState> state;
  std::optional<SyncContext> context;
  std::vector<std::string> organisations;
};

}  // namespace yavorn::sync::testing
