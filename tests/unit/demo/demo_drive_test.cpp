// The demo service's kept drive: what one run's service holds is what the next run's serves.

#include "demo/demo_drive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace yavorn::demo {
namespace {

using test::DocumentSpec;
using test::FakeItem;
using test::FakeKind;
using test::FakeService;

// Everything a client of the service can see of an item, as one line.
std::string described(const FakeItem& i) {
  // Two drives can then be compared as plain strings, and a mismatch shows the whole item. An
  // unset writable prints as -1 to keep it apart from false, which prints as 0, and content
  // appears only as a size and checksum so raw bytes stay out of test output.
  std::ostringstream out;
  out << test::wire_text(i.kind) << ' ' << i.id << " \"" << i.path << "\" name=" << i.name
      << " project=" << i.project_id.value_or("-") << " parent="
      << (i.parent_kind ? std::string(test::wire_text(*i.parent_kind)) + ":" + i.parent_id : "-")
      << " version=" << i.version << " modified=" << i.modified_at << " type=" << i.content_type
      << " bytes=" << i.content.size() << ':' << FakeService::checksum_of(i.content)
      << " readOnly=" << i.read_only << " writable=" << (i.writable ? int(*i.writable) : -1)
      << " locked=" << i.locked;
  // Added only when the item has register columns, so having none differs from having five unset
  // ones, which print as "-/-/-/-/-".
  if (i.register_columns) {
    const auto& r = *i.register_columns;
    out << " register=" << r.document_number.value_or("-") << '/' << r.title.value_or("-") << '/'
        << r.revision.value_or("-") << '/' << r.status.value_or("-") << '/'
        << r.revision_date.value_or("-");
  }
  return out.str();
}

std::vector<std::string> drive_of(const FakeService& service) {
  std::vector<std::string> lines;
  for (const FakeItem& item : service.items(kOrganisation)) lines.push_back(described(item));
  // Sorting makes the comparison about what the drive holds, not the order in which a service
  // returns its items.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Includes zero, quotes, line breaks and bytes that are not valid UTF-8, which text storage could
// easily spoil. The counter is an int because an unsigned char would wrap to 0 and never reach
// 256.
std::string every_byte() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

// The name also becomes part of the gtest name, so it must be unique in the table and use only
// letters, digits or underscores.
struct Changes {
  const char* name;
  std::function<void(FakeService&)> make;
};

// gtest finds this by argument-dependent lookup and prints the name; otherwise it would fall back
// to dumping the bytes of the struct.
void PrintTo(const Changes& changes, std::ostream* out) {
  *out << changes.name;
}

class KeptDrive : public ::testing::TestWithParam<Changes> {
 protected:
  test::TempDir dir;
  // Must stay below dir, because members are initialized in the order they are declared and this
  // one uses dir.
  std::filesystem::path file = dir / "drive.json";
};

// Each run's changes reach the file through the keeper, as the demo service keeps them.
TEST_P(KeptDrive, TheNextServiceHoldsWhatTheFirstHeld) {
  FakeService first;
  add_sample_drive(first);
  {
    // The sample is added before the keeper exists, so the "Nothing" case passes only if the
    // keeper writes the drive without seeing a change. The inner scope destroys the keeper before
    // the second service reads the file.
    DriveKeeper keeper(first, file);
    GetParam().make(first);
  }
  FakeService second;
  ASSERT_TRUE(load_drive(second, file));
  EXPECT_EQ(drive_of(second), drive_of(first));
  // Guards against two empty drives comparing as equal.
  EXPECT_THAT(drive_of(first), ::testing::Contains(::testing::HasSubstr("doc-welcome")));
}

const Changes kChanges[] = {
    {"Nothing", [](FakeService&) {}},
    {"NewDocumentOfAnyBytes",
     [](FakeService& s) {
       s.add_document(kOrganisation, {.name = "Raw.bin", .content = every_byte()});
     }},
    {"NewRevision",
     [](FakeService& s) {
       // Two edits in a row, so the last content and the version number reached must both survive,
       // not just the fact of an edit.
       s.set_content(kOrganisation, FakeKind::Document, "doc-welcome", "edited\n");
       s.set_content(kOrganisation, FakeKind::Document, "doc-welcome", "edited again\n");
     }},
    {"EmptyDocument",
     [](FakeService& s) { s.add_document(kOrganisation, {.name = "Empty.txt", .content = ""}); }},
    {"MovedIntoAFolderMadeAfterIt",
     [](FakeService& s) {
       // The document is older than both folders, so its parent may come later than the document
       // in the kept order. Loading must still place it, at a depth of two folders.
       const std::string later = s.add_folder(kOrganisation, {.name = "Later"});
       const std::string inner = s.add_folder(kOrganisation, {.name = "Inner", .parent_id = later});
       s.move(kOrganisation, FakeKind::Document, "doc-welcome", inner);
       s.move(kOrganisation, FakeKind::Folder, "folder-contracts", later);
       s.rename(kOrganisation, FakeKind::Document, "doc-supply", "Signed agreement.txt");
     }},
    {"FolderRemovedWithWhatItHeld",
     [](FakeService& s) { s.remove(kOrganisation, FakeKind::Folder, "folder-drawings"); }},
    {"ProjectFolderAndInboxDrop",
     [](FakeService& s) {
       // The returned folder id is needed for the first document below. The second goes to the
       // inbox, so both kinds of place within a project are covered.
       const std::string folder = s.add_folder(
           kOrganisation, {.name = "Calculations", .project_id = std::string("project-bridge")});
       s.add_project_document(kOrganisation, "project-bridge",
                              {.name = "Loads.txt", .content = "loads\n", .folder_id = folder});
       s.add_project_document(
           kOrganisation, "project-bridge",
           {.name = "Drop.txt", .content = "drop\n", .in_inbox = true, .read_only = false});
     }},
    {"FlagsAndRegister",
     [](FakeService& s) {
       // Setting writable to false, not leaving it unset, shows that the stored form keeps the two
       // apart.
       s.modify(kOrganisation, FakeKind::Document, "doc-plan", [](FakeItem& i) {
         i.locked = true;
         i.writable = false;
       });
       // This relies on the sample's "pdoc-ga" having register columns, since the lambda
       // dereferences them without a check.
       s.modify(kOrganisation, FakeKind::ProjectDocument, "pdoc-ga",
                [](FakeItem& i) { i.register_columns->status = "Superseded"; });
     }},
};

// The last argument turns each entry's name into the test suffix, as in
// Changes/KeptDrive.TheNextServiceHoldsWhatTheFirstHeld/Nothing.
INSTANTIATE_TEST_SUITE_P(Changes, KeptDrive, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

// Ids the first service made are never made again by the next one for a new item, whatever
// the next one's own count of ids has reached while it put the kept drive back.
TEST(KeptDriveIds, ANewItemGetsNoIdOfAKeptOne) {
  test::TempDir dir;
  const auto file = dir / "drive.json";
  FakeService first;
  add_sample_drive(first);
  std::set<std::string> kept;
  for (int i = 0; i < 6; ++i) {
    kept.insert(first.add_document(
        kOrganisation, {.name = "First " + std::to_string(i) + ".txt", .content = "x"}));
  }
  kept.insert(first.add_folder(kOrganisation, {.name = "Folder"}));
  // Written directly, without a keeper, so only saving and loading are involved.
  save_drive(first, file);

  FakeService second;
  ASSERT_TRUE(load_drive(second, file));
  // As many new documents as were kept, because a count that restarted or lagged might clash only
  // after the first few.
  for (int i = 0; i < 6; ++i) {
    const std::string doc = second.add_document(
        kOrganisation, {.name = "Second " + std::to_string(i) + ".txt", .content = "y"});
    EXPECT_FALSE(kept.count(doc)) << doc;
  }
  const std::string folder = second.add_folder(kOrganisation, {.name = "Second folder"});
  EXPECT_FALSE(kept.count(folder)) << folder;
}

TEST(KeptDriveFile, NoFileLeavesTheServiceEmpty) {
  test::TempDir dir;
  FakeService service;
  // A missing file gives false, whereas a file that cannot be understood throws, so callers can
  // tell a first run from damage.
  EXPECT_FALSE(load_drive(service, dir / "missing.json"));
  EXPECT_TRUE(service.items(kOrganisation).empty());
}

// A file that is not a kept drive may still be the only copy of someone's work: it is refused
// and left as it was, never replaced by the sample.
TEST(KeptDriveFile, AFileThatIsNotADriveIsRefusedAndLeftAlone) {
  test::TempDir dir;
  const auto file = dir / "drive.json";
  // Three kinds of damage: no header at all, a valid header with the JSON cut off, and complete
  // JSON whose document names a parent folder, "gone", that is not among the items.
  const std::vector<std::string> bodies = {
      "not a drive\n",
      "yavorn-demo-drive 1\n{\"organisation\":\"demo-org\",\"name\":\"A\",\"items\":[{\"kind\"",
      "yavorn-demo-drive 1\n{\"organisation\":\"demo-org\",\"name\":\"A\",\"items\":[{"
      "\"kind\":\"document\",\"id\":\"d\",\"name\":\"a.txt\",\"modifiedAt\":\"x\","
      "\"readOnly\":false,\"locked\":false,\"parentKind\":\"folder\",\"parentId\":\"gone\","
      "\"content\":\"\",\"contentType\":\"text/plain\",\"version\":1}]}\n"};
  for (const std::string& body : bodies) {
    {
      // Truncation removes the previous body, and the closing scope flushes the stream before
      // load_drive reads the file.
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << body;
    }
    FakeService service;
    EXPECT_THROW(load_drive(service, file), std::runtime_error) << body;
    // Binary mode on both sides makes this a byte-for-byte comparison.
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
  }
}

}  // namespace
}  // namespace yavorn::demo
