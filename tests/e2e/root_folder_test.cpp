// The organisation's folder renamed away, or another folder put in its place: nothing of the
// drive is deleted on the service, nothing of another folder is sent as the drive's, the drive
// is placed again where it belongs, and the user's folders are left as the user left them.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "e2e/agent_fixture.h"
#include "e2e/user_programs.h"
#include "host/cloud/placeholders.h"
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
  // The drive of "Acme" (Plans/a.txt and top.txt) placed by a signed-in agent at `root`; null
  // (with the failure reported) when it was not.
  std::unique_ptr<Child> place_drive() {
    service.add_organisation("o1", "Acme");
    const std::string plans = service.add_folder("o1", {.name = "Plans"});
    service.add_document("o1", {.name = "a.txt", .content = "hello", .parent_id = plans});
    service.add_document("o1", {.name = "top.txt", .content = "12345678"});
    auto agent = start_signed_in();
    if (!placeholder(root / "Organisation/Plans/a.txt")) {
      ADD_FAILURE() << "the drive was not placed";
      return nullptr;
    }
    return agent;
  }

  // The log so far, for a failure's message.
  std::string logged_text() const {
    std::string text;
    for (const std::string& line : log_lines()) text += line + "\n";
    return text;
  }

  std::size_t count_logged(const std::string& part) const {
    std::size_t found = 0;
    for (const std::string& line : log_lines()) found += line.find(part) != std::string::npos;
    return found;
  }

  const fs::path root = roots / "Acme";
};

TEST_F(RootFolderE2E, ARenamedOrganisationFolderIsPlacedAgainAndNothingIsDeleted) {
  auto agent = place_drive();
  ASSERT_TRUE(agent);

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

// Another folder put at the drive's path, made there or moved there, while the agent runs or
// while it is stopped: it is the user's. It holds a file where the drive has a folder of its
// own, so that reading it as the drive would both send that file and take the drive's files
// for deleted. The drive is placed beside it under its suffixed name.
struct StrangerCase {
  const char* name;
  const char* command;  // run in the roots folder once the drive is placed
  bool while_stopped;
};

class StrangerAtRootE2E : public RootFolderE2E,
                          public ::testing::WithParamInterface<StrangerCase> {};

TEST_P(StrangerAtRootE2E, IsNeitherFilledNorReadAsTheDrive) {
  auto agent = place_drive();
  ASSERT_TRUE(agent);
  if (GetParam().while_stopped) {
    ASSERT_EQ(stop(*agent).exit_code, 0);
  }

  const Ran made = shell("cd " + quoted(roots) +
                         " && mkdir -p Other/Organisation/Plans && printf mine > "
                         "Other/Organisation/Plans/mine.txt && " +
                         GetParam().command);
  ASSERT_EQ(made.exit_code, 0) << made.out;

  if (GetParam().while_stopped) {
    agent = start();
  } else {
    sync_now(*agent);
  }
  const fs::path beside = roots / "Acme (o1)";
  ASSERT_TRUE(eventually([&] {
    return placeholder(beside / "Organisation/Plans/a.txt") &&
           placeholder(beside / "Organisation/top.txt");
  })) << logged_text();
  // Later passes, with the write-back looking at what it observed meanwhile, change nothing.
  for (int pass = 0; pass < 2; ++pass) {
    sync_now(*agent);
    ASSERT_FALSE(next_event(*agent, "status").is_null());
  }
  EXPECT_TRUE(logged("another folder stands where the drive was; placing the drive beside it"));
  EXPECT_EQ(service.request_count("DELETE", ".*"), 0u) << "nothing was deleted on the service";
  EXPECT_EQ(service.request_count("POST", "/api/o1/.*"), 0u)
      << "nothing of the user's folder was sent";
  EXPECT_EQ(service.request_count("PUT", "/api/o1/.*"), 0u);
  // The user's folder holds what the user put there and nothing of the drive.
  EXPECT_EQ(read_file(root / "Organisation/Plans/mine.txt"), "mine");
  EXPECT_FALSE(fs::exists(root / "Organisation/Plans/a.txt"));
  EXPECT_FALSE(fs::exists(root / "Organisation/top.txt"));
  EXPECT_FALSE(fs::exists(root / "Projects"));
  // The renamed drive folder is as the user left it.
  EXPECT_TRUE(placeholder(roots / "Acme (old)" / "Organisation/Plans/a.txt"));
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, StrangerAtRootE2E,
    ::testing::Values(
        StrangerCase{"Made", "mv Acme 'Acme (old)' && mkdir Acme && cp -r Other/. Acme/", false},
        StrangerCase{"MovedIn", "mv Acme 'Acme (old)' && mv Other Acme", false},
        StrangerCase{"MovedInWhileStopped", "mv Acme 'Acme (old)' && mv Other Acme", true}),
    [](const ::testing::TestParamInfo<StrangerCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace yavorn::test
