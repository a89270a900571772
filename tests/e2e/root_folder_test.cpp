// The organisation's folder renamed away while the agent runs: nothing of the drive is deleted
// on the service, the drive is placed again where it belongs, and the renamed folder is left as
// the user left it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "e2e/agent_fixture.h"
#include "e2e/user_programs.h"
#include "host/placeholders.h"
#include "support/fake_service.h"

namespace yavorn::test {
namespace {

namespace fs = std::filesystem;

bool placeholder(const fs::path& path) {
  const auto record = host::read_record(path.string());
  return record && record->kind == host::RecordKind::Placeholder;
}

class RootFolderE2E : public AgentTest {
 protected:
  std::size_t count_logged(const std::string& part) const {
    std::size_t found = 0;
    for (const std::string& line : log_lines()) found += line.find(part) != std::string::npos;
    return found;
  }
};

TEST_F(RootFolderE2E, ARenamedOrganisationFolderIsPlacedAgainAndNothingIsDeleted) {
  service.add_organisation("o1", "Acme");
  const std::string plans = service.add_folder("o1", {.name = "Plans"});
  service.add_document("o1", {.name = "a.txt", .content = "hello", .parent_id = plans});
  service.add_document("o1", {.name = "top.txt", .content = "12345678"});
  auto agent = start();
  sign_in(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());
  const fs::path root = roots / "Acme";
  ASSERT_TRUE(placeholder(root / "Organisation/Plans/a.txt"));

  const fs::path renamed = roots / "Acme (old)";
  const Ran moved = shell("mv " + quoted(root) + " " + quoted(renamed));
  ASSERT_EQ(moved.exit_code, 0) << moved.out;

  // The next pass places the drive again, every item online-only as at first.
  sync_now(*agent);
  ASSERT_TRUE(eventually([&] {
    return placeholder(root / "Organisation/Plans/a.txt") &&
           placeholder(root / "Organisation/top.txt");
  }));
  EXPECT_TRUE(logged("the root folder is gone; placing the drive there again"));
  // Later passes, with the write-back looking at what it observed meanwhile, change nothing.
  for (int pass = 0; pass < 2; ++pass) {
    sync_now(*agent);
    ASSERT_FALSE(next_event(*agent, "status").is_null());
  }
  EXPECT_EQ(service.request_count("DELETE", ".*"), 0u) << "nothing was deleted on the service";
  EXPECT_EQ(service.request_count("POST", "/api/o1/drive/.*"), 0u);
  // The renamed folder is as the user left it.
  EXPECT_TRUE(placeholder(renamed / "Organisation/Plans/a.txt"));
  EXPECT_TRUE(fs::exists(renamed / "Organisation/top.txt"));
  // The write-back said once, if it looked before the drive was back, that it held off.
  EXPECT_LE(count_logged("the organisation's root folder is gone; no local change is sent"), 1u);
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

}  // namespace
}  // namespace yavorn::test
