// The deny-create rule: setting and lifting it, what counts as the agent's rule, the entries
// kept and replaced, the process user's SID, and the guard that lifts it around the agent's
// own creations.
#include "cfapi/acl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "cfapi/placeholder.h"
#include "host/common/codes.h"
#include "host/common/faults.h"
#include "host/files/fs.h"
#include "host/files/security.h"
#include "log_capture.h"
#include "support/temp_dir.h"
#include "unit/host/root_fixture.h"

namespace yavorn::cfapi {
namespace {

namespace sec = host::security;
namespace fs = host::fs;
using Ace = std::vector<std::uint8_t>;

// Writes the DACL and clears its protected state, so the parent's inheritable entries flow in
// beside the ones written.
constexpr std::uint32_t kUnprotected =
    sec::DACL_SECURITY_INFORMATION | sec::UNPROTECTED_DACL_SECURITY_INFORMATION;
// The same write, but it cuts the folder off from its parent: no inherited entry is left after it.
constexpr std::uint32_t kProtected =
    sec::DACL_SECURITY_INFORMATION | sec::PROTECTED_DACL_SECURITY_INFORMATION;

// Read straight from the security functions and not through the acl functions, so the expected
// value stays right in tests that make the acl side's reading fail. It must stand above kRule,
// because initialization within a file runs in the order of definition.
const sec::Sid kUser = sec::process_user_sid();
// Has to differ from the process user, or the "another user" case below would be the rule itself.
const sec::Sid kStranger = sec::convert_string_sid_to_sid("S-1-22-1-4242").value();

Ace ace(std::uint8_t type, std::uint8_t flags, std::uint32_t mask, const sec::Sid& sid) {
  return sec::make_ace(type, flags, mask, sid);
}
// The rule as raw bytes, for tests that need it in place without going through
// acl::set_deny_create.
const Ace kRule = ace(sec::ACCESS_DENIED_ACE_TYPE, 0, 0x6, kUser);

}  // namespace

// Entries shown readably when a comparison fails.
void PrintTo(const DaclEntry& e, std::ostream* out) {
  // GoogleTest finds PrintTo by argument-dependent lookup, which is why it stands between the two
  // unnamed namespaces and not inside one.
  std::string sid = "none";
  if (!e.sid.empty()) {
    const auto text = sec::convert_sid_to_string_sid(e.sid);
    // SID text is plain ASCII, so an element-by-element copy is enough. A SID that cannot be
    // converted prints as "bad" instead of breaking the failure message.
    sid = text ? std::string(text->begin(), text->end()) : "bad";
  }
  *out << "{type " << int{e.type} << ", flags 0x" << std::hex << int{e.flags} << ", mask 0x"
       << e.mask << std::dec << ", sid " << sid << "}";
}

namespace {

// The decoded counterpart of ace(): tests write with ace() and compare what is read back with
// entry().
DaclEntry entry(std::uint8_t type, std::uint8_t flags, std::uint32_t mask, const sec::Sid& sid) {
  return DaclEntry{type, flags, mask, sid};
}

// Writes entries onto a folder as another tool would.
void put(const std::string& folder, std::vector<Ace> aces,
         std::uint32_t information = kUnprotected) {
  // The list given replaces the folder's explicit entries as a whole, so nothing from an earlier
  // put() remains.
  sec::Acl acl;
  acl.aces = std::move(aces);
  // A fatal assertion in a helper returns from the helper only; the calling test is marked failed
  // but goes on.
  ASSERT_EQ(sec::set_named_security_info(folder, sec::SE_FILE_OBJECT, information, &acl), 0u);
}

// A new file in the folder through the file functions: 0 when it was made.
std::uint32_t create_in(const std::string& folder, const std::string& name) {
  // CREATE_NEW fails on a name that exists, so a name can be tried again after a refusal but not
  // after a success.
  auto made = fs::create_file(folder + "/" + name, fs::GENERIC_WRITE, 0, fs::CREATE_NEW, 0);
  // An error without a code becomes 0xFFFFFFFF, which matches neither 0 nor ERROR_ACCESS_DENIED.
  return made ? 0u : made.error().code.value_or(0xFFFFFFFFu);
}

// Tests look at the folder's explicit and inherited entries apart, because setting the rule
// replaces the first kind and must leave the second as it was.
class AclTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The user's SID, or the failure to read it, is kept for the whole process. Without this a
    // failure kept in one test would decide the next.
    acl::forget_process_user_sid_for_tests();
    parent_ = (dir_.path() / "parent").string();
    folder_ = parent_ + "/guarded";
    std::filesystem::create_directories(parent_);
    // The parent passes an entry down, so the folder has an inherited one of its own.
    put(parent_, {ace(sec::ACCESS_ALLOWED_ACE_TYPE, sec::CONTAINER_INHERIT_ACE, 0x1, kStranger)});
    // Made only after the parent has its inheritable entry, so that the folder takes it over at
    // creation.
    ASSERT_TRUE(fs::create_directory(folder_));
  }
  void TearDown() override {
    // SettingOrLiftingTwiceWritesOnce ends with a fault still pending, which would otherwise hit
    // the first write of a later test.
    host::faults::clear();
    acl::forget_process_user_sid_for_tests();
  }

