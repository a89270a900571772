#include "app/maintenance.h"

#include <iostream>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/args.h"
#include "app/data_folder_lock.h"
#include "base/credential_store.h"
#include "base/utf8.h"
#include "host/common/codes.h"
#include "host/files/fs.h"
#include "host/reads/fanotify.h"
#include "state/store.h"
#include "wire/token.h"

namespace yavorn::app {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDriveName = "Yavorn Drive";
constexpr std::string_view kMarkerFile = "start-at-sign-in-applied";
constexpr std::size_t kFailuresShown = 20;

std::string shown(const fs::path& path) {
  return utf8::to_lossy(path.native());
}

// The components of a path: "/" for an absolute path's root, then its names. Repeated and
// trailing separators make none, and "." counts only as the first component.
std::vector<std::string> components(const fs::path& path) {
  const std::string& text = path.native();
  std::vector<std::string> out;
  if (text.starts_with('/')) out.emplace_back("/");
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(start, end - start);
    if (!name.empty() && !(name == "." && !out.empty())) out.push_back(std::move(name));
    start = end + 1;
  }
  return out;
}

bool starts_with(const std::vector<std::string>& path, const std::vector<std::string>& base) {
  if (base.size() > path.size()) return false;
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (path[i] != base[i]) return false;
  }
  return true;
}

// Whether an error of the host says nothing is there.
bool names_nothing(const host::IoError& error) {
  return error.code == host::ERROR_FILE_NOT_FOUND || error.code == host::ERROR_PATH_NOT_FOUND;
}

// Whether the host can address an entry of that name: it reads every "\" as a separator, so
// a Linux name holding one (never an item of the drive) names another path there.
bool addressable(std::string_view name) {
  return name.find('\\') == std::string_view::npos;
}

// What lies at a path, read without following a link.
struct Item {
  enum class Kind { Missing, Unreadable, Link, Folder, File };
  Kind kind = Kind::Missing;
  host::fs::FindData data;
  host::IoError error;
};

Item kind_of(host::fs::FindData data) {
  Item item;
  // A link or a mount point: what is below it belongs to another tree.
  if (host::fs::is_name_surrogate(data)) {
    item.kind = Item::Kind::Link;
  } else if ((data.attributes & host::fs::FILE_ATTRIBUTE_DIRECTORY) != 0) {
    item.kind = Item::Kind::Folder;
  } else {
    item.kind = Item::Kind::File;
  }
  item.data = std::move(data);
  return item;
}

Item inspect(const fs::path& path) {
  auto found = host::fs::find_first(path.native());
  if (!found) {
    Item item;
    item.kind = names_nothing(found.error()) ? Item::Kind::Missing : Item::Kind::Unreadable;
    item.error = std::move(found.error());
    return item;
  }
  return kind_of(std::move(*found));
}

// Whether the profile lies in the roots folder, by the paths as given or as the system
// resolves them: a ".." or a link in either path may hide the profile inside the drive folder.
bool holds_profile(const fs::path& roots_dir, const fs::path& user_profile) {
  if (path_within(user_profile, roots_dir)) return true;
  // A relative profile (no HOME) names no folder of its own to look for.
  if (!user_profile.is_absolute()) return false;
  std::error_code profile_error;
  std::error_code roots_error;
  const fs::path real_profile = fs::weakly_canonical(user_profile, profile_error);
  const fs::path real_roots = fs::weakly_canonical(roots_dir, roots_error);
  return !profile_error && !roots_error && path_within(real_profile, real_roots);
}

bool metadata_readable(const fs::path& path) {
  return host::fs::find_first(path.native()).has_value();
}

tl::expected<void, host::IoError> remove_once(const fs::path& path, const Item& item) {
  // A link to a folder goes as a link; a mount point refuses to go and stays whole.
  const bool folder = item.kind == Item::Kind::Folder ||
                      (item.kind == Item::Kind::Link &&
                       item.data.reparse_tag == host::fs::IO_REPARSE_TAG_MOUNT_POINT);
  return folder ? host::fs::remove_directory(path.native()) : host::fs::delete_file(path.native());
}

bool denied(const tl::expected<void, host::IoError>& result) {
  return !result && result.error().code == host::ERROR_ACCESS_DENIED;
}

