// Resolution beneath a root and the acts on descriptors: no link is followed, no mount crossed,
// nothing above the root reached, and an act lands on the item that was checked even when its
// name has been given to something else in between.
#include "host/beneath/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/beneath/by_folder.h"
#include "host/beneath/path_only.h"
#include "support/refused_calls.h"
#include "support/temp_dir.h"

namespace yavorn::host::beneath {
namespace {

namespace stdfs = std::filesystem;

struct stat lstat_of(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A root with a/b/file.txt, a canary outside it, and links inside that lead to the canary's
// folder and to the canary itself.
class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(root() / "a" / "b");
    test::write_file(root() / "a" / "b" / "file.txt", "item");
    test::write_file(outside() / "canary", "canary");
    ::chmod((outside() / "canary").c_str(), 0644);
    stdfs::create_directory_symlink(outside(), root() / "a" / "out");
    stdfs::create_symlink(outside() / "canary", root() / "a" / "canary-link");
    auto fd = open_root(root().string());
    ASSERT_TRUE(fd) << fd.error();
    root_fd_ = std::move(*fd);
  }

  stdfs::path root() const { return temp_ / "root"; }
  stdfs::path outside() const { return temp_ / "outside"; }
  int root_fd() const { return root_fd_.get(); }

  void expect_canary_whole() const {
    EXPECT_EQ(test::read_file(outside() / "canary"), "canary");
    EXPECT_EQ(lstat_of(outside() / "canary").st_mode & 07777, 0644u);
  }

  test::TempDir temp_;
  Fd root_fd_;
};

using Opener = std::function<tl::expected<Fd, int>(int, std::string_view, int, mode_t)>;

struct Resolver {
  const char* name;
  Opener open;
};

class Resolution : public BeneathTest, public ::testing::WithParamInterface<Resolver> {};

TEST_P(Resolution, ReachesItemsBeneathAndRefusesEveryWayOut) {
  const auto& open = GetParam().open;
  auto file = open(root_fd(), "a/b/file.txt", O_RDONLY, 0);
  ASSERT_TRUE(file) << file.error();
  char buffer[8] = {};
  EXPECT_EQ(::read(file->get(), buffer, sizeof buffer), 4);
  EXPECT_TRUE(open(root_fd(), "a//./b/file.txt", O_RDONLY, 0));
  EXPECT_TRUE(open(root_fd(), "", O_PATH | O_DIRECTORY, 0));
  // Flags that O_PATH ignores are dropped, as open(2) drops them.
  EXPECT_TRUE(open(root_fd(), "a/b/file.txt", O_PATH | O_NONBLOCK | O_NOCTTY, 0));

  struct Case {
    const char* relative;
    int flags;
    int error;
  };
  const Case cases[] = {
      {"a/out/canary", O_RDONLY, ELOOP},   // a link on the way
      {"a/canary-link", O_RDONLY, ELOOP},  // a link at the end
      {"a/canary-link", O_WRONLY | O_TRUNC, ELOOP},
      {"a/out", O_PATH | O_DIRECTORY, ELOOP},  // a link where a folder is wanted
      {"a/../../outside/canary", O_RDONLY, EXDEV},
      {"../outside/canary", O_RDONLY, EXDEV},
      {"/", O_RDONLY, EXDEV},  // an absolute path: the canary's
      {"a/missing/x", O_RDONLY, ENOENT},
      {"a/b/file.txt/x", O_RDONLY, ENOTDIR},
  };
  const std::string absolute = outside() / "canary";
  for (const auto& c : cases) {
    const std::string relative = c.relative[0] == '/' ? absolute : c.relative;
    const auto fd = open(root_fd(), relative, c.flags, 0);
    ASSERT_FALSE(fd) << relative;
    // A link may be refused as a link or, for a folder wanted, as not a folder.
    if (c.error == ELOOP && (c.flags & O_DIRECTORY) != 0)
      EXPECT_TRUE(fd.error() == ELOOP || fd.error() == ENOTDIR) << relative << " " << fd.error();
    else
      EXPECT_EQ(fd.error(), c.error) << relative;
  }
  expect_canary_whole();
}

TEST_P(Resolution, CreatesOnlyBeneath) {
  const auto& open = GetParam().open;
  auto made = open(root_fd(), "a/b/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(lstat_of(root() / "a" / "b" / "new.txt").st_mode & 07777, 0600u);
  EXPECT_FALSE(open(root_fd(), "a/out/new.txt", O_WRONLY | O_CREAT, 0600));
  EXPECT_FALSE(stdfs::exists(outside() / "new.txt"));
  EXPECT_FALSE(open(root_fd(), "a/canary-link", O_WRONLY | O_CREAT, 0600));
  expect_canary_whole();
}

// A folder opened to be read, with the mode a creation would take given as callers give it:
// O_TMPFILE shares O_DIRECTORY's bit, which must not be read as asking for a mode.
TEST_P(Resolution, OpensAFolderWhateverModeIsGiven) {
  auto folder = GetParam().open(root_fd(), "a/b", O_RDONLY | O_DIRECTORY, 0666);
  EXPECT_TRUE(folder) << folder.error();
  auto unrooted = open_unrooted((root() / "a" / "b").string(), O_RDONLY | O_DIRECTORY, 0666);
  EXPECT_TRUE(unrooted) << unrooted.error();
}

TEST_P(Resolution, DoesNotCrossAMount) {
  stdfs::create_directory(root() / "mnt");
  test::BindMount mount(outside(), root() / "mnt");
  if (!mount.mounted()) GTEST_SKIP() << "mounting is not allowed here";
  const auto fd = GetParam().open(root_fd(), "mnt/canary", O_RDONLY, 0);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error(), EXDEV);
}

INSTANTIATE_TEST_SUITE_P(
    Beneath, Resolution,
    ::testing::Values(
        Resolver{"openat2", [](int dir, std::string_view rel, int flags,
                               mode_t mode) { return open_beneath(dir, rel, flags, mode); }},
        Resolver{"walk", [](int dir, std::string_view rel, int flags,
                            mode_t mode) { return open_beneath_by_walk(dir, rel, flags, mode); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BeneathTest, RootIsTheRegisteredFolderItself) {
  const auto st = lstat_of(root());
  EXPECT_TRUE(open_root(root().string(), identity_of(st)));
  stdfs::create_directory_symlink(root(), temp_ / "linked-root");
  const auto linked = open_root((temp_ / "linked-root").string());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), ELOOP);
  const auto file = open_root((root() / "a" / "b" / "file.txt").string());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), ENOTDIR);
  // Another folder put in its place is not the registered one.
  stdfs::rename(root(), temp_ / "moved");
  stdfs::create_directory(root());
  const auto other = open_root(root().string(), identity_of(st));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), ESTALE);
}

