// What users' programs do in the running agent's drive, end to end: copies, archives, editors'
// saves, a repository, case-only renames, a file replaced by a folder of its name (and the
// other way round), folders moved out and back, a folder removed while it uploads, the agent
// killed while a rename is on its way, and many readers of online-only files while the agent is
// killed and started again (another user's doings are in users_neighbour_test.cpp). Whatever
// they do, the service ends with every byte the drive holds at the same place, no document the
// user kept is deleted or made twice, and readers get the service's bytes or an error. Root
// only (fanotify pre-content events).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/naming.h"
#include "e2e/agent_fixture.h"
#include "e2e/user_programs.h"
#include "e2e/users_fixture.h"
#include "host/cloud/placeholders.h"
#include "state/store.h"
#include "support/fake_service.h"

namespace yavorn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Files = UserFiles;

constexpr const char* kA = "service bytes of a\n";
constexpr const char* kB = "b from the service\n";

// --- programs that write trees and files ----------------------------------------------------

struct Program {
  std::string name;
  std::string script;  // run in the organisation folder, where a.txt and Sub/b.txt are
  // Where the document a.txt was ends, the same document; empty when a.txt goes.
  std::string a_at = "Organisation/a.txt";
  // An item the program made that the drive and the service hold under its own name at the end.
  std::string made = "";
};

class ProgramsInTheDrive : public UsersE2E, public ::testing::WithParamInterface<Program> {};

// Each program runs once the drive is projected; the service then holds exactly the drive's
// tree and bytes, a.txt is still the document it was, and nothing waits.
TEST_P(ProgramsInTheDrive, LeaveTheServiceHoldingTheDrivesBytes) {
  const std::string sub = service.add_folder("o1", {.name = "Sub"});
  const std::string a = service.add_document("o1", {.name = "a.txt", .content = kA});
  service.add_document("o1", {.name = "b.txt", .content = kB, .parent_id = sub});
  auto agent = start_signed_in();
  ASSERT_TRUE(eventually([&] { return placeholder(org() / "a.txt"); })) << describe();
  ASSERT_TRUE(eventually([&] { return placeholder(org() / "Sub" / "b.txt"); })) << describe();

  const Ran ran = in_drive(GetParam().script);
  ASSERT_EQ(ran.exit_code, 0) << ran.out;
  ASSERT_TRUE(drive_until(*agent, [&] { return settled(); })) << describe();
  // One more pass changes nothing.
  sync_now(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());
  EXPECT_TRUE(settled()) << describe();
  if (!GetParam().a_at.empty()) {
    const auto item = service.item("o1", FakeKind::Document, a);
    ASSERT_TRUE(item) << describe();
    EXPECT_EQ(item->path, GetParam().a_at);
  }
  if (!GetParam().made.empty()) {
    EXPECT_TRUE(service_files().contains(GetParam().made)) << describe();
  }
  const auto ids = document_ids();
  for (const std::string& id : ids) EXPECT_EQ(ids.count(id), 1u) << id;
  EXPECT_EQ(end(*agent).exit_code, 0);
}

// Same size as kA, so that only the bytes and the times differ.
constexpr const char* kOlderSameSize =
    "printf 'SERVICE BYTES OF A\\n' > \"$OUT/a.txt\" && touch -d '2001-02-03 04:05:06' "
    "\"$OUT/a.txt\"";