  // Relies on acl::kept_entries leaving inherited entries out; ReadingADacl checks that on its
  // own, with 3 kept out of 4.
  std::vector<DaclEntry> explicit_entries() const {
    return acl::kept_entries(acl::read_dacl(folder_).value().entries);
  }
  // Picks by flag here instead of asking the acl functions, so the check does not lean on the code
  // under test.
  std::vector<DaclEntry> inherited_entries() const {
    std::vector<DaclEntry> out;
    // Held in a variable because a range-for directly over read_dacl(...).value().entries could
    // walk a temporary that is already gone.
    const DaclSnapshot snapshot = acl::read_dacl(folder_).value();
    for (const auto& e : snapshot.entries) {
      if (e.flags & sec::INHERITED_ACE) out.push_back(e);
    }
    return out;
  }

  test::TempDir dir_;
  std::string parent_;
  std::string folder_;
  // The parent's entry as the folder shows it: type, mask and SID unchanged, with INHERITED_ACE
  // added to the flags.
  const std::vector<DaclEntry> inherited_ = {entry(sec::ACCESS_ALLOWED_ACE_TYPE,
                                                   sec::INHERITED_ACE | sec::CONTAINER_INHERIT_ACE,
                                                   0x1, kStranger)};
};

TEST_F(AclTest, TheRuleIsOneExplicitDenyOfAddingFilesAndFoldersForTheUser) {
  // Checked first, since the later "inherited entries are kept" checks would prove nothing on a
  // folder without any.
  ASSERT_EQ(inherited_entries(), inherited_);
  ASSERT_TRUE(acl::set_deny_create(folder_, true));
  // Comparing the whole list also rules out extra entries. The mask 0x6 joins adding a file (0x2)
  // and adding a subfolder (0x4), the two creations tried below.
  EXPECT_EQ(explicit_entries(),
            (std::vector<DaclEntry>{entry(sec::ACCESS_DENIED_ACE_TYPE, 0, 0x6, kUser)}));
  EXPECT_EQ(inherited_entries(), inherited_) << "inherited entries are kept";
  EXPECT_FALSE(acl::read_dacl(folder_)->is_protected);
  EXPECT_EQ(create_in(folder_, "f"), host::ERROR_ACCESS_DENIED);
  EXPECT_EQ(fs::create_directory(folder_ + "/d").error().code, host::ERROR_ACCESS_DENIED);

  // The rule covers the folder itself only.
  std::filesystem::create_directories(folder_ + "/existing");
  // std::filesystem above does not go through the file functions that refuse, which is how the
  // subfolder comes to exist under the rule. The rule has flags 0, so the subfolder does not
  // inherit it.
  EXPECT_EQ(create_in(folder_ + "/existing", "f"), 0u);

  ASSERT_TRUE(acl::set_deny_create(folder_, false));
  EXPECT_TRUE(explicit_entries().empty());
  EXPECT_EQ(inherited_entries(), inherited_);
  EXPECT_EQ(create_in(folder_, "f"), 0u);
}