// Removes the empty folder, the file or the link. As on Windows, a read-only file refuses to
// go until its read-only attribute is cleared (and gets it back when it still would not go).
// A folder whose permissions deny its owner the removal of its entries is granted it and the
// removal tried once more; the last result counts.
tl::expected<void, host::IoError> remove_entry_forcibly(const fs::path& path, const Item& item) {
  auto removed = remove_once(path, item);
  if (!denied(removed)) return removed;
  const std::uint32_t attributes = item.data.attributes;
  if (item.kind == Item::Kind::File && (attributes & host::fs::FILE_ATTRIBUTE_READONLY) != 0 &&
      host::fs::set_attributes(path.native(), attributes & ~host::fs::FILE_ATTRIBUTE_READONLY)) {
    removed = remove_once(path, item);
    if (!denied(removed)) {
      if (!removed) (void)host::fs::set_attributes(path.native(), attributes);
      return removed;
    }
  }
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const auto granted = host::fs::grant_delete_child(parent.native());
  if (granted && *granted) removed = remove_once(path, item);
  if (!removed && item.kind == Item::Kind::File &&
      (attributes & host::fs::FILE_ATTRIBUTE_READONLY) != 0) {
    (void)host::fs::set_attributes(path.native(), attributes);
  }
  return removed;
}

// One deletion pass over an item already looked at; true when it is gone.
bool delete_item(const fs::path& path, const Item& item, std::vector<DeleteFailure>& failures) {
  switch (item.kind) {
    case Item::Kind::Missing:
      return true;
    case Item::Kind::Unreadable:
      failures.push_back({path, item.error.display()});
      return false;
    case Item::Kind::Link:
    case Item::Kind::File:
      break;
    case Item::Kind::Folder: {
      auto listed = host::fs::list_directory(path.native());
      if (!listed) {
        if (names_nothing(listed.error())) return true;
        failures.push_back({path, listed.error().display()});
        return false;
      }
      bool all_gone = true;
      for (host::fs::FindData& entry : *listed) {
        const fs::path child = path / entry.name;
        if (!addressable(entry.name)) {
          // The host would read the name as a deeper path, which could lead through a link.
          failures.push_back(
              {child, host::IoError::from_win32(host::ERROR_INVALID_NAME).display()});
          all_gone = false;
          continue;
        }
        if (!delete_item(child, kind_of(std::move(entry)), failures)) all_gone = false;
      }
      if (!all_gone) return false;
      break;
    }
  }
  const auto removed = remove_entry_forcibly(path, item);
  if (removed || names_nothing(removed.error())) return true;
  failures.push_back({path, removed.error().display()});
  return false;
}

bool delete_pass(const fs::path& path, std::vector<DeleteFailure>& failures) {
  return delete_item(path, inspect(path), failures);
}

// The number of unsent write operations in the queue, over every organisation.
Result<std::uint64_t> unsent_operations(const state::Store& store) {
  auto organisations = store.organisations();
  if (!organisations) return fail(organisations.error());
  std::uint64_t count = 0;
  for (const state::OrganisationRow& row : *organisations) {
    auto ops = store.pending_ops(row.id);
    if (!ops) return fail(ops.error());
    count += ops->size();
  }
  return count;
}

struct Forgetting {
  bool forgotten = false;
  std::uint64_t unsent = 0;
};

Forgetting forget_records(const fs::path& data_dir, bool count_unsent, std::ostream& out,
                          std::ostream& err) {
  const fs::path store_file = data_dir / "sync.db";
  std::error_code looked;
  (void)fs::status(store_file, looked);
  if (looked) {
    // Only a store that is not there has nothing to forget; one that cannot be looked at may
    // still hold the records of the drive.
    if (looked == std::errc::no_such_file_or_directory) return {true, 0};
    err << fmt::format("yavorn-sync: could not forget the local records: {}\n",
                       EngineError::io(host::IoError::from_errno(looked.value())).display());
    return {};
  }
  auto store = state::Store::open(store_file);
  if (!store) {
    err << fmt::format("yavorn-sync: could not forget the local records: {}\n",
                       store.error().display());
    return {};
  }
  Forgetting result;
  if (count_unsent) {
    auto unsent = unsent_operations(*store);
    if (!unsent) {
      err << fmt::format("yavorn-sync: could not forget the local records: {}\n",
                         unsent.error().display());
      return {};
    }
    result.unsent = *unsent;
  }
  auto forgotten = store->forget_all_records();
  if (!forgotten) {
    err << fmt::format("yavorn-sync: could not forget the local records: {}\n",
                       forgotten.error().display());
    return {};
  }
  out << fmt::format("yavorn-sync: forgot the local records of {} organisation(s)\n", *forgotten);
  result.forgotten = true;
  return result;
}

void tidy(const fs::path& roots_dir, const std::vector<platform::UnregisteredRoot>& roots,
          const MaintenanceEnvironment& environment) {
  std::vector<fs::path> folders;
  for (const platform::UnregisteredRoot& root : roots) {
    if (root.unregistered && !root.path.empty()) folders.emplace_back(root.path);
  }
  const auto sweep = [&folders] {
    std::uint64_t left = 0;
    for (const fs::path& folder : folders) left += remove_empty_folders(folder);
    return left;
  };
  if (sweep() == 0) {
    *environment.out << "yavorn-sync: removed the empty folders\n";
  } else {
    std::this_thread::sleep_for(environment.wait);
    *environment.out << fmt::format(
        "yavorn-sync: removed the empty folders; {} folder(s) still hold files\n", sweep());
  }
  // Only when empty, and never a link or a mount point found there.
  if (inspect(roots_dir).kind == Item::Kind::Folder)
    (void)host::fs::remove_directory(roots_dir.native());
}

