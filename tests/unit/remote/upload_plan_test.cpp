// The split of an upload into parts, and the check that a session's part URLs can complete it.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "remote/upload.h"

namespace yavorn::remote {
namespace {

// Pins the arithmetic that cuts an upload into numbered parts, and the check that a list of part
// addresses matches such a cut. The plan cases go from create to part_count and on to part_length,
// with part_offset tried on its own near the top of 64 bits. The coverage cases build a session
// answer by hand and compare the refusal's text, so no service is involved.
constexpr std::uint64_t kMiB16 = 16777216;

// The count is size divided by part size, rounded up, with 1 as the floor: 33554432 is exactly 2 ×
// 16777216 and gives 2, one byte more gives 3. An empty file or a part size of 0 still gives one
// part instead of a failure.
TEST(UploadPlan, PartCountRoundsUpAndIsAtLeastOne) {
  const struct {
    std::uint64_t size, part_size;
    std::uint32_t count;
  } cases[] = {
      {20000000, kMiB16, 2},
      {33554432, kMiB16, 2},
      {33554433, kMiB16, 3},
      {0, kMiB16, 1},
      {1, kMiB16, 1},
      {500, 0, 1},
      {0, 0, 1},
  };
  for (const auto& c : cases) {
    auto plan = UploadPlan::create(c.size, c.part_size, "sum");
    ASSERT_TRUE(plan) << c.size << "/" << c.part_size;
    EXPECT_EQ(plan->part_count, c.count) << c.size << "/" << c.part_size;
    EXPECT_EQ(plan->size, c.size);
    EXPECT_EQ(plan->part_size, c.part_size);
    EXPECT_EQ(plan->checksum, "sum");
  }
}

TEST(UploadPlan, PartLengths) {
  const auto plan = UploadPlan::create(20000000, kMiB16, "").value();
  EXPECT_EQ(plan.part_length(1).value(), kMiB16);
  EXPECT_EQ(plan.part_length(2).value(), 20000000 - kMiB16);
  // A number past the last part yields length 0, not an error; the remainder, 20000000 - 16777216
  // = 3222784, went to part 2.
  EXPECT_EQ(plan.part_length(3).value(), 0u);

  const auto last_byte = UploadPlan::create(33554433, kMiB16, "").value();
  EXPECT_EQ(last_byte.part_length(3).value(), 1u);

  const auto empty_parts = UploadPlan::create(500, 0, "").value();
  EXPECT_EQ(empty_parts.part_length(1).value(), 0u);
}

TEST(UploadPlan, PartNumberZeroAndOffsetOverflowAreRefused) {
  const auto plan = UploadPlan::create(100, 10, "").value();
  auto zero = plan.part_length(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), EngineError::Kind::Other);

  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() / 2;
  const auto big = UploadPlan::create(std::numeric_limits<std::uint64_t>::max(), huge, "").value();
  EXPECT_EQ(big.part_count, 3u);
  EXPECT_EQ(big.part_length(3).value(), 1u);  // offset 2 × huge still fits
  auto beyond = big.part_length(4);           // 3 × huge does not: refused, not wrapped
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind(), EngineError::Kind::Other);

  EXPECT_EQ(part_offset(huge, 3).value(), 2 * huge);
  EXPECT_FALSE(part_offset(huge, 4));
  EXPECT_FALSE(part_offset(10, 0));
}

TEST(UploadPlan, MorePartsThanANumberCanNameIsRefused) {
  // Part numbers are 32 bits wide, so 2^40 parts of one byte are refused, while 2^32 - 1 parts
  // still pass.
  auto plan = UploadPlan::create(std::uint64_t{1} << 40, 1, "");
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind(), EngineError::Kind::Other);
  EXPECT_TRUE(UploadPlan::create(std::numeric_limits<std::uint32_t>::max(), 1, ""));
}

wire::MultipartStart session_listing(std::vector<std::uint32_t> numbers) {
  wire::MultipartStart s;
  s.upload_id = "up";
  for (auto n : numbers) s.parts.push_back({n, "http://storage/" + std::to_string(n)});
  return s;
}

TEST(PartCoverage, EveryPartExactlyOnceInAnyOrder) {
  EXPECT_TRUE(check_part_coverage(session_listing({1, 2, 3}), 3));
  EXPECT_TRUE(check_part_coverage(session_listing({3, 1, 2}), 3));

  // A stray number is reported ahead of a gap: {1, 2, 4} for 3 parts lacks part 3 as well, yet the
  // message names part 4.
  const struct {
    std::vector<std::uint32_t> listed;
    std::uint32_t count;
    const char* says;
  } refused[] = {
      {{1, 2}, 3, "part 3 is missing"},
      {{}, 1, "part 1 is missing"},
      {{1, 2, 2, 3}, 3, "part 2 is listed twice"},
      {{0, 1, 2}, 2, "part 0 is not a part of the upload"},
      {{1, 2, 4}, 3, "part 4 is not a part of the upload"},
  };
  for (const auto& c : refused) {
    auto checked = check_part_coverage(session_listing(c.listed), c.count);
    ASSERT_FALSE(checked) << c.says;
    EXPECT_EQ(checked.error().kind(), EngineError::Kind::Other);
    EXPECT_NE(checked.error().display().find(c.says), std::string::npos)
        << checked.error().display();
  }
}

}  // namespace
}  // namespace yavorn::remote