TEST_F(AclTest, SettingOrLiftingTwiceWritesOnce) {
  ASSERT_TRUE(acl::set_deny_create(folder_, true));
  // The fault serves as a detector: a write would use it up, so one still pending means that
  // nothing was written.
  host::faults::inject("SetNamedSecurityInfoW", host::E_ACCESSDENIED);
  EXPECT_TRUE(acl::set_deny_create(folder_, true));
  EXPECT_EQ(host::faults::pending("SetNamedSecurityInfoW"), 1u) << "already there: nothing written";

  // The fault left over from above meets the first real write, which is this lift. It is then
  // spent, so the next lift succeeds.
  const auto refused = acl::set_deny_create(folder_, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "SetNamedSecurityInfoW: HRESULT 0x80070005: Access is denied.");
  ASSERT_TRUE(acl::set_deny_create(folder_, false));
  host::faults::inject("SetNamedSecurityInfoW", host::E_ACCESSDENIED);
  EXPECT_TRUE(acl::set_deny_create(folder_, false));
  EXPECT_EQ(host::faults::pending("SetNamedSecurityInfoW"), 1u);
}

TEST_F(AclTest, TheAgentOwnsTheExplicitEntries) {
  // An allow entry of the user's own, added by hand, goes when the rule is set.
  put(folder_, {ace(sec::ACCESS_ALLOWED_ACE_TYPE, 0, 0x1F01FF, kUser)});
  ASSERT_TRUE(acl::set_deny_create(folder_, true));
  EXPECT_EQ(explicit_entries(),
            (std::vector<DaclEntry>{entry(sec::ACCESS_DENIED_ACE_TYPE, 0, 0x6, kUser)}));

  // ... and when the rule is lifted outright; the careful lift leaves such a folder alone.
  put(folder_, {ace(sec::ACCESS_ALLOWED_ACE_TYPE, 0, 0x1F01FF, kUser), kRule});
  // The result tells whether a rule was lifted. Here the rule shares the folder with a foreign
  // entry, so the answer is false and both entries stay.
  EXPECT_EQ(acl::remove_deny_create(folder_).value(), false);
  EXPECT_EQ(explicit_entries().size(), 2u);
  ASSERT_TRUE(acl::set_deny_create(folder_, false));
  EXPECT_TRUE(explicit_entries().empty());
  EXPECT_EQ(inherited_entries(), inherited_);
}

// Each case is a near miss of deny, flags 0, mask 0x6, process user, and differs from it in one
// field.
TEST_F(AclTest, OnlyTheExactRuleIsTheAgents) {
  struct Case {
    const char* what;
    Ace found;
  };
  const std::vector<Case> cases = {
      {"an inheritable rule",
       ace(sec::ACCESS_DENIED_ACE_TYPE, sec::OBJECT_INHERIT_ACE, 0x6, kUser)},
      {"an inherit-only rule", ace(sec::ACCESS_DENIED_ACE_TYPE,
                                   sec::INHERIT_ONLY_ACE | sec::CONTAINER_INHERIT_ACE, 0x6, kUser)},
      {"another mask", ace(sec::ACCESS_DENIED_ACE_TYPE, 0, 0x2, kUser)},
      {"a wider mask", ace(sec::ACCESS_DENIED_ACE_TYPE, 0, 0x7, kUser)},
      {"another user", ace(sec::ACCESS_DENIED_ACE_TYPE, 0, 0x6, kStranger)},
      {"an allow entry", ace(sec::ACCESS_ALLOWED_ACE_TYPE, 0, 0x6, kUser)},
  };
  for (const Case& c : cases) {
    put(folder_, {c.found});
    // Read back after the write, so the comparison is with what the folder really holds.
    const auto before = explicit_entries();
    EXPECT_EQ(acl::remove_deny_create(folder_).value(), false) << c.what;
    EXPECT_EQ(explicit_entries(), before) << c.what << ": left as it is";
    // Setting replaces the near miss with the exact rule. After the last case the folder therefore
    // holds the rule alone, which the checks after the loop start from.
    ASSERT_TRUE(acl::set_deny_create(folder_, true));
    EXPECT_EQ(explicit_entries(),
              (std::vector<DaclEntry>{entry(sec::ACCESS_DENIED_ACE_TYPE, 0, 0x6, kUser)}))
        << c.what;
  }
  // The rule alone is lifted, and then there is nothing left to lift.
  EXPECT_EQ(acl::remove_deny_create(folder_).value(), true);
  EXPECT_TRUE(explicit_entries().empty());
  EXPECT_EQ(inherited_entries(), inherited_);
  // Having nothing to lift is a plain false, not an error.
  EXPECT_EQ(acl::remove_deny_create(folder_).value(), false);
  EXPECT_EQ(acl::remove_deny_create(folder_ + "/none").value(), false)
      << "a DACL that cannot be read";
}

