/*
 * Drives cred_write, cred_read and cred_delete against a real vault file in a temp folder, and
 * checks the codes they return, the credentials they give back and what is left on disk. The
 * fixture steers the calls through XDG_STATE_HOME and HOME. Those variables and the injected
 * faults belong to the whole process, so they must be put back after each test. Several tests
 * damage, swap or plant files between two calls, and so rely on each call looking at the disk
 * again. The tests across processes fork, and a child reports through its exit status, because a
 * failed expectation in a child would not reach the parent's results.
 */
#include "host/user/credentials.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "host/common/faults.h"
#include "support/temp_dir.h"
#include "unit/cfapi/log_capture.h"

namespace yavorn::host {
namespace {

// Points the per-user folder at a fresh temp folder and puts the variables back afterwards.
class Vault : public ::testing::Test {
 protected:
  // The old values must be taken before the variables are overwritten. Neither folder is created
  // here: the first write has to do that, and one test checks that lookups don't.
  void SetUp() override {
    saved_state_ = get("XDG_STATE_HOME");
    saved_home_ = get("HOME");
    ::setenv("XDG_STATE_HOME", (dir_.path() / "state").c_str(), 1);
    ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
  }
  void TearDown() override {
    // A fault that a failed test armed but never used up would otherwise strike a call in the next
    // test.
    faults::clear();
    put("XDG_STATE_HOME", saved_state_);
    put("HOME", saved_home_);
  }