TEST_F(BeneathTest, ItemIsARegularFileOrFolderOfTheExpectedIdentity) {
  ASSERT_EQ(::mkfifo((root() / "a" / "fifo").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = root() / "a" / "sock";
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // A FIFO with no writer would hold a plain open for ever.
  for (const int flags : {O_RDONLY, O_WRONLY, O_PATH}) {
    for (const char* name : {"a/fifo", "a/sock"}) {
      const auto item = open_item(root_fd(), name, flags);
      ASSERT_FALSE(item) << name;
      EXPECT_EQ(item.error(), ENXIO) << name << " " << flags;
    }
    const auto link = open_item(root_fd(), "a/canary-link", flags);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error(), ELOOP);
  }
  ::close(sock);

  const auto file = open_item(root_fd(), "a/b/file.txt", O_PATH);
  ASSERT_TRUE(file) << file.error();
  EXPECT_FALSE(file->folder());
  const auto folder = open_item(root_fd(), "a/b", O_RDONLY | O_DIRECTORY, file->identity());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), ESTALE);
  const auto same = open_item(root_fd(), "a/b/file.txt", O_RDONLY, file->identity());
  ASSERT_TRUE(same) << same.error();
}

TEST(SafeMode, NeverGivesOrKeepsSpecialBitsOnFiles) {
  struct Case {
    mode_t type_and_mode;
    mode_t wanted;
    mode_t expected;
  };
  const Case cases[] = {
      {S_IFREG | 04555, 04755, 0755},  // a setuid file loses setuid
      {S_IFREG | 02644, 0444, 0444},   // a setgid file loses setgid
      {S_IFREG | 0644, 07777, 0777},   // none is ever given
      {S_IFDIR | 02755, 0555, 02555},  // a folder keeps the setgid the kernel gave it
      {S_IFDIR | 01777, 0777, 01777},  // and its sticky bit
      {S_IFDIR | 0755, 06755, 0755},   // but is given none
  };
  for (const auto& c : cases) {
    struct stat st {};
    st.st_mode = c.type_and_mode;
    EXPECT_EQ(safe_mode(st, c.wanted), c.expected) << std::oct << c.type_and_mode;
  }
}

