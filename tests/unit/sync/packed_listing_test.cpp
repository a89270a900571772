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
  full.parent_folder_id = "";
  full.path = "Projects/Bridge/Register/BR-1.pdf";
  full.name = "BR-1.pdf";
  full.size = 0x1'0000'0000ULL + 5;
  full.content_type = "application/pdf";
  full.modified_at = "2024-01-02T03:04:05Z";
  full.checksum = std::string(64, 'c');
  full.version = -1;
  full.read_only = true;
  full.writable = false;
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
  empty_register.size = 0;
  empty_register.version = 7;
  empty_register.writable = true;
  empty_register.register_columns = wire::RegisterColumns{};
  out.push_back(empty_register);

  // Same path as the folder (a fault of the service's): kept, after it.
  DriveEntry twin = bare;
  twin.entity_id = "f4";
  out.push_back(twin);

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
  for (const DriveEntry& entry : expected) listing.add(entry);
  ASSERT_EQ(listing.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(listing.at(i), expected[i]) << i;
    EXPECT_EQ(listing.path(i), expected[i].path) << i;
    EXPECT_EQ(listing.entity_id(i), expected[i].entity_id) << i;
  }

  listing.sort_by_depth();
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
    entry.name = "n" + std::to_string(4999 - i) + std::string(200, 'x');
    entry.path = "Organisation/" + entry.name;
    entry.checksum = std::string(i == 2500 ? (2 << 20) : 64, 'c');
    listing.add(entry);
    added.push_back(std::move(entry));
  }
  listing.sort_by_depth();
  remote::sort_entries_by_depth(added);
  ASSERT_EQ(listing.size(), added.size());
  for (std::size_t i = 0; i < added.size(); ++i) ASSERT_EQ(listing.at(i), added[i]) << i;
}

}  // namespace
}  // namespace yavorn::sync