  // Copies the value into a string, since the pointer from getenv may go stale at the next setenv.
  // An unset variable gives nullopt, which stays distinct from one set to an empty text.
  static std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void put(const char* name, const std::optional<std::string>& value) {
    // A variable that was unset is unset again; setting it to an empty text would leave the
    // process in a different state from before.
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  // Holds for the environment made by SetUp. It does not follow later changes to the variables, so
  // FolderFollowsTheEnvironment spells out its own path.
  std::filesystem::path vault_file() const {
    return dir_.path() / "state" / "yavorn-host" / "credentials.json";
  }

  // Builds a record that cred_write accepts as it stands, provided the target is valid and the
  // blob within the limit. Tests then alter single fields, so a refusal can be put down to that
  // one change.
  static Credential generic(std::u16string target, std::vector<std::uint8_t> blob) {
    Credential c;
    c.type = CRED_TYPE_GENERIC;
    c.target_name = std::move(target);
    c.credential_blob = std::move(blob);
    c.user_name = u"sync-engine";
    c.persist = CRED_PERSIST_ENTERPRISE;
    return c;
  }

  // gtest builds a new fixture object for each test, so each starts with its own folder and no
  // vault.
  test::TempDir dir_;
  std::optional<std::string> saved_state_;
  std::optional<std::string> saved_home_;
};

// Gives 257 bytes: 255 down to 0, then one more 0. Bytes that are not valid text, and zeros at the
// end, show up any step that treats the blob as a string or cuts it at a NUL.
std::vector<std::uint8_t> every_byte() {
  std::vector<std::uint8_t> out;
  // The counter is an int because an unsigned one would never fall below 0, and the loop would not
  // end.
  for (int i = 255; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(i));
  out.push_back(0);
  return out;
}

// Starts without even a folder, so a missing vault must count as an empty one and not as an error
// of its own.
TEST_F(Vault, NothingStoredReadsAndDeletesAsNotFound) {
  EXPECT_EQ(cred_read(u"sync-engine.Yavorn Desktop Sync", CRED_TYPE_GENERIC, 0).error(),
            ERROR_NOT_FOUND);
  EXPECT_EQ(cred_delete(u"sync-engine.Yavorn Desktop Sync", CRED_TYPE_GENERIC, 0), ERROR_NOT_FOUND);
  // Looking creates nothing.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "state"));
}

TEST_F(Vault, WriteThenReadGivesEveryFieldBack) {
  Credential c = generic(u"sync-engine.Yavorn Desktop Sync", every_byte());
  // The first special character lies outside the 16-bit range and takes a surrogate pair in
  // UTF-16; the second takes one unit. Both must survive the trip through the file.
  c.comment = u"host vault \U0001F510 caf\u00e9";
  c.target_alias = u"alias";
  c.flags = CRED_FLAGS_PROMPT_NOW;
  // The first value starts with a zero byte and the second is empty, so neither may be cut short
  // or dropped.
  c.attributes = {{u"first", 0, {0, 1, 2}}, {u"second", 0, {}}};
  ASSERT_EQ(cred_write(c, 0), ERROR_SUCCESS);

  auto back = cred_read(c.target_name, CRED_TYPE_GENERIC, 0);
  ASSERT_TRUE(back.has_value()) << back.error();
  // The bound is 1970 counted in 100-nanosecond steps from 1601: 11644473600 seconds times
  // 10000000.
  EXPECT_GT(back->last_written, 116444736000000000LL);  // stamped by the write, after 1970
  // The write sets the time itself, so the expected record takes it over before the two are
  // compared as a whole.
  c.last_written = back->last_written;
  EXPECT_EQ(*back, c);
}

TEST_F(Vault, FileAndFolderAreTheUsersAlone) {
  ::umask(0);  // the modes must not depend on the caller's umask
  ASSERT_EQ(cred_write(generic(u"t", {1}), 0), ERROR_SUCCESS);
  ::umask(022);
  struct stat st {};
  ASSERT_EQ(::stat(vault_file().c_str(), &st), 0);
  // The mask drops the file-type bits that stat puts in the same field, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(vault_file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The refused calls run as root, whom permission bits normally don't stop, so the refusal has to
// come from looking at who owns the folder.
TEST_F(Vault, AFolderOfAnotherUserGetsNoSecrets) {
  ASSERT_EQ(cred_write(generic(u"t", {1}), 0), ERROR_SUCCESS);
  // The skip comes after the first write, so an ordinary user still runs that much of the test.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  const auto folder = vault_file().parent_path();
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  // An unchanged time shows that none of the refused calls rewrote the file, not even with the
  // same content.
  const auto before = std::filesystem::last_write_time(vault_file());
  EXPECT_EQ(cred_write(generic(u"t", {2}), 0), ERROR_ACCESS_DENIED);
  EXPECT_EQ(cred_write(generic(u"new", {3}), 0), ERROR_ACCESS_DENIED);
  EXPECT_EQ(cred_delete(u"t", CRED_TYPE_GENERIC, 0), ERROR_ACCESS_DENIED);
  EXPECT_EQ(std::filesystem::last_write_time(vault_file()), before);
  // The folder is handed back before reading, so the reads below show what is stored and not how a
  // foreign folder is treated.
  ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), ::getegid()), 0);
  EXPECT_EQ(cred_read(u"t", CRED_TYPE_GENERIC, 0).value().credential_blob,
            std::vector<std::uint8_t>{1});
  EXPECT_EQ(cred_read(u"new", CRED_TYPE_GENERIC, 0).error(), ERROR_NOT_FOUND);
}

// Goes through the choices in order: HOME when XDG_STATE_HOME is unset, HOME again when it is
// relative, and a failure when neither variable is there.
TEST_F(Vault, FolderFollowsTheEnvironment) {
  ::unsetenv("XDG_STATE_HOME");
  ASSERT_EQ(cred_write(generic(u"t", {1}), 0), ERROR_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "home" / ".local" / "state" / "yavorn-host" /
                                      "credentials.json"));

  // A relative XDG_STATE_HOME is ignored, as the base-directory rules say.
  ::setenv("XDG_STATE_HOME", "relative/state", 1);
  // Finding the credential written under HOME proves that the relative path was passed over; a
  // vault looked up there would have been empty.
  EXPECT_TRUE(cred_read(u"t", CRED_TYPE_GENERIC, 0).has_value());

  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("HOME");
  // With no folder to look in, a read must not claim that the credential is missing, so the code
  // differs from ERROR_NOT_FOUND.
  EXPECT_EQ(cred_read(u"t", CRED_TYPE_GENERIC, 0).error(), ERROR_NO_SUCH_LOGON_SESSION);
  EXPECT_EQ(cred_write(generic(u"t", {2}), 0), ERROR_NO_SUCH_LOGON_SESSION);
  EXPECT_EQ(cred_delete(u"t", CRED_TYPE_GENERIC, 0), ERROR_NO_SUCH_LOGON_SESSION);
}

