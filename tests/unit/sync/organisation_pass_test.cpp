// The walk over the organisations and what one organisation's pass does before its drive is
// projected: the load, the access-back probe, an organisation gone from the service, and the
// decision for a full enumeration.
#include "sync/organisation_pass.h"

#include <gtest/gtest.h>

#include "platform/guards.h"
#include "support/fake_service.h"
#include "unit/cfapi/log_capture.h"
#include "unit/sync/sync_fixture.h"

namespace yavorn::sync {
namespace {

using namespace std::chrono_literals;

// A summary of the organisation with nothing done.
PassSummary summary_of(std::string organisation) {
  PassSummary summary;
  summary.organisation = std::move(organisation);
  return summary;
}

TEST(FullEnumerationDue, Cases) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  SyncState state({}, [now] { return *now; });
  state.wait_before_enumerating_again("waiting", std::chrono::seconds(86400));
  const SyncSettings settings;
  constexpr std::int64_t kNow = 1'700'000'000;
  struct Case {
    const char* what;
    const char* id;
    std::optional<std::string> cursor;
    std::optional<std::int64_t> last;
    bool due;
  };
  const Case cases[] = {
      {"no cursor", "o", std::nullopt, kNow, true},
      {"never enumerated", "o", "d1", std::nullopt, true},
      {"a day ago exactly", "o", "d1", kNow - 86400, false},
      {"a day and a second ago", "o", "d1", kNow - 86401, true},
      {"in the future", "o", "d1", kNow + 5000, false},
      // Failed items of the last enumeration ask again only after the wait.
      {"failed items, waiting", "waiting", "d1", std::nullopt, false},
      {"no cursor while waiting", "waiting", std::nullopt, std::nullopt, true},
      {"too old while waiting", "waiting", "d1", kNow - 86401, true},
  };
  for (const Case& c : cases) {
    state::OrganisationRow row;
    row.id = c.id;
    row.cursor = c.cursor;
    row.last_enumerated_at = c.last;
    EXPECT_EQ(full_enumeration_due(row, kNow, settings, state), c.due) << c.what;
  }
  *now += 300s;
  state::OrganisationRow waited;
  waited.id = "waiting";
  waited.cursor = "d1";
  EXPECT_TRUE(full_enumeration_due(waited, kNow, settings, state));
}

class OrganisationPass : public testing::SyncTest {
 protected:
  void stored(const std::string& id, const std::string& name, bool enabled = true) {
    ASSERT_TRUE(store->upsert_organisation(id, name, enabled));
    organisations.push_back(id);
  }
  std::size_t probes(const std::string& id) {
    return service.request_count("GET", "/api/" + id + "/drive/delta");
  }
  static ListedOrganisations listing(std::initializer_list<const char*> ids) {
    ListedOrganisations listed(std::in_place);
    for (const char* id : ids) listed->insert(id);
    return listed;
  }
};

TEST_F(OrganisationPass, AnUnknownOrganisationFails) {
  auto passed = run_organisation_pass(*context, "nobody", std::nullopt, {});
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().display(), "unknown organisation nobody");
}

TEST_F(OrganisationPass, AWithdrawnDriveIsProbedWithOneChange) {
  service.add_organisation("o1", "Acme");
  service.set_withdrawal("o1", "not_a_member");
  stored("o1", "Acme");
  ASSERT_TRUE(store->set_withdrawn("o1", "not_a_member"));

  // Still refused: the empty summary, nothing logged, the withdrawal kept.
  {
    cfapi::test_support::LogCapture log;
    auto passed = run_organisation_pass(*context, "o1", listing({"o1"}), {});
    ASSERT_TRUE(passed) << passed.error().display();
    EXPECT_EQ(*passed, summary_of("o1"));
    EXPECT_TRUE(log.lines_with("yavorn_sync::sync").empty());
  }
  auto row = store->organisation("o1");
  EXPECT_EQ((*row)->withdrawn, "not_a_member");
  const auto requests = service.requests_to("GET", "/api/o1/drive/delta");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "limit=1");

  // Access back: the withdrawal is cleared.
  service.set_withdrawal("o1", std::nullopt);
  cfapi::test_support::LogCapture log;
  auto passed = run_organisation_pass(*context, "o1", listing({"o1"}), {});
  ASSERT_TRUE(passed) << passed.error().display();
  EXPECT_EQ(log.lines_with("access to the drive is back; building it again").size(), 1u);
  row = store->organisation("o1");
  EXPECT_EQ((*row)->withdrawn, std::nullopt);
}

