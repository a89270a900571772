// The Windows-like file functions: their codes, the share table, the read-only attribute, the
// deny-create rule, moves and copies, and the in-use and oplock tests. Every rule is checked
// through host/fs, never a bare call: root ignores mode bits.
#include "host/files/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/cloud/placeholders.h"
#include "host/common/codes.h"
#include "host/common/faults.h"
#include "host/files/hydrate_hook.h"
#include "host/files/security.h"
#include "host/user/sync_roots.h"
#include "support/temp_dir.h"
#include "unit/host/root_fixture.h"

namespace yavorn::host {
namespace {

using test_support::bytes_of;
using test_support::pattern;

// Drives the file calls on real files in a temporary folder and compares their codes, attributes
// and bytes with what Windows callers expect. Small helpers turn a result into a number, with 0
// for success, so that whole tables of cases can be compared in one loop. Handles are kept in
// narrow scopes, because an open one stays in the share table and changes what later calls on that
// item return. The placeholder tests also swap the callback that answers fetches and restore it
// when each test ends.
std::int64_t mtime_ns(const std::string& path) {
  struct stat st {};
  // lstat describes a link itself and not its target. The -1 stands for a failed look, so two
  // missing files would compare as equal times.
  if (::lstat(path.c_str(), &st) != 0) return -1;
  // The cast comes first so that the product is computed in 64 bits. A time of 2 s and 5 ns gives
  // 2000000005.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The Win32 code of a failed call, or 0 when it succeeded.
template <class T>
std::uint32_t code_of(const tl::expected<T, IoError>& result) {
  // The value is ignored here: an is_in_use that answers false still gives 0, so tests that care
  // about the answer read value() themselves.
  if (result) return 0;
  // A failure that carries no Win32 code becomes 0xFFFFFFFF, which keeps it from passing for a
  // success or for one of the expected codes.
  return result.error().code.value_or(0xFFFFFFFFu);
}

// The HRESULT of an oplock open, 0 when it succeeded (the handle is closed at once).
std::int32_t oplock_code(const std::string& path, std::uint32_t flags) {
  const auto handle = fs::open_with_oplock(path, flags);
  // The error is an HRESULT and not a bare Win32 code, so expected values are built with
  // hresult_from_win32 or are E_ constants.
  return handle ? 0 : handle.error();
}

// Puts an ACL of the given entries on a folder (explicit entries, unprotected).
void put_acl(const std::string& folder, std::vector<std::vector<std::uint8_t>> aces) {
  security::Acl acl;
  acl.aces = std::move(aces);
  // The list replaces the one set before, which lets a test call this repeatedly on one folder. A
  // failed ASSERT leaves this helper only; the calling test carries on.
  ASSERT_EQ(security::set_named_security_info(folder, security::SE_FILE_OBJECT,
                                              security::DACL_SECURITY_INFORMATION |
                                                  security::UNPROTECTED_DACL_SECURITY_INFORMATION,
                                              &acl),
            0u);
}

// With the default flags of 0 the entry applies to the folder itself. Inheritance flags are passed
// where a case needs an entry meant for children.
std::vector<std::uint8_t> deny(std::uint32_t mask, const security::Sid& sid,
                               std::uint8_t flags = 0) {
  return security::make_ace(security::ACCESS_DENIED_ACE_TYPE, flags, mask, sid);
}

// GoogleTest builds a new fixture object for each test, so every test has its own dir_ and the
// same file names can be used again without clashing.
class FsTest : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return (dir_.path() / name).string(); }
  // The file is written by the test helper and not through fs, so it can be placed in a folder
  // whose rule refuses new files, as the deny-create test does.
  std::string file(const std::string& name, const std::string& content = "data") const {
    test::write_file(at(name), content);
    return at(name);
  }
  // A failed open is recorded without stopping the test, and an empty handle comes back. On
  // success the caller owns the handle, and the item counts as open until that handle is closed or
  // leaves its scope.
  static fs::Handle open(const std::string& path, std::uint32_t access, std::uint32_t share,
                         std::uint32_t disposition = fs::OPEN_EXISTING, std::uint32_t flags = 0) {
    auto handle = fs::create_file(path, access, share, disposition, flags);
    EXPECT_TRUE(handle) << path << ": " << (handle ? "" : handle.error().display());
    return handle ? std::move(*handle) : fs::Handle{};
  }

  test::TempDir dir_;
};

TEST(FsPaths, WindowsFormsReadAsThePosixPath) {
  // The prefix of four characters is dropped first and separators are turned afterwards:
  // \\?\\tmp\a leaves \tmp\a, then /tmp/a. The UNC form keeps a double slash in front of the
  // server name, and a relative path stays relative.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/tmp/a/b", "/tmp/a/b"},      {"\\tmp\\a\\b", "/tmp/a/b"},
      {"\\\\?\\\\tmp\\a", "/tmp/a"}, {"\\\\?\\UNC\\srv\\share\\f", "//srv/share/f"},
      {"//?//tmp/x", "/tmp/x"},      {"rel\\x", "rel/x"},
  };
  for (const auto& [given, posix] : cases) EXPECT_EQ(fs::to_posix_path(given), posix) << given;
}