TEST_F(Vault, SameTargetIsReplacedOthersStay) {
  ASSERT_EQ(cred_write(generic(u"one", {1}), 0), ERROR_SUCCESS);
  ASSERT_EQ(cred_write(generic(u"two", {2}), 0), ERROR_SUCCESS);
  // Target names match without regard to letter case; the later write wins.
  ASSERT_EQ(cred_write(generic(u"ONE", {9, 9}), 0), ERROR_SUCCESS);

  auto one = cred_read(u"one", CRED_TYPE_GENERIC, 0);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->credential_blob, (std::vector<std::uint8_t>{9, 9}));
  // A replacement takes over the new spelling of the name too, though the lookup used the old one.
  EXPECT_EQ(one->target_name, u"ONE");
  EXPECT_EQ(cred_read(u"two", CRED_TYPE_GENERIC, 0)->credential_blob,
            (std::vector<std::uint8_t>{2}));
  // The type is part of the key.
  EXPECT_EQ(cred_read(u"one", CRED_TYPE_DOMAIN_PASSWORD, 0).error(), ERROR_NOT_FOUND);
  // A target differing in more than case is another credential.
  EXPECT_EQ(cred_read(u"one ", CRED_TYPE_GENERIC, 0).error(), ERROR_NOT_FOUND);
}

TEST_F(Vault, DeleteRemovesOnlyItsCredentialOnce) {
  ASSERT_EQ(cred_write(generic(u"one", {1}), 0), ERROR_SUCCESS);
  ASSERT_EQ(cred_write(generic(u"two", {2}), 0), ERROR_SUCCESS);
  // Deletes under another letter case than the one stored, so deletion has to match names the way
  // reading does. The second attempt then finds nothing.
  EXPECT_EQ(cred_delete(u"One", CRED_TYPE_GENERIC, 0), ERROR_SUCCESS);
  EXPECT_EQ(cred_delete(u"one", CRED_TYPE_GENERIC, 0), ERROR_NOT_FOUND);
  EXPECT_EQ(cred_read(u"one", CRED_TYPE_GENERIC, 0).error(), ERROR_NOT_FOUND);
  EXPECT_TRUE(cred_read(u"two", CRED_TYPE_GENERIC, 0).has_value());
}

TEST_F(Vault, TextsEndAtTheirFirstNul) {
  // The length is given because building from the pointer alone would stop at the NUL: 3 letters,
  // the NUL and 3 letters make 7. Stored, the name is just "abc", and the delete below cuts its
  // own argument in the same way.
  ASSERT_EQ(cred_write(generic(std::u16string(u"abc\0def", 7), {1}), 0), ERROR_SUCCESS);
  auto back = cred_read(u"abc", CRED_TYPE_GENERIC, 0);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->target_name, u"abc");
  EXPECT_EQ(cred_delete(std::u16string(u"abc\0xyz", 7), CRED_TYPE_GENERIC, 0), ERROR_SUCCESS);
}

// With the flag set, the blob passed in is ignored in favour of the stored one while the other
// fields are still replaced. Without a stored credential there is nothing to keep, so the write
// fails with ERROR_NOT_FOUND.
TEST_F(Vault, PreserveFlagKeepsTheStoredBlob) {
  EXPECT_EQ(cred_write(generic(u"t", {5}), CRED_PRESERVE_CREDENTIAL_BLOB), ERROR_NOT_FOUND);
  ASSERT_EQ(cred_write(generic(u"t", {1, 2, 3}), 0), ERROR_SUCCESS);
  // The empty blob would wipe the stored {1, 2, 3} if the flag were not honoured.
  Credential change = generic(u"t", {});
  change.comment = u"changed";
  ASSERT_EQ(cred_write(change, CRED_PRESERVE_CREDENTIAL_BLOB), ERROR_SUCCESS);
  auto back = cred_read(u"t", CRED_TYPE_GENERIC, 0);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->credential_blob, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(back->comment, u"changed");
}

