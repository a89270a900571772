#pragma once
// Sync-root registration: what the system must know of a folder before it can hold
// placeholders and be connected. A root is registered under an id made of the provider name,
// the user's SID and the account, with the policies the agent relies on (full hydration,
// always-full population, creation times as the in-sync policy, pinning allowed) and the
// Explorer columns it declares. Every call blocks until the registry has answered.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cfapi/error.h"

namespace yavorn::cfapi {

// An Explorer column a root declares: the property id and the name shown.
struct ColumnDefinition {
  std::int32_t id = 0;
  std::string display_name;

  bool operator==(const ColumnDefinition&) const = default;
};

struct SyncRootRegistration {
  std::string id;
  // The root folder.
  std::string path;
  std::string display_name;
  // A file path, a comma and an icon index.
  std::string icon_resource;
  std::string version;
  // In this order.
  std::vector<ColumnDefinition> columns;
  bool show_siblings_as_group = false;
};

namespace syncroot {

// The process user's SID in its string form.
CfResult<std::string> user_sid_string();

// "{provider}!{user SID}!{account}".
CfResult<std::string> sync_root_id(std::string_view provider, std::string_view account);

// Registers the root, or replaces the registration of the same id. (Named so because
// `register` is a keyword.)
CfResult<void> register_root(const SyncRootRegistration& registration);

CfResult<void> unregister(std::string_view id);

// Never fails: a root that cannot be looked up is not registered.
bool is_registered(std::string_view id);

// Every registered (id, root folder) whose id begins with `prefix` (bytes, case-sensitive),
// in the registry's order.
CfResult<std::vector<std::pair<std::string, std::string>>> registered_roots(
    std::string_view prefix);

// The property ids of the columns the root declares, in order.
CfResult<std::vector<std::int32_t>> declared_column_ids(std::string_view id);

}  // namespace syncroot

}  // namespace yavorn::cfapi
