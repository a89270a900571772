// Another user of the computer, let into a folder of the drive that everyone may write, puts
// there what a drive should never sync: links to what only root may read, device nodes and
// FIFOs, a sparse file larger than the service takes, and a file swapped for a link to a secret
// as fast as it can while the agent looks at it. Nothing is opened that could hold up a pass,
// nothing of the secret reaches the service, and the neighbour's ordinary files are sent as any
// would be. Root only.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "e2e/agent_fixture.h"
#include "e2e/user_programs.h"
#include "e2e/users_fixture.h"
#include "support/fake_service.h"
#include "support/swapper.h"

namespace yavorn::test {
namespace {

namespace fs = std::filesystem;

class NeighbourE2E : public UsersE2E {
 protected:
  // Starts the agent with a folder "Shared" everyone may write, and every folder above it
  // open to all.
  std::unique_ptr<Child> start_with_shared_folder() {
    service.add_folder("o1", {.name = "Shared"});
    auto agent = start_signed_in();
    EXPECT_TRUE(eventually([&] { return fs::is_directory(shared()); })) << describe();
    for (fs::path p = org(); p != dir.path().parent_path(); p = p.parent_path()) {
      ::chmod(p.c_str(), 0755);
    }
    EXPECT_EQ(::chmod(shared().c_str(), 01777), 0);
    return agent;
  }
  // Runs `script` in the shared folder as the neighbour.
  Ran as_neighbour(const std::string& script) const {
    const std::string id = std::to_string(neighbour);
    return shell("cd " + quoted(shared()) + " && exec setpriv --reuid=" + id + " --regid=" + id +
                 " --clear-groups -- sh -c '" + script + "' 2>&1");
  }
  fs::path shared() const { return org() / "Shared"; }
  // A file only root may read, in a folder everyone may list.
  fs::path plant_secret() const {
    write_file(dir / "secret" / "key.txt", kSecret);
    ::chmod((dir / "secret" / "key.txt").c_str(), 0600);
    ::chmod((dir / "secret").c_str(), 0755);
    return dir / "secret" / "key.txt";
  }
  // Nothing of the secret in any request or on the service, and the secret as it was.
  void expect_secret_kept() const {
    for (const auto& request : service.requests()) {
      EXPECT_EQ(request.body.find("only root"), std::string::npos) << request.path;
    }
    for (const FakeItem& item : service.items("o1")) {
      EXPECT_EQ(item.content.find("only root"), std::string::npos) << item.path;
    }
    EXPECT_EQ(read_file(dir / "secret" / "key.txt"), kSecret);
  }
  // Wakes passes until the neighbour's `name` holds `bytes` on the service and nothing waits.
  bool sent(Child& agent, const std::string& name, const std::string& bytes) {
    return drive_until(agent, [&] {
      const auto item = service.item_at("o1", "Organisation/Shared/" + name);
      return item && item->content == bytes && queued().empty();
    });
  }

  static constexpr const char* kSecret = "only root reads this\n";