// One row of the write table: a change made to a valid credential, and the code that writing it
// must return.
struct WriteCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*change)(Credential&);
  // Passed to cred_write as its second argument; flags inside the record are set by the change
  // instead.
  std::uint32_t flags;
  std::uint32_t expected;
};

// Where a limit has two rows they sit on either side of it, as with blobs of 2560 and 2561 bytes
// or users of 513 and 514 units. The accepted row catches a check that is off by one in the strict
// direction, the refused row one that is too lax.
const WriteCase kWriteCases[] = {
    {"blob at the limit", [](Credential& c) { c.credential_blob.assign(2560, 7); }, 0,
     ERROR_SUCCESS},
    {"blob over the limit", [](Credential& c) { c.credential_blob.assign(2561, 7); }, 0,
     ERROR_INVALID_PARAMETER},
    {"target at the limit", [](Credential& c) { c.target_name.assign(32767, u'x'); }, 0,
     ERROR_SUCCESS},
    {"target over the limit", [](Credential& c) { c.target_name.assign(32768, u'x'); }, 0,
     ERROR_INVALID_PARAMETER},
    {"empty target", [](Credential& c) { c.target_name.clear(); }, 0, ERROR_INVALID_PARAMETER},
    {"target of a NUL only", [](Credential& c) { c.target_name = std::u16string(1, u'\0'); }, 0,
     ERROR_INVALID_PARAMETER},
    {"user at the limit", [](Credential& c) { c.user_name.assign(513, u'u'); }, 0, ERROR_SUCCESS},
    {"user over the limit", [](Credential& c) { c.user_name.assign(514, u'u'); }, 0,
     ERROR_INVALID_PARAMETER},
    {"comment over the limit", [](Credential& c) { c.comment.assign(257, u'c'); }, 0,
     ERROR_INVALID_PARAMETER},
    {"alias at the limit", [](Credential& c) { c.target_alias.assign(256, u'a'); }, 0,
     ERROR_SUCCESS},
    {"alias over the limit", [](Credential& c) { c.target_alias.assign(257, u'a'); }, 0,
     ERROR_INVALID_PARAMETER},
    {"too many attributes",
     [](Credential& c) {
       c.attributes.assign(65, CredentialAttribute{u"k", 0, {}});
     },
     0, ERROR_INVALID_PARAMETER},
    {"attribute value over the limit",
     [](Credential& c) {
       // One byte more than 256. The keyword is valid, so the size of the value is what gets
       // refused.
       c.attributes = {{u"k", 0, std::vector<std::uint8_t>(257, 1)}};
     },
     0, ERROR_INVALID_PARAMETER},
    {"attribute without keyword",
     [](Credential& c) {
       c.attributes = {{u"", 0, {}}};
     },
     0, ERROR_INVALID_PARAMETER},
    {"persist out of range", [](Credential& c) { c.persist = 4; }, 0, ERROR_INVALID_PARAMETER},
    {"type zero", [](Credential& c) { c.type = 0; }, 0, ERROR_INVALID_PARAMETER},
    {"type past the last", [](Credential& c) { c.type = CRED_TYPE_MAXIMUM; }, 0,
     ERROR_INVALID_PARAMETER},
    {"domain type", [](Credential& c) { c.type = CRED_TYPE_DOMAIN_PASSWORD; }, 0,
     ERROR_NOT_SUPPORTED},
    {"unknown record flag", [](Credential& c) { c.flags = 0x8; }, 0, ERROR_INVALID_FLAGS},
    {"user-name target on a generic credential",
     [](Credential& c) { c.flags = CRED_FLAGS_USERNAME_TARGET; }, 0, ERROR_INVALID_PARAMETER},
    {"unknown call flag", [](Credential&) {}, 0x2, ERROR_INVALID_FLAGS},
    {"unpaired surrogate in the target", [](Credential& c) { c.target_name = u"t\xD800"; }, 0,
     ERROR_INVALID_PARAMETER},
};