TEST_F(FsTest, FailuresCarryTheWin32CodeOfTheirCause) {
  const std::string f = file("f.txt");
  const std::string folder = at("folder");
  // The inner folder makes this one non-empty, which the case that removes a folder with items
  // relies on.
  std::filesystem::create_directories(folder + "/inner");
  struct Case {
    const char* what;
    std::uint32_t code;
    std::uint32_t expected;
  };
  // The calls run while this array is being filled, from top to bottom, and the loop below only
  // compares. Every case is a refusal, so the file and the folder are still in place for the next
  // one. A missing last name gives ERROR_FILE_NOT_FOUND, a missing parent ERROR_PATH_NOT_FOUND.
  const Case cases[] = {
      {"open a missing file",
       code_of(
           fs::create_file(at("none"), fs::GENERIC_READ, fs::FILE_SHARE_ALL, fs::OPEN_EXISTING, 0)),
       ERROR_FILE_NOT_FOUND},
      {"open under a missing folder",
       code_of(fs::create_file(at("none/x"), fs::GENERIC_READ, fs::FILE_SHARE_ALL,
                               fs::OPEN_EXISTING, 0)),
       ERROR_PATH_NOT_FOUND},
      {"create-new over a file",
       code_of(fs::create_file(f, fs::GENERIC_WRITE, 0, fs::CREATE_NEW, 0)), ERROR_FILE_EXISTS},
      {"open a folder without backup semantics",
       code_of(fs::create_file(folder, fs::FILE_READ_ATTRIBUTES, fs::FILE_SHARE_ALL,
                               fs::OPEN_EXISTING, 0)),
       ERROR_ACCESS_DENIED},
      {"an unknown disposition", code_of(fs::create_file(f, fs::GENERIC_READ, 0, 9, 0)),
       ERROR_INVALID_PARAMETER},
      {"make an existing folder", code_of(fs::create_directory(folder)), ERROR_ALREADY_EXISTS},
      {"make a folder under a missing one", code_of(fs::create_directory(at("none/x"))),
       ERROR_PATH_NOT_FOUND},
      {"remove a folder with items", code_of(fs::remove_directory(folder)), ERROR_DIR_NOT_EMPTY},
      {"remove a file as a folder", code_of(fs::remove_directory(f)), ERROR_DIRECTORY},
      {"delete a missing file", code_of(fs::delete_file(at("none"))), ERROR_FILE_NOT_FOUND},
      {"delete under a missing folder", code_of(fs::delete_file(at("none/x"))),
       ERROR_PATH_NOT_FOUND},
      {"delete a folder as a file", code_of(fs::delete_file(folder)), ERROR_ACCESS_DENIED},
      {"move onto an existing name", code_of(fs::move(f, folder, false)), ERROR_ALREADY_EXISTS},
      {"move replacing a folder", code_of(fs::move(f, folder, true)), ERROR_ACCESS_DENIED},
      {"move a missing item", code_of(fs::move(at("none"), at("x"), false)), ERROR_FILE_NOT_FOUND},
      {"move into a missing folder", code_of(fs::move(f, at("none/x"), false)),
       ERROR_PATH_NOT_FOUND},
      {"copy onto an existing file when asked not to", code_of(fs::copy_file(f, f, true)),
       ERROR_FILE_EXISTS},
      {"copy a folder", code_of(fs::copy_file(folder, at("c"), false)), ERROR_ACCESS_DENIED},
      {"attributes of a missing item", code_of(fs::get_attributes(at("none"))),
       ERROR_FILE_NOT_FOUND},
      {"list a file", code_of(fs::list_directory(f)), ERROR_DIRECTORY},
      {"in-use test of a missing file", code_of(fs::is_in_use(at("none"))), ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) EXPECT_EQ(c.code, c.expected) << c.what;

  const auto missing =
      fs::create_file(at("none"), fs::GENERIC_READ, fs::FILE_SHARE_ALL, fs::OPEN_EXISTING, 0);
  ASSERT_FALSE(missing);
  // A Win32 code goes into the low 16 bits of a failed HRESULT of facility 7: code 2 becomes
  // 0x80070000 | 2 = 0x80070002.
  EXPECT_EQ(missing.error().hresult(), static_cast<std::int32_t>(0x80070002u));
  EXPECT_EQ(missing.error().display(), "The system cannot find the file specified. (os error 2)");
}

TEST_F(FsTest, CreateDispositions) {
  const std::string path = at("new.txt");
  {
    // The block closes this handle before the file is opened for truncation below. It shares
    // reading alone, so a writer would meet a sharing violation while it is open.
    auto h = open(path, fs::GENERIC_WRITE, fs::FILE_SHARE_READ, fs::CREATE_NEW);
    ASSERT_EQ(fs::write(h, 0, bytes_of("hello")).value(), 5u);
  }
  EXPECT_EQ(test::read_file(path), "hello");
  { auto h = open(path, fs::GENERIC_READ, fs::FILE_SHARE_ALL, fs::OPEN_ALWAYS); }
  EXPECT_EQ(test::read_file(path), "hello") << "OPEN_ALWAYS keeps the content";
  { auto h = open(path, fs::GENERIC_WRITE, fs::FILE_SHARE_ALL, fs::TRUNCATE_EXISTING); }
  EXPECT_EQ(test::read_file(path), "");
  // Truncating needs a file that is already there; unlike CREATE_ALWAYS, this disposition does not
  // make one.
  EXPECT_EQ(code_of(fs::create_file(at("absent"), fs::GENERIC_WRITE, 0, fs::TRUNCATE_EXISTING, 0)),
            ERROR_FILE_NOT_FOUND);

  // Reading and writing need the access the handle was opened with.
  auto reader = open(path, fs::GENERIC_READ, fs::FILE_SHARE_ALL);
  // Here the handle is a real one for the content and lacks just the right to write, so the answer
  // is a denial. The attributes-only handle below has no content to read from and is answered as
  // an invalid handle.
  EXPECT_EQ(code_of(fs::write(reader, 0, bytes_of("x"))), ERROR_ACCESS_DENIED);
  auto attributes_only = open(path, fs::FILE_READ_ATTRIBUTES, fs::FILE_SHARE_ALL);
  EXPECT_TRUE(attributes_only.path_only());
  std::vector<std::uint8_t> buffer(4);
  EXPECT_EQ(code_of(fs::read(attributes_only, 0, buffer)), ERROR_INVALID_HANDLE);
  // The first close must succeed for the second to mean anything: the code expected next is that
  // of a handle already given up.
  ASSERT_TRUE(attributes_only.close());
  EXPECT_EQ(code_of(attributes_only.close()), ERROR_INVALID_HANDLE) << "a handle closes once";
}

TEST_F(FsTest, TheShareTableRefusesConflictingOpens) {
  const std::string f = file("shared.txt");
  struct Case {
    const char* what;
    std::uint32_t held_access;
    std::uint32_t held_share;
    std::uint32_t access;
    std::uint32_t share;
    bool conflict;
  };
  // The check goes both ways: the new access must be allowed by the share mode already held, and
  // the held access by the new share mode. In the third case the holder shares everything, but it
  // writes while the newcomer shares reading alone, so the newcomer is refused.
  const Case cases[] = {
      {"two readers sharing reads", fs::GENERIC_READ, fs::FILE_SHARE_READ, fs::GENERIC_READ,
       fs::FILE_SHARE_READ, false},
      {"a writer against a reader that shares only reads", fs::GENERIC_READ, fs::FILE_SHARE_READ,
       fs::GENERIC_WRITE, fs::FILE_SHARE_ALL, true},
      {"a reader that will not share writing with a writer", fs::GENERIC_WRITE, fs::FILE_SHARE_ALL,
       fs::GENERIC_READ, fs::FILE_SHARE_READ, true},
      {"anything against an open that shares nothing", fs::GENERIC_READ, fs::FILE_SHARE_NONE,
       fs::GENERIC_READ, fs::FILE_SHARE_ALL, true},
      {"a delete open against one sharing deletes", fs::GENERIC_READ, fs::FILE_SHARE_ALL,
       fs::DELETE, fs::FILE_SHARE_ALL, false},
      {"a delete open against one not sharing deletes", fs::GENERIC_READ,
       fs::FILE_SHARE_READ | fs::FILE_SHARE_WRITE, fs::DELETE, fs::FILE_SHARE_ALL, true},
  };
  for (const Case& c : cases) {
    // Both handles end with the loop body, so each case starts with the file free and no case
    // inherits the share modes of the one before.
    auto held = open(f, c.held_access, c.held_share);
    const auto second = fs::create_file(f, c.access, c.share, fs::OPEN_EXISTING, 0);
    EXPECT_EQ(code_of(second), c.conflict ? ERROR_SHARING_VIOLATION : 0u) << c.what;
  }
  // Closing leaves the table: the file is free again.
  auto exclusive = open(f, fs::GENERIC_READ, fs::FILE_SHARE_NONE);
  EXPECT_EQ(code_of(fs::delete_file(f)), ERROR_SHARING_VIOLATION);
  // A refused move must leave the file where it was, since the copy and the later successful move
  // start from the same path.
  EXPECT_EQ(code_of(fs::move(f, at("moved.txt"), false)), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(code_of(fs::copy_file(f, at("copy.txt"), false)), ERROR_SHARING_VIOLATION);
  // Closed by hand, because the handle would otherwise live to the end of the test and go on
  // blocking the move that follows.
  ASSERT_TRUE(exclusive.close());
  EXPECT_TRUE(fs::move(f, at("moved.txt"), false));

  // An open that shares deletes lets the item go.
  auto sharing = open(at("moved.txt"), fs::GENERIC_READ, fs::FILE_SHARE_ALL);
  EXPECT_TRUE(fs::delete_file(at("moved.txt")));

  // A folder held open without FILE_SHARE_DELETE cannot be removed.
  std::filesystem::create_directories(at("dir"));
  {
    // Opening a folder takes FILE_FLAG_BACKUP_SEMANTICS; without it the open is denied before
    // sharing matters. The block then releases the folder, and the same removal succeeds.
    auto folder = open(at("dir"), fs::GENERIC_READ, fs::FILE_SHARE_READ, fs::OPEN_EXISTING,
                       fs::FILE_FLAG_BACKUP_SEMANTICS);
    EXPECT_EQ(code_of(fs::remove_directory(at("dir"))), ERROR_SHARING_VIOLATION);
  }
  EXPECT_TRUE(fs::remove_directory(at("dir")));
}

TEST_F(FsTest, TheReadOnlyAttributeRefusesWritesAndDeletes) {
  const std::string f = file("ro.txt", "keep");
  ASSERT_TRUE(fs::set_attributes(f, fs::FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(fs::is_read_only(f).value());
  // The comparison is for the exact value: FILE_ATTRIBUTE_NORMAL must not appear next to another
  // attribute.
  EXPECT_EQ(fs::get_attributes(f).value(), fs::FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(
      code_of(fs::create_file(f, fs::GENERIC_WRITE, fs::FILE_SHARE_ALL, fs::OPEN_EXISTING, 0)),
      ERROR_ACCESS_DENIED);
  // The access asked for is reading alone, yet the disposition would replace the content, so that
  // is enough for the refusal.
  EXPECT_EQ(code_of(fs::create_file(f, fs::GENERIC_READ, fs::FILE_SHARE_ALL, fs::CREATE_ALWAYS, 0)),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(code_of(fs::delete_file(f)), ERROR_ACCESS_DENIED);
  const std::string other = file("other.txt", "new");
  EXPECT_EQ(code_of(fs::move(other, f, true)), ERROR_ACCESS_DENIED)
      << "a read-only target is not replaced";
  EXPECT_EQ(code_of(fs::copy_file(other, f, false)), ERROR_ACCESS_DENIED);
  // Checked after all the refused calls, so an open or a copy that emptied the file before
  // noticing the attribute would show up here.
  EXPECT_EQ(test::read_file(f), "keep");
  // Reading, renaming and the attributes themselves stay allowed.
  { auto reader = open(f, fs::GENERIC_READ, fs::FILE_SHARE_ALL); }
  ASSERT_TRUE(fs::move(f, at("ro2.txt"), false));
  EXPECT_TRUE(fs::is_read_only(at("ro2.txt")).value());

  // FILE_ATTRIBUTE_NORMAL works as the way to clear the attribute, and it is also what is reported
  // when no other one is set. The delete that was denied above then passes.
  ASSERT_TRUE(fs::set_attributes(at("ro2.txt"), fs::FILE_ATTRIBUTE_NORMAL));
  EXPECT_FALSE(fs::is_read_only(at("ro2.txt")).value());
  EXPECT_EQ(fs::get_attributes(at("ro2.txt")).value(), fs::FILE_ATTRIBUTE_NORMAL);
  EXPECT_TRUE(fs::delete_file(at("ro2.txt")));

  // Folders never take the attribute: their mode stays, and creating inside works.
  std::filesystem::create_directories(at("dir"));
  // The call succeeds although the read-only part has no effect: reading back gives the directory
  // bit alone. Callers cannot take success as proof that a folder became read-only.
  ASSERT_TRUE(
      fs::set_attributes(at("dir"), fs::FILE_ATTRIBUTE_READONLY | fs::FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(fs::get_attributes(at("dir")).value(), fs::FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_TRUE(fs::create_directory(at("dir/sub")));

  // Pinned and unpinned exclude each other, so asking for both is an invalid request and not a
  // choice of one.
  EXPECT_EQ(code_of(fs::set_attributes(at("dir"),
                                       fs::FILE_ATTRIBUTE_PINNED | fs::FILE_ATTRIBUTE_UNPINNED)),
            ERROR_INVALID_PARAMETER);
}

TEST_F(FsTest, TheDenyCreateRuleRefusesOnlyWhatItNames) {
  const std::string guarded = at("guarded");
  std::filesystem::create_directories(guarded);
  // Made before the rule is set, so that the test can tell what the rule does to an item that
  // already exists from what it does to a new one.
  const std::string inside = file("guarded/inside.txt", "x");
  const std::string outside = file("outside.txt", "y");
  const security::Sid user = security::process_user_sid();

  put_acl(guarded, {deny(fs::FILE_ADD_FILE | fs::FILE_ADD_SUBDIRECTORY, user)});
  EXPECT_EQ(code_of(fs::create_file(guarded + "/new.txt", fs::GENERIC_WRITE, 0, fs::CREATE_NEW, 0)),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(code_of(fs::create_directory(guarded + "/sub")), ERROR_ACCESS_DENIED);
  EXPECT_EQ(code_of(fs::move(outside, guarded + "/moved.txt", false)), ERROR_ACCESS_DENIED);
  EXPECT_EQ(code_of(fs::copy_file(outside, guarded + "/copied.txt", false)), ERROR_ACCESS_DENIED);
  // The level a is missing directly under the guarded folder, so the chain is stopped at its first
  // step.
  EXPECT_EQ(code_of(fs::create_directories(guarded + "/a/b")), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(fs::exists(guarded + "/new.txt"));
  EXPECT_FALSE(fs::exists(guarded + "/sub"));
  // The refused move must not have taken the source away.
  EXPECT_TRUE(fs::exists(outside));

  // What exists inside may be opened, written and taken away.
  {
    auto writer = open(inside, fs::GENERIC_WRITE, fs::FILE_SHARE_ALL);
    EXPECT_TRUE(fs::write(writer, 0, bytes_of("z")));
  }
  // The rule looks at the folder that receives the item. Here that is the unguarded parent, so
  // leaving the guarded folder is no creation inside it.
  EXPECT_TRUE(fs::move(inside, at("out.txt"), false)) << "a move out passes";
  const std::string second = file("guarded/second.txt");
  EXPECT_TRUE(fs::delete_file(second)) << "a delete passes";

  // A rule naming only one of the two rights refuses only that kind of item.
  put_acl(guarded, {deny(fs::FILE_ADD_FILE, user)});
  EXPECT_EQ(code_of(fs::create_file(guarded + "/f", fs::GENERIC_WRITE, 0, fs::CREATE_NEW, 0)),
            ERROR_ACCESS_DENIED);
  EXPECT_TRUE(fs::create_directory(guarded + "/d"));
  put_acl(guarded, {deny(fs::FILE_ADD_SUBDIRECTORY, user)});
  EXPECT_EQ(code_of(fs::create_directory(guarded + "/d2")), ERROR_ACCESS_DENIED);
  // The name f is free because the attempt above was refused, so CREATE_NEW can succeed. The
  // handle is a temporary and is closed at the end of the statement.
  EXPECT_TRUE(fs::create_file(guarded + "/f", fs::GENERIC_WRITE, 0, fs::CREATE_NEW, 0));

  // Everyone counts as the caller; another user, an allow entry or an inherit-only deny do not.
  const security::Sid everyone = security::convert_string_sid_to_sid("S-1-1-0").value();
  const security::Sid stranger = security::convert_string_sid_to_sid("S-1-22-1-424242").value();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> ace;
    bool refused;
  };
  // The mask 0x6 is 0x2 | 0x4, the rights to add a file and to add a subfolder. An inherit-only
  // entry is meant for children and leaves the folder itself open, while a generic write denial is
  // understood to include adding files.
  const std::vector<Case> cases = {
      {"Everyone", deny(0x6, everyone), true},
      {"another user", deny(0x6, stranger), false},
      {"an allow entry", security::make_ace(security::ACCESS_ALLOWED_ACE_TYPE, 0, 0x6, user),
       false},
      {"an inherit-only deny",
       deny(0x6, user, security::INHERIT_ONLY_ACE | security::CONTAINER_INHERIT_ACE), false},
      {"a generic write deny", deny(fs::GENERIC_WRITE, user), true},
  };
  int n = 0;
  for (const Case& c : cases) {
    put_acl(guarded, {c.ace});
    // Every case gets a name of its own, case0 to case4. With one shared name, a file made by an
    // accepted case would turn the next CREATE_NEW into ERROR_FILE_EXISTS.
    const std::string name = guarded + "/case" + std::to_string(n++);
    EXPECT_EQ(code_of(fs::create_file(name, fs::GENERIC_WRITE, 0, fs::CREATE_NEW, 0)),
              c.refused ? ERROR_ACCESS_DENIED : 0u)
        << c.what;
  }
}

TEST_F(FsTest, AnOpenHandleOutlivesTheDeleteOfItsFile) {
  const std::string f = file("open.txt", "still here");
  // Sharing deletes is what allows the next step; with a narrower share mode the delete would end
  // in a sharing violation.
  auto handle = open(f, fs::GENERIC_READ | fs::GENERIC_WRITE, fs::FILE_SHARE_ALL);
  ASSERT_TRUE(fs::delete_file(f));
  EXPECT_FALSE(fs::exists(f));
  // The name is gone, but the data lives as long as the handle does. The write covers the first 5
  // of 10 bytes, so "still here" becomes "STILL here".
  const auto written = fs::write(handle, 0, bytes_of("STILL"));
  ASSERT_TRUE(written) << written.error().display();
  std::vector<std::uint8_t> buffer(32);
  const auto n = fs::read(handle, 0, buffer);
  ASSERT_TRUE(n) << n.error().display();
  // The buffer is longer than the file, so the string takes just the count that the read returned,
  // 10 of 32 bytes.
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)),
            "STILL here");
}

TEST_F(FsTest, MovesReplaceOnlyWhenAsked) {
  const std::string a = file("a.txt", "A");
  const std::string b = file("b.txt", "B");
  EXPECT_EQ(code_of(fs::move(a, b, false)), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(test::read_file(b), "B");
  ASSERT_TRUE(fs::move(a, b, true));
  EXPECT_EQ(test::read_file(b), "A");
  EXPECT_FALSE(fs::exists(a));

  std::filesystem::create_directories(at("d1/x"));
  std::filesystem::create_directories(at("d2"));
  // The target is an empty folder on purpose: a plain POSIX rename would replace it silently, so
  // the refusal has to be made by the move itself.
  EXPECT_EQ(code_of(fs::move(at("d1"), at("d2"), false)), ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(fs::move(at("d1"), at("d3"), false));
  EXPECT_TRUE(std::filesystem::is_directory(at("d3/x")));
  // The target exists and replacing is not allowed, yet this is no conflict, because source and
  // target are the same item.
  EXPECT_TRUE(fs::move(b, b, false)) << "a move onto itself changes nothing";
  EXPECT_EQ(test::read_file(b), "A");
}

TEST_F(FsTest, FoldersAndListings) {
  ASSERT_TRUE(fs::create_directories(at("x/y/z")));
  EXPECT_TRUE(std::filesystem::is_directory(at("x/y/z")));
  EXPECT_TRUE(fs::create_directories(at("x/y/z"))) << "levels that exist are fine";
  file("x/b.txt", "12345");
  file("x/a.txt");
  const auto listed = fs::list_directory(at("x"));
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& entry : *listed) names.push_back(entry.name);
  // The order is by name and not by creation, since b.txt was written first. The entries for the
  // folder and its parent are left out, which fixes the indexes used below.
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "y"}));
  EXPECT_EQ((*listed)[1].size, 5u);
  EXPECT_EQ((*listed)[2].attributes, fs::FILE_ATTRIBUTE_DIRECTORY);
  // File times count steps of 100 ns from the year 1601, and the constant is the distance to 1970
  // in those steps. An mtime of 1 s gives 10000000 + 116444736000000000 = 116444736010000000. The
  // division drops what is finer than 100 ns.
  EXPECT_EQ((*listed)[1].last_write_time, mtime_ns(at("x/b.txt")) / 100 + 116444736000000000);
}

// A link or a mount point is reported as itself, by its tag, never as what it leads to; the
// tags are name surrogates, a placeholder's is not.
TEST_F(FsTest, LinksAndMountPointsAreReportedByTheirTags) {
  file("target/inside.txt", "12345");
  file("plain.txt", "abc");
  std::filesystem::create_directories(at("folder"));
  std::filesystem::create_directory_symlink(at("target"), at("folder-link"));
  std::filesystem::create_symlink(at("plain.txt"), at("file-link"));
  std::filesystem::create_symlink(at("gone"), at("dangling-link"));
  file("mounted/precious.txt", "precious");
  std::filesystem::create_directories(at("mount"));
  // Binding a folder onto another needs rights the test run may not have. In that case the mount
  // folder stays an ordinary empty one, and mounted() tells the checks below.
  test::BindMount mount(at("mounted"), at("mount"));

  const std::uint32_t link = fs::FILE_ATTRIBUTE_REPARSE_POINT;
  const std::uint32_t folder = fs::FILE_ATTRIBUTE_DIRECTORY;
  // Links report size 0 even where the target holds 3 bytes. The directory bit follows what a link
  // leads to, so the dangling one goes without it, while the reparse bit and the tag always
  // describe the link itself.
  const struct {
    const char* name;
    std::uint32_t attributes;
    std::uint32_t tag;
    std::uint64_t size;
    bool surrogate;
  } cases[] = {
      {"plain.txt", fs::FILE_ATTRIBUTE_NORMAL, 0, 3, false},
      {"folder", folder, 0, 0, false},
      {"folder-link", link | folder, fs::IO_REPARSE_TAG_SYMLINK, 0, true},
      {"file-link", link, fs::IO_REPARSE_TAG_SYMLINK, 0, true},
      {"dangling-link", link, fs::IO_REPARSE_TAG_SYMLINK, 0, true},
      {"mount", link | folder, fs::IO_REPARSE_TAG_MOUNT_POINT, 0, true},
  };
  const auto listed = fs::list_directory(dir_.path().string());
  ASSERT_TRUE(listed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "mount" && !mount.mounted()) continue;
    // A single look, the attributes call and the folder listing are compared with one table, so
    // the three ways of asking about an item cannot drift apart.
    const auto found = fs::find_first(at(c.name));
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(found->attributes, c.attributes);
    EXPECT_EQ(found->reparse_tag, c.tag);
    EXPECT_EQ(found->size, c.size);
    EXPECT_EQ(fs::is_name_surrogate(*found), c.surrogate);
    // A failed call turns into 0 here, and no row expects 0, so the failure shows as a mismatch.
    EXPECT_EQ(fs::get_attributes(at(c.name)).value_or(0), c.attributes);
    const auto entry = std::find_if(listed->begin(), listed->end(),
                                    [&](const fs::FindData& e) { return e.name == c.name; });
    ASSERT_NE(entry, listed->end());
    EXPECT_EQ(entry->attributes, c.attributes);
    EXPECT_EQ(entry->reparse_tag, c.tag);
  }
  EXPECT_FALSE(fs::is_reparse_tag_name_surrogate(fs::IO_REPARSE_TAG_CLOUD));
  // The skip comes last so that the rows for plain items and links have been checked even where
  // mounting is refused.
  if (!mount.mounted()) GTEST_SKIP() << "mounting is not allowed here";
}

// The names-only listing agrees with the full one on every kind of entry.
TEST_F(FsTest, TheNamesOfAListingAndWhichArePlainFoldersMatchTheFullListing) {
  file("target/inside.txt", "12345");
  file("plain.txt", "abc");
  std::filesystem::create_directories(at("folder/sub"));
  std::filesystem::create_directory_symlink(at("target"), at("folder-link"));
  std::filesystem::create_symlink(at("plain.txt"), at("file-link"));
  std::filesystem::create_symlink(at("gone"), at("dangling-link"));
  file("mounted/precious.txt", "precious");
  std::filesystem::create_directories(at("mount"));
  test::BindMount mount(at("mounted"), at("mount"));
  // The pipe is an entry that is neither a file nor a folder; both listings must include it, and
  // it must not count as a plain folder.
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);

  const auto full = fs::list_directory(dir_.path().string());
  const auto names = fs::list_names(dir_.path().string());
  ASSERT_TRUE(full);
  ASSERT_TRUE(names);
  // The loop reads both lists by the same index, so a difference in length has to stop the test
  // here.
  ASSERT_EQ(names->size(), full->size());
  for (std::size_t i = 0; i < full->size(); ++i) {
    const fs::FindData& item = (*full)[i];
    SCOPED_TRACE(item.name);
    EXPECT_EQ((*names)[i].name, item.name);
    // A link to a folder and a mount point both have the directory bit, so that bit alone is not
    // enough; the surrogate test takes them out.
    const bool plain =
        (item.attributes & fs::FILE_ATTRIBUTE_DIRECTORY) != 0 && !fs::is_name_surrogate(item);
    EXPECT_EQ((*names)[i].plain_folder, plain);
  }
  const auto plain_ones = std::count_if(names->begin(), names->end(),
                                        [](const fs::NamedEntry& e) { return e.plain_folder; });
  // The nested folder/sub is not counted, as the listing covers one level. Where mounting is
  // refused, the mount folder is itself plain and makes the fourth.
  EXPECT_EQ(plain_ones, mount.mounted() ? 3 : 4) << "folder, mounted, target (and mount)";

  for (const std::string& refused : {at("plain.txt"), at("missing"), at("missing/below")}) {
    SCOPED_TRACE(refused);
    // Checked on its own, because two calls that wrongly succeeded would agree on 0 and pass the
    // comparison that follows.
    EXPECT_NE(code_of(fs::list_names(refused)), 0u);
    EXPECT_EQ(code_of(fs::list_names(refused)), code_of(fs::list_directory(refused)));
  }
}

// The walk of a tree gives what a walk by names-only listings, folder by folder, gives: the same
// names in the same order, never through a link or into a mount, also far deeper than it keeps
// descriptors for, and only into the folders its visitor wants.
TEST_F(FsTest, AWalkOfATreeMatchesAListingOfEachFolder) {
  file("a/inside.txt", "12345");
  file("a/b/deeper.txt");
  file("plain.txt", "abc");
  std::filesystem::create_directories(at("empty"));
  std::filesystem::create_directory_symlink(at("a"), at("folder-link"));
  std::filesystem::create_symlink(at("plain.txt"), at("file-link"));
  file("mounted/precious.txt", "precious");
  std::filesystem::create_directories(at("mount"));
  test::BindMount mount(at("mounted"), at("mount"));
  std::string chain = "chain";
  // One folder named chain and 300 below it make 301 levels, with a file at the very bottom to
  // prove the walk arrived there.
  for (int level = 0; level < 300; ++level) chain += "/c";
  file(chain + "/bottom.txt");
  file("skipped/below.txt");

  using Walked = std::vector<std::pair<std::string, bool>>;
  Walked listed;
  // The lambda calls itself by name, which takes a declared std::function type; with auto it could
  // not appear in its own initializer.
  const std::function<void(const std::string&, const std::string&)> by_listing =
      [&](const std::string& folder, const std::string& prefix) {
        const auto names = fs::list_names(folder);
        ASSERT_TRUE(names) << folder;
        for (const fs::NamedEntry& entry : *names) {
          // At the top the prefix is empty and gets no slash, so names come out as a and a/b, the
          // same relative form that the walk hands to its visitor.
          const std::string relative = prefix.empty() ? entry.name : prefix + "/" + entry.name;
          // An entry is recorded before the descent into it, so a folder comes directly before its
          // content. The folder that is passed over is still listed itself.
          listed.emplace_back(relative, entry.plain_folder);
          if (entry.plain_folder && relative != "skipped")
            by_listing(folder + "/" + entry.name, relative);
        }
      };
  by_listing(dir_.path().string(), "");
  Walked walked;
  ASSERT_TRUE(fs::walk_names(dir_.path().string(),
                             [&](const std::string& relative, const fs::NamedEntry& entry) {
                               walked.emplace_back(relative, entry.plain_folder);
                               // The answer decides about going into a folder and not about
                               // reporting the entry, so skipped appears while skipped/below.txt
                               // does not.
                               return relative != "skipped";
                             }));
  EXPECT_EQ(walked, listed);
  // Equal lists would also result if both walks gave up at the same depth, so the deepest file is
  // looked for by name.
  EXPECT_NE(std::find(walked.begin(), walked.end(), std::make_pair(chain + "/bottom.txt", false)),
            walked.end());
  for (const auto& [relative, plain] : walked) {
    // The slash at the end matters: the link itself belongs in the walk, and just names below it
    // would show that it was followed.
    EXPECT_FALSE(relative.starts_with("folder-link/")) << relative;
    EXPECT_FALSE(relative.starts_with("skipped/")) << relative;
    if (mount.mounted()) {
      EXPECT_FALSE(relative.starts_with("mount/")) << relative;
    }
  }

  for (const std::string& refused : {at("plain.txt"), at("missing")}) {
    EXPECT_EQ(code_of(fs::walk_names(
                  refused, [](const std::string&, const fs::NamedEntry&) { return true; })),
              code_of(fs::list_names(refused)))
        << refused;
  }
}

// The one-resolution check of a folder chain says yes exactly when find_first would report
// every level as a plain folder.
TEST_F(FsTest, AFolderChainIsPlainOnlyWhenEveryLevelIsAPlainFolder) {
  std::filesystem::create_directories(at("root/a/b/c"));
  file("root/a/file.txt");
  // This gives the link a folder x that really exists behind it, so the refusal of a/link/x is due
  // to the link and not to a missing level.
  file("outside/x/keep.txt");
  std::filesystem::create_directory_symlink(at("outside"), at("root/a/link"));
  std::filesystem::create_directories(at("root/a/mount"));
  file("mounted/y/inside.txt");
  test::BindMount mount(at("mounted"), at("root/a/mount"));

  const std::string base = at("root");
  // Backslashes separate levels too. A path that climbs out with .. is refused although outside/x
  // is a real folder, and so are "/" and the empty string, which name no level at all.
  const struct {
    const char* relative;
    bool plain;
  } cases[] = {
      {"a", true},           {"a/b/c", true},         {"a\\b", true},      {"a/b/missing", false},
      {"a/file.txt", false}, {"a/link", false},       {"a/link/x", false}, {"a/mount", false},
      {"a/mount/y", false},  {"../outside/x", false}, {"/", false},        {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    // Without the mount, a/mount would be a plain folder and the expected false would be wrong, so
    // these rows are passed over.
    if (std::string_view(c.relative).starts_with("a/mount") && !mount.mounted()) continue;
    EXPECT_EQ(fs::is_plain_folder_chain(base, c.relative), c.plain);
  }
  EXPECT_FALSE(fs::is_plain_folder_chain(at("missing"), "a"));

  // An armed failure of the look a level sends callers to it.
  faults::inject("FindFirstFileW", static_cast<std::int32_t>(0x80070005), 1);
  EXPECT_FALSE(fs::is_plain_folder_chain(base, "a/b"));
  // Drops the failure should it not have been taken, so that it cannot surface in an unrelated
  // lookup. The same chain then gives yes, which shows that the refusal came from the failure
  // alone.
  faults::clear();
  EXPECT_TRUE(fs::is_plain_folder_chain(base, "a/b"));
}

TEST_F(FsTest, RemovingALinkOrAMountPointNeverReachesWhatItLeadsTo) {
  file("target/inside.txt", "inside");
  std::filesystem::create_directory_symlink(at("target"), at("folder-link"));
  std::filesystem::create_symlink(at("target/inside.txt"), at("file-link"));

  // The link leads to a folder but is not one itself, so removing it as a folder is refused.
  // Deleting it as a file works, although a real folder cannot be deleted that way.
  EXPECT_EQ(code_of(fs::remove_directory(at("folder-link"))), ERROR_DIRECTORY);
  EXPECT_TRUE(fs::delete_file(at("folder-link")));
  EXPECT_TRUE(fs::delete_file(at("file-link")));
  EXPECT_FALSE(fs::exists(at("folder-link")));
  EXPECT_FALSE(fs::exists(at("file-link")));
  EXPECT_EQ(test::read_file(at("target/inside.txt")), "inside");

  std::filesystem::create_directories(at("mount"));
  test::BindMount mount(at("target"), at("mount"));
  if (!mount.mounted()) GTEST_SKIP() << "mounting is not allowed here";
  // Neither way of removal gets past a mount point, and they refuse with different codes: the
  // folder call sees an item in use, the file call sees a folder.
  EXPECT_EQ(code_of(fs::remove_directory(at("mount"))), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(code_of(fs::delete_file(at("mount"))), ERROR_ACCESS_DENIED);
  EXPECT_EQ(test::read_file(at("mount/inside.txt")), "inside");
}

TEST_F(FsTest, GrantDeleteChildGivesTheOwnerWritePermissionOnTheFolder) {
  std::filesystem::create_directories(at("locked"));
  // Mode 0555 lets everyone read and enter but nobody write. The test compares modes instead of
  // trying a delete, which would succeed for root either way.
  ASSERT_EQ(::chmod(at("locked").c_str(), 0555), 0);
  const auto mode = [&](const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // Keeps the permission bits and drops the file type that st_mode also carries, so the result
    // can be compared with 0755.
    return st.st_mode & 07777;
  };
  const auto granted = fs::grant_delete_child(at("locked"));
  ASSERT_TRUE(granted);
  // The value tells whether the mode was changed, which is separate from success: the first call
  // turns 0555 into 0755, and the second succeeds with false.
  EXPECT_TRUE(*granted);
  EXPECT_EQ(mode(at("locked")), 0755u);
  const auto again = fs::grant_delete_child(at("locked"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "nothing left to grant";

  file("plain.txt");
  // The link leads to a folder that would qualify, and it is still refused: the permission is not
  // changed through a link.
  std::filesystem::create_directory_symlink(at("locked"), at("link"));
  EXPECT_EQ(code_of(fs::grant_delete_child(at("plain.txt"))), ERROR_DIRECTORY);
  EXPECT_EQ(code_of(fs::grant_delete_child(at("link"))), ERROR_DIRECTORY);
  EXPECT_EQ(code_of(fs::grant_delete_child(at("missing"))), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(code_of(fs::grant_delete_child(at("missing/deeper"))), ERROR_PATH_NOT_FOUND);
}

TEST_F(FsTest, InUseSeesOtherProgramsAndTheShareTable) {
  const std::string f = file("busy.txt");
  EXPECT_FALSE(fs::is_in_use(f).value());

  // Another program's descriptor: not in the share table, found by the lease probe.
  const int other = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_TRUE(fs::is_in_use(f).value());
  ::close(other);
  EXPECT_FALSE(fs::is_in_use(f).value()) << "the probe leaves no lease behind";

  {
    auto held = open(f, fs::GENERIC_READ, fs::FILE_SHARE_ALL);
    EXPECT_TRUE(fs::is_in_use(f).value());
  }
  // Attribute-only and no-recall opens never count.
  auto attributes = open(f, fs::FILE_READ_ATTRIBUTES, fs::FILE_SHARE_ALL);
  // Writing data is among the rights asked for, but the no-recall flag makes this a path-only
  // handle, and so it does not count as use of the content.
  auto no_recall =
      open(f, fs::FILE_READ_ATTRIBUTES | fs::FILE_WRITE_ATTRIBUTES | fs::FILE_WRITE_DATA,
           fs::FILE_SHARE_ALL, fs::OPEN_EXISTING,
           fs::FILE_FLAG_OPEN_NO_RECALL | fs::FILE_FLAG_BACKUP_SEMANTICS);
  EXPECT_TRUE(no_recall.path_only());
  // Both handles are still open here, so the answer shows that neither one is counted.
  EXPECT_FALSE(fs::is_in_use(f).value());

  std::filesystem::create_directories(at("dir"));
  // The kernel grants leases on regular files alone, so for a folder the answer has to come from
  // the share table.
  EXPECT_FALSE(fs::is_in_use(at("dir")).value());
  auto folder = open(at("dir"), fs::GENERIC_READ, fs::FILE_SHARE_ALL, fs::OPEN_EXISTING,
                     fs::FILE_FLAG_BACKUP_SEMANTICS);
  EXPECT_TRUE(fs::is_in_use(at("dir")).value());
}

TEST_F(FsTest, AnExclusiveOplockNeedsAFreeFile) {
  const std::string f = file("oplock.txt");
  const std::int32_t sharing = hresult_from_win32(ERROR_SHARING_VIOLATION);
  {
    auto handle = fs::open_with_oplock(
        f, fs::CF_OPEN_FILE_FLAG_EXCLUSIVE | fs::CF_OPEN_FILE_FLAG_WRITE_ACCESS);
    ASSERT_TRUE(handle);
    EXPECT_TRUE(handle->cloud_handle());
    EXPECT_TRUE(handle->path_only());
    // While it is held the file is in use and nobody else opens it.
    EXPECT_TRUE(fs::is_in_use(f).value());
    // The open offers to share everything and is still refused, because the exclusive holder
    // shares nothing in return.
    EXPECT_EQ(
        code_of(fs::create_file(f, fs::GENERIC_READ, fs::FILE_SHARE_ALL, fs::OPEN_EXISTING, 0)),
        ERROR_SHARING_VIOLATION);
    EXPECT_EQ(oplock_code(f, fs::CF_OPEN_FILE_FLAG_EXCLUSIVE), sharing);
    // It holds no kernel lease: another program's open is not held up.
    const int other = ::open(f.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(other, 0);
    if (other >= 0) ::close(other);
  }
  EXPECT_FALSE(fs::is_in_use(f).value());

  const int other = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_EQ(oplock_code(f, fs::CF_OPEN_FILE_FLAG_EXCLUSIVE), sharing)
      << "another program has it open";
  // The descriptor of the other program is still open. It rules out an exclusive oplock but not
  // one without that flag.
  EXPECT_EQ(oplock_code(f, fs::CF_OPEN_FILE_FLAG_NONE), 0) << "a plain oplock open shares";
  ::close(other);
  {
    auto program = open(f, fs::GENERIC_READ, fs::FILE_SHARE_ALL);
    EXPECT_EQ(oplock_code(f, fs::CF_OPEN_FILE_FLAG_EXCLUSIVE), sharing)
        << "an open of this process";
  }

  ASSERT_TRUE(fs::set_attributes(f, fs::FILE_ATTRIBUTE_READONLY));
  // The attribute refuses the request to write and not the exclusivity: the same open without
  // write access succeeds on the next line.
  EXPECT_EQ(oplock_code(f, fs::CF_OPEN_FILE_FLAG_EXCLUSIVE | fs::CF_OPEN_FILE_FLAG_WRITE_ACCESS),
            E_ACCESSDENIED);
  EXPECT_EQ(oplock_code(f, fs::CF_OPEN_FILE_FLAG_EXCLUSIVE), 0);
  EXPECT_EQ(oplock_code(at("none"), 0), hresult_from_win32(ERROR_FILE_NOT_FOUND));

  // Folders: the share table alone.
  std::filesystem::create_directories(at("dir"));
  {
    // The holder is an open of this process, so it is in the share table and the exclusive request
    // meets it there. Once the block ends, the same request passes.
    auto folder = open(at("dir"), fs::GENERIC_READ, fs::FILE_SHARE_READ, fs::OPEN_EXISTING,
                       fs::FILE_FLAG_BACKUP_SEMANTICS);
    EXPECT_EQ(oplock_code(at("dir"), fs::CF_OPEN_FILE_FLAG_EXCLUSIVE), sharing);
  }
  EXPECT_EQ(oplock_code(at("dir"), fs::CF_OPEN_FILE_FLAG_EXCLUSIVE), 0);
}

// The file functions on placeholders: copies are ordinary files, reads and copies hydrate,
// a program that replaces the content takes the placeholder over.
class FsPlaceholderTest : public test_support::RootFixture {
 protected:
  // The empty raiser leaves the test without a provider until serve() installs one, so an
  // unexpected fetch fails instead of being answered. The raiser found in place is kept for
  // TearDown.
  void SetUp() override {
    RootFixture::SetUp();
    filter_raiser_ = set_fetch_raiser({});
  }
  void TearDown() override {
    // Has to happen before the fixture is destroyed: the raiser from serve() holds a pointer to
    // it, and a later fetch would use that pointer after its end.
    set_fetch_raiser(std::move(filter_raiser_));
    RootFixture::TearDown();
  }
  // A provider that answers every fetch with `content`, counting the fetches.
  void serve(std::vector<std::uint8_t> content) {
    // The lambda owns the content, so the caller's buffer need not outlive this call. Offset and
    // length are ignored: whatever range is asked for, the whole content is delivered from 0.
    set_fetch_raiser([this, content = std::move(content)](const std::string& p, std::uint64_t,
                                                          std::uint64_t,
                                                          std::uint32_t) -> std::int32_t {
      // Counted before the transfer, so a fetch whose delivery fails is included.
      ++fetches_;
      return write_transfer(p, 0, content) == 0 ? 0 : STATUS_CLOUD_FILE_UNSUCCESSFUL;
    });
  }

  FetchRaiser filter_raiser_;
  std::atomic<int> fetches_{0};
};

TEST_F(FsPlaceholderTest, ACopyIsAnOrdinaryFileWithTheBytesAndTime) {
  const auto content = pattern(9000);
  const std::string source = make_placeholder("src.bin", 9000);
  const std::int64_t mtime = mtime_ns(source);
  // The fetch ends with the status 0xC000CF01, provider not running. As an HRESULT an NT status
  // gets the bit 0x10000000 added, which gives 0xD000CF01.
  EXPECT_EQ(code_of(fs::copy_file(source, path("copy.bin"), false)), 0xD000CF01u)
      << "without a provider the copy fails with the fetch's status";
  // The failed copy must not leave an empty or partial target behind.
  EXPECT_FALSE(fs::exists(path("copy.bin")));

  serve(content);
  ASSERT_TRUE(fs::copy_file(source, path("copy.bin"), false));
  EXPECT_EQ(fetches_, 1);
  // Hydrating writes into the source file, which would normally move its time forward; the time
  // taken before the fetch must still be there.
  EXPECT_EQ(mtime_ns(source), mtime) << "hydrating the source kept its time";
  EXPECT_EQ(mtime_ns(path("copy.bin")), mtime);
  EXPECT_EQ(test::read_file(path("copy.bin")), std::string(content.begin(), content.end()));
  const auto copy = read_record(path("copy.bin"));
  ASSERT_TRUE(copy);
  // The placeholder state does not travel with the bytes: the copy is ordinary, while the source
  // stays a placeholder although its content is now local.
  EXPECT_EQ(copy->kind, RecordKind::Ordinary);
  EXPECT_EQ(read_record(source)->kind, RecordKind::Placeholder);

  ASSERT_TRUE(fs::set_attributes(source, fs::FILE_ATTRIBUTE_READONLY));
  // The last argument forbids replacing an existing target, and this name is new, so the copy goes
  // through.
  ASSERT_TRUE(fs::copy_file(source, path("ro-copy.bin"), true));
  EXPECT_TRUE(fs::is_read_only(path("ro-copy.bin")).value())
      << "the read-only attribute goes along";
}

TEST_F(FsPlaceholderTest, ReplacingThePlaceholdersContentMakesItTheWriters) {
  // A copy over an online-only placeholder.
  test::write_file(path("new.txt"), "fresh");
  const std::string target = make_placeholder("target.txt", 9000);
  // With no provider in place a fetch would fail, so the success of this copy already shows that
  // the old content was not needed.
  ASSERT_TRUE(fs::copy_file(path("new.txt"), target, false));
  auto r = read_record(target);
  ASSERT_TRUE(r);
  // Full and not in sync belong together here: everything is on the disk, and it differs from what
  // was last synchronised. The size follows the new content, 5 bytes for "fresh" in place of 9000.
  EXPECT_TRUE(r->full);
  EXPECT_FALSE(r->in_sync);
  EXPECT_EQ(r->logical_size, 5u);
  EXPECT_FALSE(fs::is_read_only(target).value());
  EXPECT_EQ(test::read_file(target), "fresh");
  EXPECT_EQ(fetches_, 0) << "nothing was fetched for content about to be replaced";

  // A truncating open of another one.
  const std::string truncated = make_placeholder("trunc.txt", 9000);
  {
    // The handle shares nothing, so the block must end before the file is looked at again below.
    auto h = fs::create_file(truncated, fs::GENERIC_WRITE, 0, fs::CREATE_ALWAYS, 0);
    ASSERT_TRUE(h);
    ASSERT_TRUE(fs::write(*h, 0, bytes_of("mine")));
  }
  r = read_record(truncated);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, RecordKind::Placeholder);
  EXPECT_TRUE(r->full);
  EXPECT_FALSE(r->in_sync);
  EXPECT_EQ(test::read_file(truncated), "mine");
  // The range starts at 0 and covers the 4 bytes of "mine"; nothing of the former 9000 bytes may
  // still count as present.
  EXPECT_TRUE(present_ranges(truncated).value() == (std::vector<ByteRange>{{0, 4}}));
}

TEST_F(FsPlaceholderTest, MovingAPlaceholderKeepsItsState) {
  // The identity is given explicitly so that it can be compared byte for byte after the move into
  // another folder.
  const std::string file = make_placeholder("m.bin", 100, "yavorn1|o||moved");
  ASSERT_TRUE(fs::create_directory(path("sub")));
  ASSERT_TRUE(fs::move(file, path("sub/n.bin"), false));
  const auto r = read_record(path("sub/n.bin"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, RecordKind::Placeholder);
  EXPECT_TRUE(r->in_sync);
  // The move must not hydrate: the content is still absent at the new place.
  EXPECT_FALSE(r->full);
  EXPECT_EQ(read_identity(path("sub/n.bin")).value(), bytes_of("yavorn1|o||moved"));
  const auto found = fs::find_first(path("sub/n.bin"));
  ASSERT_TRUE(found);
  // The mask picks two bits that must both be set and leaves any other attribute out of the
  // comparison.
  EXPECT_EQ(found->attributes & (fs::FILE_ATTRIBUTE_REPARSE_POINT | fs::FILE_ATTRIBUTE_OFFLINE),
            fs::FILE_ATTRIBUTE_REPARSE_POINT | fs::FILE_ATTRIBUTE_OFFLINE);
  // The logical size is reported, 100 bytes, although the content is not on the disk.
  EXPECT_EQ(found->size, 100u);
}

TEST_F(FsPlaceholderTest, APathHoldingNulNamesNoItemAtAll) {
  // Cut at the NUL, each of these paths would name an item that exists.
  const std::string file = path("kept.txt");
  test::write_file(file, "keep");
  const std::string folder = path("empty");
  std::filesystem::create_directories(folder);
  const std::string online = make_placeholder("doc.bin", 100);
  // The NUL is appended as a single character because a C string literal would end at it. The
  // std::string keeps the full length, and code that passes c_str() on would see just the front
  // part.
  const auto nul = [](const std::string& p, std::string_view rest) {
    std::string out = p;
    out.push_back('\0');
    out.append(rest);
    return out;
  };
  const std::string f = nul(file, ".exe");
  // Here nothing follows the NUL, so the path differs from the folder's own by that one character,
  // and even this must be refused.
  const std::string d = nul(folder, "");
  const std::string o = nul(online, "x");
  const std::int32_t invalid = hresult_from_win32(ERROR_INVALID_NAME);
  struct Case {
    const char* what;
    std::uint32_t code;
  };
  // The calls run while the table is filled. With a path cut short, several would do real harm:
  // replacing would empty kept.txt, and removing would take away the empty folder.
  const Case cases[] = {
      {"open replacing", code_of(fs::create_file(f, fs::GENERIC_WRITE, 0, fs::CREATE_ALWAYS, 0))},
      {"open",
       code_of(fs::create_file(f, fs::GENERIC_READ, fs::FILE_SHARE_ALL, fs::OPEN_EXISTING, 0))},
      {"delete", code_of(fs::delete_file(f))},
      {"set read-only", code_of(fs::set_attributes(f, fs::FILE_ATTRIBUTE_READONLY))},
      {"attributes", code_of(fs::get_attributes(f))},
      {"find", code_of(fs::find_first(f))},
      {"move from", code_of(fs::move(f, path("moved.txt"), false))},
      {"move onto", code_of(fs::move(path("doc.bin"), f, true))},
      {"copy onto", code_of(fs::copy_file(online, f, false))},
      {"in use", code_of(fs::is_in_use(f))},
      {"read-only test", code_of(fs::is_read_only(f))},
      {"remove a folder", code_of(fs::remove_directory(d))},
      {"list a folder", code_of(fs::list_directory(d))},
      {"make a folder", code_of(fs::create_directory(nul(folder, "/sub")))},
      {"make folders", code_of(fs::create_directories(nul(folder, "/a/b")))},
  };
  for (const Case& c : cases) EXPECT_EQ(c.code, ERROR_INVALID_NAME) << c.what;
  EXPECT_FALSE(fs::exists(f));
  // This call and most of those below report HRESULTs, so they are compared with the converted
  // code, while the two security calls return the bare Win32 code.
  EXPECT_EQ(oplock_code(o, fs::CF_OPEN_FILE_FLAG_EXCLUSIVE), invalid);

  // The placeholder and security calls refuse it too.
  EXPECT_EQ(read_record(o).error(), invalid);
  EXPECT_EQ(read_identity(o).error(), invalid);
  EXPECT_EQ(present_ranges(o).error(), invalid);
  EXPECT_EQ(write_transfer(o, 0, pattern(100)), invalid);
  EXPECT_EQ(set_item_properties(o, {{2, "R-1", "icon,0"}}), invalid);
  EXPECT_EQ(item_properties(o).error(), invalid);
  PlaceholderCreateInfo entry;
  // The name of the new entry is an ordinary one; the NUL sits in the base folder path, so it is
  // that path which must be checked.
  entry.relative_file_name = "new.bin";
  std::uint32_t processed = 0;
  EXPECT_EQ(cf_create_placeholders(nul(folder, "/x"), std::span(&entry, 1), 0, &processed),
            invalid);
  EXPECT_EQ(sync_roots::folder_from_path(d).error(), invalid);
  security::Acl acl;
  // The entry would refuse creating files and folders, which gives the last check of this test
  // something to notice if the list landed on the real folder.
  acl.aces.push_back(deny(0x6, security::process_user_sid()));
  EXPECT_EQ(security::set_named_security_info(d, security::SE_FILE_OBJECT,
                                              security::DACL_SECURITY_INFORMATION |
                                                  security::UNPROTECTED_DACL_SECURITY_INFORMATION,
                                              &acl),
            ERROR_INVALID_NAME);
  EXPECT_EQ(security::get_named_security_info(d, security::SE_FILE_OBJECT,
                                              security::DACL_SECURITY_INFORMATION)
                .error(),
            ERROR_INVALID_NAME);

  // Nothing the truncated paths name was touched.
  EXPECT_EQ(test::read_file(file), "keep");
  // From here on the plain paths are used, the ones a cut would have reached: the attribute, the
  // folder, the placeholder's content and its properties must be as they were.
  EXPECT_FALSE(fs::is_read_only(file).value());
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  EXPECT_TRUE(fs::exists(online));
  EXPECT_FALSE(read_record(online)->full);
  EXPECT_TRUE(item_properties(online).value().empty());
  // A result of 0 means that creating is allowed, so the deny entry did not reach the folder.
  EXPECT_EQ(security::check_create(folder, false), 0);
}

}  // namespace
}  // namespace yavorn::host