TEST_F(BeneathTest, ActsLandOnTheCheckedItemWhateverItsNameLeadsToNow) {
  const auto target = root() / "a" / "b" / "file.txt";
  ::chmod(target.c_str(), 04555);
  auto item = open_item(root_fd(), "a/b/file.txt", O_PATH);
  ASSERT_TRUE(item) << item.error();
  // The name now leads to the canary.
  stdfs::create_symlink(outside() / "canary", root() / "a" / "b" / "swap");
  ASSERT_EQ(::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, (root() / "a/b/swap").c_str(),
                        RENAME_EXCHANGE),
            0);
  ASSERT_EQ(set_mode(*item, 04755), 0);
  ASSERT_EQ(truncate(item->fd.get(), 2), 0);
  const timespec times[2] = {{1000, 0}, {2000, 0}};
  ASSERT_EQ(set_times(item->fd.get(), times), 0);
  ASSERT_EQ(set_xattr(item->fd.get(), "user.test", "value"), 0);

  const auto moved = lstat_of(root() / "a" / "b" / "swap");
  EXPECT_EQ(moved.st_mode & 07777, 0755u);
  EXPECT_EQ(moved.st_mtim.tv_sec, 2000);
  EXPECT_EQ(moved.st_size, 2);
  const auto value = get_xattr(item->fd.get(), "user.test");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->value_or(""), "value");
  EXPECT_EQ(remove_xattr(item->fd.get(), "user.test"), 0);
  EXPECT_EQ(remove_xattr(item->fd.get(), "user.test"), 0);
  EXPECT_FALSE(get_xattr(item->fd.get(), "user.test").value().has_value());
  char buffer[16] = {};
  EXPECT_EQ(::getxattr((outside() / "canary").c_str(), "user.test", buffer, sizeof buffer), -1);
  expect_canary_whole();
  EXPECT_EQ(lstat_of(outside() / "canary").st_size, 6);
}

// Acts on an O_PATH descriptor go by its /proc name at once; one opened otherwise is acted on
// itself, and a closed number is no longer taken for one.
TEST_F(BeneathTest, DescriptorsOpenedForTheirPathAloneAreKnownUntilClosed) {
  int number = -1;
  {
    auto item = open_item(root_fd(), "a/b/file.txt", O_PATH);
    ASSERT_TRUE(item) << item.error();
    number = item->fd.get();
    EXPECT_TRUE(path_only::holds(number));
    auto readable = open_item(root_fd(), "a/b/file.txt", O_RDONLY);
    ASSERT_TRUE(readable) << readable.error();
    EXPECT_FALSE(path_only::holds(readable->fd.get()));
    auto folder = open_beneath(root_fd(), "a/b", O_PATH | O_DIRECTORY);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_TRUE(path_only::holds(folder->get()));
    Fd moved = std::move(*folder);
    EXPECT_TRUE(path_only::holds(moved.get()));
  }
  EXPECT_FALSE(path_only::holds(number));
}

