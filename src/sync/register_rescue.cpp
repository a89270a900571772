// Edits made here to read-only documents the service removed: carried out of the read-only
// tree (into the project's inbox, else to Kept files) before the local file is let go. Also the
// two small steps that keep local files from being lost when folders change hands.

#include <fmt/format.h>

#include <algorithm>

#include "base/naming.h"
#include "log/log.h"
#include "platform/content_checksum.h"
#include "state/entry_walk.h"
#include "sync/apply.h"
#include "sync/apply_outcome.h"
#include "sync/local_work.h"
#include "sync/sync_context.h"
#include "writeback/drive_paths.h"
#include "writeback/writeback.h"

namespace yavorn::sync {

namespace {

constexpr std::string_view kTarget = "yavorn_sync::sync";

// The texts follow where the edit ended: this one goes with a copy placed in the project's inbox,
// the other two with a file carried to Kept files.
constexpr std::string_view kInboxReason =
    "the register document was removed; the edit made here was moved to the project inbox";
constexpr std::string_view kViewOnlyReason =
    "the document was removed while this computer could only view it; the edit made here was "
    "kept";
constexpr std::string_view kNoInboxReason =
    "the register document was removed and its project has no inbox here; the edit made here "
    "was kept";

// A path that ends in "/" has an empty last name and counts as ignored.
bool ignored_last_name(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.empty() || naming::is_ignored_name(name);
}

}  // namespace

// Answers true whenever it cannot tell: inspection failed, the file is missing, or it is a folder
// or not known to be a placeholder. Callers remove a file on false, so doubt must keep it.
bool file_differs_from_record(platform::Platform& platform, const platform::DriveRoot& root,
                              const state::EntryRow& entry, bool queued) {
  auto item = platform.inspect(root, entry.path);
  if (!item) return true;
  if (!item->exists || item->is_directory ||
      item->is_placeholder != platform::PlaceholderKnown::Yes) {
    return true;
  }
  // Tested before `queued`: without content on disk there is nothing that could differ, even when
  // work is queued for the entry.
  if (!item->full) return false;
  if (queued) return true;
  // With no size, time or checksum recorded there is no baseline to compare with, so the file
  // counts as changed.
  if (!is_file_kind(entry.entity_type) ||
      !(entry.local_size || entry.local_mtime || entry.local_checksum)) {
    return true;
  }
  if (entry.local_checksum) {
    // The file is read for its checksum only when size or time disagree. Recorded size 1200, no
    // recorded time and 1200 bytes on disk pass as quick; 1201 bytes do not. The `>= 0` test comes
    // before the cast, which would turn -1 into a huge unsigned size.
    const std::optional<std::int64_t> size = entry.local_size ? entry.local_size : entry.size;
    const bool quick = size && *size >= 0 && static_cast<std::uint64_t>(*size) == item->size &&
                       (!entry.local_mtime || *entry.local_mtime == item->mtime_ms);
    if (!quick) {
      auto checksum = platform::content_checksum(platform, root, entry.path, item->size);
      // When the checksum cannot be computed, the item keeps what the inspection gave and the
      // baseline comparison works with that.
      if (checksum) item->checksum = std::move(*checksum);
    }
  }
  return compare_with_baseline(entry, *item);
}

bool SyncContext::file_differs_from_record(const platform::DriveRoot& root,
                                           const state::EntryRow& entry, bool queued) {
  // The `sync::` is needed: unqualified, the name would find this member, which hides the free
  // function.
  return sync::file_differs_from_record(*platform, root, entry, queued);
}

// True means the file is gone from its path and the record can be dropped; false means try again
// in a later pass, with `edit` possibly updated, so the caller must store it. Copying comes before
// removal, and the removal happens only if the file has not changed since the first look.
Result<bool> SyncContext::rescue_register_edit(const platform::DriveRoot& root,
                                               state::RetractedEdit& edit) {
  auto first = platform->inspect(root, edit.path);
  if (!first) return fail(first.error());
  if (!first->exists) return true;
  // Both values are taken before anything is copied; they are what the last inspection is checked
  // against.
  const std::uint64_t first_size = first->size;
  const std::int64_t first_mtime = first->mtime_ms;

  // Assumed edited until shown otherwise. Recorded size 500 and time 1000 against the same on disk
  // means unchanged; time 2000 leads to the checksum, and a match there also means unchanged.
  // Without a recorded size the edit is kept, whatever the checksum.
  bool changed = true;
  if (edit.local_size) {
    if (*edit.local_size == first_size && edit.local_mtime && *edit.local_mtime == first_mtime) {
      changed = false;
    } else if (edit.local_checksum) {
      auto checksum = platform::content_checksum(*platform, root, edit.path, first_size);
      if (checksum && *checksum == *edit.local_checksum) {
        changed = false;
        // The new size and time are noted so that, if the file cannot be removed yet, the next
        // attempt matches without reading it again.
        edit.local_size = first_size;
        edit.local_mtime = first_mtime;
      }
    }
  }

  if (changed) {
    const std::optional<std::string_view> project =
        edit.project_id ? std::optional<std::string_view>(*edit.project_id) : std::nullopt;
    auto copied = writeback::Writeback::keep_edited_copy(
        store, *platform, device_label, root,
        writeback::EditToKeep{edit.organisation_id, edit.entity_id, edit.name, edit.path, edit.path,
                              project},
        kInboxReason);
    if (!copied) {
      // A file held open is not a failure of the pass: false leaves the edit recorded for another
      // try.
      if (copied.error().is_in_use()) {
        log::debug(kTarget, "a removed register document's file is held with nothing shared",
                   {log::text("path", edit.path), log::display("error", copied.error())});
        return false;
      }
      return fail(copied.error());
    }
    if (*copied) {
      const std::string& copy = **copied;
      auto copy_item = platform->inspect(root, copy);
      if (!copy_item) return fail(copy_item.error());
      // The baseline becomes the state just copied. If the removal below has to wait, the next
      // attempt sees an unchanged file and makes no second copy; a later save no longer matches
      // and is rescued in turn.
      edit.local_size = first_size;
      edit.local_mtime = first_mtime;
      auto checksum = platform::content_checksum(*platform, root, copy, copy_item->size);
      edit.local_checksum =
          checksum ? std::optional<std::string>(std::move(*checksum)) : std::nullopt;
      platform->hand_to_writeback(root.organisation_id, copy);
      log::warn(kTarget,
                "the register document was removed; the edit made here went to the "
                "project inbox",
                {log::text("path", edit.path), log::text("rescued", copy)});
    } else {
      // Reached when no inbox copy was made. `carry_out` takes the file itself out of the tree, so
      // this branch ends here and skips the removal below.
      const std::filesystem::path destination = kept_files_path(roots_dir, root, edit.path);
      // The slash keeps a folder whose name merely begins with the same letters from matching.
      const std::string organisation_prefix = std::string(kOrganisationFolder) + "/";
      const std::string_view reason =
          edit.path.starts_with(organisation_prefix) ? kViewOnlyReason : kNoInboxReason;
      auto carried = platform->carry_out(root, edit.path, destination);
      if (!carried) {
        if (carried.error().is_in_use()) return false;
        return fail(carried.error());
      }
      const std::string final_path = carried->string();
      if (auto recorded = store.record_conflict(edit.organisation_id, edit.entity_id, edit.path,
                                                final_path, reason);
          !recorded) {
        return fail(recorded.error());
      }
      log::warn(kTarget, fmt::format("{}; carried to Kept files", reason),
                {log::text("path", edit.path), log::text("kept", final_path)});
      return true;
    }
  }

  auto again = platform->inspect(root, edit.path);
  if (!again) return fail(again.error());
  if (!again->exists) return true;
  // A save made during the copy is not in that copy. If the file was 500 bytes at first and is 520
  // now, it stays, and the next attempt finds it changed against the baseline.
  if (again->size != first_size || again->mtime_ms != first_mtime) {
    log::debug(kTarget, "a removed register document's file was saved while it was copied",
               {log::text("path", edit.path)});
    return false;
  }
  auto removed = platform->remove_path(root, edit.path);
  if (removed) return true;
  // A file that vanished just now is also answered with false; the next attempt finds it missing
  // and finishes with true.
  if (removed.error().is_in_use() || removed.error().is_not_found()) {
    log::debug(kTarget, "a removed register document's file is still open",
               {log::text("path", edit.path), log::display("error", removed.error())});
    return false;
  }
  return fail(removed.error());
}

Result<void> SyncContext::finish_removed_register_documents(const platform::DriveRoot& root,
                                                            PassSummary& summary) {
  const std::string& id = root.organisation_id;
  auto edits = store.retracted_edits(id);
  if (!edits) return fail(edits.error());
  for (state::RetractedEdit& edit : *edits) {
    // A lambda, so that each early return ends one edit and not the loop; `carry_on` then decides
    // whether its failure ends the whole call.
    const auto attempt = [&]() -> Result<void> {
      auto finished = rescue_register_edit(root, edit);
      if (!finished) return fail(finished.error());
      // Stores the size, time and checksum that the rescue may have changed, which the next
      // attempt relies on.
      if (!*finished) return store.upsert_retracted_edit(edit);
      if (auto deleted = store.delete_retracted_edit(id, edit.path); !deleted) {
        return fail(deleted.error());
      }
      log::info(kTarget, "a removed register document's file was let go, and has gone",
                {log::text("path", edit.path)});
      // The path is free now, so an entry recorded at the same path can get its placeholder. With
      // no row there, or one that is not a file, nothing is left to do.
      auto row = store.entry_by_path(id, edit.path);
      if (!row) return fail(row.error());
      if (!*row || !is_file_kind((*row)->entity_type)) return {};
      const state::EntryRow& entry = **row;
      auto created =
          defer_transient("create", entry.path, platform->create_placeholder(root, entry));
      if (!created) return fail(created.error());
      // A creation that was put off is not an error, but it is neither counted nor given a
      // baseline.
      if (*created != ApplyOutcome::Done) return {};
      ++summary.created;
      log::info(kTarget, "the server's change reached the disk",
                {log::text("remote", "created"), log::text("path", entry.path),
                 log::text("entity", entry.entity_id)});
      // The size, time and checksum are cleared because a fresh placeholder has no local content
      // to compare with.
      return store.set_local_baseline(id, entry.entity_id, state::LocalState::Placeholder,
                                      std::nullopt, std::nullopt, std::nullopt);
    };
    if (auto carried = carry_on(edit.path, attempt(), summary); !carried) {
      return fail(carried.error());
    }
  }
  return {};
}

// Hands over what lies under `folders` with neither a record nor queued work at its path. Nothing
// is inspected here, so a folder without a record is handed over just as a file is.
Result<void> SyncContext::send_files_in_writable_folders(const platform::DriveRoot& root,
                                                         const std::vector<std::string>& folders,
                                                         PassSummary& summary) {
  if (folders.empty()) return {};
  const std::string& id = root.organisation_id;
  std::vector<std::string> recorded;
  auto walked = state::for_each_entry(store, id, [&](const state::EntryRow& row) {
    recorded.push_back(row.path);
    return Result<void>();
  });
  if (!walked) return fail(walked.error());
  // The binary search below needs this order; the walk is not relied on to give it.
  std::ranges::sort(recorded);
  auto queued = queued_paths(store, id);
  if (!queued) return fail(queued.error());
  auto listed = platform->list_tree(root);
  if (!listed) return fail(listed.error());
  for (const std::string& path : *listed) {
    const auto folder = std::find_if(folders.begin(), folders.end(),
                                     [&](const std::string& f) { return is_under(path, f); });
    if (folder == folders.end()) continue;
    if (ignored_last_name(path)) continue;
    // A recorded path is already known to the store, and a queued one is already on its way;
    // handing over either would send it twice.
    if (std::binary_search(recorded.begin(), recorded.end(), path) ||
        queued->second.contains(path)) {
      continue;
    }
    log::debug(kTarget, "a file left in a folder this computer may now change; sending it",
               {log::text("path", path)});
    summary.nominated_paths.insert(path);
    platform->hand_to_writeback(id, path);
  }
  return {};
}

}  // namespace yavorn::sync