TEST_F(AclTest, AProtectedDaclIsWrittenUnprotected) {
  put(folder_, {kRule}, kProtected);
  ASSERT_TRUE(acl::read_dacl(folder_)->is_protected);
  ASSERT_TRUE(inherited_entries().empty());
  EXPECT_EQ(acl::remove_deny_create(folder_).value(), false)
      << "a protected DACL is not the agent's";
  EXPECT_TRUE(acl::read_dacl(folder_)->is_protected);

  ASSERT_TRUE(acl::set_deny_create(folder_, true)) << "the same entries, yet protected: written";
  EXPECT_FALSE(acl::read_dacl(folder_)->is_protected);
  EXPECT_EQ(inherited_entries(), inherited_) << "inheritance flows in again";

  // There is no explicit entry to take away here, yet the lift must still write, because the
  // protection alone is a difference.
  put(folder_, {}, kProtected);
  ASSERT_TRUE(acl::set_deny_create(folder_, false));
  EXPECT_FALSE(acl::read_dacl(folder_)->is_protected);
  EXPECT_TRUE(explicit_entries().empty());
}

TEST_F(AclTest, ReadingADacl) {
  EXPECT_FALSE(acl::read_dacl(folder_ + "/none"));
  // These bytes do not read as a SID, so the entry that carries them is expected back with mask 0
  // and no SID.
  const std::vector<std::uint8_t> bad_sid = {2, 1, 0, 0, 0, 0, 0, 5, 1, 0, 0, 0};
  put(folder_, {kRule, ace(2, 0, 0x6, kUser), ace(sec::ACCESS_ALLOWED_ACE_TYPE, 0, 0x6, bad_sid)});
  const auto snapshot = acl::read_dacl(folder_);
  ASSERT_TRUE(snapshot);
  // The three entries written plus the inherited one, which comes last; kept_entries drops that
  // one and returns 3.
  ASSERT_EQ(snapshot->entries.size(), 4u);
  EXPECT_EQ(snapshot->entries[0], entry(sec::ACCESS_DENIED_ACE_TYPE, 0, 0x6, kUser));
  // An entry that cannot be decoded stays in the list with its type and flags, and still counts as
  // a kept entry below.
  EXPECT_EQ(snapshot->entries[1], entry(2, 0, 0, {})) << "another type: no mask, no SID";
  EXPECT_EQ(snapshot->entries[2], entry(sec::ACCESS_ALLOWED_ACE_TYPE, 0, 0, {}))
      << "no SID to read";
  EXPECT_EQ(snapshot->entries[3], inherited_[0]);
  EXPECT_EQ(acl::kept_entries(snapshot->entries).size(), 3u);
}