// openat2 answers EAGAIN when a rename anywhere on the machine raced its ".." (a loaded
// machine does that): the item is still reached, and a way out still refused, by the walk.
TEST_F(BeneathTest, ARaceTheKernelCannotJudgeIsDecidedByTheWalk) {
  const int code = test::with_calls_refused({SYS_openat2}, EAGAIN, [&] {
    if (!open_beneath(root_fd(), "a/b/file.txt", O_RDONLY)) return 1;
    const auto out = open_beneath(root_fd(), "a/../../outside/canary", O_RDONLY);
    if (out || out.error() != EXDEV) return 2;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// The attribute acts on an O_PATH descriptor never try the descriptor call first: here the
// kernel refuses those calls outright, and the acts still land by the descriptor's name. One
// opened for reading is acted on through the descriptor itself.
TEST_F(BeneathTest, AttributeActsOnAPathDescriptorGoByItsNameAtOnce) {
  auto item = open_item(root_fd(), "a/b/file.txt", O_PATH);
  ASSERT_TRUE(item) << item.error();
  auto readable = open_item(root_fd(), "a/b/file.txt", O_RDONLY);
  ASSERT_TRUE(readable) << readable.error();
  const int fd = item->fd.get();
  const int code =
      test::with_calls_refused({SYS_fgetxattr, SYS_fsetxattr, SYS_fremovexattr}, EPERM, [&] {
        if (set_xattr(fd, "user.test", "value") != 0) return 1;
        const auto value = get_xattr(fd, "user.test");
        if (!value || value->value_or("") != "value") return 2;
        if (remove_xattr(fd, "user.test") != 0) return 3;
        const auto gone = get_xattr(fd, "user.test");
        if (!gone || gone->has_value()) return 4;
        // Not an O_PATH descriptor: the refused descriptor call is what it meets.
        return set_xattr(readable->fd.get(), "user.test", "value") == EPERM ? 0 : 5;
      });
  EXPECT_EQ(code, 0);
}

TEST_F(BeneathTest, FolderActsStayInTheFolderOpened) {
  auto parent = open_parent(root_fd(), "a/b/file.txt");
  ASSERT_TRUE(parent) << parent.error();
  EXPECT_EQ(parent->name, "file.txt");
  EXPECT_FALSE(open_parent(root_fd(), ""));
  EXPECT_FALSE(open_parent(root_fd(), "a/out/canary"));
  // The folder's name now leads outside: the acts still happen in the folder opened.
  stdfs::rename(root() / "a" / "b", root() / "a" / "b-moved");
  stdfs::create_directory_symlink(outside(), root() / "a" / "b");
  test::write_file(outside() / "file.txt", "outside");

  ASSERT_EQ(make_folder(parent->folder.get(), "made", 0700), 0);
  EXPECT_TRUE(stdfs::is_directory(root() / "a" / "b-moved" / "made"));
  ASSERT_EQ(rename(parent->folder.get(), "file.txt", parent->folder.get(), "renamed.txt",
                   RENAME_NOREPLACE),
            0);
  EXPECT_TRUE(stdfs::exists(root() / "a" / "b-moved" / "renamed.txt"));
  ASSERT_EQ(remove(parent->folder.get(), "renamed.txt", false), 0);
  ASSERT_EQ(remove(parent->folder.get(), "made", true), 0);
  EXPECT_TRUE(stdfs::is_empty(root() / "a" / "b-moved"));
  EXPECT_EQ(test::read_file(outside() / "file.txt"), "outside");
  expect_canary_whole();
}

TEST_F(BeneathTest, LocatesTheDeepestAttachedRoot) {
  const std::string top = root().string();
  const std::string inner = (root() / "a").string();
  ASSERT_EQ(attach_root(top + "/"), 0);
  ASSERT_EQ(attach_root(inner), 0);
  struct Case {
    std::string path;
    std::string root;
    std::string relative;
  };
  const Case cases[] = {
      {top, top, ""},
      {top + "//a/b/file.txt", inner, "b/file.txt"},
      {top + "/x", top, "x"},
      {inner + "x/y", top, "ax/y"},  // a sibling whose name starts like the root's
  };
  for (const auto& c : cases) {
    const auto located = locate(c.path);
    ASSERT_TRUE(located) << c.path;
    EXPECT_EQ(located->root_path, c.root) << c.path;
    EXPECT_EQ(located->relative, c.relative) << c.path;
  }
  EXPECT_FALSE(locate(outside().string()));
  EXPECT_FALSE(locate("relative/path"));
  const auto up = locate(inner + "/../../outside/canary");
  ASSERT_TRUE(up);
  EXPECT_FALSE(open_beneath(up->root->get(), up->relative, O_RDONLY));

  // A root attached with another identity is refused, and nothing is done beneath it until it
  // is attached again.
  struct stat st = lstat_of(outside());
  EXPECT_EQ(attach_root(inner, identity_of(st)), ESTALE);
  const auto refused = locate(inner + "/b/file.txt");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->root_path, inner);
  const auto item = open_beneath(refused->root->get(), refused->relative, O_RDONLY);
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error(), EBADF);
  EXPECT_EQ(attach_root(inner, identity_of(lstat_of(inner))), 0);
  EXPECT_TRUE(open_beneath(locate(inner + "/b/file.txt")->root->get(), "b/file.txt", O_RDONLY));
  detach_root(inner);
  EXPECT_EQ(locate(inner + "/b")->root_path, top);
  detach_root(top);
  EXPECT_FALSE(locate(inner));
}

TEST_F(BeneathTest, PathsInAnAttachedRootAreResolvedBeneathIt) {
  const std::string top = root().string();
  const std::string through_link = top + "/a/out/canary";
  // Outside every attached root a link of root's in a folder only root may write is followed.
  EXPECT_TRUE(open_path(through_link, O_PATH));
  ASSERT_EQ(attach_root(top), 0);
  struct Case {
    std::string path;
    int error;
  };
  const Case cases[] = {
      {through_link, ELOOP},
      {top + "/a/canary-link", ELOOP},
      {top + "/a/../../outside/canary", EXDEV},
  };
  for (const auto& c : cases) {
    const auto item = open_path(c.path, O_RDONLY);
    ASSERT_FALSE(item) << c.path;
    EXPECT_EQ(item.error(), c.error) << c.path;
  }
  const auto parent = open_path_parent(top + "/a/out/new");
  ASSERT_FALSE(parent);
  EXPECT_TRUE(parent.error() == ELOOP || parent.error() == ENOTDIR) << parent.error();

  auto file = open_path(top + "/a/b/file.txt", O_PATH);
  ASSERT_TRUE(file) << file.error();
  const auto again = open_path(fd_path(file->fd.get()), O_PATH, file->identity());
  EXPECT_TRUE(again);
  auto holder = open_path_parent(top + "/a/b/file.txt");
  ASSERT_TRUE(holder) << holder.error();
  EXPECT_EQ(holder->name, "file.txt");
  // The root itself is held by the folder above it.
  auto above = open_path_parent(top);
  ASSERT_TRUE(above) << above.error();
  EXPECT_EQ(above->name, "root");
  detach_root(top);
  expect_canary_whole();
}

// The folders a walk went through are kept to reach their items from, but a kept folder moved
// away (out of the root even), or one of the folders above it, is never acted in by its old
// path: what stands at the path now is opened, or nothing is.
TEST_F(BeneathTest, AKeptFolderMovedAwayIsNeverReachedByItsOldPath) {
  const std::string top = root().string();
  const std::string item = top + "/a/b/file.txt";
  ASSERT_EQ(attach_root(top), 0);
  const auto keep = [&] {
    struct stat st {};
    ASSERT_EQ(stat_at(item, false, st), 0);
    ASSERT_TRUE(open_path_parent(item));
  };
  const auto read_at = [&](const std::string& path) {
    auto opened = open_path(path, O_RDONLY);
    if (!opened) return std::string("error ") + std::to_string(opened.error());
    char buffer[16] = {};
    const ssize_t n = ::read(opened->fd.get(), buffer, sizeof buffer);
    return std::string(buffer, static_cast<std::size_t>(n > 0 ? n : 0));
  };

  // The folder itself moved out, another made in its place.
  keep();
  stdfs::rename(root() / "a" / "b", outside() / "b");
  stdfs::create_directory(root() / "a" / "b");
  test::write_file(root() / "a" / "b" / "file.txt", "new");
  EXPECT_EQ(read_at(item), "new");
  char value[8] = {};
  ASSERT_EQ(::lsetxattr(item.c_str(), "user.yavorn.test", "new", 3, 0), 0);
  EXPECT_EQ(get_xattr_at(item, "user.yavorn.test", value, sizeof value), 3);
  auto parent = open_path_parent(item);
  ASSERT_TRUE(parent) << parent.error();
  ASSERT_EQ(remove(parent->folder.get(), parent->name, false), 0);
  EXPECT_FALSE(stdfs::exists(item));
  EXPECT_EQ(test::read_file(outside() / "b" / "file.txt"), "item");

  // A folder above it moved out, nothing in its place.
  test::write_file(item, "again");
  keep();
  stdfs::rename(root() / "a", outside() / "a");
  struct stat st {};
  EXPECT_EQ(stat_at(item, false, st), ENOENT);
  EXPECT_LT(get_xattr_at(item, "user.yavorn.test", value, sizeof value), 0);
  const auto gone = open_path_parent(item);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), ENOENT);
  EXPECT_EQ(read_at(item), "error " + std::to_string(ENOENT));
  EXPECT_EQ(test::read_file(outside() / "a" / "b" / "file.txt"), "again");
  detach_root(top);
  expect_canary_whole();
}

