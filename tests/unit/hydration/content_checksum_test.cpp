// The checksum of a local file in the service's form, read through the platform adapter.

#include "platform/content_checksum.h"

#include <gtest/gtest.h>

#include "hydration_fixture.h"
#include "platform/cloud_filter.h"

namespace yavorn::hydration::testing {
namespace {

class ContentChecksumTest : public HydrationTest {
 protected:
  void SetUp() override {
    HydrationTest::SetUp();
    platform = platform::CloudFilter::create(*store, hydrator, "/opt/yavorn/yavorn-sync,0",
                                             dir.path() / "data");
    root = {"org1", "Organisation One", dir.path() / "roots" / "Organisation One"};
  }
  void TearDown() override {
    if (platform) platform->shutdown();
  }

  std::shared_ptr<platform::CloudFilter> platform;
  platform::DriveRoot root;
};

TEST_F(ContentChecksumTest, ReadsTheWholeFileInPieces) {
  // Larger than one 4 MiB piece and not a multiple of it.
  const std::string content = pattern(9 * kMiB + 77, 11);
  yavorn::test::write_file(root.root / "Organisation" / "big.bin", content);
  auto sum = platform::content_checksum(*platform, root, "Organisation/big.bin", content.size());
  ASSERT_TRUE(sum) << sum.error().display();
  EXPECT_EQ(*sum, yavorn::test::FakeService::checksum_of(content));
  EXPECT_EQ(sum->size(), 44u);
}

TEST_F(ContentChecksumTest, StopsAtTheGivenSizeOrTheEndOfTheFile) {
  const std::string content = pattern(5000, 2);
  yavorn::test::write_file(root.root / "Organisation" / "a.bin", content);
  // A size below the file's reads whole pieces all the same: the size says when to stop
  // asking, not how much to take.
  auto shorter = platform::content_checksum(*platform, root, "Organisation/a.bin", 100);
  ASSERT_TRUE(shorter);
  EXPECT_EQ(*shorter, yavorn::test::FakeService::checksum_of(content));
  // A file that turned out shorter than said ends at its end.
  auto longer = platform::content_checksum(*platform, root, "Organisation/a.bin", 9000);
  ASSERT_TRUE(longer);
  EXPECT_EQ(*longer, yavorn::test::FakeService::checksum_of(content));
}

TEST_F(ContentChecksumTest, AnEmptySizeReadsNothing) {
  auto sum = platform::content_checksum(*platform, root, "Organisation/none.bin", 0);
  ASSERT_TRUE(sum) << sum.error().display();
  EXPECT_EQ(*sum, "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

TEST_F(ContentChecksumTest, AReadFailureIsReturnedAsItIs) {
  auto missing = platform::content_checksum(*platform, root, "Organisation/none.bin", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found() || missing.error().kind() == EngineError::Kind::Io)
      << missing.error().display();
  auto refused = platform::content_checksum(*platform, root, "Organisation/../x", 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "illegal engine path Organisation/../x");
}

}  // namespace
}  // namespace yavorn::hydration::testing
