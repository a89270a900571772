/*
 * Puts one deny entry on a folder's explicit DACL, detects it and takes it away. Changes go
 * through set_deny_create, which compares the folder's current entries with the wanted state and
 * writes a whole new DACL unless the two are known to match. remove_deny_create adds a stricter
 * check in front of that same path. DenyCreateGuard lifts the rule for a scope and puts it back at
 * the end. The user SID needed for comparing and for building the rule is kept in one cache behind
 * a mutex.
 */
#include "cfapi/acl.h"

#include <mutex>
#include <utility>

#include "host/files/security.h"
#include "log/log.h"

namespace yavorn::cfapi {

namespace acl {

namespace {

namespace sec = host::security;

constexpr std::string_view kTarget = "yavorn_cfapi::acl";
// The four low ACE flag bits: object inherit, container inherit, no-propagate and inherit-only.
// The inherited mark, 0x10, lies outside them.
constexpr std::uint8_t kInheritFlags = 0xF;

struct SidCache {
  std::mutex lock;
  bool read = false;
  std::optional<std::vector<std::uint8_t>> sid;
};

SidCache& sid_cache() {
  static SidCache cache;
  return cache;
}

// The SID from its one-time read; none when that read failed.
std::optional<std::vector<std::uint8_t>> known_sid() {
  SidCache& cache = sid_cache();
  std::lock_guard guard(cache.lock);
  if (!cache.read) {
    auto sid = process_user_sid();
    if (sid) cache.sid = std::move(*sid);
    // Set after a failure too, so a failed read is not repeated: later callers get none until the
    // cache is reset.
    cache.read = true;
  }
  return cache.sid;
}

// An entry that read_dacl could not decode has mask 0 and an empty SID. It can never match here,
// yet it still counts as an explicit entry and so breaks the "exactly one" condition.
bool is_agent_rule(const DaclSnapshot& snapshot, const std::vector<std::uint8_t>& sid) {
  if (snapshot.is_protected) return false;
  const auto kept = kept_entries(snapshot.entries);
  if (kept.size() != 1) return false;
  const DaclEntry& e = kept.front();
  return e.type == sec::ACCESS_DENIED_ACE_TYPE && (e.flags & kInheritFlags) == 0 &&
         e.mask == kDenyCreateMask && e.sid == sid;
}

// Replaces the explicit entries with those of `dacl`. The UNPROTECTED flag lets the parent's
// inheritable entries apply again, so a folder that was protected loses that state with the write.
CfResult<void> write_dacl(std::string_view path, const sec::Acl& dacl) {
  const std::uint32_t code = sec::set_named_security_info(
      path, sec::SE_FILE_OBJECT,
      sec::DACL_SECURITY_INFORMATION | sec::UNPROTECTED_DACL_SECURITY_INFORMATION, &dacl);
  if (code != 0) return tl::unexpected(CfError::from_win32("SetNamedSecurityInfoW", code));
  return {};
}

}  // namespace

CfResult<std::vector<std::uint8_t>> process_user_sid() {
  auto token = sec::open_process_token(sec::TOKEN_QUERY);
  if (!token) return tl::unexpected(CfError::from_hresult("OpenProcessToken", token.error()));
  // The call without a buffer is expected to fail; it only fills in `needed` for the second call.
  std::uint32_t needed = 0;
  (void)sec::get_token_information(*token, sec::TOKEN_USER_CLASS, nullptr, 0, &needed);
  sec::TokenUser user;
  const std::int32_t hr =
      sec::get_token_information(*token, sec::TOKEN_USER_CLASS, &user, needed, &needed);
  if (hr < 0) return tl::unexpected(CfError::from_hresult("GetTokenInformation", hr));
  if (user.sid.empty()) return tl::unexpected(CfError::message("the token carried no user SID"));
  // The buffer may be longer than the SID, so it is cut to the SID's own length. Entries are
  // compared byte for byte, and trailing bytes would make equal SIDs differ.
  const std::uint32_t length = sec::get_length_sid(user.sid);
  return std::vector<std::uint8_t>(user.sid.begin(), user.sid.begin() + length);
}

void forget_process_user_sid_for_tests() {
  SidCache& cache = sid_cache();
  std::lock_guard guard(cache.lock);
  cache.read = false;
  cache.sid.reset();
}

// Gives none when the descriptor cannot be read, has no DACL, or holds an ACE that is missing or
// shorter than its 4-byte header. A partial list is never returned, since callers decide on the
// number of entries.
std::optional<DaclSnapshot> read_dacl(std::string_view path) {
  auto descriptor =
      sec::get_named_security_info(path, sec::SE_FILE_OBJECT, sec::DACL_SECURITY_INFORMATION);
  if (!descriptor || !descriptor->dacl) return std::nullopt;
  DaclSnapshot snapshot;
  snapshot.is_protected =
      (sec::get_security_descriptor_control(*descriptor) & sec::SE_DACL_PROTECTED) != 0;
  const std::uint32_t count = sec::acl_entry_count(*descriptor->dacl);
  for (std::uint32_t i = 0; i < count; ++i) {
    auto ace = sec::get_ace(*descriptor->dacl, i);
    if (!ace) return std::nullopt;
    const auto bytes = *ace;
    if (bytes.size() < 4) return std::nullopt;
    DaclEntry entry;
    entry.type = bytes[0];
    entry.flags = bytes[1];
    // The ACE size is little-endian: bytes 0x24 0x00 give 36, which is 4 of header, 4 of mask and
    // a 28-byte SID.
    const std::size_t size =
        static_cast<std::size_t>(bytes[2]) | (static_cast<std::size_t>(bytes[3]) << 8);
    // The least size is 9: the SID starts at byte 8 and needs at least one byte. Other ACE types
    // and bad sizes skip this block but are still added below with mask 0 and no SID, so they are
    // not overlooked as explicit entries.
    if ((entry.type == sec::ACCESS_ALLOWED_ACE_TYPE || entry.type == sec::ACCESS_DENIED_ACE_TYPE) &&
        size >= 9 && size <= bytes.size()) {
      const auto sid = bytes.subspan(8, size - 8);
      const std::uint32_t sid_length = sec::get_length_sid(sid);
      if (sid_length != 0 && size >= 8 + sid_length) {
        entry.mask = static_cast<std::uint32_t>(bytes[4]) |
                     (static_cast<std::uint32_t>(bytes[5]) << 8) |
                     (static_cast<std::uint32_t>(bytes[6]) << 16) |
                     (static_cast<std::uint32_t>(bytes[7]) << 24);
        entry.sid.assign(sid.begin(), sid.begin() + sid_length);
      }
    }
    snapshot.entries.push_back(std::move(entry));
  }
  return snapshot;
}

std::vector<DaclEntry> kept_entries(const std::vector<DaclEntry>& entries) {
  std::vector<DaclEntry> kept;
  for (const DaclEntry& e : entries) {
    if (!(e.flags & sec::INHERITED_ACE)) kept.push_back(e);
  }
  return kept;
}

CfResult<void> set_deny_create(std::string_view path, bool on) {
  const auto sid = known_sid();
  if (sid) {
    // Skips the write when the folder is already as wanted. A protected DACL never counts as such,
    // because the write must also remove the protection. An unreadable DACL or unknown SID falls
    // through to the write.
    if (const auto snapshot = read_dacl(path); snapshot && !snapshot->is_protected) {
      const bool already =
          on ? is_agent_rule(*snapshot, *sid) : kept_entries(snapshot->entries).empty();
      if (already) return {};
    }
  }
  // Only setting the rule needs the SID; lifting works without it.
  if (on) {
    if (!sid) return tl::unexpected(CfError::message("could not read this process's user SID"));
    sec::ExplicitAccess rule;
    rule.access_permissions = kDenyCreateMask;
    rule.access_mode = sec::DENY_ACCESS;
    rule.inheritance = sec::NO_INHERITANCE;
    rule.trustee.multiple_trustee_operation = sec::NO_MULTIPLE_TRUSTEE;
    rule.trustee.form = sec::TRUSTEE_IS_SID;
    rule.trustee.type = sec::TRUSTEE_IS_USER;
    rule.trustee.sid = *sid;
    // With no old ACL to merge into, the result holds this rule alone, and other explicit entries
    // on the folder are dropped by the write.
    auto acl = sec::set_entries_in_acl(std::span<const sec::ExplicitAccess>(&rule, 1), nullptr);
    if (!acl) return tl::unexpected(CfError::from_win32("SetEntriesInAclW", acl.error()));
    return write_dacl(path, *acl);
  }
  // An ACL of just a header has no entries, which leaves the folder with its inherited ones. A
  // null DACL would instead grant everyone full access.
  auto empty = sec::initialize_acl(sec::ACL_HEADER_SIZE, sec::ACL_REVISION);
  if (!empty) return tl::unexpected(CfError::from_hresult("InitializeAcl", empty.error()));
  return write_dacl(path, *empty);
}

// Unlike set_deny_create with `on` false, this leaves other explicit entries alone. An unknown
// SID, an unreadable or protected DACL, or a different set of entries gives false, not an error.
CfResult<bool> remove_deny_create(std::string_view path) {
  const auto sid = known_sid();
  if (!sid) return false;
  const auto snapshot = read_dacl(path);
  if (!snapshot || snapshot->is_protected) return false;
  if (!is_agent_rule(*snapshot, *sid)) return false;
  if (auto lifted = set_deny_create(path, false); !lifted) return tl::unexpected(lifted.error());
  return true;
}

}  // namespace acl

DenyCreateGuard DenyCreateGuard::lift(std::string path) {
  if (auto lifted = acl::set_deny_create(path, false); !lifted) {
    log::warn(acl::kTarget, "could not lift the deny-create ACE",
              {log::display("path", path), log::display("error", lifted.error().display())});
  }
  // The guard is armed even if lifting failed or the rule was not there before, so its end sets
  // the rule in either case.
  return DenyCreateGuard(std::move(path));
}

DenyCreateGuard::DenyCreateGuard(DenyCreateGuard&& other) noexcept
    : path_(std::move(other.path_)), armed_(std::exchange(other.armed_, false)) {}

DenyCreateGuard& DenyCreateGuard::operator=(DenyCreateGuard&& other) noexcept {
  if (this != &other) {
    // Must come before path_ is overwritten, or the folder this guard held would stay without its
    // rule.
    restore();
    path_ = std::move(other.path_);
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

DenyCreateGuard::~DenyCreateGuard() {
  restore();
}

void DenyCreateGuard::restore() {
  if (!armed_) return;
  // Cleared before the attempt, so a failed restore is logged once and not tried again by the
  // destructor.
  armed_ = false;
  if (auto set = acl::set_deny_create(path_, true); !set) {
    log::warn(acl::kTarget, "could not restore the deny-create ACE",
              {log::display("path", path_), log::display("error", set.error().display())});
  }
}

}  // namespace yavorn::cfapi
