// Fault injection by operation name, and the seam through which hydration reaches the filter.
#include "host/common/faults.h"

#include <gtest/gtest.h>

#include <string>

#include "host/common/codes.h"
#include "host/files/hydrate_hook.h"

namespace yavorn::host {
namespace {

// Exercises two pieces of state that outlive a single call: failures queued under an operation
// name, and the callback that answers fetches. Armed failures are counted, taken one by one and
// cleared. The callback is swapped for an empty one, then for a recorder, and finally put back so
// that later tests find the one that was there before.
TEST(Faults, ArmedFailuresAreTakenInOrderByTheirOperationOnly) {
  faults::clear();
  faults::inject("MoveFileExW", E_ACCESSDENIED, 2);
  // This joins the same queue behind the first call, so the count is 2 + 1 = 3 and the takes give
  // E_ACCESSDENIED twice, then E_FAIL, then nothing.
  faults::inject("MoveFileExW", E_FAIL);
  faults::inject("DeleteFileW", E_OUTOFMEMORY, 0);
  EXPECT_EQ(faults::pending("MoveFileExW"), 3u);
  EXPECT_EQ(faults::pending("DeleteFileW"), 0u) << "a count of 0 arms nothing";
  EXPECT_EQ(faults::take("CopyFileW"), std::nullopt);
  EXPECT_EQ(faults::take("MoveFileExW"), E_ACCESSDENIED);
  EXPECT_EQ(faults::take("MoveFileExW"), E_ACCESSDENIED);
  EXPECT_EQ(faults::take("MoveFileExW"), E_FAIL);
  EXPECT_EQ(faults::take("MoveFileExW"), std::nullopt);
  faults::inject("CreateFileW", E_FAIL, 5);
  faults::clear();
  EXPECT_EQ(faults::pending("CreateFileW"), 0u);
  EXPECT_EQ(faults::take("CreateFileW"), std::nullopt);
}

TEST(HydrateHook, WithoutARaiserNoProviderRuns) {
  const FetchRaiser filter = set_fetch_raiser({});
  EXPECT_EQ(raise_fetch("/x", 0, 1, 0), STATUS_CLOUD_FILE_PROVIDER_NOT_RUNNING);

  std::string seen;
  std::uint64_t seen_offset = 0, seen_length = 0;
  std::uint32_t seen_flags = 0;
  // The displaced raiser is the empty one, hence false. The recorder captures these locals by
  // reference, so it must be uninstalled before they go out of scope.
  EXPECT_FALSE(set_fetch_raiser([&](const std::string& path, std::uint64_t offset,
                                    std::uint64_t length, std::uint32_t flags) {
    seen = path;
    seen_offset = offset;
    seen_length = length;
    seen_flags = flags;
    return STATUS_CLOUD_FILE_NETWORK_UNAVAILABLE;
  }));
  EXPECT_EQ(raise_fetch("/r/a.txt", 4096, 10, FETCH_FLAG_EXPLICIT_HYDRATION),
            STATUS_CLOUD_FILE_NETWORK_UNAVAILABLE);
  EXPECT_EQ(seen, "/r/a.txt");
  EXPECT_EQ(seen_offset, 4096u);
  EXPECT_EQ(seen_length, 10u);
  EXPECT_EQ(seen_flags, FETCH_FLAG_EXPLICIT_HYDRATION);

  // Putting the filter's raiser back hands out the one that stood in for it.
  EXPECT_TRUE(set_fetch_raiser(filter));
}

}  // namespace
}  // namespace yavorn::host