TEST_F(OrganisationPass, AProbeAnswering404CountsAsWithdrawnOnlyForAnUnlistedOrganisation) {
  // The organisation is gone from the service: its feed answers 404.
  stored("gone", "Gone");
  ASSERT_TRUE(store->set_withdrawn("gone", "drive_disabled"));
  auto unlisted = run_organisation_pass(*context, "gone", listing({"other"}), {});
  ASSERT_TRUE(unlisted) << unlisted.error().display();
  EXPECT_EQ(*unlisted, summary_of("gone"));

  // Listed (or no list this pass): the 404 is a failure as any other.
  for (const ListedOrganisations& listed : {listing({"gone"}), ListedOrganisations()}) {
    auto failed = run_organisation_pass(*context, "gone", listed, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), EngineError::Kind::NotFound);
  }
}

TEST_F(OrganisationPass, ARetractionWithoutARootRecordsTheCodeOnly) {
  stored("o1", "Acme", false);
  state::OrganisationRow row;
  row.id = "o1";
  auto retracted = retract_drive(*context, row, "drive_disabled", {});
  ASSERT_TRUE(retracted) << retracted.error().display();
  EXPECT_EQ(*retracted, summary_of("o1"));
  EXPECT_EQ((*store->organisation("o1"))->withdrawn, "drive_disabled");
}

TEST_F(OrganisationPass, TheWalkGoesInNameOrderAndKeepsEachFailureToItsOrganisation) {
  // Stored by name: Alpha (a), Beta (b), Delta (d, disabled with a root), Gamma (g, disabled).
  for (const auto& [id, name] : {std::pair{"b", "Beta"}, {"a", "Alpha"}}) {
    service.add_organisation(id, name);
    stored(id, name);
    ASSERT_TRUE(store->set_withdrawn(id, "not_a_member"));
  }
  stored("g", "Gamma", false);
  stored("d", "Delta", false);
  ASSERT_TRUE(store->set_root("d", (dir / "roots" / "Delta").string(), std::nullopt));
  service.inject("GET", "/api/a/drive/delta", test::FakeFault::server_error(503));

  cfapi::test_support::LogCapture log;
  auto results = context->sync_organisations(listing({"a", "b"}), {});
  ASSERT_TRUE(results) << results.error().display();
  ASSERT_EQ(results->size(), 3u);
  const auto* alpha = std::get_if<std::string>(&(*results)[0]);
  ASSERT_NE(alpha, nullptr);
  EXPECT_NE(alpha->find("503"), std::string::npos) << *alpha;
  EXPECT_EQ(std::get<PassSummary>((*results)[1]).organisation, "b");
  // Delta, disabled with a root, is retracted.
  const auto* delta = std::get_if<PassSummary>(&(*results)[2]);
  ASSERT_NE(delta, nullptr);
  ASSERT_TRUE(delta->retraction);
  EXPECT_EQ(delta->retraction->code, "drive_disabled");
  EXPECT_EQ((*store->organisation("d"))->withdrawn, "drive_disabled");
  EXPECT_EQ((*store->organisation("d"))->root_path, std::nullopt);
  // Gamma, disabled without a root, has no result and no retraction.
  EXPECT_EQ((*store->organisation("g"))->withdrawn, std::nullopt);
  const auto requests = service.requests_to("GET", "/api/./drive/delta");
  // Alpha's probe, then Beta's probe, its enumeration's opening page and its polling.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].path, "/api/a/drive/delta");
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].path, "/api/b/drive/delta");
  }
  const auto warned = log.lines_with("sync pass failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("organisation=\"a\""), std::string::npos) << warned[0];
  EXPECT_EQ(log.lines_with("drive retracted: access withdrawn").size(), 1u);
}

