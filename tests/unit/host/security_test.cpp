// The security functions: the user's SID, ACL building, DACL records on items with their
// explicit and inherited entries, and inheritance into new items.
#include "host/files/security.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/common/codes.h"
#include "host/common/faults.h"
#include "host/files/fs.h"
#include "support/temp_dir.h"

namespace yavorn::host::security {
namespace {

using Ace = std::vector<std::uint8_t>;

// With neither protection flag, a write leaves the protection and the inherited entries as they
// are. The same value serves for reads.
constexpr std::uint32_t kDaclOnly = DACL_SECURITY_INFORMATION;
constexpr std::uint32_t kUnprotected =
    DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION;
constexpr std::uint32_t kProtected =
    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;

// For texts known to be valid, as the result is taken without a check.
Sid sid(std::string_view text) {
  return convert_string_sid_to_sid(text).value();
}

// The entries of an item's DACL, as GetNamedSecurityInfoW reads them.
std::vector<Ace> entries_of(const std::string& path) {
  auto descriptor = get_named_security_info(path, SE_FILE_OBJECT, kDaclOnly);
  EXPECT_TRUE(descriptor) << path;
  // An empty list can mean a failed read, an absent DACL or one with no entries; only the failed
  // read is reported here.
  if (!descriptor || !descriptor->dacl) return {};
  std::vector<Ace> out;
  for (std::uint32_t i = 0; i < acl_entry_count(*descriptor->dacl); ++i) {
    const auto ace = get_ace(*descriptor->dacl, i).value();
    out.emplace_back(ace.begin(), ace.end());
  }
  return out;
}

// Also false when the DACL cannot be read, so the tests pair a false answer with a check of the
// entries.
bool is_protected(const std::string& path) {
  auto descriptor = get_named_security_info(path, SE_FILE_OBJECT, kDaclOnly);
  return descriptor && (get_security_descriptor_control(*descriptor) & SE_DACL_PROTECTED) != 0;
}

// Returns a plain Win32 code, 0 for success, whereas check_create returns an HRESULT.
std::uint32_t set_dacl(const std::string& path, std::uint32_t information, std::vector<Ace> aces) {
  Acl acl;
  acl.aces = std::move(aces);
  return set_named_security_info(path, SE_FILE_OBJECT, information, &acl);
}

TEST(SecuritySid, TheUserIsTheUnixUserOfTheProcess) {
  const Sid user = process_user_sid();
  const auto text = convert_sid_to_string_sid(user);
  ASSERT_TRUE(text);
  // For effective user id 1000 the text is S-1-22-1-1000. It is plain ASCII, so widening it
  // character by character gives the UTF-16 form.
  const std::string expected = "S-1-22-1-" + std::to_string(::geteuid());
  EXPECT_EQ(*text, std::u16string(expected.begin(), expected.end()));
  EXPECT_EQ(sid(expected), user);
  EXPECT_TRUE(is_valid_sid(user));
  EXPECT_EQ(get_length_sid(user), user.size());

  auto token = open_process_token(TOKEN_QUERY);
  ASSERT_TRUE(token);
  std::uint32_t needed = 0;
  // The usual two calls: the first, without a buffer, fails but reports the size needed, which the
  // second passes in. That size exceeds the SID's own length because the result holds more than
  // the SID.
  EXPECT_EQ(get_token_information(*token, TOKEN_USER_CLASS, nullptr, 0, &needed),
            hresult_from_win32(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_GT(needed, user.size());
  TokenUser token_user;
  ASSERT_EQ(get_token_information(*token, TOKEN_USER_CLASS, &token_user, needed, &needed), S_OK);
  EXPECT_EQ(token_user.sid, user);
  EXPECT_EQ(get_token_information(*token, 2, &token_user, needed, &needed), E_INVALIDARG);
  // A token opened without query access is refused outright.
  EXPECT_EQ(open_process_token(0).error(), E_ACCESSDENIED);
}

TEST(SecuritySid, TextFormsRoundTripAndBadOnesAreRefused) {
  for (const char* text : {"S-1-1-0", "S-1-5-32-544", "S-1-22-1-1000", "S-1-5-21-1-2-3-1001"}) {
    const auto binary = convert_string_sid_to_sid(text);
    ASSERT_TRUE(binary) << text;
    const auto back = convert_sid_to_string_sid(*binary).value();
    EXPECT_EQ(std::string(back.begin(), back.end()), text);
  }
  const std::int32_t invalid = hresult_from_win32(ERROR_INVALID_SID);
  // Each text breaks one rule: too few parts, a revision other than 1, a part that is no number or
  // is empty. The last one holds 4294967296, one more than a 32-bit sub-authority can store.
  for (const char* text :
       {"", "S-1", "S-2-1-0", "S-1-x", "S-1-1--0", "S-1-1-0-", "S-1-1-4294967296"}) {
    EXPECT_EQ(convert_string_sid_to_sid(text).error(), invalid) << text;
  }
  // The bytes claim revision 1 and two sub-authorities, which takes 8 + 2 * 4 = 16 bytes, but only
  // three are there.
  EXPECT_EQ(convert_sid_to_string_sid(std::vector<std::uint8_t>{1, 2, 0}).error(), invalid);
  // Eight bytes is the right length for a SID with no sub-authorities, so the revision alone makes
  // it invalid, and the length reported is 0.
  EXPECT_EQ(get_length_sid(std::vector<std::uint8_t>{2, 0, 0, 0, 0, 0, 0, 0}), 0u) << "revision 2";
}

TEST(SecurityAcl, SetEntriesOrdersDeniesFirstAndKeepsInheritedLast) {
  const Sid user = process_user_sid();
  const Sid other = sid("S-1-22-1-4242");
  Acl old;
  // The inherited entry is placed first on purpose, so the result shows that the entries are put
  // in order rather than just appended.
  old.aces = {make_ace(ACCESS_ALLOWED_ACE_TYPE, INHERITED_ACE, 0x1, other),
              make_ace(ACCESS_ALLOWED_ACE_TYPE, 0, 0x1F01FF, user),
              make_ace(ACCESS_ALLOWED_ACE_TYPE, 0, 0x1, other)};
  ExplicitAccess deny_rule;
  deny_rule.access_permissions = 0x6;
  deny_rule.access_mode = DENY_ACCESS;
  deny_rule.trustee.sid = user;
  ExplicitAccess revoke;
  revoke.access_mode = REVOKE_ACCESS;
  revoke.trustee.sid = other;
  const ExplicitAccess requests[] = {deny_rule, revoke};
  // The new deny goes to the front, and the user's explicit allow survives beside it. The revoke
  // removes the other user's explicit entry but not the inherited one, which leaves three.
  const auto acl = set_entries_in_acl(requests, &old);
  ASSERT_TRUE(acl);
  ASSERT_EQ(acl_entry_count(*acl), 3u);
  EXPECT_EQ(acl->aces[0], make_ace(ACCESS_DENIED_ACE_TYPE, 0, 0x6, user));
  EXPECT_EQ(acl->aces[1], make_ace(ACCESS_ALLOWED_ACE_TYPE, 0, 0x1F01FF, user));
  EXPECT_EQ(acl->aces[2], old.aces[0]) << "inherited entries stay, last";
  EXPECT_EQ(get_ace(*acl, 3).error(), E_INVALIDARG);

  ExplicitAccess bad = deny_rule;
  // Nine sub-authorities are claimed in a SID of two bytes. The error is a plain Win32 code, while
  // get_ace and initialize_acl report HRESULTs.
  bad.trustee.sid = {1, 9};
  EXPECT_EQ(set_entries_in_acl(std::span(&bad, 1), nullptr).error(), ERROR_INVALID_PARAMETER);
  // The buffer must hold at least the header; exactly the header is enough for an empty ACL, as
  // the last check shows.
  EXPECT_EQ(initialize_acl(ACL_HEADER_SIZE - 1, ACL_REVISION).error(),
            hresult_from_win32(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(initialize_acl(ACL_HEADER_SIZE, 3).error(), E_INVALIDARG);
  EXPECT_EQ(acl_entry_count(initialize_acl(ACL_HEADER_SIZE, ACL_REVISION).value()), 0u);
}

// Two nested folders without DACL records let a test set rules on the parent and watch the child.
// Rules for the process's own user are the ones that check_create is expected to enforce; the
// other SID marks entries that should not affect it.
class SecurityItems : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_ = (dir_.path() / "parent").string();
    folder_ = parent_ + "/folder";
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { faults::clear(); }

  test::TempDir dir_;
  std::string parent_;
  std::string folder_;
  const Sid user_ = process_user_sid();
  const Sid other_ = sid("S-1-22-1-4242");
};

TEST_F(SecurityItems, AnItemWithoutARecordHasAnEmptyUnprotectedDacl) {
  auto descriptor = get_named_security_info(folder_, SE_FILE_OBJECT, kDaclOnly);
  ASSERT_TRUE(descriptor);
  ASSERT_TRUE(descriptor->dacl);
  EXPECT_EQ(acl_entry_count(*descriptor->dacl), 0u);
  // Both bits are masked and compared with the present bit alone, so this also proves that the
  // protected bit is clear.
  EXPECT_EQ(get_security_descriptor_control(*descriptor) & (SE_DACL_PRESENT | SE_DACL_PROTECTED),
            SE_DACL_PRESENT);
  // A missing last part is reported as file not found, a missing folder above it as path not
  // found.
  EXPECT_EQ(get_named_security_info(folder_ + "/none", SE_FILE_OBJECT, kDaclOnly).error(),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(get_named_security_info(folder_ + "/none/x", SE_FILE_OBJECT, kDaclOnly).error(),
            ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(get_named_security_info(folder_, 2, kDaclOnly).error(), ERROR_INVALID_PARAMETER);
}

TEST_F(SecurityItems, WritingReplacesExplicitEntriesAndKeepsInheritedOnes) {
  const Ace inherited = make_ace(ACCESS_ALLOWED_ACE_TYPE, INHERITED_ACE, 0x1, other_);
  SecurityDescriptor written;
  written.dacl = Acl{};
  written.dacl->aces = {make_ace(ACCESS_ALLOWED_ACE_TYPE, 0, 0x1F01FF, user_), inherited};
  // Stored directly, because set_dacl does not take inherited entries from its caller and could
  // not set up this state.
  ASSERT_EQ(write_dacl_record(folder_, written), 0u);

  const Ace rule = make_ace(ACCESS_DENIED_ACE_TYPE, 0, 0x6, user_);
  // An entry flagged inherited in the new ACL is not taken: inheritance is the parent's.
  const Ace smuggled = make_ace(ACCESS_DENIED_ACE_TYPE, INHERITED_ACE, 0x6, other_);
  // The folder was not protected before, so the unprotect flag changes nothing: the stored
  // inherited entry stays, although the parent has no entries to pass on yet.
  ASSERT_EQ(set_dacl(folder_, kUnprotected, {rule, smuggled}), 0u);
  EXPECT_EQ(entries_of(folder_), (std::vector<Ace>{rule, inherited}));
  // An empty list clears the explicit entries and leaves the inherited one.
  ASSERT_EQ(set_dacl(folder_, kUnprotected, {}), 0u);
  EXPECT_EQ(entries_of(folder_), (std::vector<Ace>{inherited}));
  ASSERT_EQ(set_dacl(folder_, kDaclOnly, {rule}), 0u) << "neither flag keeps both as they are";
  EXPECT_EQ(entries_of(folder_), (std::vector<Ace>{rule, inherited}));
  EXPECT_FALSE(is_protected(folder_));

  // Protection cuts the inherited entries off; unprotecting lets the parent's flow in again.
  ASSERT_EQ(set_dacl(parent_, kUnprotected,
                     {make_ace(ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, 0x20, other_),
                      make_ace(ACCESS_ALLOWED_ACE_TYPE, 0, 0x40, other_)}),
            0u);
  // Protecting drops the stored inherited entry for good, not just for as long as the protection
  // lasts.
  ASSERT_EQ(set_dacl(folder_, kProtected, {rule}), 0u);
  EXPECT_TRUE(is_protected(folder_));
  EXPECT_EQ(entries_of(folder_), (std::vector<Ace>{rule}));
  // Inheritance is now worked out anew from the parent. Its 0x20 entry arrives marked as
  // inherited, the 0x40 entry has no inherit flag and stays behind, and the old 0x1 entry does not
  // return.
  ASSERT_EQ(set_dacl(folder_, kUnprotected, {rule}), 0u);
  EXPECT_FALSE(is_protected(folder_));
  EXPECT_EQ(
      entries_of(folder_),
      (std::vector<Ace>{rule, make_ace(ACCESS_ALLOWED_ACE_TYPE,
                                       INHERITED_ACE | CONTAINER_INHERIT_ACE, 0x20, other_)}));

  EXPECT_EQ(set_dacl(folder_ + "/none", kUnprotected, {rule}), ERROR_FILE_NOT_FOUND);
}

TEST_F(SecurityItems, ARecordThatDoesNotParseIsAnErrorUntilOverwritten) {
  // A working deny rule comes first, so the later success of check_create shows that a damaged
  // record no longer enforces anything.
  ASSERT_EQ(set_dacl(folder_, kUnprotected, {make_ace(ACCESS_DENIED_ACE_TYPE, 0, 0x6, user_)}), 0u);
  for (const std::string value :
       {"vyavorn-dacl 1\nprotected 2\n", "vgarbage", "vyavorn-dacl 1\nprotected 0\nace 0100\n",
        "vyavorn-dacl 1\nprotected 0\nace zz\n"}) {
    // Writes the attribute directly, with flags 0 so that an existing value is replaced.
    ASSERT_EQ(::lsetxattr(folder_.c_str(), "user.yavorn.dacl", value.data(), value.size(), 0), 0);
    EXPECT_EQ(get_named_security_info(folder_, SE_FILE_OBJECT, kDaclOnly).error(),
              ERROR_INVALID_DATA)
        << value;
    // It refuses nothing: a DACL that cannot be read denies no creation.
    EXPECT_EQ(check_create(folder_, false), S_OK);
  }
  const Ace rule = make_ace(ACCESS_DENIED_ACE_TYPE, 0, 0x6, user_);
  // Writing does not need the old record to be readable, which makes it the way out of a damaged
  // one.
  ASSERT_EQ(set_dacl(folder_, kUnprotected, {rule}), 0u);
  EXPECT_EQ(entries_of(folder_), (std::vector<Ace>{rule}));
}

TEST_F(SecurityItems, NewItemsInheritWhatTheirFolderPassesOn) {
  const Ace to_files = make_ace(ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE, 0x1, other_);
  const Ace to_folders = make_ace(ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, 0x2, other_);
  const Ace one_level = make_ace(ACCESS_ALLOWED_ACE_TYPE,
                                 CONTAINER_INHERIT_ACE | NO_PROPAGATE_INHERIT_ACE, 0x4, other_);
  // All three entries are explicit here; their masks 0x1, 0x2 and 0x4 identify them in the results
  // below.
  ASSERT_EQ(set_dacl(folder_, kUnprotected, {to_files, to_folders, one_level}), 0u);
  ASSERT_TRUE(fs::create_file(folder_ + "/f.txt", fs::GENERIC_WRITE, 0, fs::CREATE_NEW, 0));
  ASSERT_TRUE(fs::create_directory(folder_ + "/sub"));
  // Made after sub, since it inherits from sub's own record and not from the top folder.
  ASSERT_TRUE(fs::create_directory(folder_ + "/sub/deeper"));

  // Only the entry meant for files arrives, and it loses its inherit flag because a file has
  // nothing to pass on.
  EXPECT_EQ(entries_of(folder_ + "/f.txt"),
            (std::vector<Ace>{make_ace(ACCESS_ALLOWED_ACE_TYPE, INHERITED_ACE, 0x1, other_)}));
  // The entry for files is kept as inherit-only: it does not apply to this folder but can reach
  // files made in it. The one-level entry applies here but has lost its inherit flags.
  EXPECT_EQ(
      entries_of(folder_ + "/sub"),
      (std::vector<Ace>{
          make_ace(ACCESS_ALLOWED_ACE_TYPE, INHERITED_ACE | OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE,
                   0x1, other_),
          make_ace(ACCESS_ALLOWED_ACE_TYPE, INHERITED_ACE | CONTAINER_INHERIT_ACE, 0x2, other_),
          make_ace(ACCESS_ALLOWED_ACE_TYPE, INHERITED_ACE, 0x4, other_)}));
  // The 0x4 entry ends one level up, since sub's copy of it can no longer be inherited.
  EXPECT_EQ(
      entries_of(folder_ + "/sub/deeper"),
      (std::vector<Ace>{
          make_ace(ACCESS_ALLOWED_ACE_TYPE, INHERITED_ACE | OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE,
                   0x1, other_),
          make_ace(ACCESS_ALLOWED_ACE_TYPE, INHERITED_ACE | CONTAINER_INHERIT_ACE, 0x2, other_)}));
}

TEST_F(SecurityItems, TheDenyRuleIsNotPassedOnWithoutInheritance) {
  // With no inherit flags the entry applies to this folder alone, and check_create refuses there
  // for both values of its second argument.
  ASSERT_EQ(set_dacl(folder_, kUnprotected, {make_ace(ACCESS_DENIED_ACE_TYPE, 0, 0x6, user_)}), 0u);
  EXPECT_EQ(check_create(folder_, false), E_ACCESSDENIED);
  EXPECT_EQ(check_create(folder_, true), E_ACCESSDENIED);
  EXPECT_EQ(check_create(parent_, false), S_OK);
  // An existing subfolder is untouched by its parent's rule.
  std::filesystem::create_directories(folder_ + "/existing");
  // The subfolder was made through the standard library, with no record written for it, so its
  // parent's deny is not applied to it.
  EXPECT_EQ(check_create(folder_ + "/existing", false), S_OK);
}

TEST_F(SecurityItems, TheRuleStaysWithTheFolderAndNotWithACopy) {
  const Ace rule = make_ace(ACCESS_DENIED_ACE_TYPE, 0, 0x6, user_);
  ASSERT_EQ(set_dacl(folder_, kUnprotected, {rule}), 0u);
  const std::string copy = parent_ + "/copy";
  const std::string command = "cp -a '" + folder_ + "' '" + copy + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Proves that the attribute did reach the copy. The empty list that follows therefore means that
  // the record is not accepted there, not that it is absent.
  ASSERT_GT(::lgetxattr(copy.c_str(), "user.yavorn.dacl", nullptr, 0), 0)
      << "cp -a keeps attributes";
  EXPECT_TRUE(entries_of(copy).empty());
  EXPECT_EQ(check_create(copy, false), S_OK);
  EXPECT_TRUE(fs::create_file(copy + "/new.txt", fs::GENERIC_WRITE, 0, fs::CREATE_NEW, 0));

  // The folder itself keeps it, under a new name too.
  const std::string moved = parent_ + "/moved";
  // A rename keeps the same inode with its attributes, whereas the copy is a new item.
  std::filesystem::rename(folder_, moved);
  EXPECT_EQ(entries_of(moved), (std::vector<Ace>{rule}));
  EXPECT_EQ(check_create(moved, false), E_ACCESSDENIED);
}

TEST_F(SecurityItems, InjectedFaultsReturnTheirWin32Code) {
  // Faults are armed with an HRESULT, but these functions return the Win32 code inside it:
  // 0x80070005 comes back as 5.
  faults::inject("SetNamedSecurityInfoW", hresult_from_win32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(set_dacl(folder_, kUnprotected, {}), ERROR_ACCESS_DENIED);
  // The fault was used up by the call before, so the same write now succeeds.
  EXPECT_EQ(set_dacl(folder_, kUnprotected, {}), 0u);
  faults::inject("GetNamedSecurityInfoW", hresult_from_win32(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(get_named_security_info(folder_, SE_FILE_OBJECT, kDaclOnly).error(),
            ERROR_NOT_ENOUGH_MEMORY);
  faults::inject("SetEntriesInAclW", hresult_from_win32(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(set_entries_in_acl({}, nullptr).error(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace yavorn::host::security