TEST_F(Vault, WriteEnforcesTheCallsLimits) {
  for (const auto& wc : kWriteCases) {
    SCOPED_TRACE(wc.name);
    // Written anew in each round, because an accepted row may have replaced "t" in the round
    // before. Its blob {42} differs from the {1} tried next, so a refused write that still got
    // through would show.
    Credential stored = generic(u"t", {42});
    ASSERT_EQ(cred_write(stored, 0), ERROR_SUCCESS);
    Credential c = generic(u"t", {1});
    wc.change(c);
    EXPECT_EQ(cred_write(c, wc.flags), wc.expected);
    if (wc.expected != ERROR_SUCCESS) {
      // A refused write leaves what was stored.
      auto back = cred_read(u"t", CRED_TYPE_GENERIC, 0);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->credential_blob, stored.credential_blob);
    } else {
      // Looks the credential up under the changed name, since some rows replace the target. The
      // write's time is copied over before the full comparison.
      auto back = cred_read(c.target_name, CRED_TYPE_GENERIC, 0);
      ASSERT_TRUE(back.has_value());
      c.last_written = back->last_written;
      EXPECT_EQ(*back, c);
      // Rows that changed the target leave a second credential beside "t"; it is removed so that
      // later rows start from the same vault.
      if (c.target_name != u"t") {
        EXPECT_EQ(cred_delete(c.target_name, CRED_TYPE_GENERIC, 0), ERROR_SUCCESS);
      }
    }
  }
}

// Runs each bad argument through both read and delete, which must refuse it with the same code.
TEST_F(Vault, LookupsCheckTheirArguments) {
  struct Case {
    std::u16string target;
    std::uint32_t type;
    std::uint32_t flags;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {u"t", CRED_TYPE_GENERIC, 1, ERROR_INVALID_FLAGS},
      {u"t", 0, 0, ERROR_INVALID_PARAMETER},
      {u"t", CRED_TYPE_MAXIMUM, 0, ERROR_INVALID_PARAMETER},
      {u"", CRED_TYPE_GENERIC, 0, ERROR_INVALID_PARAMETER},
      {std::u16string(32768, u'x'), CRED_TYPE_GENERIC, 0, ERROR_INVALID_PARAMETER},
  };
  // The first case names this credential with its right type and only the flag wrong, so a delete
  // that ignored the flag would remove it and fail the last check.
  ASSERT_EQ(cred_write(generic(u"t", {1}), 0), ERROR_SUCCESS);
  for (const auto& c : cases) {
    EXPECT_EQ(cred_read(c.target, c.type, c.flags).error(), c.expected);
    EXPECT_EQ(cred_delete(c.target, c.type, c.flags), c.expected);
  }
  EXPECT_TRUE(cred_read(u"t", CRED_TYPE_GENERIC, 0).has_value());
}

// The files of the vault's folder other than the vault and its lock.
std::vector<std::string> others_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  // Throws if the folder does not exist, so callers need a vault folder in place first.
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const auto name = e.path().filename().string();
    if (name != "credentials.json" && name != "credentials.json.lock") names.push_back(name);
  }
  // Directory order is unspecified; sorting lets two listings be compared directly.
  std::sort(names.begin(), names.end());
  return names;
}

