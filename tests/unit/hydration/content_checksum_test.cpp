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

TEST_F(ContentChecksumTest, CoversExactlyTheGivenSizeOrUpToTheEndOfTheFile) {
  // Sizes around the 4 MiB pieces, and files longer and shorter than the size given.
  const std::string content = pattern(9 * kMiB, 2);
  yavorn::test::write_file(root.root / "Organisation" / "a.bin", content);
  const std::uint64_t piece = 4 * kMiB;
  for (const std::uint64_t size : {std::uint64_t{1}, std::uint64_t{100}, piece - 1, piece,
                                   piece + 1, 2 * piece, std::uint64_t{9 * kMiB} - 3}) {
    SCOPED_TRACE(size);
    // A file that grew since its size was taken: the bytes it gained are not covered.
    auto sum = platform::content_checksum(*platform, root, "Organisation/a.bin", size);
    ASSERT_TRUE(sum) << sum.error().display();
    EXPECT_EQ(*sum, yavorn::test::FakeService::checksum_of(content.substr(0, size)));
  }
  for (const std::uint64_t size :
       {std::uint64_t{9 * kMiB}, std::uint64_t{9 * kMiB + 1}, std::uint64_t{3 * piece}}) {
    SCOPED_TRACE(size);
    // A file that turned out shorter than said ends at its end.
    auto sum = platform::content_checksum(*platform, root, "Organisation/a.bin", size);
    ASSERT_TRUE(sum) << sum.error().display();
    EXPECT_EQ(*sum, yavorn::test::FakeService::checksum_of(content));
  }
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
  // Never the bytes of what a link leads to.
  yavorn::test::write_file(dir.path() / "outside.bin", "elsewhere");
  std::filesystem::create_directories(root.root / "Organisation");
  std::filesystem::create_symlink(dir.path() / "outside.bin",
                                  root.root / "Organisation" / "link.bin");
  auto linked = platform::content_checksum(*platform, root, "Organisation/link.bin", 9);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), EngineError::Kind::Io);
  auto refused = platform::content_checksum(*platform, root, "Organisation/../x", 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "illegal engine path Organisation/../x");
}

}  // namespace
}  // namespace yavorn::hydration::testing