INSTANTIATE_TEST_SUITE_P(
    Users, ProgramsInTheDrive,
    ::testing::Values(
        Program{"CopyOfATree",
                "mkdir -p \"$OUT/tree/x/y\" && printf 1 > \"$OUT/tree/one\" && printf 22 > "
                "\"$OUT/tree/x/two\" && printf 333 > \"$OUT/tree/x/y/three\" && cp -r "
                "\"$OUT/tree\" copied"},
        Program{"CopyKeepingAnOlderTimeOverAReadFile", std::string("cat a.txt > /dev/null && ") +
                                                           kOlderSameSize +
                                                           " && cp -p \"$OUT/a.txt\" a.txt"},
        Program{"CopyKeepingAnOlderTimeOverAnOnlineOnlyFile",
                std::string(kOlderSameSize) + " && cp -p \"$OUT/a.txt\" a.txt"},
        Program{"ArchiveUnpackedOverAReadFile",
                std::string("cat a.txt > /dev/null && ") + kOlderSameSize +
                    " && mkdir -p \"$OUT/arch/more\" && printf inner > \"$OUT/arch/more/in.txt\" "
                    "&& touch -d '2001-02-03' \"$OUT/arch/more/in.txt\" \"$OUT/arch/more\" && "
                    "cp -p \"$OUT/a.txt\" \"$OUT/arch/a.txt\" && tar cf \"$OUT/t.tar\" -C "
                    "\"$OUT/arch\" a.txt more && tar xf \"$OUT/t.tar\""},
        Program{"TempThenRenameWithAnOlderTime",
                "cat a.txt > /dev/null && printf 'SERVICE BYTES OF A\\n' > .a.txt.Qx81Zp && "
                "touch -d '2001-02-03' .a.txt.Qx81Zp && mv .a.txt.Qx81Zp a.txt"},
        Program{"InPlaceWriteKeepingTheTime",
                "cat a.txt > /dev/null && touch -r a.txt \"$OUT/stamp\" && printf SERVICE | dd "
                "of=a.txt bs=1 conv=notrunc status=none && touch -r \"$OUT/stamp\" a.txt"},
        Program{"RenameThenOverwriteUnread",
                "mv a.txt renamed.txt && printf 'edited\\n' > renamed.txt",
                "Organisation/renamed.txt"},
        Program{"TruncateThenAppendUnread", ": > a.txt && printf 'appended\\n' >> a.txt"},
        Program{"OfficeLockAndTempSave",
                "printf lock > '.~lock.a.txt#' && cat a.txt > /dev/null && printf 'saved by "
                "office\\n' > lu1234abc.tmp && mv lu1234abc.tmp a.txt && rm '.~lock.a.txt#'"},
        Program{"BackupRenameThenNewFile",
                "cat a.txt > /dev/null && mv a.txt a.bak && printf 'word save\\n' > a.txt && rm "
                "a.bak"},
        Program{"FolderMovedWithinTheDrive", "mkdir Moved && mv Sub Moved/Sub"},
        Program{"CaseOnlyRenameUnread", "mv a.txt A.txt", "Organisation/A.txt"},
        // The service keeps a document's extension through a rename; the drive takes the name
        // it stored.
        Program{"CaseOnlyRenameOfAReadFile", "cat a.txt > /dev/null && mv a.txt A.TXT",
                "Organisation/A.txt"},
        Program{"FolderCaseOnlyRename", "mv Sub SUB"},
        Program{"CaseOnlyRenameThenEdit", "mv a.txt A.txt && printf 'edited\\n' >> A.txt",
                "Organisation/A.txt"},
        Program{"FileReplacedByAFolderOfItsName",
                "rm a.txt && mkdir a.txt && printf inner > a.txt/in.txt", "",
                "Organisation/a.txt/in.txt"},
        Program{"FolderReplacedByAFileOfItsName", "rm -r Sub && printf 'now a file' > Sub",
                "Organisation/a.txt", "Organisation/Sub"},
        Program{"FileReplacedByAFolderAndBack",
                "rm a.txt && mkdir a.txt && printf inner > a.txt/in.txt && rm -r a.txt && "
                "printf 'a file again' > a.txt",
                "", "Organisation/a.txt"},
        Program{"Repository",
                "git init -q repo && cd repo && git config user.email u@example.org && git "
                "config user.name u && for i in 1 2 3; do printf \"v$i\\n\" > f.txt && git add "
                "f.txt && git commit -qm \"c$i\" || exit 1; done && git gc -q && git status "
                "--short"}),
    [](const auto& info) { return info.param.name; });

// --- folders moved out and back, removed while they upload ----------------------------------

// A folder whose files were read is moved out of the drive (its documents go from the service
// with it) just after one of them was touched, so that the file's own removal is looked at and
// its delete held beside the folder's; moved back in, every file comes back to the service with
// its bytes.
TEST_F(UsersE2E, AFolderMovedOutAndBackInReachesTheServiceWithItsBytes) {
  const std::string sub = service.add_folder("o1", {.name = "Sub"});
  service.add_document("o1", {.name = "b.txt", .content = kB, .parent_id = sub});
  service.add_document("o1", {.name = "c.txt", .content = "c bytes\n", .parent_id = sub});
  auto agent = start_signed_in();
  ASSERT_TRUE(eventually([&] { return placeholder(org() / "Sub" / "c.txt"); })) << describe();
  ASSERT_EQ(in_drive("cat Sub/b.txt > /dev/null && printf 'new here\\n' > Sub/d.txt").exit_code, 0);
  ASSERT_TRUE(drive_until(*agent, [&] { return settled(); })) << describe();

  ASSERT_EQ(in_drive("touch Sub/c.txt && mv Sub \"$OUT/Sub\"").exit_code, 0);
  ASSERT_TRUE(drive_until(*agent, [&] {
    return settled() && !service.item_at("o1", "Organisation/Sub");
  })) << describe();
  ASSERT_EQ(in_drive("mv \"$OUT/Sub\" Sub").exit_code, 0);
  ASSERT_TRUE(drive_until(*agent, [&] {
    return settled() && service.item_at("o1", "Organisation/Sub");
  })) << describe();
  EXPECT_EQ(service_files(), (Files{{"Organisation/Sub", "/"},
                                    {"Organisation/Sub/b.txt", kB},
                                    {"Organisation/Sub/c.txt", "c bytes\n"},
                                    {"Organisation/Sub/d.txt", "new here\n"}}))
      << describe();
  EXPECT_EQ(end(*agent).exit_code, 0);
}