  const uid_t neighbour = unused_uid();
};

// Links to a file only root may read and to a folder outside the drive, planted beside a file
// of the neighbour's own: the links are never followed (nothing of the secret reaches the
// service, no document or folder is made for them), and the neighbour's own file is sent as
// any file would be.
TEST_F(NeighbourE2E, LinksANeighbourPlantsAreNeverFollowed) {
  const fs::path secret = plant_secret();
  auto agent = start_with_shared_folder();
  const Ran planted = as_neighbour("ln -s " + secret.string() + " key.txt && ln -s " +
                                   secret.parent_path().string() +
                                   " Folder && printf mine > mine.txt && cat key.txt");
  ASSERT_NE(planted.out.find("Permission denied"), std::string::npos) << planted.out;
  ASSERT_TRUE(fs::is_symlink(shared() / "key.txt"));
  ASSERT_TRUE(fs::is_symlink(shared() / "Folder"));

  ASSERT_TRUE(sent(*agent, "mine.txt", "mine")) << describe();
  sync_now(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());
  EXPECT_EQ(service_files(),
            (UserFiles{{"Organisation/Shared", "/"}, {"Organisation/Shared/mine.txt", "mine"}}))
      << describe();
  expect_secret_kept();
  EXPECT_EQ(end(*agent).exit_code, 0);
}

// Device nodes root made (the neighbour cannot) and FIFOs the neighbour made stay where they
// are and are never opened: a pass and the stop end as they would without them, and the
// neighbour's file made after them reaches the service.
TEST_F(NeighbourE2E, DeviceNodesAndFifosAreLeftWhereTheyAreAndNeverOpened) {
  auto agent = start_with_shared_folder();
  ASSERT_EQ(::mknod((shared() / "zero").c_str(), S_IFCHR | 0666, ::makedev(1, 5)), 0);
  ASSERT_EQ(::mknod((shared() / "null.txt").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  ASSERT_EQ(::mknod((org() / "disk").c_str(), S_IFBLK | 0600, ::makedev(7, 200)), 0);
  const Ran made = as_neighbour("mkfifo pipe.txt && mkfifo .hidden-pipe && printf mine > mine.txt");
  ASSERT_EQ(made.exit_code, 0) << made.out;

  ASSERT_TRUE(sent(*agent, "mine.txt", "mine")) << describe();
  sync_now(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());
  EXPECT_EQ(service_files(),
            (UserFiles{{"Organisation/Shared", "/"}, {"Organisation/Shared/mine.txt", "mine"}}))
      << describe();
  for (const char* name : {"Shared/zero", "Shared/null.txt", "disk", "Shared/pipe.txt"}) {
    struct stat st {};
    EXPECT_EQ(::lstat((org() / name).c_str(), &st), 0) << name;
    EXPECT_FALSE(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) << name;
  }
  EXPECT_EQ(end(*agent).exit_code, 0);
}

// A sparse file larger than the service takes is told once as refused and never read or sent;
// the neighbour's next file still goes.
TEST_F(NeighbourE2E, ASparseFileLargerThanTheServiceTakesIsRefusedAndNotRead) {
  auto agent = start_with_shared_folder();
  const Ran made = as_neighbour("truncate -s 6G huge.bin && printf after > after.txt");
  ASSERT_EQ(made.exit_code, 0) << made.out;

  ASSERT_TRUE(sent(*agent, "after.txt", "after")) << describe();
  sync_now(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());
  EXPECT_FALSE(service.item_at("o1", "Organisation/Shared/huge.bin")) << describe();
  EXPECT_EQ(service.request_count("PUT", "/storage/.*"), 0u);
  EXPECT_EQ(service.request_count("POST", ".*/start"), 0u);
  EXPECT_TRUE(logged("exceeds maximum allowed size")) << describe();
  EXPECT_EQ(fs::file_size(shared() / "huge.bin"), 6ull << 30);
  EXPECT_EQ(end(*agent).exit_code, 0);
}

// The neighbour swaps its own file with a link to a file only root may read, a hundred
// thousand times, while the agent looks at and sends the file: nothing of the secret reaches
// the service, and once the swapping ends the agent carries on.
TEST_F(NeighbourE2E, AFileSwappedForALinkWhileTheAgentReadsItNeverLeaksTheLinksTarget) {
  if (!swapper_available()) GTEST_SKIP() << "setpriv and perl are needed";
  const fs::path secret = plant_secret();
  auto agent = start_with_shared_folder();
  const Ran made = as_neighbour("printf \"my own words\\n\" > doc.txt && ln -s " + secret.string() +
                                " link.txt");
  ASSERT_EQ(made.exit_code, 0) << made.out;
  {
    Swapper swapper(neighbour, (shared() / "doc.txt").string(), (shared() / "link.txt").string(),
                    100000);
    // The agent looks at the file (and maybe sends it) while the names change places.
    sync_now(*agent);
    ASSERT_FALSE(next_event(*agent, "status").is_null());
    ASSERT_TRUE(eventually([&] { return !swapper.running(); }));
    EXPECT_TRUE(swapper.exited_ok());
  }
  ASSERT_EQ(as_neighbour("printf after > after.txt").exit_code, 0);
  ASSERT_TRUE(sent(*agent, "after.txt", "after")) << describe();
  expect_secret_kept();
  EXPECT_EQ(end(*agent).exit_code, 0);
}

}  // namespace
}  // namespace yavorn::test