// However the folder a walk keeps, or one above it, is taken from its place (removed, replaced by
// a rename over it, renamed within the root, swapped with another), the item path reaches what
// stands there now, never the folder kept. Each is done after the folder was used, and again
// after its items were reached a second time through it.
struct KeptFolderTaken {
  const char* name;
  std::function<void(const stdfs::path& root, const stdfs::path& outside)> take;
};

std::vector<KeptFolderTaken> ways_to_take_a_b() {
  const auto fresh_b = [](const stdfs::path& root) {
    stdfs::create_directory(root / "new-b");
    test::write_file(root / "new-b" / "file.txt", "new");
  };
  const std::vector<KeptFolderTaken> cases = {
      {"removed and made again",
       [](const stdfs::path& root, const stdfs::path& outside) {
         stdfs::rename(root / "a" / "b" / "file.txt", outside / "old.txt");
         ASSERT_EQ(::rmdir((root / "a" / "b").c_str()), 0);
         stdfs::create_directory(root / "a" / "b");
         test::write_file(root / "a" / "b" / "file.txt", "new");
       }},
      {"emptied and renamed over",
       [&](const stdfs::path& root, const stdfs::path& outside) {
         stdfs::rename(root / "a" / "b" / "file.txt", outside / "old.txt");
         fresh_b(root);
         ASSERT_EQ(::rename((root / "new-b").c_str(), (root / "a" / "b").c_str()), 0);
       }},
      {"the folder above renamed within the root",
       [](const stdfs::path& root, const stdfs::path&) {
         stdfs::rename(root / "a", root / "a-old");
         stdfs::create_directories(root / "a" / "b");
         test::write_file(root / "a" / "b" / "file.txt", "new");
       }},
      {"swapped with another folder",
       [&](const stdfs::path& root, const stdfs::path&) {
         fresh_b(root);
         ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, (root / "new-b").c_str(), AT_FDCWD,
                             (root / "a" / "b").c_str(), RENAME_EXCHANGE),
                   0);
       }},
      {"the folder above swapped with another",
       [](const stdfs::path& root, const stdfs::path&) {
         stdfs::create_directories(root / "other" / "b");
         test::write_file(root / "other" / "b" / "file.txt", "new");
         ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, (root / "other").c_str(), AT_FDCWD,
                             (root / "a").c_str(), RENAME_EXCHANGE),
                   0);
       }},
  };
  return cases;
}