TEST_F(OrganisationPass, AGoneOrganisationsFeedAnswering404CountsAsWithdrawn) {
  stored("gone", "Gone");
  // No drive on the service: its feed answers 404. Listed, that stays a failure.
  auto listed = run_organisation_pass(*context, "gone", listing({"gone"}), {});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), EngineError::Kind::NotFound);
  ASSERT_TRUE((*store->organisation("gone"))->root_path.has_value());

  // Not listed by a list that came in: gone, so its drive is taken off ("not_a_member").
  auto unlisted = run_organisation_pass(*context, "gone", listing({"other"}), {});
  ASSERT_TRUE(unlisted) << unlisted.error().display();
  ASSERT_TRUE(unlisted->retraction.has_value());
  EXPECT_EQ(unlisted->retraction->code, "not_a_member");
  const auto row = *store->organisation("gone");
  EXPECT_EQ(row->withdrawn, "not_a_member");
  EXPECT_EQ(row->root_path, std::nullopt);
}

TEST_F(OrganisationPass, AProjectTheServiceListsAndThisComputerLacksEnumeratesAtOnce) {
  service.add_organisation("o1", "Acme");
  stored("o1", "Acme");
  ASSERT_TRUE(run_organisation_pass(*context, "o1", listing({"o1"}), {}));
  wall += 301;
  service.clear_log();
  // Nothing new: the projects are asked for, no enumeration.
  auto quiet = run_organisation_pass(*context, "o1", listing({"o1"}), {});
  ASSERT_TRUE(quiet) << quiet.error().display();
  EXPECT_FALSE(quiet->enumerated);
  EXPECT_EQ(service.request_count("GET", "/api/o1/drive/projects"), 1u);

  service.add_project("o1", {.name = "Tower"});
  wall += 301;
  cfapi::test_support::LogCapture log;
  auto passed = run_organisation_pass(*context, "o1", listing({"o1"}), {});
  ASSERT_TRUE(passed) << passed.error().display();
  EXPECT_TRUE(passed->enumerated);
  EXPECT_EQ(log.lines_with("listed projects this computer does not hold; enumerating now").size(),
            1u);
  EXPECT_TRUE(std::filesystem::is_directory(root_of("Acme") / "Projects" / "Tower"));

  // Within the interval the projects are not asked for again.
  service.clear_log();
  ASSERT_TRUE(run_organisation_pass(*context, "o1", listing({"o1"}), {}));
  EXPECT_EQ(service.request_count("GET", "/api/o1/drive/projects"), 0u);
}

TEST_F(OrganisationPass, ARefusedCredentialEndsTheWalk) {
  for (const auto& [id, name] : {std::pair{"a", "Alpha"}, {"b", "Beta"}}) {
    service.add_organisation(id, name);
    stored(id, name);
    ASSERT_TRUE(store->set_withdrawn(id, "not_a_member"));
  }
  service.revoke_refresh_tokens();
  auto results = context->sync_organisations(listing({"a", "b"}), {});
  ASSERT_FALSE(results);
  EXPECT_EQ(results.error().kind(), EngineError::Kind::SignedOut);
  EXPECT_EQ(probes("b"), 0u);
}

// The folders a pass made whole are passed by in its own repair, and let go when it ends: the
// next pass neither pays for them nor trusts them.
TEST_F(OrganisationPass, TheFoldersAPassMadeServeItsRepairAndAreLetGoWhenItEnds) {
  organisation("o1", "Acme");
  const std::string plans = service.add_folder("o1", {.name = "Plans"});
  const std::string sheets = service.add_folder("o1", {.name = "Sheets", .parent_id = plans});
  service.add_document("o1", {.name = "a.txt", .content = "alpha", .parent_id = sheets});
  cfapi::test_support::LogCapture log;
  auto passed = pass("o1");
  ASSERT_TRUE(passed) << passed.error().display();
  const auto checked = log.lines_with("directories checked for placeholder state");
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_NE(checked[0].find("made_in_pass=2"), std::string::npos) << checked[0];

  const platform::DriveRoot root{"o1", "Acme", root_of("Acme")};
  for (const std::string& id : {plans, sheets}) {
    const auto folder = row("o1", id);
    ASSERT_TRUE(folder);
    EXPECT_FALSE(platform::is_made_folder(*platform->state(), root, folder->path)) << folder->path;
  }
  std::lock_guard lock(platform->state()->made_folders.mutex);
  EXPECT_FALSE(platform->state()->made_folders.value.contains("o1"));
}

}  // namespace
}  // namespace yavorn::sync