// Whichever call meets an unreadable vault sets it aside and goes on with an empty one: a
// vault that stays unreadable would refuse every sign-in and sign-out for good.
TEST_F(Vault, AnUnreadableVaultIsSetAsideAndEveryCallGoesOn) {
  struct Call {
    const char* name;
    std::function<void()> run;
  };
  // The expected codes are those of an empty vault. "t" was stored before the damage, so finding
  // it would mean that old content was still in use.
  const std::vector<Call> calls = {
      {"read", [] { EXPECT_EQ(cred_read(u"t", CRED_TYPE_GENERIC, 0).error(), ERROR_NOT_FOUND); }},
      {"write", [] { EXPECT_EQ(cred_write(generic(u"u", {2}), 0), ERROR_SUCCESS); }},
      {"delete", [] { EXPECT_EQ(cred_delete(u"t", CRED_TYPE_GENERIC, 0), ERROR_NOT_FOUND); }},
  };
  // Being valid JSON is not enough: an entry holding just a type, or a version of 2, counts as
  // unreadable in the same way as text that is no JSON.
  const std::vector<std::string> damaged = {"{\"version\":1,\"credentials\":[{\"type\":1}]}",
                                            "not json", "{\"version\":2,\"credentials\":[]}", ""};
  for (const Call& call : calls) {
    for (const std::string& text : damaged) {
      SCOPED_TRACE(std::string(call.name) + " of " + text);
      // Clears what the previous round set aside; without this the count of one kept file would
      // fail from the second round on.
      std::filesystem::remove_all(vault_file().parent_path());
      // Creates the folder with its vault, which the next line then overwrites with the damaged
      // text.
      ASSERT_EQ(cred_write(generic(u"t", {1}), 0), ERROR_SUCCESS);
      test::write_file(vault_file(), text);
      ::chmod(vault_file().c_str(), 0644);
      // Started after the setup write, so that the one expected warning comes from the call under
      // test.
      cfapi::test_support::LogCapture log;
      call.run();
      const auto warnings = log.lines_with(" WARN yavorn_host::credentials: ");
      ASSERT_EQ(warnings.size(), 1u);
      // The damaged file is kept whole, the user's alone, and the warning names it.
      const auto kept = others_in(vault_file().parent_path());
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_TRUE(kept[0].starts_with("credentials.json.unreadable-")) << kept[0];
      const auto aside = vault_file().parent_path() / kept[0];
      EXPECT_EQ(test::read_file(aside), text);
      struct stat st {};
      ASSERT_EQ(::stat(aside.c_str(), &st), 0);
      // The file was made 0644 just before, so setting it aside must also tighten its mode. The
      // wider mask takes in the set-id and sticky bits as well.
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_NE(warnings[0].find(aside.string()), std::string::npos) << warnings[0];
      // The vault is empty from then on, and works.
      EXPECT_EQ(cred_read(u"t", CRED_TYPE_GENERIC, 0).error(), ERROR_NOT_FOUND);
      EXPECT_EQ(cred_write(generic(u"v", {3}), 0), ERROR_SUCCESS);
      EXPECT_EQ(cred_read(u"v", CRED_TYPE_GENERIC, 0)->credential_blob,
                (std::vector<std::uint8_t>{3}));
      // The listing is the same after a read, a write and another read, so the recovery did not
      // happen again.
      EXPECT_EQ(others_in(vault_file().parent_path()), kept) << "set aside once";
    }
  }
}

TEST_F(Vault, ASecondUnreadableVaultIsKeptBesideTheFirst) {
  // Each read moves the bad file away, leaving the name free for the next round's text.
  for (const char* text : {"first", "second"}) {
    test::write_file(vault_file(), text);
    EXPECT_EQ(cred_read(u"t", CRED_TYPE_GENERIC, 0).error(), ERROR_NOT_FOUND);
  }
  const auto kept = others_in(vault_file().parent_path());
  ASSERT_EQ(kept.size(), 2u);
  std::vector<std::string> texts;
  // The names do not tell which file came first, so the contents are collected and sorted instead.
  for (const auto& name : kept) texts.push_back(test::read_file(vault_file().parent_path() / name));
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second"}));
}

// Recovery is for a vault that was read and made no sense. Here nothing could be read, so calls
// must fail and leave things in place: treating it as empty could hide credentials that are still
// there.
TEST_F(Vault, AVaultThatCannotBeOpenedIsAFailureNotARecovery) {
  ASSERT_EQ(cred_write(generic(u"t", {1}), 0), ERROR_SUCCESS);
  std::filesystem::remove(vault_file());
  // A folder under the vault's name cannot be read as a file, and unlike a file without
  // permissions it stops root too.
  std::filesystem::create_directory(vault_file());
  EXPECT_NE(cred_read(u"t", CRED_TYPE_GENERIC, 0).error(), ERROR_NOT_FOUND);
  EXPECT_NE(cred_write(generic(u"t", {2}), 0), ERROR_SUCCESS);
  EXPECT_TRUE(std::filesystem::is_directory(vault_file()));
  EXPECT_TRUE(others_in(vault_file().parent_path()).empty());
}