void delete_drive_folder(const fs::path& roots_dir,
                         const std::vector<platform::UnregisteredRoot>& roots,
                         const MaintenanceEnvironment& environment) {
  std::ostream& out = *environment.out;
  const DeletionPlan plan = plan_drive_deletion(roots_dir, environment.user_profile, roots);
  for (const KeptFolder& kept : plan.to_keep) {
    out << fmt::format("yavorn-sync: kept {}: {}\n", shown(kept.path), kept.reason);
  }
  for (const fs::path& folder : plan.to_delete) {
    const std::vector<DeleteFailure> failures = delete_tree(folder, environment.wait);
    if (failures.empty()) {
      out << fmt::format("yavorn-sync: deleted {}\n", shown(folder));
      continue;
    }
    out << fmt::format("yavorn-sync: deleted {} except {} item(s) that would not go:\n",
                       shown(folder), failures.size());
    for (std::size_t i = 0; i < failures.size() && i < kFailuresShown; ++i) {
      out << fmt::format("yavorn-sync:   {}: {}\n", shown(failures[i].path), failures[i].error);
    }
    if (failures.size() > kFailuresShown) {
      out << fmt::format("yavorn-sync:   and {} more\n", failures.size() - kFailuresShown);
    }
  }
}

}  // namespace

bool path_within(const fs::path& path, const fs::path& base) {
  return starts_with(components(path), components(base));
}

bool is_mount_point(const fs::path& path) {
  const auto found = host::fs::find_first(path.native());
  return found && host::fs::is_name_surrogate(*found) &&
         found->reparse_tag == host::fs::IO_REPARSE_TAG_MOUNT_POINT;
}

DeletionPlan plan_drive_deletion(const fs::path& roots_dir, const fs::path& user_profile,
                                 const std::vector<platform::UnregisteredRoot>& roots) {
  DeletionPlan plan;
  const std::vector<std::string> roots_parts = components(roots_dir);
  const auto refuse = [&](std::string reason) {
    if (metadata_readable(roots_dir)) plan.to_keep.push_back({roots_dir, std::move(reason)});
    return plan;
  };
  if (roots_parts.empty() || roots_parts.front() != "/") return refuse("not an absolute path");
  if (roots_parts.size() < 2 || roots_parts.back() != kDriveName) {
    return refuse("not named Yavorn Drive");
  }
  if (holds_profile(roots_dir, user_profile)) {
    return refuse("the user profile, or a folder above it");
  }

  if (metadata_readable(roots_dir) && inspect(roots_dir).kind == Item::Kind::Link) {
    plan.to_keep.push_back({roots_dir, "a link, not a folder"});
    return plan;
  }

  std::vector<const platform::UnregisteredRoot*> in_drive;
  for (const platform::UnregisteredRoot& root : roots) {
    if (root.path.empty()) continue;
    const std::vector<std::string> parts = components(root.path);
    // A last component "." or ".." names the drive folder or one above it, never a folder in
    // it.
    const bool named = parts.size() >= 2 && parts.back() != "." && parts.back() != "..";
    const std::vector<std::string> parent(parts.begin(), parts.end() - (parts.empty() ? 0 : 1));
    if (named && parent == roots_parts) {
      in_drive.push_back(&root);
    } else {
      plan.to_keep.push_back({root.path, "not a folder in Yavorn Drive"});
    }
  }
  if (in_drive.empty()) return refuse("no Yavorn drive was registered in it");

  bool all_unregistered = true;
  for (const platform::UnregisteredRoot& root : roots) all_unregistered &= root.unregistered;
  if (all_unregistered) {
    plan.to_delete.push_back(roots_dir);
    return plan;
  }

  for (const platform::UnregisteredRoot* root : in_drive) {
    if (!root->unregistered) {
      plan.to_keep.push_back({root->path, "still registered"});
    } else if (inspect(root->path).kind == Item::Kind::Link) {
      plan.to_keep.push_back({root->path, "a link, not a folder"});
    } else {
      plan.to_delete.emplace_back(root->path);
    }
  }
  plan.to_keep.push_back({roots_dir, "a root in it is still registered"});
  return plan;
}

