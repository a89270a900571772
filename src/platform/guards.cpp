#include "platform/guards.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cfapi/acl.h"
#include "cfapi/identity.h"
#include "cfapi/paths.h"
#include "host/files/fs.h"
#include "log/log.h"
#include "platform/local_ops.h"
#include "state/entry_walk.h"

namespace yavorn::platform {

namespace {

constexpr std::string_view kTarget = "yavorn_sync::platform::cloud_filter";
constexpr std::string_view kOrganisation = "Organisation";
constexpr std::string_view kProjects = "Projects";

bool is_inside(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// Whether the path is one of the folders or lies inside one: its ancestors looked up.
bool within_any(const std::set<std::string, std::less<>>& folders, std::string_view path) {
  for (std::string_view at = path;;) {
    if (folders.contains(at)) return true;
    const auto slash = at.rfind('/');
    if (slash == std::string_view::npos) return false;
    at = at.substr(0, slash);
  }
}

// A name the item-path rules refuse is no item of the drive: the walks pass it by.
bool is_drive_name(std::string_view name) {
  return name != "." && name != ".." && name.find(':') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

// The plain sub-folders of a folder, in the order the system lists them; a listing that fails
// gives none.
std::vector<std::string> sub_folders(const std::string& folder) {
  std::vector<std::string> out;
  // By name only: a walk of the whole tree need not read every file's state.
  auto listed = host::fs::list_names(folder);
  if (!listed) return out;
  for (host::fs::NamedEntry& item : *listed) {
    if (item.plain_folder && is_drive_name(item.name)) out.push_back(std::move(item.name));
  }
  return out;
}

bool is_plain_folder_at(const std::string& path) {
  const auto found = host::fs::find_first(path);
  return found && is_plain_folder(*found);
}

// A failed test counts as not guarded.
bool guarded_or_no(const state::Store& store, std::string_view organisation_id,
                   std::string_view path) {
  const auto guarded = is_guarded_dir(store, organisation_id, path);
  return guarded && *guarded;
}

void note_directory_failure(CloudFilterState& state, const std::string& folder,
                            const std::string& error, std::string_view message) {
  bool first = false;
  {
    std::lock_guard lock(state.reported_folders.mutex);
    first = state.reported_folders.value.insert(folder).second;
  }
  const auto fields = {log::display("path", folder), log::display("error", error)};
  if (first) {
    log::warn(kTarget, message, fields);
  } else {
    log::debug(kTarget, message, fields);
  }
}

Result<void> apply_guards(CloudFilterState& state, const DriveRoot& root, const std::string& path) {
  if (!guarded_or_no(state.store, root.organisation_id, path)) {
    lift_stray_guard(root.root, path);
    return {};
  }
  auto full = resolve(root, path);
  if (!full) return fail(full.error());
  set_guard(*full);
  for (const std::string& name : sub_folders(*full)) {
    if (auto done = apply_guards(state, root, fmt::format("{}/{}", path, name)); !done) {
      return done;
    }
  }
  return {};
}

// Puts one folder of the "Organisation" tree in line with its row: whether the walk goes on
// below it.
Result<bool> lift_stray_guard_at(CloudFilterState& state, const DriveRoot& root,
                                 const std::string& path) {
  auto full = resolve(root, path);
  if (!full) return fail(full.error());
  // Inside "Organisation" a folder's rule is its row's alone, the rule it was made with: one
  // made in this pass and untouched since needs no look. A folder in it may not be, so the walk
  // goes on below it.
  if (is_made_folder(state, root, path)) return true;
  if (!is_plain_folder_at(*full)) return false;
  if (guarded_or_no(state.store, root.organisation_id, path)) {
    set_guard(*full);
  } else if (auto lifted = cfapi::acl::remove_deny_create(*full); !lifted) {
    log::debug(kTarget, "could not lift a deny-create ACE in the organisation tree",
               {log::display("path", *full), log::display("error", lifted.error().display())});
  }
  return true;
}

Result<void> lift_stray_guards(CloudFilterState& state, const DriveRoot& root,
                               const std::string& path) {
  auto below = lift_stray_guard_at(state, root, path);
  if (!below) return fail(below.error());
  if (!*below) return {};
  auto full = resolve(root, path);
  if (!full) return fail(full.error());
  // The tree is listed once, each folder from the one holding it.
  Result<void> done;
  (void)host::fs::walk_names(
      *full, [&](const std::string& relative, const host::fs::NamedEntry& item) {
        if (!done || !item.plain_folder || !is_drive_name(item.name)) return false;
        auto on = lift_stray_guard_at(state, root, fmt::format("{}/{}", path, relative));
        if (!on) {
          done = fail(on.error());
          return false;
        }
        return *on;
      });
  return done;
}

}  // namespace

Result<bool> is_guarded_dir(const state::Store& store, std::string_view organisation_id,
                            std::string_view path) {
  if (path == kOrganisation) {
    auto organisation = store.organisation(organisation_id);
    if (!organisation) return fail(organisation.error());
    return organisation->has_value() && !(*organisation)->drive_writable;
  }
  if (is_inside(path, kOrganisation)) {
    auto entry = store.entry_by_path(organisation_id, path);
    if (!entry) return fail(entry.error());
    if (!entry->has_value()) return false;
    const state::EntryRow& row = **entry;
    return row.entity_type == state::EntityType::ProjectRoot ||
           (row.entity_type == state::EntityType::Folder && row.read_only);
  }
  if (path == kProjects || is_inside(path, kProjects)) {
    std::string_view prefix = path;
    while (true) {
      auto entry = store.entry_by_path(organisation_id, prefix);
      if (!entry) return fail(entry.error());
      if (entry->has_value() && (*entry)->entity_type == state::EntityType::ProjectInbox) {
        return false;
      }
      if (prefix == kProjects) return true;
      prefix = prefix.substr(0, prefix.rfind('/'));
    }
  }
  return false;
}

bool set_guard(const std::string& folder) {
  if (auto set = cfapi::acl::set_deny_create(folder, true); !set) {
    log::warn(kTarget, "could not make the directory refuse creates",
              {log::display("path", folder), log::display("error", set.error().display())});
    return false;
  }
  return true;
}

void lift_stray_guard(const std::filesystem::path& root_folder, std::string_view path) {
  if (!is_inside(path, kProjects)) return;
  const auto full = cfapi::join_relative(root_folder.string(), path);
  if (!full || !is_plain_folder_at(*full)) return;
  if (auto lifted = cfapi::acl::set_deny_create(*full, false); !lifted) {
    log::debug(kTarget, "could not lift a stray deny-create ACE",
               {log::display("path", *full), log::display("error", lifted.error().display())});
  }
}

Result<void> reconcile_guards(CloudFilterState& state, const DriveRoot& root) {
  if (auto applied = apply_guards(state, root, std::string(kProjects)); !applied) return applied;
  return lift_stray_guards(state, root, std::string(kOrganisation));
}

void restore_read_only(const DriveRoot& root, const std::vector<std::string>& paths) {
  std::uint64_t restored = 0;
  for (const std::string& path : paths) {
    const auto full = cfapi::join_relative(root.root.string(), path);
    if (!full) continue;
    const auto state = cfapi::placeholder::state(*full);
    if (!state || !state->is_placeholder || !state->in_sync || state->read_only) continue;
    if (auto set = cfapi::placeholder::set_read_only(*full, true); set) {
      ++restored;
      log::debug(kTarget, "put the read-only attribute back", {log::text("path", path)});
    } else {
      log::debug(kTarget, "could not put the read-only attribute back",
                 {log::text("path", path), log::display("error", set.error().display())});
    }
  }
  if (restored > 0) {
    log::info(
        kTarget, "put the read-only attribute back on register files that had lost it",
        {log::text("organisation", root.organisation_id), log::display("restored", restored)});
  }
}

Result<void> repair_directories(CloudFilterState& state, const DriveRoot& root) {
  {
    std::lock_guard lock(state.repaired.mutex);
    // Marked before any work: a failure below is not tried again in this run.
    if (!state.repaired.value.insert(root.organisation_id).second) return {};
  }
  // The folder rows and the parents of every row, not every row at once. A folder this pass
  // made whole, and untouched since, is as the repair would leave it, and so is the chain of
  // folders above it, made before it: neither is held nor looked at.
  std::vector<state::EntryRow> folders;
  std::set<std::string, std::less<>> parents;
  std::uint64_t entries = 0;
  std::uint64_t made_in_pass = 0;
  auto walked =
      state::for_each_entry(state.store, root.organisation_id, [&](const state::EntryRow& row) {
        ++entries;
        if (is_folder_type(row.entity_type)) {
          if (is_made_folder(state, root, row.path)) {
            ++made_in_pass;
          } else {
            folders.push_back(row);
          }
        }
        if (const auto slash = row.path.rfind('/'); slash != std::string::npos) {
          const std::string_view parent = std::string_view(row.path).substr(0, slash);
          if (!parents.contains(parent) && !is_made_folder(state, root, parent)) {
            parents.emplace(parent);
          }
        }
        return Result<void>();
      });
  if (!walked) return fail(walked.error());
  // Parents first: fewest "/" first, then by path.
  const auto depth = [](const std::string& path) { return std::ranges::count(path, '/'); };
  std::ranges::stable_sort(folders, [&](const state::EntryRow& a, const state::EntryRow& b) {
    const auto da = depth(a.path);
    const auto db = depth(b.path);
    return da != db ? da < db : a.path < b.path;
  });
  // Recorded folders gone from their paths: moved or removed while nothing watched.
  std::set<std::string, std::less<>> gone;
  for (const state::EntryRow& row : folders) {
    const auto full = cfapi::join_relative(root.root.string(), row.path);
    if (!full) continue;
    const auto found = host::fs::find_first(*full);
    if (!found) gone.insert(row.path);
    // A link or mount point stands for another tree: never re-stamped through.
    if (!found || host::fs::is_name_surrogate(*found)) continue;
    restamp_directory(state, refuses_creates(row), *full, placeholder_spec(row));
  }
  // Made again, the old place of a folder moved while nothing watched would stand beside the
  // folder as an empty one of its own. The catch-up puts back what was removed.
  std::erase_if(parents, [&](const std::string& parent) { return within_any(gone, parent); });
  std::vector<std::string> ordered(parents.begin(), parents.end());
  std::ranges::stable_sort(
      ordered, [&](const std::string& a, const std::string& b) { return depth(a) < depth(b); });
  for (const std::string& parent : ordered) {
    if (auto ensured = ensure_parent_placeholders(state, root, parent); !ensured) {
      log::debug(kTarget, "could not repair a projected directory",
                 {log::text("path", parent), log::display("error", ensured.error().display())});
    }
  }
  log::info(kTarget, "directories checked for placeholder state",
            {log::text("organisation", root.organisation_id), log::display("entries", entries),
             log::display("made_in_pass", made_in_pass)});
  return {};
}

void restamp_directory(CloudFilterState& state, bool guarded, const std::string& folder,
                       const cfapi::PlaceholderSpec& spec) {
  std::optional<cfapi::DenyCreateGuard> lifted;
  if (guarded) lifted.emplace(cfapi::DenyCreateGuard::lift(folder));
  const auto current = cfapi::placeholder::state(folder);
  if (!current) {
    log::debug(kTarget, "placeholder state unreadable; the directory is left as it is",
               {log::display("path", folder), log::display("error", current.error().display())});
    return;
  }
  if (current->is_placeholder) {
    if (auto updated = cfapi::placeholder::update(folder, spec, false); !updated) {
      note_directory_failure(state, folder, updated.error().display(),
                             "could not re-stamp the directory placeholder");
    }
    return;
  }
  if (auto converted = cfapi::placeholder::convert(folder, spec.identity); !converted) {
    note_directory_failure(state, folder, converted.error().display(),
                           "could not adopt the existing directory as a placeholder");
    return;
  }
  log::debug(kTarget, "existing directory adopted as a placeholder",
             {log::display("path", folder)});
}

void project_directory(CloudFilterState& state, const DriveRoot& root, std::string_view path,
                       const std::string& folder) {
  std::pair<std::string, std::string> key{root.organisation_id, std::string(path)};
  {
    std::lock_guard lock(state.projected_folders.mutex);
    if (state.projected_folders.value.contains(key)) return;
  }
  const auto current = cfapi::placeholder::state(folder);
  if (!current) {
    log::debug(kTarget, "placeholder state unreadable; the directory is left as it is",
               {log::display("path", folder), log::display("error", current.error().display())});
    return;
  }
  if (!current->is_placeholder) {
    std::optional<cfapi::DenyCreateGuard> lifted;
    if (guarded_or_no(state.store, root.organisation_id, path)) {
      lifted.emplace(cfapi::DenyCreateGuard::lift(folder));
    }
    if (auto converted = cfapi::placeholder::convert(folder, cfapi::projected_identity(path));
        !converted) {
      note_directory_failure(state, folder, converted.error().display(),
                             "could not make the projected directory a placeholder");
      return;
    }
    log::debug(kTarget, "projected directory converted to a placeholder",
               {log::display("path", folder)});
  }
  std::lock_guard lock(state.projected_folders.mutex);
  state.projected_folders.value.insert(std::move(key));
}

bool is_projected(CloudFilterState& state, const DriveRoot& root, std::string_view path) {
  std::lock_guard lock(state.projected_folders.mutex);
  return state.projected_folders.value.contains(
      std::pair<std::string, std::string>(root.organisation_id, path));
}

void forget_projected(CloudFilterState& state, const DriveRoot& root, std::string_view path) {
  std::lock_guard lock(state.projected_folders.mutex);
  state.projected_folders.value.erase(
      std::pair<std::string, std::string>(root.organisation_id, path));
}

namespace {

// Where the walk down to `path` can begin: past the deepest folder on the way that was projected
// earlier in this run and still stands, reached through plain folders only. A listing goes parents
// first, so this is mostly the parent itself, and an item costs one step instead of its whole
// depth.
std::size_t first_unprojected(CloudFilterState& state, const DriveRoot& root,
                              std::string_view path) {
  for (std::size_t end = path.size();;) {
    const std::string_view prefix = path.substr(0, end);
    if (is_projected(state, root, prefix) &&
        host::fs::is_plain_folder_chain(root.root.string(), prefix)) {
      return end;
    }
    const std::size_t slash = prefix.rfind('/');
    if (slash == std::string_view::npos) return 0;
    end = slash;
  }
}

}  // namespace

Result<void> ensure_parent_placeholders(CloudFilterState& state, const DriveRoot& root,
                                        std::string_view path) {
  if (path.empty()) return {};
  std::size_t end = first_unprojected(state, root, path);
  if (end == path.size()) return {};
  while (end != std::string_view::npos) {
    end = path.find('/', end + 1);
    const std::string_view prefix = path.substr(0, end);
    const auto full = cfapi::join_relative(root.root.string(), prefix);
    if (!full) return fail(illegal_path(path));
    if (const auto found = host::fs::find_first(*full); found) {
      // Nothing is made or converted through a link or a mount point: it leads out of the root.
      if (host::fs::is_name_surrogate(*found)) {
        return fail(EngineError::io(host::IoError::from_win32(host::ERROR_DIRECTORY)));
      }
      project_directory(state, root, prefix, *full);
      continue;
    }
    std::optional<cfapi::DenyCreateGuard> lifted;
    if (const auto slash = prefix.rfind('/'); slash != std::string_view::npos) {
      if (guarded_or_no(state.store, root.organisation_id, prefix.substr(0, slash))) {
        lifted.emplace(
            cfapi::DenyCreateGuard::lift(std::filesystem::path(*full).parent_path().string()));
      }
    }
    auto made = host::fs::create_directory(*full);
    if (made) {
      project_directory(state, root, prefix, *full);
      if (guarded_or_no(state.store, root.organisation_id, prefix)) set_guard(*full);
    } else if (made.error().code == host::ERROR_ALREADY_EXISTS) {
      project_directory(state, root, prefix, *full);
    } else {
      return fail(EngineError::io(made.error()));
    }
  }
  return {};
}

void note_made_folder(CloudFilterState& state, const DriveRoot& root, std::string_view path) {
  std::lock_guard lock(state.made_folders.mutex);
  state.made_folders.value[root.organisation_id].emplace(path);
}

bool is_made_folder(CloudFilterState& state, const DriveRoot& root, std::string_view path) {
  std::lock_guard lock(state.made_folders.mutex);
  const auto at = state.made_folders.value.find(root.organisation_id);
  return at != state.made_folders.value.end() && at->second.contains(path);
}

void drop_made_folders(CloudFilterState& state, const DriveRoot& root, std::string_view path) {
  std::lock_guard lock(state.made_folders.mutex);
  const auto at = state.made_folders.value.find(root.organisation_id);
  if (at == state.made_folders.value.end()) return;
  auto& made = at->second;
  if (const auto found = made.find(path); found != made.end()) made.erase(found);
  // What lies below it: item paths from "path/" up to, not including, "path0" ('0' follows '/').
  const std::string below = fmt::format("{}/", path);
  const std::string past = fmt::format("{}0", path);
  made.erase(made.lower_bound(below), made.lower_bound(past));
}

void forget_made_folders(CloudFilterState& state, const DriveRoot& root) {
  std::lock_guard lock(state.made_folders.mutex);
  state.made_folders.value.erase(root.organisation_id);
}

void forget_root_state(CloudFilterState& state, const DriveRoot& root) {
  forget_made_folders(state, root);
  {
    std::lock_guard lock(state.repaired.mutex);
    state.repaired.value.erase(root.organisation_id);
  }
  {
    std::lock_guard lock(state.projected_folders.mutex);
    std::erase_if(state.projected_folders.value,
                  [&](const auto& key) { return key.first == root.organisation_id; });
  }
  const std::string folder = root.root.string();
  std::lock_guard lock(state.reported_folders.mutex);
  std::erase_if(state.reported_folders.value,
                [&](const std::string& path) { return path == folder || is_inside(path, folder); });
}

}  // namespace yavorn::platform
