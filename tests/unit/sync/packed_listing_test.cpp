// The packed listing gives back every entry exactly as it was added, in the order the sync
// engine applies a listing: parents first, then by the path's bytes, equal keys in their order.
#include "sync/packed_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/listing.h"

namespace yavorn::sync {
namespace {

using wire::DriveEntry;
using wire::EntityType;

// The entries are deliberately out of order. Sorted by depth they become f5, f1, f4, f6, d3, d2:
// "Organisation" first, the two equal paths in the order they were added, "A b" after them, and
// then the deeper paths.
std::vector<DriveEntry> entries() {
  std::vector<DriveEntry> out;
  DriveEntry bare;
  bare.entity_type = EntityType::Folder;
  bare.entity_id = "f1";
  bare.path = "Organisation/A";
  bare.name = "A";
  out.push_back(bare);

  DriveEntry full;
  full.entity_type = EntityType::ProjectDocument;
  full.entity_id = "d2";
  full.project_id = "p1";
  // An empty string is a value of its own and has to come back as empty, not as absent.
  full.parent_folder_id = "";
  full.path = "Projects/Bridge/Register/BR-1.pdf";
  full.name = "BR-1.pdf";
  // This is 4294967301, which does not fit in 32 bits; a packed size cut to that width would come
  // back as 5.
  full.size = 0x1'0000'0000ULL + 5;
  full.content_type = "application/pdf";
  full.modified_at = "2024-01-02T03:04:05Z";
  full.checksum = std::string(64, 'c');
  // A negative version has to keep its sign through packing.
  full.version = -1;
  full.read_only = true;
  full.writable = false;
  // The title is longer than a single byte can count, and the absent revision beside the empty
  // status shows that the two stay distinct inside the register as well.
  full.register_columns = wire::RegisterColumns{.document_number = "BR-1",
                                                .title = std::string(300, 't'),
                                                .revision = std::nullopt,
                                                .status = "",
                                                .revision_date = "2024-01-01"};
  out.push_back(full);

  DriveEntry empty_register = bare;
  empty_register.entity_type = EntityType::Document;
  empty_register.entity_id = "d3";
  empty_register.path = "Organisation/A/é\x01 b";
  empty_register.name = "é\x01 b";
  // Zero is a size that is present, unlike the folder's, which is never set.
  empty_register.size = 0;
  empty_register.version = 7;
  empty_register.writable = true;
  // A register with no column filled in must still come back as present; the folder entries carry
  // none at all.
  empty_register.register_columns = wire::RegisterColumns{};
  out.push_back(empty_register);

  // Same path as the folder (a fault of the service's): kept, after it.
  DriveEntry twin = bare;
  twin.entity_id = "f4";
  out.push_back(twin);

  // The parent of the other organisation paths is added after them, so the sort has to move it to
  // the front.
  DriveEntry shallow = bare;
  shallow.entity_id = "f5";
  shallow.path = "Organisation";
  shallow.name = "Organisation";
  out.push_back(shallow);

  DriveEntry prefix_sibling = bare;
  prefix_sibling.entity_id = "f6";
  prefix_sibling.path = "Organisation/A b";
  prefix_sibling.name = "A b";
  out.push_back(prefix_sibling);
  return out;
}

TEST(PackedListing, GivesBackEveryEntryAsAddedInTheOrderOfAnEnumeration) {
  std::vector<DriveEntry> expected = entries();
  PackedListing listing;
  EXPECT_TRUE(listing.empty());
  // Before any sort an index is the position of adding, which the loop below relies on when it
  // compares entry by entry.
  for (const DriveEntry& entry : expected) listing.add(entry);
  ASSERT_EQ(listing.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(listing.at(i), expected[i]) << i;
    EXPECT_EQ(listing.path(i), expected[i].path) << i;
    EXPECT_EQ(listing.entity_id(i), expected[i].entity_id) << i;
  }

  listing.sort_by_depth();
  // The plain vector sorted by the remote listing's own function is the reference. Equal paths
  // must keep their order in both, or f1 and f4 would differ at the same index.
  remote::sort_entries_by_depth(expected);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(listing.at(i), expected[i]) << i;
    EXPECT_EQ(listing.path(i), expected[i].path) << i;
  }
}

TEST(PackedListing, EntriesSpanningManyBlocksAndOneLargerThanABlockComeBackWhole) {
  PackedListing listing;
  std::vector<DriveEntry> added;
  for (int i = 0; i < 5000; ++i) {
    DriveEntry entry;
    entry.entity_type = EntityType::Document;
    entry.entity_id = "d" + std::to_string(i);
    // The numbers run down as the ids run up, so the sort has real work to do. Names compare as
    // text, which puts "n10x" before "n9x".
    entry.name = "n" + std::to_string(4999 - i) + std::string(200, 'x');
    entry.path = "Organisation/" + entry.name;
    // One checksum of 2 MiB sits in the middle of the run, so entries before and after the
    // oversized one are checked too.
    entry.checksum = std::string(i == 2500 ? (2 << 20) : 64, 'c');
    // The listing takes the entry before it is moved into the reference vector; the other way
    // round it would pack a moved-from entry.
    listing.add(entry);
    added.push_back(std::move(entry));
  }
  listing.sort_by_depth();
  remote::sort_entries_by_depth(added);
  ASSERT_EQ(listing.size(), added.size());
  // The assertion stops at the first difference instead of reporting thousands of long entries.
  for (std::size_t i = 0; i < added.size(); ++i) ASSERT_EQ(listing.at(i), added[i]) << i;
}

// A document as a listing mostly holds it: the name its path ends with, a common content
// type, a time to the second and a SHA-256 in base64.
DriveEntry usual_document(int i) {
  DriveEntry entry;
  entry.entity_type = EntityType::Document;
  entry.entity_id = "doc-" + std::to_string(i);
  entry.parent_folder_id = "fld-7";
  entry.name = "d" + std::to_string(i) + ".pdf";
  entry.path = "Organisation/F1/F9/F17/" + entry.name;
  entry.size = 1;
  entry.content_type = "application/pdf";
  entry.modified_at = "2024-01-02T03:04:05Z";
  // 32 bytes take 44 base64 characters, the last of them one "=".
  entry.checksum = "LXEWQrcmsEQBYnyp+6wy9chTD7GQPMTbAiWHF5IaSIE=";
  entry.version = 1;
  return entry;
}

TEST(PackedListing, KeepsEveryFormOfAValueAsItWasGiven) {
  struct Case {
    const char* what;
    void (*change)(DriveEntry&);
  };
  // Each change moves one value away from the usual form, and a compact form may be used only
  // where it gives back the same text. The checksum ending in "F=" decodes to the same 32 bytes as
  // the one ending in "E=", because the last two bits before the padding are unused, so encoding
  // those bytes again would return "E=". The one ending in "==" also has 44 characters but holds
  // 31 bytes. The time with month 54 has digits in all the right places without being a real date.
  const Case cases[] = {
      {"the usual forms", [](DriveEntry&) {}},
      {"a name that is not the path's last", [](DriveEntry& e) { e.name = "other.pdf"; }},
      {"a path without a folder", [](DriveEntry& e) { e.path = e.name; }},
      {"a checksum of other bytes", [](DriveEntry& e) { e.checksum = std::string(64, 'c'); }},
      {"base64 that is not the canonical form of its bytes",
       [](DriveEntry& e) { e.checksum = "LXEWQrcmsEQBYnyp+6wy9chTD7GQPMTbAiWHF5IaSIF="; }},
      {"base64 of other lengths",
       [](DriveEntry& e) { e.checksum = "LXEWQrcmsEQBYnyp+6wy9chTD7GQPMTbAiWHF5IaSA=="; }},
      {"44 characters outside base64",
       [](DriveEntry& e) { e.checksum = "LXEWQrcmsEQBYnyp+6wy9chTD7GQPMTbAiWHF5IaS-E="; }},
      {"an empty checksum", [](DriveEntry& e) { e.checksum = ""; }},
      {"no checksum", [](DriveEntry& e) { e.checksum.reset(); }},
      {"a time with its fraction", [](DriveEntry& e) { e.modified_at = "2024-01-02T03:04:05.5Z"; }},
      {"a time with an offset", [](DriveEntry& e) { e.modified_at = "2024-01-02T03:04:05+01:00"; }},
      {"a time of the right length in another form",
       [](DriveEntry& e) { e.modified_at = "2024/01/02 03:04:05Z"; }},
      {"a time of every digit", [](DriveEntry& e) { e.modified_at = "9876-54-32T10:98:76Z"; }},
      {"no time", [](DriveEntry& e) { e.modified_at.reset(); }},
      {"an empty content type", [](DriveEntry& e) { e.content_type = ""; }},
      {"no content type", [](DriveEntry& e) { e.content_type.reset(); }},
  };
  PackedListing listing;
  std::vector<DriveEntry> added;
  for (const Case& c : cases) {
    DriveEntry entry = usual_document(static_cast<int>(added.size()));
    c.change(entry);
    listing.add(entry);
    added.push_back(std::move(entry));
  }
  // More content types than are kept once: the rest are kept in their entries.
  for (int i = 0; i < 300; ++i) {
    // Numbers from 1000 up keep these ids apart from those of the cases above.
    DriveEntry entry = usual_document(1000 + i);
    entry.content_type = "application/x-kind-" + std::to_string(i);
    listing.add(entry);
    added.push_back(std::move(entry));
  }
  ASSERT_EQ(listing.size(), added.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // A failure here is named by its case, and the remaining cases still run.
    EXPECT_EQ(listing.at(i), added[i]) << cases[i].what;
  }
  for (std::size_t i = std::size(cases); i < added.size(); ++i) {
    ASSERT_EQ(listing.at(i), added[i]) << *added[i].content_type;
  }
}

TEST(PackedListing, AUsualDocumentTakesLittleMoreThanItsPathAndIds) {
  // Kept as text, its name, content type, time and checksum would take about 90 bytes of the
  // about 155 it took; the path and the ids are kept as they are.
  PackedListing listing;
  constexpr int kCount = 10'000;
  for (int i = 0; i < kCount; ++i) listing.add(usual_document(i));
  // Dividing by many entries leaves little weight on anything stored once for the whole listing.
  const double per_entry = static_cast<double>(listing.packed_bytes()) / kCount;
  EXPECT_LT(per_entry, 120.0);
}

TEST(PackedListing, AFolderOfManyItemsAndTheIdsTheyShareAreKeptOnce) {
  // The same documents in a short folder with short ids and with one of them long: the long
  // text's bytes are paid once, not once per document.
  struct Shared {
    std::string folder;
    std::string parent;
    std::string project;
  };
  // Only the number in the id and the name varies within a listing, so two totals differ by what
  // the shared texts cost.
  const auto packed = [](const Shared& shared) {
    PackedListing listing;
    for (int i = 0; i < 1000; ++i) {
      DriveEntry entry = usual_document(i);
      entry.path = shared.folder + "/" + entry.name;
      entry.parent_folder_id = shared.parent;
      entry.project_id = shared.project;
      listing.add(entry);
    }
    return listing.packed_bytes();
  };
  const Shared usual{"Organisation/F", "fld-1", "p"};
  const std::size_t usual_bytes = packed(usual);
  const std::string long_text(400, 'x');
  // One text at a time is lengthened, so a failure points to the folder, the parent id or the
  // project id.
  for (const Shared& longer : {Shared{"Organisation/" + long_text, usual.parent, usual.project},
                               Shared{usual.folder, long_text, usual.project},
                               Shared{usual.folder, usual.parent, long_text}}) {
    // Stored once, the longer text adds 395 to 399 bytes, within the 416 allowed here; stored for
    // each of the 1000 documents it would add nearly 400,000.
    EXPECT_LT(packed(longer), usual_bytes + long_text.size() + 16)
        << longer.folder << " " << longer.parent << " " << longer.project;
  }
}

TEST(PackedListing, PathsCompareAsTheirBytesDo) {
  // Folders and names whose pieces meet at "/", bytes on both sides of "/" and above 0x7f, a
  // folder that starts another's name, an empty folder and an empty last name.
  const std::vector<std::string> paths = {
      "Organisation",
      "Organisation/A",
      "Organisation/A b",
      "Organisation/A/b",
      "Organisation/A/b/c",
      "Organisation/AB/c",
      "Organisation/A.b",
      "Organisation/A\xc3\xa9/b",
      "Organisation/A\xc3\xa9",
      "Organisation/A/",
      "Organisation/A//b",
      "/x",
      "/",
      "x",
      "Projects/P/Register/BR-1.pdf",
      "Projects/P/Register",
  };
  PackedListing listing;
  std::vector<DriveEntry> added;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    DriveEntry entry;
    entry.entity_type = EntityType::Folder;
    entry.entity_id = "f" + std::to_string(i);
    entry.path = paths[i];
    // No path here ends in "n", so a path cannot be rebuilt from the entry's name.
    entry.name = "n";
    listing.add(entry);
    added.push_back(std::move(entry));
  }
  // Only the sign of a comparison is defined, not its size, so both sides are reduced to -1, 0 or
  // 1.
  const auto sign = [](int order) { return (order > 0) - (order < 0); };
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(listing.path(i), paths[i]);
    // Every pair is compared in both directions, and each path with itself, which must give 0.
    // "Organisation/A b" and "Organisation/A.b" come before "Organisation/A/b" because space and
    // dot are below "/", while the bytes of "é" are above it and must compare as unsigned.
    for (std::size_t j = 0; j < paths.size(); ++j) {
      EXPECT_EQ(sign(listing.compare_path(i, j)), sign(paths[i].compare(paths[j])))
          << paths[i] << " against " << paths[j];
    }
    // These texts need not be in the listing. The path itself gives 0, the same path with one more
    // byte sorts after it, and the empty text sorts before every path.
    for (const std::string& other :
         {std::string(), std::string("Organisation/"), std::string("Organisation/A/"),
          std::string("Organisation/A/b"), std::string("Organisation/A/b/"), paths[i],
          paths[i] + "/", paths[i] + "\x01"}) {
      EXPECT_EQ(sign(listing.compare_path(i, other)), sign(paths[i].compare(other)))
          << paths[i] << " against " << other;
    }
  }

  // Depth now comes before bytes, and empty pieces such as those in "Organisation/A//b" must count
  // towards it just as they do in the reference sort.
  listing.sort_by_depth();
  remote::sort_entries_by_depth(added);
  for (std::size_t i = 0; i < added.size(); ++i) EXPECT_EQ(listing.at(i), added[i]) << i;
}

}  // namespace
}  // namespace yavorn::sync
