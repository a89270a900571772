/*
 * Does the arithmetic of cutting a file into numbered parts and checks that a session's part URLs
 * match that cut. Part numbers count from 1, and a number or size that does not fit is answered
 * with an error instead of a wrapped value. The plan's part lengths build on the same offset
 * calculation.
 */
#include "remote/upload.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

namespace yavorn::remote {

Result<std::uint64_t> part_offset(std::uint64_t part_size, std::uint32_t part_number) {
  if (part_number == 0) {
    return fail(EngineError::other("part number 0 does not exist: parts count from 1"));
  }
  const std::uint64_t index = part_number - 1;
  // Dividing the limit tests for overflow without multiplying. Part 1 has index 0 and must skip
  // the division.
  if (index != 0 && part_size > std::numeric_limits<std::uint64_t>::max() / index) {
    return fail(EngineError::other(fmt::format(
        "part {} of {}-byte parts lies beyond the largest file offset", part_number, part_size)));
  }
  return index * part_size;
}

Result<UploadPlan> UploadPlan::create(std::uint64_t size, std::uint64_t part_size,
                                      std::string checksum) {
  std::uint64_t count = 1;
  // Rounds up by the remainder, since adding to `size` first could overflow: 10 bytes in 4-byte
  // parts give 2 + 1 = 3, and 8 bytes give 2. An empty file keeps the count of 1.
  if (part_size != 0 && size != 0) count = size / part_size + (size % part_size != 0 ? 1 : 0);
  if (count > std::numeric_limits<std::uint32_t>::max()) {
    return fail(EngineError::other(
        fmt::format("a file of {} bytes cannot be cut into {}-byte parts: it would take {} parts",
                    size, part_size, count)));
  }
  UploadPlan plan;
  plan.checksum = std::move(checksum);
  plan.size = size;
  plan.part_size = part_size;
  plan.part_count = static_cast<std::uint32_t>(count);
  return plan;
}

Result<std::uint64_t> UploadPlan::part_length(std::uint32_t part_number) const {
  auto offset = part_offset(part_size, part_number);
  if (!offset) return fail(offset.error());
  // Must precede the unsigned subtraction below, which would wrap. With 10 bytes in 4-byte parts,
  // part 3 starts at 8 and has 2 bytes, while part 4 would start at 12 and has 0.
  if (*offset >= size) return std::uint64_t{0};
  return std::min(size - *offset, part_size);
}

Result<void> check_part_coverage(const wire::MultipartStart& session, std::uint32_t part_count) {
  const auto refuse = [&](std::string why) {
    return fail(EngineError::other(
        fmt::format("the upload session's part URLs do not cover parts 1 to {} exactly once: {}",
                    part_count, why)));
  };
  // Bounded by the session's list, whatever count the plan holds.
  std::set<std::uint32_t> seen;
  for (const wire::PartUrl& part : session.parts) {
    if (part.part_number == 0 || part.part_number > part_count) {
      return refuse(fmt::format("part {} is not a part of the upload", part.part_number));
    }
    if (!seen.insert(part.part_number).second) {
      return refuse(fmt::format("part {} is listed twice", part.part_number));
    }
  }
  // The loop let in only distinct numbers from 1 to `part_count`, so a smaller set means a gap and
  // an equal size means full coverage.
  if (seen.size() < part_count) {
    // The gap ends the search by `part_count` at the latest: with 1, 2 and 4 seen out of 4, it
    // stops at 3.
    std::uint32_t missing = 1;
    while (seen.contains(missing)) ++missing;
    return refuse(fmt::format("part {} is missing", missing));
  }
  return {};
}

}  // namespace yavorn::remote
