// The demo service keeps its drive in a file: an agent's second run against a restarted demo
// service still has what its first run sent, instead of losing it to a fresh sample drive.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "demo/demo_drive.h"
#include "e2e/agent_fixture.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace yavorn::test {
namespace {

namespace fs = std::filesystem;

class DemoDriveE2E : public AgentTest {
 protected:
  // The demo service of one run: the kept drive, or the sample when there is none yet.
  struct Run {
    explicit Run(const fs::path& file) {
      if (!demo::load_drive(service, file)) demo::add_sample_drive(service);
      keeper = std::make_unique<demo::DriveKeeper>(service, file);
    }
    FakeService service;
    std::unique_ptr<demo::DriveKeeper> keeper;
  };

  std::unique_ptr<Child> start_signed_in_to(FakeService& demo) {
    auto agent = start();
    EXPECT_EQ(ask(*agent, R"({"cmd":"credential.set","clientId":"yavorn-demo","refreshToken":")" +
                              demo.issue_refresh_token("yavorn-demo") + R"(","apiBase":")" +
                              demo.base_url() + R"("})"),
              R"({"id":null,"ok":true,"result":{"signedIn":true}})");
    EXPECT_FALSE(next_event(*agent, "status").is_null());
    return agent;
  }

  fs::path drive_file = dir / "demo-drive.json";
  fs::path note = roots / demo::kOrganisationName / "Organisation" / "Note.txt";
};

TEST_F(DemoDriveE2E, AFileMadeInTheFirstRunIsKeptInTheSecond) {
  {
    Run first(drive_file);
    auto agent = start_signed_in_to(first.service);
    write_file(note, "from the first run\n");
    ASSERT_TRUE(eventually(*agent, [&] {
      const auto item = first.service.item_at(demo::kOrganisation, "Organisation/Note.txt");
      return item && item->content == "from the first run\n";
    }));
    EXPECT_EQ(stop(*agent).exit_code, 0);
  }

  Run second(drive_file);
  ASSERT_TRUE(second.service.item_at(demo::kOrganisation, "Organisation/Note.txt"));
  auto agent = start_signed_in_to(second.service);
  // A pass more, so that whatever the first one decided about the file is carried out.
  sync_now(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());
  EXPECT_EQ(read_file(note), "from the first run\n");
  const auto item = second.service.item_at(demo::kOrganisation, "Organisation/Note.txt");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->content, "from the first run\n");
  EXPECT_EQ(second.service.request_count("DELETE", ".*"), 0u);
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

}  // namespace
}  // namespace yavorn::test
