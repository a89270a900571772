/*
 * Carries sync-root registrations between the agent's own types and the host's registry, which
 * holds all the state: nothing is cached here, so each call asks again. sync_root_id builds the id
 * around the process user's SID, and that one string is then what registration, lookup, prefix
 * listing and removal go by. Failed token and registry calls come back as a CfError naming the
 * platform call and carrying its HRESULT, while is_registered folds them into false.
 */
#include "cfapi/syncroot.h"

#include <fmt/format.h>

#include <optional>

#include "host/common/codes.h"
#include "host/common/utf16.h"
#include "host/files/security.h"
#include "host/user/sync_roots.h"

namespace yavorn::cfapi {

namespace {

namespace sec = host::security;

}  // namespace

namespace syncroot {

CfResult<std::string> user_sid_string() {
  // The token is a value here: nothing to close on the ways out.
  const auto token = sec::open_process_token(sec::TOKEN_QUERY);
  if (!token) return tl::unexpected(CfError::from_hresult("OpenProcessToken", token.error()));
  // Asked twice: this first call passes no buffer and is there for the size, which `needed`
  // carries into the second.
  std::uint32_t needed = 0;
  const std::int32_t sized =
      sec::get_token_information(*token, sec::TOKEN_USER_CLASS, nullptr, 0, &needed);
  // The expected refusal arrives as an HRESULT, so Win32 code 122 has to be compared as
  // 0x8007007A; another failure ends here.
  if (sized < 0 && sized != host::hresult_from_win32(host::ERROR_INSUFFICIENT_BUFFER)) {
    return tl::unexpected(CfError::from_hresult("GetTokenInformation", sized));
  }
  sec::TokenUser user;
  const std::int32_t read =
      sec::get_token_information(*token, sec::TOKEN_USER_CLASS, &user, needed, &needed);
  if (read < 0) return tl::unexpected(CfError::from_hresult("GetTokenInformation", read));
  const auto text = sec::convert_sid_to_string_sid(user.sid);
  if (!text) return tl::unexpected(CfError::from_hresult("ConvertSidToStringSidW", text.error()));
  auto converted = host::to_utf8(*text);
  // A failed conversion has no HRESULT to pass on, hence the plain message.
  if (!converted) {
    return tl::unexpected(
        CfError::message("SID is not UTF-16: invalid utf-16: lone surrogate found"));
  }
  return *converted;
}

CfResult<std::string> sync_root_id(std::string_view provider, std::string_view account) {
  auto sid = user_sid_string();
  if (!sid) return tl::unexpected(sid.error());
  // "drive" and "work" for the user S-1-5-21-7 give "drive!S-1-5-21-7!work". With the provider in
  // front, the prefix "drive!" finds its roots in registered_roots and leaves out those of
  // "drive2".
  return fmt::format("{}!{}!{}", provider, *sid, account);
}

CfResult<void> register_root(const SyncRootRegistration& registration) {
  // Only the success of this lookup counts, not the folder it yields: a path that does not resolve
  // stops here, before the registry is touched.
  if (const auto folder = host::sync_roots::folder_from_path(registration.path); !folder) {
    return tl::unexpected(CfError::from_hresult("GetFolderFromPathAsync", folder.error()));
  }
  host::sync_roots::SyncRootRecord info;
  info.id = registration.id;
  info.path = registration.path;
  info.display_name = registration.display_name;
  info.icon_resource = registration.icon_resource;
  info.version = registration.version;
  info.hydration_policy = host::sync_roots::HYDRATION_POLICY_FULL;
  info.hydration_policy_modifier = host::sync_roots::HYDRATION_POLICY_MODIFIER_NONE;
  info.population_policy = host::sync_roots::POPULATION_POLICY_ALWAYS_FULL;
  info.in_sync_policy = host::sync_roots::IN_SYNC_POLICY_FILE_CREATION_TIME |
                        host::sync_roots::IN_SYNC_POLICY_DIRECTORY_CREATION_TIME;
  info.hardlink_policy = host::sync_roots::HARDLINK_POLICY_NONE;
  info.show_siblings_as_group = registration.show_siblings_as_group;
  info.allow_pinning = true;
  for (const ColumnDefinition& column : registration.columns) {
    info.columns.push_back({column.id, column.display_name});
  }
  const std::int32_t hr = host::sync_roots::register_root(info);
  if (hr < 0) {
    return tl::unexpected(CfError::from_hresult("StorageProviderSyncRootManager.Register", hr));
  }
  return {};
}

CfResult<void> unregister(std::string_view id) {
  const std::int32_t hr = host::sync_roots::unregister_root(id);
  if (hr < 0) {
    return tl::unexpected(CfError::from_hresult("StorageProviderSyncRootManager.Unregister", hr));
  }
  return {};
}

bool is_registered(std::string_view id) {
  // False can also mean that the lookup failed; declared_column_ids passes on the error of the
  // same lookup.
  return host::sync_roots::find(id).has_value();
}

CfResult<std::vector<std::pair<std::string, std::string>>> registered_roots(
    std::string_view prefix) {
  const auto roots = host::sync_roots::list();
  if (!roots) return tl::unexpected(CfError::from_hresult("GetCurrentSyncRoots", roots.error()));
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& root : *roots) {
    // An empty prefix keeps every root, and no match is a success with an empty list.
    if (root.id.starts_with(prefix)) kept.emplace_back(root.id, root.path);
  }
  return kept;
}

CfResult<std::vector<std::int32_t>> declared_column_ids(std::string_view id) {
  const auto info = host::sync_roots::find(id);
  // An id that is not found is an error, unlike a root without columns, which gives an empty list.
  if (!info) {
    return tl::unexpected(CfError::from_hresult(
        "StorageProviderSyncRootInfo.StorageProviderItemPropertyDefinitions", info.error()));
  }
  std::vector<std::int32_t> ids;
  for (const auto& column : info->columns) ids.push_back(column.id);
  return ids;
}

}  // namespace syncroot

}  // namespace yavorn::cfapi