TEST_F(AclTest, TheUsersSidIsReadOnceAndItsFailureKept) {
  EXPECT_EQ(acl::process_user_sid().value(), kUser);

  // The size query's failure is ignored; the read itself names the call.
  host::faults::inject("GetTokenInformation", host::hresult_from_win32(host::ERROR_INVALID_HANDLE),
                       2);
  // This single call uses up both faults, one in the size query and one in the read. It also shows
  // that process_user_sid reads afresh each time, or the success above would have hidden them.
  const auto failed = acl::process_user_sid();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().operation(), "GetTokenInformation");
  EXPECT_EQ(failed.error().hresult(), host::hresult_from_win32(host::ERROR_INVALID_HANDLE));
  host::faults::inject("OpenProcessToken", host::E_ACCESSDENIED);
  EXPECT_EQ(acl::process_user_sid().error().operation(), "OpenProcessToken");

  acl::forget_process_user_sid_for_tests();
  host::faults::inject("OpenProcessToken", host::E_ACCESSDENIED);
  const auto refused = acl::set_deny_create(folder_, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "could not read this process's user SID");
  // The fault is spent, so the second refusal below can only come from the kept failure.
  EXPECT_EQ(host::faults::pending("OpenProcessToken"), 0u);
  // Not read again: the failure stands for the life of the process.
  const auto again = acl::set_deny_create(folder_, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "could not read this process's user SID");
  EXPECT_TRUE(explicit_entries().empty());

  // Lifting needs no SID; the careful lift does nothing without one.
  put(folder_, {kRule});
  // Without the user's SID the rule cannot be told from someone else's entry, so it is left in
  // place.
  EXPECT_EQ(acl::remove_deny_create(folder_).value(), false);
  EXPECT_EQ(explicit_entries().size(), 1u);
  // The outright lift drops the explicit entries whoever they name, so it has no SID to compare.
  ASSERT_TRUE(acl::set_deny_create(folder_, false));
  EXPECT_TRUE(explicit_entries().empty());
}

TEST_F(AclTest, TheGuardLiftsTheRuleOnlyWhileItLives) {
  ASSERT_TRUE(acl::set_deny_create(folder_, true));
  EXPECT_EQ(create_in(folder_, "before"), host::ERROR_ACCESS_DENIED);
  {
    // The guard needs a name: an unnamed temporary would be gone at the end of the statement, and
    // the rule back before the creations below.
    const DenyCreateGuard guard = DenyCreateGuard::lift(folder_);
    EXPECT_EQ(guard.path(), folder_);
    EXPECT_EQ(create_in(folder_, "made"), 0u);
    EXPECT_TRUE(fs::create_directory(folder_ + "/sub"));
    test::write_file(dir_.path() / "outside.txt", "x");
    // Moving a file in adds a name to the folder just as creating one does, so the guard has to
    // cover it too.
    EXPECT_TRUE(fs::move((dir_.path() / "outside.txt").string(), folder_ + "/moved.txt", false));
  }
  EXPECT_EQ(explicit_entries(),
            (std::vector<DaclEntry>{entry(sec::ACCESS_DENIED_ACE_TYPE, 0, 0x6, kUser)}));
  EXPECT_EQ(inherited_entries(), inherited_);
  EXPECT_EQ(create_in(folder_, "after"), host::ERROR_ACCESS_DENIED);
  EXPECT_TRUE(fs::exists(folder_ + "/made"));

  // A folder that had no rule has one once the guard is gone.
  const std::string open_folder = parent_ + "/open";
  ASSERT_TRUE(fs::create_directory(open_folder));
  { const DenyCreateGuard guard = DenyCreateGuard::lift(open_folder); }
  // Dropping the guard sets the rule; it does not put back whatever was there before. It therefore
  // belongs only on folders that are meant to be guarded.
  EXPECT_EQ(create_in(open_folder, "f"), host::ERROR_ACCESS_DENIED);

  // Restored early, the guard does nothing more; a moved guard restores once, from its new place.
  {
    DenyCreateGuard guard = DenyCreateGuard::lift(folder_);
    guard.restore();
    EXPECT_EQ(create_in(folder_, "early"), host::ERROR_ACCESS_DENIED);
    // Takes the rule away by hand so that a second restore would show: if the guard's drop wrote
    // again, the rule would be back.
    ASSERT_TRUE(acl::set_deny_create(folder_, false));
  }
  EXPECT_TRUE(explicit_entries().empty()) << "a restored guard's drop writes nothing";
  {
    DenyCreateGuard first = DenyCreateGuard::lift(folder_);
    DenyCreateGuard second = std::move(first);
    EXPECT_EQ(second.path(), folder_);
    // The moved-from guard is still alive at this point. That the creation passes shows that the
    // move itself restored nothing.
    EXPECT_EQ(create_in(folder_, "moved-guard"), 0u);
  }
  EXPECT_EQ(create_in(folder_, "late"), host::ERROR_ACCESS_DENIED);
}