TEST_F(Vault, WriteThatFailsBeforeItsRenameLeavesTheOldFileWhole) {
  ASSERT_EQ(cred_write(generic(u"t", {1}), 0), ERROR_SUCCESS);
  const auto before = test::read_file(vault_file());
  // Strikes at the commit step inside the write, not at its start. The fault is armed as an
  // HRESULT, and the call must hand back the bare Win32 code.
  faults::inject("CredWriteW.commit", hresult_from_win32(ERROR_DISK_FULL));
  EXPECT_EQ(cred_write(generic(u"t", {2}), 0), ERROR_DISK_FULL);
  EXPECT_EQ(test::read_file(vault_file()), before);
  EXPECT_EQ(cred_read(u"t", CRED_TYPE_GENERIC, 0)->credential_blob, (std::vector<std::uint8_t>{1}));
  // Only the vault and its lock are left in the folder.
  std::vector<std::string> names;
  // Lists the folder directly because others_in would leave out the two names that must be found
  // here.
  for (const auto& e : std::filesystem::directory_iterator(vault_file().parent_path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"credentials.json", "credentials.json.lock"}));
}

TEST_F(Vault, InjectedFaultsComeBackAsTheCallsCodes) {
  // With the credential present, the codes below can come only from the faults, and the last read
  // can show that neither the failed write nor the failed delete touched it.
  ASSERT_EQ(cred_write(generic(u"t", {1}), 0), ERROR_SUCCESS);
  faults::inject("CredReadW", hresult_from_win32(ERROR_NO_SUCH_LOGON_SESSION));
  faults::inject("CredWriteW", hresult_from_win32(ERROR_NO_SUCH_LOGON_SESSION));
  faults::inject("CredDeleteW", hresult_from_win32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(cred_read(u"t", CRED_TYPE_GENERIC, 0).error(), ERROR_NO_SUCH_LOGON_SESSION);
  EXPECT_EQ(cred_write(generic(u"t", {2}), 0), ERROR_NO_SUCH_LOGON_SESSION);
  EXPECT_EQ(cred_delete(u"t", CRED_TYPE_GENERIC, 0), ERROR_ACCESS_DENIED);
  // Each fault was spent on one call; the credential is untouched.
  EXPECT_EQ(cred_read(u"t", CRED_TYPE_GENERIC, 0)->credential_blob, (std::vector<std::uint8_t>{1}));
}

// A writer killed between creating its temp file and renaming it leaves the whole vault, the
// refresh token included, in that file. The next write or delete removes it; a reader never
// trips over it.
TEST_F(Vault, TempFilesOfWritersThatAreGoneGoWithTheNextWrite) {
  const auto folder = [&] { return vault_file().parent_path(); };
  // Names that count as temp files: the vault's name, ".tmp-" and two numbers joined by a dash.
  const std::vector<std::string> stale = {"credentials.json.tmp-1-2",
                                          "credentials.json.tmp-4242-3853215593"};
  // Near misses that must stay: no numbers at all, a second part that is not a number, another
  // ending, and another file's name in front.
  const std::vector<std::string> foreign = {"credentials.json.tmp-", "credentials.json.tmp-1-x",
                                            "credentials.json.bak", "other.json.tmp-1-2"};
  struct Call {
    const char* name;
    // The returned code is dropped by the loop, since it differs between the calls and only the
    // clean-up matters here.
    std::function<std::uint32_t()> run;
  };
  // The last call finds nothing to delete and still has to clean up, so the sweep may not depend
  // on the vault being changed.
  const std::vector<Call> calls = {
      {"write", [] { return cred_write(generic(u"u", {2}), 0); }},
      {"delete", [] { return cred_delete(u"t", CRED_TYPE_GENERIC, 0); }},
      {"delete of nothing", [] { return cred_delete(u"nothing", CRED_TYPE_GENERIC, 0); }},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    // This write sweeps as well, so the stale files are planted after it. It also brings back "t"
    // after the round that deleted it.
    ASSERT_EQ(cred_write(generic(u"t", {1}), 0), ERROR_SUCCESS);
    const auto before = test::read_file(vault_file());
    for (const auto& name : stale) test::write_file(folder() / name, before);
    for (const auto& name : foreign) test::write_file(folder() / name, "keep");
    EXPECT_EQ(cred_read(u"t", CRED_TYPE_GENERIC, 0)->credential_blob,
              (std::vector<std::uint8_t>{1}));
    // Reading leaves the files alone; they must still be there so that the next call can be seen
    // to remove them.
    for (const auto& name : stale) EXPECT_TRUE(std::filesystem::exists(folder() / name));
    (void)call.run();
    for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(folder() / name)) << name;
    for (const auto& name : foreign) EXPECT_TRUE(std::filesystem::exists(folder() / name)) << name;
  }
}

