// Hydration seen by a program reading through the host layer: the root's callbacks run the
// hydration on the fetch pool, and bytes reach a reader only once the whole file is verified.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "host/files/fs.h"
#include "support/sim.h"
#include "unit/platform/callbacks_fixture.h"

namespace yavorn::platform {
namespace {

namespace sim = host::sim;
namespace hfs = host::fs;
using testing::eventually;
using testing::pattern;

constexpr std::uint64_t kMiB = 1024 * 1024;

class HostRead : public testing::PlatformTest {
 protected:
  tl::expected<std::vector<std::uint8_t>, host::IoError> read_whole(const std::string& item_path,
                                                                    std::size_t size) {
    auto program = sim::Program::open(full(item_path), hfs::GENERIC_READ, hfs::FILE_SHARE_READ);
    if (!program) return tl::unexpected(program.error());
    return program->read(0, size);
  }

  // Blocks of disk the file takes.
  std::int64_t allocated_blocks(const std::string& item_path) {
    struct stat st {};
    EXPECT_EQ(::stat(full(item_path).c_str(), &st), 0);
    return static_cast<std::int64_t>(st.st_blocks);
  }
};

TEST_F(HostRead, WrongBytesNeverReachAReader) {
  const std::string content = pattern(6 * kMiB, 3);
  const std::string id = add_document("Organisation/drawing.bin", content);
  // The service describes other bytes than it serves.
  service.rewrite_answers("GET", ".*/drive-read", [](nlohmann::json& j) {
    j["checksum"] = yavorn::test::FakeService::checksum_of("other bytes");
  });
  connect();
  const std::int64_t blocks_before = allocated_blocks("Organisation/drawing.bin");

  for (int reader = 0; reader < 2; ++reader) {
    auto bytes = read_whole("Organisation/drawing.bin", content.size());
    ASSERT_FALSE(bytes) << "reader " << reader << " got " << bytes->size() << " bytes";
    EXPECT_EQ(bytes.error().code, 0xD000CF0Eu) << bytes.error().message;
    ASSERT_TRUE(eventually([&] { return !hydrator->is_transferring(id); }));
    // The file holds none of the bytes and is asked for from its start again.
    const auto placeholder = placeholder_state("Organisation/drawing.bin");
    EXPECT_FALSE(placeholder.full);
    EXPECT_EQ(allocated_blocks("Organisation/drawing.bin"), blocks_before);
    auto present = host::range_present(full("Organisation/drawing.bin"), 0, 4096);
    ASSERT_TRUE(present);
    EXPECT_FALSE(*present);
  }
  EXPECT_EQ(entry(id)->local_state, state::LocalState::Placeholder);

  service.clear_rewrites();
  auto bytes = read_whole("Organisation/drawing.bin", content.size());
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content);
  EXPECT_TRUE(placeholder_state("Organisation/drawing.bin").full);
  ASSERT_TRUE(eventually([&] { return !hydrator->is_transferring(id); }));
  const auto row = entry(id);
  EXPECT_EQ(row->local_state, state::LocalState::Hydrated);
  EXPECT_EQ(row->local_checksum, yavorn::test::FakeService::checksum_of(content));
}

TEST_F(HostRead, TheBaselineKeepsTheFilesOwnTime) {
  const std::string content = pattern(5 * 4096 + 17, 5);
  const std::string id = add_document("Organisation/notes.bin", content);
  connect();
  auto bytes = read_whole("Organisation/notes.bin", content.size());
  ASSERT_TRUE(bytes) << bytes.error().message;
  ASSERT_TRUE(eventually([&] { return !hydrator->is_transferring(id); }));

  struct stat st {};
  ASSERT_EQ(::stat(full("Organisation/notes.bin").c_str(), &st), 0);
  const std::int64_t file_ms =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  // Hydrating never changes the time the placeholder was made with.
  EXPECT_EQ(file_ms, 1704164645LL * 1000);
  const auto row = entry(id);
  EXPECT_EQ(row->local_mtime, file_ms);
  EXPECT_EQ(row->local_size, static_cast<std::int64_t>(content.size()));
}

}  // namespace
}  // namespace yavorn::platform
