// The host's attribute store: small values inline, large ones as content-addressed blobs in
// the per-user state folder, damage reported as such.
#include "host/files/xattr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "host/user/sync_roots.h"
#include "support/temp_dir.h"

namespace yavorn::host::xattr {
namespace {

constexpr const char* kName = "user.yavorn.test";

class XattrTest : public ::testing::Test {
 protected:
  void SetUp() override { test::write_file(path_, "x"); }

  // The raw attribute as stored on the item.
  std::string raw() const {
    std::string value(8192, '\0');
    const ssize_t n = ::lgetxattr(path_.c_str(), kName, value.data(), value.size());
    EXPECT_GE(n, 0);
    value.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return value;
  }

  test::TempDir dir_;
  const std::string path_ = (dir_.path() / "item").string();
};

TEST_F(XattrTest, ValuesUpToOneKibibyteStayOnTheItem) {
  EXPECT_EQ(get(path_, kName, false).value(), std::nullopt);
  for (const std::string& value :
       {std::string(), std::string("a\0b", 3), std::string(kInlineLimit, 'i')}) {
    ASSERT_EQ(set(path_, kName, value, false), 0);
    EXPECT_EQ(get(path_, kName, false).value(), value);
    EXPECT_EQ(raw(), "v" + value);
  }
  ASSERT_EQ(remove(path_, kName, false), 0);
  EXPECT_EQ(get(path_, kName, false).value(), std::nullopt);
  EXPECT_EQ(remove(path_, kName, false), 0) << "removing what is absent succeeds";
  EXPECT_EQ(get((dir_.path() / "none").string(), kName, false).error(), ENOENT);
}

// Whatever length an inline value was written with (another version, another tool), it is
// read whole, across the length where a read stops being a single call.
TEST_F(XattrTest, InlineValuesOfAnyLengthReadWhole) {
  for (const std::size_t length : {kInlineLimit - 1, kInlineLimit + 63, kInlineLimit + 64,
                                   std::size_t{3000}, std::size_t{4000}}) {
    const std::string value(length, 'w');
    const std::string stored = "v" + value;
    ASSERT_EQ(::lsetxattr(path_.c_str(), kName, stored.data(), stored.size(), 0), 0) << length;
    EXPECT_EQ(get(path_, kName, false).value(), value) << length;
  }
}

TEST_F(XattrTest, LargerValuesGoToABlobNamedByTheirHash) {
  std::string value(4096, 'b');
  value[17] = 'c';
  ASSERT_EQ(set(path_, kName, value, false), 0);
  EXPECT_EQ(get(path_, kName, false).value(), value);
  const std::string stored = raw();
  ASSERT_EQ(stored.size(), 65u);
  EXPECT_EQ(stored[0], 'b');
  const std::string blob = sync_roots::state_folder() + "/blobs/" + stored.substr(1);
  EXPECT_EQ(test::read_file(blob), value);
  struct stat st {};
  ASSERT_EQ(::stat(blob.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second item with the same value shares the blob.
  const std::string other = (dir_.path() / "other").string();
  test::write_file(other, "y");
  ASSERT_EQ(set(other, kName, value, false), 0);
  EXPECT_EQ(get(other, kName, false).value(), value);

  // A damaged blob and a missing one read as damage, never as a value.
  test::write_file(blob, value + "tampered");
  EXPECT_EQ(get(path_, kName, false).error(), EBADMSG);
  std::filesystem::remove(blob);
  EXPECT_EQ(get(path_, kName, false).error(), EBADMSG);
}

TEST_F(XattrTest, StoredFormsThatAreNotOursReadAsDamage) {
  for (const std::string& stored : {std::string(), std::string("z123"),
                                    std::string("b../../etc/passwd"), "b" + std::string(64, 'G')}) {
    ASSERT_EQ(::lsetxattr(path_.c_str(), kName, stored.data(), stored.size(), 0), 0);
    EXPECT_EQ(get(path_, kName, false).error(), EBADMSG) << stored;
  }
}

}  // namespace
}  // namespace yavorn::host::xattr