// Runs `body` in a child process and returns its exit status.
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // _exit skips destructors and exit handlers, so the child cannot tear down the fixture or the
  // test run it copied from the parent.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status and is reported as 255, so a crash is not taken
  // for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST_F(Vault, CredentialOutlivesTheProcessThatWroteIt) {
  const auto blob = every_byte();
  ASSERT_EQ(in_child([&] {
              // Turned into 0 or 1 because the error code itself might not fit into an exit
              // status.
              return cred_write(generic(u"sync-engine.Yavorn Desktop Sync", blob), 0) ==
                             ERROR_SUCCESS
                         ? 0
                         : 1;
            }),
            0);
  // This process never wrote it: what it reads came through the file.
  auto back = cred_read(u"sync-engine.Yavorn Desktop Sync", CRED_TYPE_GENERIC, 0);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->credential_blob, blob);

  // And a later process deletes it for everyone.
  ASSERT_EQ(in_child([] {
              // The parent has already read the credential once, so the read that follows would
              // also expose a copy kept in memory.
              return cred_delete(u"sync-engine.Yavorn Desktop Sync", CRED_TYPE_GENERIC, 0) ==
                             ERROR_SUCCESS
                         ? 0
                         : 1;
            }),
            0);
  EXPECT_EQ(cred_read(u"sync-engine.Yavorn Desktop Sync", CRED_TYPE_GENERIC, 0).error(),
            ERROR_NOT_FOUND);
}

// All credentials share one file, so a write has to carry over what the others stored. If two
// processes did that without taking turns, the later one would drop the earlier one's credential;
// 4 writers with 8 names each must leave all 32.
TEST_F(Vault, ConcurrentWritersFromSeveralProcessesLoseNothing) {
  constexpr int kWriters = 4;
  constexpr int kEach = 8;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        // Writer 1 and item 2 give "wbC" with the blob {1, 2}. Writer and item have their own
        // positions, so no two names match even when letter case is ignored.
        const auto name = u"w" + std::u16string(1, static_cast<char16_t>(u'a' + w)) +
                          std::u16string(1, static_cast<char16_t>(u'A' + i));
        if (cred_write(generic(name, {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(i)}),
                       0) != ERROR_SUCCESS) {
          ++failures;
        }
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    // Reached by the parent alone, as the child has exited above. All children are started before
    // any is waited for, so that their writes can overlap.
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An EXPECT rather than an ASSERT, so that the remaining children are still waited for after
    // one has failed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) {
      // Built exactly as in the children, so the blob shows whether each name still holds its own
      // writer's data.
      const auto name = u"w" + std::u16string(1, static_cast<char16_t>(u'a' + w)) +
                        std::u16string(1, static_cast<char16_t>(u'A' + i));
      auto back = cred_read(name, CRED_TYPE_GENERIC, 0);
      ASSERT_TRUE(back.has_value()) << "writer " << w << " item " << i;
      EXPECT_EQ(back->credential_blob, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(w),
                                                                  static_cast<std::uint8_t>(i)}));
    }
  }
}

}  // namespace
}  // namespace yavorn::host