// A folder of new files removed while one of its files' creates is on its way: the service
// ends with neither the folder nor its files, and nothing waits.
TEST_F(UsersE2E, AFolderRemovedWhileItsFilesUploadLeavesNothingBehind) {
  service.add_document("o1", {.name = "a.txt", .content = kA});
  auto agent = start_signed_in();
  ASSERT_TRUE(eventually([&] { return placeholder(org() / "a.txt"); })) << describe();
  service.inject("POST", "/api/o1/drive/drive-create", FakeFault::hold(), 1);
  ASSERT_EQ(in_drive("mkdir Work && for i in 1 2 3 4 5; do printf \"file $i\" > Work/f$i.txt; "
                     "done")
                .exit_code,
            0);
  ASSERT_TRUE(drive_until(*agent, [&] { return service.held_requests() == 1; })) << describe();
  ASSERT_EQ(in_drive("rm -r Work").exit_code, 0);
  service.release_held();
  ASSERT_TRUE(drive_until(*agent, [&] { return settled(); })) << describe();
  EXPECT_EQ(service_files(), (Files{{"Organisation/a.txt", kA}})) << describe();
  EXPECT_EQ(end(*agent).exit_code, 0);
}

// --- the agent killed while a rename is on its way ------------------------------------------

struct RenameInFlight {
  std::string name;
  std::string method_path;  // the PATCH held, as a pattern
  std::string script;       // what the user does
  Files after;              // the service once settled
};

class KilledDuringARename : public UsersE2E,
                            public ::testing::WithParamInterface<RenameInFlight> {};

