// What users do in the read-only areas of the running agent's drive: a project register
// document moved elsewhere, a new file made in a read-only folder or in the register. The
// register on the service stays as issued and comes back on the disk; what the user made is
// never lost: a new file there stays where it was made, told, and is never sent. Root only
// (fanotify pre-content events).
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/agent_fixture.h"
#include "e2e/user_programs.h"
#include "e2e/users_fixture.h"
#include "support/fake_service.h"

namespace yavorn::test {
namespace {

namespace fs = std::filesystem;

class ProjectsE2E : public UsersE2E {
 protected:
  fs::path project() const { return roots / "Acme" / "Projects" / "Bridge"; }
};

struct RegisterMove {
  std::string name;
  std::string script;  // run in the project folder, where plan.txt is a register document;
                       // OUT names a folder outside the drive
};

class RegisterDocumentMoved : public ProjectsE2E,
                              public ::testing::WithParamInterface<RegisterMove> {};

// The register document comes back at its place with the service's bytes, the service's
// register is as issued, and nothing is written to the service: a move is no edit.
TEST_P(RegisterDocumentMoved, ComesBackAndTheRegisterStaysAsIssued) {
  const std::string p = service.add_project("o1", {.name = "Bridge"});
  const std::string plan =
      service.add_project_document("o1", p, {.name = "plan.txt", .content = "the plan\n"});
  service.add_document("o1", {.name = "a.txt", .content = "a\n"});
  auto agent = start_signed_in();
  ASSERT_TRUE(eventually([&] { return placeholder(project() / "plan.txt"); })) << describe();
  ASSERT_TRUE(eventually([&] { return fs::is_directory(project() / "Inbox"); })) << describe();

  const Ran ran = shell("cd " + quoted(project()) + " && OUT=" + quoted(outside()) +
                        " && export OUT && " + GetParam().script + " 2>&1");
  ASSERT_EQ(ran.exit_code, 0) << ran.out;
  ASSERT_TRUE(drive_until(*agent, [&] {
    return placeholder(project() / "plan.txt") && queued().empty();
  })) << describe();
  sync_now(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());
  EXPECT_EQ(shell("cat " + quoted(project() / "plan.txt")).out, "the plan\n");
  const auto item = service.item("o1", FakeKind::ProjectDocument, plan);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->path, "Projects/Bridge/plan.txt");
  EXPECT_EQ(item->content, "the plan\n");
  EXPECT_EQ(item->version, 1);
  EXPECT_EQ(writes(), std::vector<std::string>{}) << describe();
  EXPECT_TRUE(queued().empty()) << describe();
  EXPECT_EQ(end(*agent).exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Users, RegisterDocumentMoved,
    ::testing::Values(RegisterMove{"IntoTheInbox", "mv plan.txt Inbox/plan.txt"},
                      RegisterMove{"IntoTheOrganisationFolder", "mv plan.txt ../../Organisation/"},
                      RegisterMove{"RenamedReadFirst",
                                   "cat plan.txt > /dev/null && mv plan.txt p.txt"},
                      RegisterMove{"CaseOnlyRename", "mv plan.txt PLAN.txt"},
                      RegisterMove{"OutOfTheDrive", "mv plan.txt \"$OUT/\""}),
    [](const auto& info) { return info.param.name; });

struct NewFileInAReadOnlyPlace {
  std::string name;
  std::string folder;   // where the file is made, under the drive
  std::string warning;  // what the log tells of it
};

class NewFileInAReadOnlyArea : public ProjectsE2E,
                               public ::testing::WithParamInterface<NewFileInAReadOnlyPlace> {};

// The file stays where the user made it, with their bytes, and is told of; nothing is written
// to the service for it and nothing waits, also after a restart.
TEST_P(NewFileInAReadOnlyArea, IsLeftWhereItIsAndNeverSent) {
  const std::string p = service.add_project("o1", {.name = "Bridge"});
  service.add_project_document("o1", p, {.name = "plan.txt", .content = "the plan\n"});
  service.add_folder("o1", {.name = "Issued", .read_only = true});
  service.add_folder("o1", {.name = "Closed", .writable = false});
  auto agent = start_signed_in();
  const fs::path folder = roots / "Acme" / GetParam().folder;
  ASSERT_TRUE(eventually([&] { return fs::is_directory(folder); })) << describe();
  ASSERT_TRUE(eventually([&] { return placeholder(project() / "plan.txt"); })) << describe();

  const std::string bytes = "made here in " + GetParam().folder + "\n";
  write_file(folder / "mine.txt", bytes);
  const std::string told =
      GetParam().warning + "; left where it is path=\"" + GetParam().folder + "/mine.txt\"";
  ASSERT_TRUE(drive_until(*agent, [&] { return logged(told); })) << describe();
  for (int round = 0; round < 2; ++round) {
    sync_now(*agent);
    ASSERT_FALSE(next_event(*agent, "status").is_null());
    if (round == 0) {
      EXPECT_EQ(end(*agent).exit_code, 0);
      agent = start_agent();
    }
  }
  EXPECT_EQ(read_file(folder / "mine.txt"), bytes);
  EXPECT_EQ(writes(), std::vector<std::string>{});
  EXPECT_TRUE(queued().empty()) << describe();
  // Told, and not again at each of the passes since (the next agent may tell it once more).
  const auto lines = log_lines();
  const auto told_times = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(told) != std::string::npos;
  });
  EXPECT_GE(told_times, 1) << describe();
  EXPECT_LE(told_times, 2) << describe();
  EXPECT_EQ(end(*agent).exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Users, NewFileInAReadOnlyArea,
    ::testing::Values(
        NewFileInAReadOnlyPlace{"ReadOnlyFolder", "Organisation/Issued",
                                "a file in an organisation folder this computer may only view "
                                "that Yavorn cannot accept"},
        NewFileInAReadOnlyPlace{"FolderNotWritable", "Organisation/Closed",
                                "a file in an organisation folder this computer may only view "
                                "that Yavorn cannot accept"},
        NewFileInAReadOnlyPlace{"ProjectRegister", "Projects/Bridge",
                                "a file in the project tree that Yavorn cannot accept"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace yavorn::test
