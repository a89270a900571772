/*
 * Stamps column values on placeholder files through item_properties::set and reads them back
 * through the host. The tests pin which values are kept, that a new set replaces the earlier one,
 * and that a read-only file ends up read-only whether or not the stamping worked. Failures come
 * either from injected host faults or from paths that cannot be stamped, and the operation named
 * in the error shows which step refused.
 */
#include "cfapi/item_properties.h"

#include <gtest/gtest.h>

#include "host/cloud/placeholders.h"
#include "host/common/codes.h"
#include "host/common/faults.h"
#include "host/files/fs.h"
#include "unit/host/root_fixture.h"

namespace yavorn::cfapi {
namespace {

namespace fs = host::fs;

constexpr const char* kIcon = "/opt/yavorn/register-column.ico,0";

class ItemProperties : public host::test_support::RootFixture {
 protected:
  // A failed read is recorded as a test failure and then yields an empty list, so a check for
  // emptiness cannot pass unnoticed on a file that could not be read.
  static std::vector<host::ItemProperty> stamped(const std::string& file) {
    auto values = host::item_properties(file);
    EXPECT_TRUE(values.has_value());
    return values.value_or(std::vector<host::ItemProperty>{});
  }

  // Returns false for unreadable attributes too; the expectation inside is what tells that case
  // from a writable file.
  static bool read_only(const std::string& file) {
    const auto attributes = fs::get_attributes(file);
    EXPECT_TRUE(attributes.has_value());
    return attributes && (*attributes & fs::FILE_ATTRIBUTE_READONLY) != 0;
  }

  // Adds the flag to the attributes already there, since writing the flag alone would drop the
  // others. A failed assertion here leaves the helper but does not stop the calling test.
  static void make_read_only(const std::string& file) {
    const auto attributes = fs::get_attributes(file);
    ASSERT_TRUE(attributes.has_value());
    ASSERT_TRUE(fs::set_attributes(file, *attributes | fs::FILE_ATTRIBUTE_READONLY).has_value());
  }
};

TEST_F(ItemProperties, BlankValuesAreLeftOutAndTheRestKeptAsTheyAre) {
  const auto file = make_placeholder("doc.pdf", 10);
  // Id 3 comes twice: the first value is blank and dropped, the second is kept. U+00A0 and U+3000
  // count as white space, so the value for id 5 is blank as well.
  const std::vector<ColumnValue> values = {
      {2, ""}, {3, "  "}, {4, "A1"}, {5, "\t\u00a0\u3000"}, {6, " rev B "}, {3, "x\u00a0"},
  };
  const auto set = item_properties::set(file, values, kIcon);
  ASSERT_TRUE(set.has_value()) << set.error().display();
  // Values are tested for blankness but not trimmed, so the spaces around "rev B" survive. The
  // order is that of the input, and the icon goes with each value.
  EXPECT_EQ(stamped(file), (std::vector<host::ItemProperty>{
                               {4, "A1", kIcon}, {6, " rev B ", kIcon}, {3, "x\u00a0", kIcon}}));
}

TEST_F(ItemProperties, BytesThatAreNoTextAreNotBlank) {
  // Lone bytes whose values happen to be white-space code points, a cut sequence, and an
  // overlong form of a space: none of them is white space, so each value is kept.
  const auto file = make_placeholder("bytes.pdf", 10);
  // The plain space under id 6 is the counter-check: it must still be dropped while the four odd
  // values stay.
  const std::vector<ColumnValue> values = {
      {2, "\x85"}, {3, "\xA0"}, {4, "\xC2"}, {5, "\xC0\xA0"}, {6, " "},
  };
  const auto set = item_properties::set(file, values, kIcon);
  ASSERT_TRUE(set.has_value()) << set.error().display();
  std::vector<std::int32_t> ids;
  for (const auto& property : stamped(file)) ids.push_back(property.id);
  EXPECT_EQ(ids, (std::vector<std::int32_t>{2, 3, 4, 5}));
}

TEST_F(ItemProperties, OnlyBlankValuesStillClearWhatWasStamped) {
  const auto file = make_placeholder("doc.pdf", 10);
  // Something has to be stamped first, or the empty list at the end would prove nothing.
  ASSERT_TRUE(item_properties::set(file, {{2, "R-100"}}, kIcon).has_value());
  ASSERT_EQ(stamped(file).size(), 1u);
  // An all-blank list still has to reach the file as an empty set. Returning early because nothing
  // is left to stamp would leave R-100 showing.
  const auto set = item_properties::set(file, {{2, " "}, {3, ""}}, kIcon);
  ASSERT_TRUE(set.has_value()) << set.error().display();
  EXPECT_TRUE(stamped(file).empty());
}

TEST_F(ItemProperties, ReadOnlyFileIsStampedAndStaysReadOnly) {
  const auto file = make_placeholder("locked.pdf", 10);
  make_read_only(file);
  // The read-only flag has to be lifted for the stamping and put back afterwards, which the check
  // of the flag below confirms.
  const auto set = item_properties::set(file, {{5, "Issued"}}, kIcon);
  ASSERT_TRUE(set.has_value()) << set.error().display();
  EXPECT_EQ(stamped(file), (std::vector<host::ItemProperty>{{5, "Issued", kIcon}}));
  EXPECT_TRUE(read_only(file));

  // The stamping fails: its error comes back and the attribute is back all the same.
  host::faults::inject("StorageProviderItemProperties.SetAsync", host::E_ACCESSDENIED);
  const auto failed = item_properties::set(file, {{5, "Superseded"}}, kIcon);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().operation(), "StorageProviderItemProperties.SetAsync");
  EXPECT_EQ(failed.error().hresult(), host::E_ACCESSDENIED);
  EXPECT_TRUE(read_only(file));
  // The failed call leaves the earlier stamp whole, neither cleared nor half replaced.
  EXPECT_EQ(stamped(file), (std::vector<host::ItemProperty>{{5, "Issued", kIcon}}));