TEST_F(AclTest, TheGuardWarnsInsteadOfFailing) {
  test_support::LogCapture log;
  ASSERT_TRUE(acl::set_deny_create(folder_, true));
  host::faults::inject("SetNamedSecurityInfoW", host::E_ACCESSDENIED);
  {
    const DenyCreateGuard guard = DenyCreateGuard::lift(folder_);
    EXPECT_EQ(create_in(folder_, "f"), host::ERROR_ACCESS_DENIED) << "the rule could not be lifted";
    // Lifted for real this time, so that the guard's drop has something to write. With the rule
    // still in place the drop would write nothing and never meet the second fault.
    ASSERT_TRUE(acl::set_deny_create(folder_, false));
    host::faults::inject("SetNamedSecurityInfoW", host::E_ACCESSDENIED);
  }
  EXPECT_TRUE(explicit_entries().empty()) << "the rule could not be put back";
  const auto lifted = log.lines_with("could not lift the deny-create ACE");
  ASSERT_EQ(lifted.size(), 1u);
  EXPECT_NE(
      lifted[0].find(" WARN yavorn_cfapi::acl: could not lift the deny-create ACE path=" + folder_ +
                     " error=SetNamedSecurityInfoW: HRESULT 0x80070005: Access is denied."),
      std::string::npos)
      << lifted[0];
  const auto restored = log.lines_with("could not restore the deny-create ACE");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_NE(restored[0].find(
                " WARN yavorn_cfapi::acl: could not restore the deny-create ACE path=" + folder_),
            std::string::npos)
      << restored[0];
}

// Placeholders the agent creates in a guarded folder of a sync root.
class AclPlaceholderTest : public host::test_support::RootFixture {};

TEST_F(AclPlaceholderTest, PlaceholdersAppearInAGuardedFolderOnlyUnderTheGuard) {
  const std::string guarded = path("Register");
  std::filesystem::create_directories(guarded);
  ASSERT_TRUE(acl::set_deny_create(guarded, true));
  PlaceholderSpec spec;
  spec.identity = {'i'};
  spec.size = 3;
  const auto refused = placeholder::create(guarded, "doc.pdf", spec);
  ASSERT_FALSE(refused);
  // The refusal is reported for the single placeholder entry, under its own operation name.
  EXPECT_EQ(refused.error().operation(), "CfCreatePlaceholders entry");
  EXPECT_EQ(refused.error().hresult(), host::E_ACCESSDENIED);
  {
    const DenyCreateGuard guard = DenyCreateGuard::lift(guarded);
    EXPECT_TRUE(placeholder::create(guarded, "doc.pdf", spec));
    // A rename within the folder also adds a name, so it is done while the rule is lifted.
    EXPECT_TRUE(placeholder::rename_path(guarded + "/doc.pdf", guarded + "/renamed.pdf"));
  }
  EXPECT_TRUE(placeholder::state(guarded + "/renamed.pdf").value().is_placeholder);
  // A name not used before, so that the refusal comes from the rule and not from a clash with an
  // existing file.
  const auto again = placeholder::create(guarded, "other.pdf", spec);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().hresult(), host::E_ACCESSDENIED);
  // Taking away passes.
  EXPECT_TRUE(placeholder::remove_path(guarded + "/renamed.pdf", false));
}

}  // namespace
}  // namespace yavorn::cfapi