// "a/b/file.txt" holding "item", with whatever the last way of taking "a/b" left cleared away.
void plant_a_b(const stdfs::path& root, const stdfs::path& outside) {
  for (const char* p : {"a", "a-old", "other", "new-b"}) stdfs::remove_all(root / p);
  stdfs::remove(outside / "old.txt");
  stdfs::create_directories(root / "a" / "b");
  test::write_file(root / "a" / "b" / "file.txt", "item");
}

TEST_F(BeneathTest, AKeptFolderTakenFromItsPlaceInAnyWayIsNeverUsedAgain) {
  const std::vector<KeptFolderTaken> cases = ways_to_take_a_b();
  const std::string top = root().string();
  const std::string item = top + "/a/b/file.txt";
  const auto read_at = [&] {
    auto opened = open_path(item, O_RDONLY);
    if (!opened) return std::string("error ") + std::to_string(opened.error());
    char buffer[16] = {};
    const ssize_t n = ::read(opened->fd.get(), buffer, sizeof buffer);
    return std::string(buffer, static_cast<std::size_t>(n > 0 ? n : 0));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plant_a_b(root(), outside());
    ASSERT_EQ(attach_root(top), 0);
    // Kept, and reached through the kept folder.
    ASSERT_EQ(read_at(), "item");
    ASSERT_EQ(read_at(), "item");
    c.take(root(), outside());
    EXPECT_EQ(read_at(), "new");
    struct stat st {};
    ASSERT_EQ(stat_at(item, false, st), 0);
    EXPECT_EQ(st.st_size, 3);
    auto parent = open_path_parent(item);
    ASSERT_TRUE(parent) << parent.error();
    struct stat held {};
    ASSERT_EQ(::fstat(parent->folder.get(), &held), 0);
    EXPECT_EQ(identity_of(held), identity_of(lstat_of(root() / "a" / "b")));
    detach_root(top);
  }
  expect_canary_whole();
}

