#pragma once
// The per-user sync-root registry: `sync-roots.json` in the host state folder, shared by
// every process of the user. Records keep registration order; writes are temp file + fsync
// + rename under an flock on the registry, so a crash mid-write leaves the old file whole, and
// the next write removes the temp file the crash left. Lookups keep the parsed registry while
// the file at its path is unchanged, so a write by any process is seen by the next lookup.
// Besides the operations named below, host/faults knows "StorageProviderSyncRootManager.commit":
// the step between writing the new registry and putting it in place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "host/beneath/beneath.h"

namespace yavorn::host::sync_roots {

// StorageProviderHydrationPolicy and friends, as stored.
inline constexpr std::uint32_t HYDRATION_POLICY_FULL = 2;
inline constexpr std::uint32_t HYDRATION_POLICY_MODIFIER_NONE = 0;
inline constexpr std::uint32_t POPULATION_POLICY_ALWAYS_FULL = 2;
inline constexpr std::uint32_t IN_SYNC_POLICY_FILE_CREATION_TIME = 1;
inline constexpr std::uint32_t IN_SYNC_POLICY_DIRECTORY_CREATION_TIME = 16;
inline constexpr std::uint32_t HARDLINK_POLICY_NONE = 0;

struct Column {
  std::int32_t id = 0;
  std::string display_name;

  bool operator==(const Column&) const = default;
};

struct SyncRootRecord {
  std::string id;
  // The root folder as it was given at registration.
  std::string path;
  std::string display_name;
  std::string icon_resource;
  std::string version;
  std::uint32_t hydration_policy = HYDRATION_POLICY_FULL;
  std::uint32_t hydration_policy_modifier = HYDRATION_POLICY_MODIFIER_NONE;
  std::uint32_t population_policy = POPULATION_POLICY_ALWAYS_FULL;
  std::uint32_t in_sync_policy = 0;
  std::uint32_t hardlink_policy = HARDLINK_POLICY_NONE;
  bool show_siblings_as_group = false;
  bool allow_pinning = false;
  std::vector<Column> columns;
  // The folder the root was attached to, by device and inode: another folder put at `path`
  // later is not the root. A record written before this was kept has none until the next
  // attach records it.
  std::optional<beneath::Identity> folder_identity;

  bool operator==(const SyncRootRecord&) const = default;
};

// `$XDG_STATE_HOME/yavorn-host`, else `$HOME/.local/state/yavorn-host`, else the same under
// the home of the user database (read at each call, so tests may move it). Not created here.
std::string state_folder();

// The state folder, created with mode 0700 (missing levels too) when absent, and made 0700
// when it has another mode. A folder that belongs to another user gives 0x80070005.
tl::expected<std::string, std::int32_t> ensure_state_folder();

// The path of the registry file.
std::string registry_path();

// Removes the temp files a writer of `folder` leaves when it dies between creating its temp
// file and renaming it: every name `prefix` followed by digits and "-" only. Call it only while
// holding the lock that every writer of that file holds from creating its temp file until it
// is renamed or removed: a temp file found then belongs to a writer that is gone.
void remove_stale_temp_files(const std::string& folder, std::string_view prefix);

// StorageFolder.GetFolderFromPathAsync: the existing folder at `path` (Windows or POSIX
// form), as an absolute POSIX path. 0x80070002/0x80070003 when missing, 0x8007010B
// (ERROR_DIRECTORY) when it is not a folder. Operation "GetFolderFromPathAsync".
tl::expected<std::string, std::int32_t> folder_from_path(std::string_view path);

// StorageProviderSyncRootManager.Register: adds the record, or replaces the record of the
// same id in place (a record without a folder identity keeps the one recorded for the same
// path). The folder must exist. Operation "StorageProviderSyncRootManager.Register".
std::int32_t register_root(const SyncRootRecord& record);

// Records the identity of the folder the root `id` was attached to. 0x80070490 for an unknown
// id. Operation "StorageProviderSyncRootManager.Register".
std::int32_t record_folder_identity(std::string_view id, const beneath::Identity& identity);

// The folder identity recorded for the root registered at exactly `path` (Windows or POSIX
// form; not resolved), if any. Never fails: an unreadable registry records none.
std::optional<beneath::Identity> registered_folder_identity(std::string_view path);

// StorageProviderSyncRootManager.Unregister: 0x80070490 for an unknown id. Operation
// "StorageProviderSyncRootManager.Unregister".
std::int32_t unregister_root(std::string_view id);

// GetSyncRootInformationForId: 0x80070490 for an unknown id. Operation
// "GetSyncRootInformationForId".
tl::expected<SyncRootRecord, std::int32_t> find(std::string_view id);

// GetCurrentSyncRoots: every record in registration order. A registry that does not
// parse gives 0x8007000D. Operation "GetCurrentSyncRoots".
tl::expected<std::vector<SyncRootRecord>, std::int32_t> list();

// The registered root the path (Windows or POSIX form) is, or lies under; the deepest one
// when roots nest. Paths are compared after resolving "." / ".." and symbolic links of the
// existing part. Never fails: an unreadable registry is no root.
std::optional<SyncRootRecord> root_of(std::string_view path);
// As root_of, for a path that is already absolute with every link resolved (as the kernel
// names an open item): it is compared as it is; any other path goes to root_of.
std::optional<SyncRootRecord> root_of_resolved(std::string_view path);

// How many times this process has written the registry: a lookup remembered under one count
// is told apart from the registry after a later change made here.
std::uint64_t writes();

}  // namespace yavorn::host::sync_roots