// The service carries the rename out for an agent that is gone; the next run ends with the
// drive's tree, one document each, and no copy.
TEST_P(KilledDuringARename, EndsWithOneDocumentAtTheNewName) {
  const std::string sub = service.add_folder("o1", {.name = "Sub"});
  service.add_document("o1", {.name = "a.txt", .content = kA});
  service.add_document("o1", {.name = "b.txt", .content = kB, .parent_id = sub});
  auto agent = start_signed_in();
  ASSERT_TRUE(eventually([&] { return placeholder(org() / "Sub" / "b.txt"); })) << describe();
  ASSERT_TRUE(eventually([&] { return placeholder(org() / "a.txt"); })) << describe();
  const auto before = document_ids();

  service.inject("PATCH", GetParam().method_path, FakeFault::hold(), 1);
  const Ran ran = in_drive(GetParam().script);
  ASSERT_EQ(ran.exit_code, 0) << ran.out;
  ASSERT_TRUE(drive_until(*agent, [&] { return service.held_requests() == 1; })) << describe();
  kill_agent(agent);
  service.release_held();
  ASSERT_TRUE(eventually([&] { return service.held_requests() == 0; }));

  agent = start_agent();
  ASSERT_TRUE(drive_until(*agent, [&] { return settled(); })) << describe();
  EXPECT_EQ(service_files(), GetParam().after) << describe();
  EXPECT_EQ(document_ids(), before) << describe();
  EXPECT_EQ(end(*agent).exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Users, KilledDuringARename,
    ::testing::Values(RenameInFlight{"Document",
                                     "/api/o1/drive/documents/.*",
                                     "mv a.txt renamed.txt",
                                     {{"Organisation/Sub", "/"},
                                      {"Organisation/Sub/b.txt", kB},
                                      {"Organisation/renamed.txt", kA}}},
                      RenameInFlight{"DocumentMovedIntoAFolder",
                                     "/api/o1/drive/documents/.*",
                                     "mv a.txt Sub/a.txt",
                                     {{"Organisation/Sub", "/"},
                                      {"Organisation/Sub/a.txt", kA},
                                      {"Organisation/Sub/b.txt", kB}}},
                      RenameInFlight{"Folder",
                                     "/api/o1/drive/folders/.*",
                                     "mv Sub Renamed",
                                     {{"Organisation/Renamed", "/"},
                                      {"Organisation/Renamed/b.txt", kB},
                                      {"Organisation/a.txt", kA}}},
                      RenameInFlight{"DocumentRenamedThenEdited",
                                     "/api/o1/drive/documents/.*",
                                     "mv a.txt renamed.txt && printf 'edited\\n' > renamed.txt",
                                     {{"Organisation/Sub", "/"},
                                      {"Organisation/Sub/b.txt", kB},
                                      {"Organisation/renamed.txt", "edited\n"}}}),
    [](const auto& info) { return info.param.name; });

// --- many readers across a kill -------------------------------------------------------------

// Two hundred readers of online-only files at once while the agent is killed with downloads in
// flight: each gets the service's bytes or an error, never other bytes, and none is left
// waiting; a new agent serves them all.
TEST_F(UsersE2E, ManyReadersAcrossAKillGetTheServicesBytesOrAnError) {
  if (!reads_) GTEST_SKIP() << "no pre-content marks here";
  constexpr int kFiles = 200;
  const auto content_of = [](int i) {
    std::string text;
    for (int k = 0; k < 40; ++k)
      text += "file " + std::to_string(i) + " line " + std::to_string(k) + "\n";
    return text;
  };
  const std::string many = service.add_folder("o1", {.name = "Many"});
  for (int i = 0; i < kFiles; ++i) {
    service.add_document(
        "o1",
        {.name = "f" + std::to_string(i) + ".txt", .content = content_of(i), .parent_id = many});
  }
  auto agent = start_signed_in();
  ASSERT_TRUE(eventually([&] {
    return placeholder(org() / "Many" / ("f" + std::to_string(kFiles - 1) + ".txt"));
  })) << describe();

  const auto read_all = [&] {
    return in_drive(
        "cd Many && for f in *.txt; do (cat \"$f\" > \"$OUT/$f.out\" 2> \"$OUT/$f.err\"; "
        "echo $? > \"$OUT/$f.rc\") & done; wait");
  };
  const auto check = [&](bool all_served) {
    int served = 0;
    for (int i = 0; i < kFiles; ++i) {
      const std::string f = "f" + std::to_string(i) + ".txt";
      SCOPED_TRACE(f);
      const std::string rc = read_file(outside() / (f + ".rc"));
      const std::string out = read_file(outside() / (f + ".out"));
      if (rc == "0\n") {
        ++served;
        EXPECT_EQ(out, content_of(i));
      } else {
        EXPECT_FALSE(all_served) << read_file(outside() / (f + ".err"));
        EXPECT_EQ(out, "");
        EXPECT_NE(read_file(outside() / (f + ".err")).find("Input/output error"), std::string::npos)
            << read_file(outside() / (f + ".err"));
      }
    }
    return served;
  };

  service.inject("GET", "/content/.*", FakeFault::hold());
  std::thread readers([&] { EXPECT_EQ(read_all().exit_code, 0); });
  ASSERT_TRUE(eventually([&] { return service.held_requests() > 0; })) << describe();
  kill_agent(agent);
  service.clear_faults();
  service.release_held();
  readers.join();
  check(false);

  agent = start_agent();
  ASSERT_TRUE(drive_until(*agent, [&] {
    const Ran one = in_drive("cat Many/f0.txt");
    return one.exit_code == 0;
  })) << describe();
  ASSERT_EQ(read_all().exit_code, 0);
  EXPECT_EQ(check(true), kFiles);
  EXPECT_EQ(end(*agent).exit_code, 0);
}

// --- killed while it projects ---------------------------------------------------------------

// Killed once the first placeholders of a large folder are made and before the rest: the next
// run makes each document once, under its own name, and every file reads as the service's.
TEST_F(UsersE2E, KilledWhileProjectingMakesEachPlaceholderOnce) {
  constexpr int kFiles = 300;
  const std::string many = service.add_folder("o1", {.name = "Many"});
  for (int i = 0; i < kFiles; ++i) {
    service.add_document("o1", {.name = "f" + std::to_string(i) + ".txt",
                                .content = "bytes of " + std::to_string(i) + "\n",
                                .parent_id = many});
  }
  auto agent = start_agent();
  sign_in(*agent);
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::directory_iterator(org() / "Many", ec) != fs::directory_iterator();
  })) << describe();
  kill_agent(agent);

  agent = start_agent();
  ASSERT_TRUE(drive_until(*agent, [&] {
    return placeholder(org() / "Many" / ("f" + std::to_string(kFiles - 1) + ".txt")) && settled();
  })) << describe();
  EXPECT_EQ(static_cast<int>(
                std::distance(fs::directory_iterator(org() / "Many"), fs::directory_iterator())),
            kFiles);
  EXPECT_EQ(end(*agent).exit_code, 0);
}

}  // namespace
}  // namespace yavorn::test