// Many threads reach items through kept folders at once, more folders than are kept, while
// another moves a kept folder out and back again and again: each item read is the one its path
// names, and the folder made in the moved one's place at the end is the one then reached.
TEST_F(BeneathTest, KeptFoldersServeManyThreadsAtOnceAndADropReachesThemAll) {
  constexpr int kFolders = 80;
  constexpr int kReaders = 4;
  constexpr int kReads = 400;
  constexpr int kMoves = 60;
  const std::string top = root().string();
  for (int i = 0; i < kFolders; ++i) {
    test::write_file(root() / ("d" + std::to_string(i)) / "f", "d" + std::to_string(i));
  }
  test::write_file(root() / "m" / "f", "moving");
  ASSERT_EQ(attach_root(top), 0);
  const auto read_at = [](const std::string& path) {
    auto opened = open_path(path, O_RDONLY);
    if (!opened) return std::string("error ") + std::to_string(opened.error());
    char buffer[16] = {};
    const ssize_t n = ::read(opened->fd.get(), buffer, sizeof buffer);
    return std::string(buffer, static_cast<std::size_t>(n > 0 ? n : 0));
  };
  std::vector<std::vector<std::string>> wrong(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      for (int n = 0; n < kReads; ++n) {
        const int i = (r * 17 + n * 7) % kFolders;
        const std::string want = "d" + std::to_string(i);
        const std::string got = read_at(top + "/" + want + "/f");
        if (got != want) wrong[r].push_back(want + ": " + got);
        // Keeps the moving folder too, so that its moves are events to drop on.
        (void)read_at(top + "/m/f");
      }
    });
  }
  std::thread mover([&] {
    for (int n = 0; n < kMoves; ++n) {
      stdfs::rename(root() / "m", outside() / "m");
      stdfs::rename(outside() / "m", root() / "m");
    }
  });
  mover.join();
  for (auto& reader : readers) reader.join();
  for (const auto& seen : wrong) EXPECT_EQ(seen, std::vector<std::string>());
  ASSERT_EQ(read_at(top + "/m/f"), "moving");
  stdfs::rename(root() / "m", outside() / "m-gone");
  test::write_file(root() / "m" / "f", "fresh");
  EXPECT_EQ(read_at(top + "/m/f"), "fresh");
  detach_root(top);
  expect_canary_whole();
}

// A folder opened for a run of acts in it is resolved once and kept: the next call gives the
// same descriptor without a walk. Taken from its place in any way, it is never given again:
// the folder standing at the path now is, and a link or a file there is no folder.
TEST_F(BeneathTest, AFolderOpenedForARunIsKeptOnlyWhileItStandsAtItsPath) {
  const std::string top = root().string();
  const std::string folder = top + "/a/b";
  for (const auto& c : ways_to_take_a_b()) {
    SCOPED_TRACE(c.name);
    plant_a_b(root(), outside());
    ASSERT_EQ(attach_root(top), 0);
    auto first = open_folder(folder);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(identity_of(first->st), identity_of(lstat_of(root() / "a" / "b")));
    auto again = open_folder(folder);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->fd, first->fd);
    c.take(root(), outside());
    auto now = open_folder(folder);
    ASSERT_TRUE(now) << now.error();
    EXPECT_NE(now->fd, first->fd);
    struct stat held {};
    ASSERT_EQ(::fstat(now->fd->get(), &held), 0);
    EXPECT_EQ(identity_of(held), identity_of(lstat_of(root() / "a" / "b")));
    EXPECT_EQ(identity_of(now->st), identity_of(held));
    detach_root(top);
  }

  struct NoFolder {
    const char* name;
    std::function<void()> put;
    int error;
  };
  const std::vector<NoFolder> no_folder = {
      {"a link to a folder outside",
       [&] { stdfs::create_directory_symlink(outside(), root() / "a" / "b"); }, ELOOP},
      {"a file", [&] { test::write_file(root() / "a" / "b", "file"); }, ENOTDIR},
      {"nothing", [] {}, ENOENT},
  };
  for (const auto& c : no_folder) {
    SCOPED_TRACE(c.name);
    for (const char* p : {"a", "a-old", "other", "new-b"}) stdfs::remove_all(root() / p);
    stdfs::create_directories(root() / "a" / "b");
    ASSERT_EQ(attach_root(top), 0);
    ASSERT_TRUE(open_folder(folder));
    stdfs::remove_all(root() / "a" / "b");
    c.put();
    const auto opened = open_folder(folder);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error);
    detach_root(top);
  }
  expect_canary_whole();
}

// Where no attached root holds a path, a link on the way is followed only when nobody but root
// could have put it there or changed it (as /var/run and the like), never one a user could.
struct LinkOnTheWay {
  const char* name;
  bool link_is_users;
  bool holder_is_users;
  mode_t holder_mode;
  bool followed;
};

struct UnrootedOpener {
  const char* name;
  std::function<tl::expected<Fd, int>(const std::string&, int, mode_t, bool)> open;
};

