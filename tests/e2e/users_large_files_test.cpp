// Large files users put in the running agent's drive, sent in parts: the agent killed or
// stopped while a part is on its way, or the file saved again meanwhile. However the upload
// ends, the service ends with exactly the file's latest bytes, as one document with one new
// revision, and nothing waits. Root only (fanotify pre-content events).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "e2e/agent_fixture.h"
#include "e2e/user_programs.h"
#include "e2e/users_fixture.h"
#include "support/fake_service.h"
#include "support/patterned.h"

namespace yavorn::test {
namespace {

namespace fs = std::filesystem;

// Over the one-request limit (50 MiB): four parts of 16 MiB at most.
constexpr std::size_t kLargeSize = 50u * 1024 * 1024 + 1;

enum class UploadFault { Killed, Stopped, SavedAgainSameSize, SavedAgainLonger };

struct LargeUpload {
  std::string name;
  bool edit_of_a_document;  // else a new file
  UploadFault fault;
};

class LargeUploads : public UsersE2E, public ::testing::WithParamInterface<LargeUpload> {};

TEST_P(LargeUploads, EndWithTheFilesLatestBytesAsOneDocumentAndOneRevision) {
  const LargeUpload& c = GetParam();
  std::string doc;
  if (c.edit_of_a_document) {
    doc = service.add_document("o1", {.name = "model.bin", .content = "old"});
  } else {
    service.add_document("o1", {.name = "a.txt", .content = "a\n"});
  }
  const std::string first = patterned(kLargeSize, 0x1234567u);
  std::string latest = first;
  write_file(outside() / "first.bin", first);
  auto agent = start_signed_in();
  const fs::path file = org() / "model.bin";
  ASSERT_TRUE(eventually([&] {
    return placeholder(c.edit_of_a_document ? file : org() / "a.txt");
  })) << describe();

  service.inject("PUT", "/storage/[^/]+/2", FakeFault::hold(), 1);
  const Ran copied =
      in_drive(std::string(c.edit_of_a_document ? "cat model.bin > /dev/null && " : "") +
               "cp \"$OUT/first.bin\" model.bin");
  ASSERT_EQ(copied.exit_code, 0) << copied.out;
  ASSERT_TRUE(drive_until(*agent, [&] { return service.held_requests() == 1; })) << describe();

  switch (c.fault) {
    case UploadFault::Killed:
      kill_agent(agent);
      break;
    case UploadFault::Stopped:
      ASSERT_EQ(end(*agent).exit_code, 0);
      agent.reset();
      break;
    case UploadFault::SavedAgainSameSize:
    case UploadFault::SavedAgainLonger: {
      latest = patterned(c.fault == UploadFault::SavedAgainLonger ? kLargeSize + 4096 : kLargeSize,
                         0x7654321u);
      write_file(outside() / "latest.bin", latest);
      const Ran saved = in_drive("cp \"$OUT/latest.bin\" model.bin");
      ASSERT_EQ(saved.exit_code, 0) << saved.out;
      break;
    }
  }
  service.release_held();
  ASSERT_TRUE(eventually([&] { return service.held_requests() == 0; }));
  if (!agent) agent = start_agent();

  const auto done = [&] {
    const auto item = service.item_at("o1", "Organisation/model.bin");
    return item && item->content.size() == latest.size() && item->content == latest &&
           queued().empty();
  };
  ASSERT_TRUE(drive_until(*agent, done)) << describe();
  const auto item = service.item_at("o1", "Organisation/model.bin");
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->content == latest) << "the service holds the file's latest bytes";
  if (c.edit_of_a_document) {
    EXPECT_EQ(item->id, doc);
  }
  EXPECT_EQ(item->version, c.edit_of_a_document ? 2 : 1) << describe();
  // a.txt beside a new file; no other document.
  EXPECT_EQ(document_ids().size(), c.edit_of_a_document ? 1u : 2u) << describe();
  // Another pass changes nothing.
  sync_now(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());
  EXPECT_TRUE(settled()) << describe();
  EXPECT_EQ(service.item_at("o1", "Organisation/model.bin")->version, item->version);
  EXPECT_TRUE(read_file(file) == latest);
  EXPECT_EQ(end(*agent).exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Users, LargeUploads,
    ::testing::Values(LargeUpload{"NewFileKilled", false, UploadFault::Killed},
                      LargeUpload{"NewFileStopped", false, UploadFault::Stopped},
                      LargeUpload{"NewFileSavedAgain", false, UploadFault::SavedAgainSameSize},
                      LargeUpload{"NewFileSavedAgainLonger", false, UploadFault::SavedAgainLonger},
                      LargeUpload{"EditStopped", true, UploadFault::Stopped},
                      LargeUpload{"EditSavedAgain", true, UploadFault::SavedAgainSameSize},
                      LargeUpload{"EditSavedAgainLonger", true, UploadFault::SavedAgainLonger}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace yavorn::test
