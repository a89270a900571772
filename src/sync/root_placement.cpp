/*
 * Decides which folder under the roots folder holds an organisation's drive, and keeps the stored
 * root path in step with that choice. follow_root is the way in: it places a drive that has no
 * root, keeps a recorded one that still fits, and moves one recorded outside the roots folder.
 * When another folder has taken the recorded place, it passes the work to place_beside. Names are
 * compared with the store in the form root_text gives. Where a drive must be listed afresh, its
 * rows and cursor are cleared. Projects excluded on this computer are taken out of a placed root
 * separately.
 */
#include "sync/root_placement.h"

#include <fmt/format.h>

#include <algorithm>

#include "host/beneath/beneath.h"
#include "host/files/fs.h"
#include "log/log.h"
#include "sync/apply_outcome.h"
#include "sync/sync_context.h"
#include "writeback/drive_paths.h"
#include "writeback/root_folder.h"

namespace yavorn::sync {

namespace {

constexpr std::string_view kTarget = "yavorn_sync::sync";

// Ignores case for A to Z only: 'K' becomes 'k', and other bytes must match exactly. Where the
// file system ignores case, names that differ only in case would be one folder.
bool is_kept_files_name(std::string_view name) {
  return std::ranges::equal(name, kKeptFilesFolder, [](char a, char b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  });
}

// Iterating a path with a trailing separator yields an empty last part. Leaving it out turns
// "/r/Acme/" into "/r/Acme", so parent_path and filename give the expected parts.
std::filesystem::path without_trailing(const std::filesystem::path& path) {
  std::filesystem::path out;
  for (const auto& part : path) {
    if (!part.empty()) out /= part;
  }
  return out;
}

}  // namespace

std::string root_text(const std::filesystem::path& folder) {
  return folder.string();
}

// "Acme" with the id "9f3c2a71" becomes "Acme (9f3c2a)"; an id shorter than six characters is used
// whole.
std::string suffixed_name(std::string_view name, std::string_view organisation_id) {
  return fmt::format("{} ({})", name, organisation_id.substr(0, 6));
}

std::string placement_name(std::string_view organisation_name, std::string_view organisation_id,
                           const std::filesystem::path& roots_dir,
                           const std::set<std::string>& taken) {
  const std::string name = local_name(organisation_name);
  // With "/r/Acme" in `taken`, "Acme" gets its suffix. The suffixed name is returned without a
  // lookup of its own; place_beside checks its candidates again.
  if (taken.contains(root_text(roots_dir / name)) || is_kept_files_name(name)) {
    return suffixed_name(name, organisation_id);
  }
  return name;
}

// Only a direct child counts: with "/r" as the roots folder, "/r/Acme/" lies in it and "/r/a/b"
// does not. A bare "Acme" has no parent, and "/" is its own parent, so both give false. The disk
// is not asked.
bool lies_in(const std::filesystem::path& root, const std::filesystem::path& roots_dir) {
  const std::filesystem::path cleaned = without_trailing(root);
  if (!cleaned.has_parent_path() || cleaned.parent_path() == cleaned) return false;
  return cleaned.parent_path() == without_trailing(roots_dir);
}

// Returns the root this pass works on. Each branch that chooses a different folder stores it
// before returning, so the store and the returned root agree.
Result<platform::DriveRoot> SyncContext::follow_root(const state::OrganisationRow& organisation) {
  if (!organisation.root_path) {
    auto rows = store.organisations();
    if (!rows) return fail(rows.error());
    std::set<std::string> taken;
    // A drive taken off this computer keeps its folder while it holds kept edits of its own:
    // no other organisation may be placed there, and it goes back there itself.
    std::optional<std::string> own_folder;
    for (const state::OrganisationRow& row : *rows) {
      const bool self = row.id == organisation.id;
      if (!self && row.root_path) taken.insert(*row.root_path);
      if (row.root_path) continue;
      auto kept = store.kept_files(row.id);
      if (!kept) return fail(kept.error());
      if (kept->empty()) continue;
      const std::string plain = local_name(row.name);
      // A retracted drive has no root path left to say which of its two possible names it used, so
      // both are worked out. For another organisation both are reserved, whether or not they exist
      // on the disk.
      const std::string folders[] = {root_text(roots_dir / plain),
                                     root_text(roots_dir / suffixed_name(plain, row.id))};
      for (const std::string& folder : folders) {
        if (!self) {
          taken.insert(folder);
        } else if (!own_folder && host::fs::find_first(folder)) {
          own_folder = folder;
        }
      }
    }
    const std::filesystem::path folder =
        own_folder
            ? std::filesystem::path(*own_folder)
            : roots_dir / placement_name(organisation.name, organisation.id, roots_dir, taken);
    if (auto set = store.set_root(organisation.id, root_text(folder), std::nullopt); !set) {
      return fail(set.error());
    }
    return platform::DriveRoot{organisation.id, organisation.name, folder};
  }

  const std::filesystem::path recorded(*organisation.root_path);
  // Asked before the test for a missing root: a replacement folder does stand there, so that test
  // alone would let the drive go on using it.
  if (lies_in(recorded, roots_dir) && writeback::root_folder_replaced(recorded)) {
    return place_beside(organisation, recorded);
  }
  if (lies_in(recorded, roots_dir)) {
    // A root renamed away or removed since the drive was placed: what it held is not gone from
    // the service. Its rows are forgotten, so that nothing reads the empty place as deletions,
    // and this pass lists the drive and places it there again; whatever now stands under
    // another name is left as it is.
    if (organisation.cursor && !writeback::root_folder_stands(recorded)) {
      // Rows go before the cursor. If the second write fails, the cursor is still set and the next
      // call comes back here; the other way round, a failed delete would leave old rows that this
      // branch no longer looks at.
      if (auto forgotten = store.delete_organisation_entries(organisation.id); !forgotten) {
        return fail(forgotten.error());
      }
      if (auto reset = store.set_cursor(organisation.id, std::nullopt); !reset) {
        return fail(reset.error());
      }
      log::info(
          kTarget, "the root folder is gone; placing the drive there again",
          {log::text("organisation", organisation.id), log::display("path", recorded.string())});
    }
    return platform::DriveRoot{organisation.id, organisation.name, recorded};
  }
  // The recorded root is outside the roots folder, so the tree is taken down there. Files that
  // were kept stay in the old folder, and only their count is used, for the log. The cursor is
  // already cleared by take_down_tree, which leaves the rows to clear here.
  auto taken_down =
      take_down_tree(platform::DriveRoot{organisation.id, organisation.name, recorded});
  if (!taken_down) return fail(taken_down.error());
  if (auto cleared = store.delete_organisation_entries(organisation.id); !cleared) {
    return fail(cleared.error());
  }
  const std::filesystem::path cleaned = without_trailing(recorded);
  // The folder keeps its old name: "/old/Acme/" with the roots folder "/new" becomes "/new/Acme".
  // The organisation's name is used only if the old path has no last component.
  const std::string name =
      cleaned.has_filename() ? cleaned.filename().string() : local_name(organisation.name);
  const std::filesystem::path folder = roots_dir / name;
  if (auto set = store.set_root(organisation.id, root_text(folder), std::nullopt); !set) {
    return fail(set.error());
  }
  log::info(kTarget, "root moved; anything kept is in the old folder",
            {log::text("organisation", organisation.id), log::display("old", recorded.string()),
             log::display("new", folder.string()),
             log::display("deleted", std::to_string(taken_down->deleted)),
             log::display("kept", std::to_string(taken_down->kept))});
  return platform::DriveRoot{organisation.id, organisation.name, folder};
}

Result<platform::DriveRoot> SyncContext::place_beside(const state::OrganisationRow& organisation,
                                                      const std::filesystem::path& recorded) {
  // Another folder was put where the drive was: it is the user's, never filled with the drive
  // nor read as it. The drive goes under a name free beside it, and is listed there afresh.
  auto rows = store.organisations();
  if (!rows) return fail(rows.error());
  // Starting with the recorded path keeps the drive from being given the same place again. If that
  // is "/r/Acme", placement_name answers with the suffixed name.
  std::set<std::string> taken{root_text(recorded)};
  for (const state::OrganisationRow& row : *rows) {
    if (row.id != organisation.id && row.root_path) taken.insert(*row.root_path);
  }
  const std::string plain = placement_name(organisation.name, organisation.id, roots_dir, taken);
  std::optional<std::filesystem::path> folder;
  for (const std::string& name :
       {plain, suffixed_name(local_name(organisation.name), organisation.id)}) {
    const std::filesystem::path candidate = roots_dir / name;
    // A candidate must be free both in the store and on the disk, since a folder no organisation
    // has recorded may still stand there.
    if (!taken.contains(root_text(candidate)) && !host::fs::find_first(candidate.string())) {
      folder = candidate;
      break;
    }
  }
  // Fails before anything is written, so the recorded root stays as it was and a later call can
  // look for a free name again.
  if (!folder) {
    return fail(EngineError::other(fmt::format(
        "another folder stands at {} and no name is free beside it; the drive is not placed",
        recorded.string())));
  }
  if (auto forgotten = store.delete_organisation_entries(organisation.id); !forgotten) {
    return fail(forgotten.error());
  }
  if (auto reset = store.set_cursor(organisation.id, std::nullopt); !reset) {
    return fail(reset.error());
  }
  // The new root is stored after the rows and cursor are cleared. An error before this leaves the
  // old path recorded, and the next call can start the move again.
  if (auto set = store.set_root(organisation.id, root_text(*folder), std::nullopt); !set) {
    return fail(set.error());
  }
  host::beneath::detach_root(recorded.string());
  log::warn(kTarget, "another folder stands where the drive was; placing the drive beside it",
            {log::text("organisation", organisation.id), log::display("path", recorded.string()),
             log::display("new", folder->string())});
  return platform::DriveRoot{organisation.id, organisation.name, *folder};
}

Result<void> SyncContext::apply_exclusions(const platform::DriveRoot& root, PassSummary& summary) {
  auto excluded = store.excluded_projects(root.organisation_id);
  if (!excluded) return fail(excluded.error());
  for (const std::string& project : *excluded) {
    auto row = store.project_root_entry(root.organisation_id, project);
    if (!row) return fail(row.error());
    // A project without a root row has nothing to remove, so repeating this for projects already
    // taken out does no work.
    if (!*row) continue;
    // carry_on takes each removal's result and decides whether the loop goes on; an error it
    // returns ends the loop.
    auto carried =
        carry_on((*row)->path, remove_project(root, **row, "excluded_here", summary), summary);
    if (!carried) return fail(carried.error());
  }
  return {};
}

}  // namespace yavorn::sync