  // The attribute cannot be lifted: nothing else is tried.
  host::faults::inject("SetFileAttributesW", host::E_ACCESSDENIED);
  const auto unlifted = item_properties::set(file, {{5, "Withdrawn"}}, kIcon);
  ASSERT_FALSE(unlifted.has_value());
  // The error names the attribute call, so it comes from the lifting and not from a stamping tried
  // afterwards.
  EXPECT_EQ(unlifted.error().operation(), "SetFileAttributesW");
  EXPECT_EQ(stamped(file), (std::vector<host::ItemProperty>{{5, "Issued", kIcon}}));
  EXPECT_TRUE(read_only(file));
}

TEST_F(ItemProperties, WritableFileKeepsItsAttributes) {
  const auto file = make_placeholder("open.pdf", 10);
  ASSERT_TRUE(item_properties::set(file, {{2, "N-1"}}, kIcon).has_value());
  // The flag must be restored from what was there before; setting it after each stamping would
  // lock writable files.
  EXPECT_FALSE(read_only(file));
}

TEST_F(ItemProperties, ItemsThatAreNoFileOfARootAreRefused) {
  // The folder really exists, so its refusal is due to its kind and not to a missing path.
  std::filesystem::create_directories(path("folder"));
  const auto outside = (dir_.path() / "outside.pdf").string();
  yavorn::test::write_file(outside, "x");
  struct Case {
    const char* name;
    std::string path;
    const char* operation;
    std::uint32_t hresult;
  };
  // The first three fail while the file is being opened, before any stamping. Their low words are
  // Win32 codes: 2 for a missing file, 3 for a missing folder on the way, and 0x57 (87) for an
  // invalid parameter. The outside file opens normally and is refused at the stamping, with a
  // cloud status in HRESULT form.
  const Case cases[] = {
      {"a missing file", path("missing.pdf"), "StorageFile.GetFileFromPathAsync", 0x80070002u},
      {"a missing folder above it", path("missing/doc.pdf"), "StorageFile.GetFileFromPathAsync",
       0x80070003u},
      {"a folder", path("folder"), "StorageFile.GetFileFromPathAsync", 0x80070057u},
      {"a file outside every root", outside, "StorageProviderItemProperties.SetAsync", 0xD000CF13u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto set = item_properties::set(c.path, {{2, "N-1"}}, kIcon);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().operation(), c.operation);
    // Compared as unsigned, because the expected codes have the top bit set and the stored HRESULT
    // is negative.
    EXPECT_EQ(static_cast<std::uint32_t>(set.error().hresult()), c.hresult);
  }
}

}  // namespace
}  // namespace yavorn::cfapi