class Unrooted : public BeneathTest,
                 public ::testing::WithParamInterface<std::tuple<UnrootedOpener, LinkOnTheWay>> {
 protected:
  static uid_t unused_uid() {
    for (uid_t uid = 23456;; ++uid)
      if (::getpwuid(uid) == nullptr) return uid;
  }
};

TEST_P(Unrooted, FollowsOnlyALinkNobodyButRootCouldHavePlanted) {
  const auto& [opener, way] = GetParam();
  if ((way.link_is_users || way.holder_is_users) && ::geteuid() != 0)
    GTEST_SKIP() << "gives a link or folder to another user";
  const stdfs::path holder = temp_ / "holder";
  stdfs::create_directory(holder);
  const stdfs::path link = holder / "link";
  stdfs::create_directory_symlink(outside(), link);
  const uid_t user = unused_uid();
  if (way.link_is_users) {
    ASSERT_EQ(::lchown(link.c_str(), user, user), 0);
  }
  if (way.holder_is_users) {
    ASSERT_EQ(::chown(holder.c_str(), user, user), 0);
  }
  ASSERT_EQ(::chmod(holder.c_str(), way.holder_mode), 0);

  const std::string through = (link / "canary").string();
  auto item = opener.open(through, O_RDONLY, 0, false);
  auto folder = opener.open(link.string(), O_PATH | O_DIRECTORY, 0, true);
  EXPECT_EQ(bool(item), way.followed) << (item ? 0 : item.error());
  EXPECT_EQ(bool(folder), way.followed) << (folder ? 0 : folder.error());
  if (!way.followed) {
    EXPECT_EQ(item.error(), ELOOP);
    EXPECT_EQ(folder.error(), ELOOP);
    EXPECT_FALSE(opener.open((link / "new").string(), O_WRONLY | O_CREAT, 0600, false));
    EXPECT_FALSE(stdfs::exists(outside() / "new"));
  }
  // The last name of an item is never followed, whoever made the link.
  EXPECT_FALSE(opener.open(link.string(), O_RDONLY | O_DIRECTORY, 0, false));
  EXPECT_FALSE(opener.open((root() / "a" / "canary-link").string(), O_RDONLY, 0, false));
  expect_canary_whole();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, Unrooted,
    ::testing::Combine(
        ::testing::Values(
            UnrootedOpener{"openat2",
                           [](const std::string& path, int flags, mode_t mode, bool last) {
                             return open_unrooted(path, flags, mode, last);
                           }},
            UnrootedOpener{"walk",
                           [](const std::string& path, int flags, mode_t mode, bool last) {
                             return open_unrooted_by_walk(path, flags, mode, last);
                           }}),
        ::testing::Values(LinkOnTheWay{"RootsLinkInRootsFolder", false, false, 0755, true},
                          LinkOnTheWay{"UsersLinkInRootsFolder", true, false, 0755, false},
                          LinkOnTheWay{"RootsLinkInUsersFolder", false, true, 0755, false},
                          LinkOnTheWay{"RootsLinkInAFolderAllMayWrite", false, false, 0777, false},
                          LinkOnTheWay{"RootsLinkInAStickyFolder", false, false, 01777, false},
                          LinkOnTheWay{"RootsLinkInAFolderItsGroupMayWrite", false, false, 0775,
                                       false})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

TEST_F(BeneathTest, UnrootedPathsResolveRelativeLinksDotsAndOpenDescriptors) {
  const stdfs::path holder = temp_ / "holder";
  stdfs::create_directory(holder);
  ::chmod(holder.c_str(), 0755);
  stdfs::create_directory_symlink("../outside", holder / "rel");
  for (const bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walk" : "openat2");
    const auto open = walk ? open_unrooted_by_walk : open_unrooted;
    EXPECT_TRUE(open((holder / "rel" / "canary").string(), O_RDONLY, 0, false));
    EXPECT_TRUE(open((holder / ".." / "outside" / "canary").string(), O_RDONLY, 0, false));
    auto folder = open(outside().string(), O_PATH | O_DIRECTORY, 0, true);
    ASSERT_TRUE(folder) << folder.error();
    // "/proc/self/fd/N" names the open folder, and what lies in it is reached from there.
    EXPECT_TRUE(open(fd_path(folder->get()), O_PATH | O_DIRECTORY, 0, true));
    EXPECT_TRUE(open(fd_path(folder->get()) + "/canary", O_RDONLY, 0, false));
  }
}

}  // namespace
}  // namespace yavorn::host::beneath