std::vector<DeleteFailure> delete_tree(const fs::path& path, std::chrono::milliseconds wait) {
  std::vector<DeleteFailure> failures;
  delete_pass(path, failures);
  if (failures.empty()) return failures;
  // A file held open a moment ago may be free now.
  std::this_thread::sleep_for(wait);
  failures.clear();
  delete_pass(path, failures);
  return failures;
}

namespace {

std::uint64_t remove_empty_folders(const fs::path& folder, const Item& item) {
  switch (item.kind) {
    case Item::Kind::Missing:
      return 0;
    case Item::Kind::Unreadable:
      return 1;
    case Item::Kind::Link:
    case Item::Kind::File:
      return 0;
    case Item::Kind::Folder:
      break;
  }
  std::uint64_t left = 0;
  if (auto listed = host::fs::list_directory(folder.native())) {
    for (host::fs::FindData& entry : *listed) {
      // A name the host cannot address is left as it is, and so is its folder.
      if (!addressable(entry.name)) continue;
      const fs::path child = folder / entry.name;
      left += remove_empty_folders(child, kind_of(std::move(entry)));
    }
  }
  const auto removed = remove_entry_forcibly(folder, item);
  if (!removed && !names_nothing(removed.error())) ++left;
  return left;
}

}  // namespace

std::uint64_t remove_empty_folders(const fs::path& folder) {
  return remove_empty_folders(folder, inspect(folder));
}

int run_maintenance(const std::optional<fs::path>& data_dir, const fs::path& roots_dir,
                    bool delete_drive, const MaintenanceEnvironment& environment) {
  std::ostream& out = *environment.out;
  std::ostream& err = *environment.err;

  // Held to the end, so no agent starts on the folder while its records are forgotten. A
  // folder that is not there has no agent; one whose lock cannot be taken for another reason
  // is left to the steps below, which report what they cannot do.
  std::optional<DataFolderLock> folder_lock;
  std::error_code looked;
  if (data_dir && fs::is_directory(*data_dir, looked)) {
    auto taken = DataFolderLock::take(*data_dir);
    if (taken && !*taken) {
      err << fmt::format("yavorn-sync: {}\n", kFolderInUse);
      err.flush();
      return 1;
    }
    if (taken) folder_lock = std::move(*taken);
  }

  const std::vector<platform::UnregisteredRoot> roots = environment.unregister_roots(err);
  std::size_t unregistered = 0;
  for (const platform::UnregisteredRoot& root : roots) unregistered += root.unregistered ? 1 : 0;
  out << fmt::format("yavorn-sync: unregistered {} sync root(s)\n", unregistered);
  // Before the folder may go: the service names the folder by its descriptor.
  if (environment.forget_reads) {
    if (const auto kept = environment.forget_reads(roots_dir)) {
      err << fmt::format("yavorn-sync: the reads service still holds {}: {}\n", shown(roots_dir),
                         *kept);
    }
  }

  Forgetting records;
  if (data_dir) records = forget_records(*data_dir, delete_drive, out, err);

  if (!delete_drive) {
    if (records.forgotten) tidy(roots_dir, roots, environment);
  } else if (!records.forgotten) {
    err << fmt::format(
        "yavorn-sync: kept {}: its local records were not forgotten first (no --data-dir, or "
        "the store refused)\n",
        shown(roots_dir));
  } else if (records.unsent > 0) {
    // Deleting now would lose changes the service never received.
    err << fmt::format(
        "yavorn-sync: kept {}: {} change(s) made on this computer have not reached Yavorn yet\n",
        shown(roots_dir), records.unsent);
  } else {
    delete_drive_folder(roots_dir, roots, environment);
  }

  if (data_dir) {
    std::error_code ignored;
    fs::remove(*data_dir / kMarkerFile, ignored);
  }

  if (auto cleared = environment.clear_credential(); !cleared) {
    err << fmt::format("yavorn-sync: could not clear the credential: {}\n",
                       cleared.error().display());
  }
  out.flush();
  err.flush();
  return 0;
}

int unregister_all(const std::optional<fs::path>& data_dir, const fs::path& roots_dir,
                   bool delete_drive) {
  MaintenanceEnvironment environment;
  environment.unregister_roots = [](std::ostream& err) {
    return platform::unregister_all_roots(err);
  };
  environment.forget_reads = [](const fs::path& roots) {
    return host::fanotify::unregister(roots.string());
  };
  environment.clear_credential = [] {
    KeyringCredentialStore credentials(
        StoredCredentialText{wire::write_stored_credential, wire::read_stored_credential});
    return credentials.clear();
  };
  environment.user_profile =
      user_profile_dir([](const char* name) { return utf8::env_text(name); });
  environment.out = &std::cout;
  environment.err = &std::cerr;
  return run_maintenance(data_dir, roots_dir, delete_drive, environment);
}

}  // namespace yavorn::app
