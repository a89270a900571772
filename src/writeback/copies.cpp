// Copies that keep bytes which cannot be sent (conflicted copies beside a document, edited
// copies in a project's inbox) and the reverts of changes in read-only areas.
#include <fmt/format.h>

#include "base/naming.h"
#include "host/common/codes.h"
#include "log/log.h"
#include "platform/content_checksum.h"
#include "writeback/item_names.h"
#include "writeback/writeback.h"

namespace yavorn::writeback {

namespace {

constexpr std::string_view kTarget = "yavorn_sync::writeback";
// Attempts run from 0 to 50, and each one asks for a different name by its number.
constexpr std::uint32_t kCopyNames = 51;

bool target_exists(const EngineError& error) {
  // The kind is tested first, so the I/O details are read only from an I/O error.
  return error.kind() == EngineError::Kind::Io && error.io_error().code == host::ERROR_FILE_EXISTS;
}

std::string folder_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// Copies `source` to the first free name of the folder. The copy is made create-new, so a
// name taken between the look and the copy, or one whose look failed, is passed over instead
// of overwritten.
template <class MakeName>
Result<std::string> copy_to_free_name(platform::Platform& platform, const platform::DriveRoot& root,
                                      std::string_view folder, std::string_view source,
                                      const MakeName& make_name) {
  for (std::uint32_t attempt = 0; attempt < kCopyNames; ++attempt) {
    const std::string name = make_name(attempt);
    const std::string candidate = folder.empty() ? name : fmt::format("{}/{}", folder, name);
    auto seen = platform.inspect(root, candidate);
    if (!seen || seen->exists) continue;
    auto copied = platform.copy_file(root, source, candidate);
    if (copied) return candidate;
    // Only a name that is already taken leads to another attempt. Other failures end the search,
    // since a new name would not cure them.
    if (!target_exists(copied.error())) return fail(copied.error());
  }
  return fail(EngineError::other(fmt::format("no free name left in {}", folder)));
}

}  // namespace

std::string today_utc(std::int64_t unix_seconds) {
  // Times before 1970 are clamped to 0 and give 1970-01-01.
  const std::int64_t days = std::max<std::int64_t>(0, unix_seconds) / 86400;
  // Civil from days: count from 0000-03-01 in 400-year eras.
  const std::int64_t z = days + 719468;
  // An era is 400 years, or 146097 days. For day 0, z is 719468, era is 4 and the day of the era,
  // doe, is 135080; that gives year 369 of the era and day 306 of a year that starts in March.
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Starting the year in March puts the leap day last, so month lengths follow a fixed pattern of
  // 153 days in five months. Day 306 gives mp 10 and day 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March as 0, so 10 becomes January. January and February belong to the next
  // calendar year, which is why the line below adds one: 369 + 1600 + 1 is 1970.
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

std::string today_utc() {
  return today_utc(state::Store::system_clock_seconds());
}

// Takes the time from the object's own clock_, whereas the free function without arguments reads
// the system clock.
std::string Writeback::today() const {
  return today_utc(clock_());
}

// Sets the local bytes aside under a conflicted-copy name, then puts the service's version back as
// a placeholder. The order protects the bytes: the original is removed only once a copy exists. A
// failure at any step returns early, leaving the row's baseline as it was until the placeholder is
// in place.
Result<void> Writeback::keep_conflicted_copy(const platform::DriveRoot& root,
                                             const state::EntryRow& entry,
                                             const platform::LocalItem& item) {
  const std::string date = today();
  // The copy goes to the folder of the recorded path, even when the item itself was moved
  // elsewhere.
  const std::string folder = folder_of(entry.path);
  const PathKey key{root.organisation_id, item.path};
  std::optional<std::string> copy;
  {
    // Remembers a copy made by an earlier call that then failed, for example at the removal below.
    // The same size and time mean the same bytes, so the retry uses that copy instead of adding
    // another each time. The lock covers only the map, never the platform calls.
    std::lock_guard lock(conflict_copies_mutex_);
    const auto found = conflict_copies_.find(key);
    if (found != conflict_copies_.end() && found->second.size == item.size &&
        found->second.mtime == item.mtime_ms) {
      copy = found->second.copy;
    }
  }
  if (copy) {
    auto seen = platform_->inspect(root, *copy);
    if (!seen) return fail(seen.error());
    if (seen->exists) {
      log::debug(kTarget, "these bytes are already set aside",
                 {log::text("path", item.path), log::text("copy", *copy)});
    } else {
      // The remembered copy is gone, so it no longer stands for these bytes and a new one is made
      // below.
      copy.reset();
    }
  }
  if (!copy) {
    auto made = copy_to_free_name(*platform_, root, folder, item.path, [&](std::uint32_t n) {
      return naming::conflicted_copy_name(entry.name, device_label_, date, n);
    });
    if (!made) return fail(made.error());
    copy = std::move(*made);
    {
      std::lock_guard lock(conflict_copies_mutex_);
      // Stored before the steps that may fail, so that a retry finds the copy.
      conflict_copies_.insert_or_assign(key, ConflictCopy{item.size, item.mtime_ms, *copy});
    }
    // Bytes saved while the copy was made are in neither place yet: the file stays.
    auto after = platform_->inspect(root, item.path);
    if (!after) return fail(after.error());
    if (after->exists && (after->size != item.size || after->mtime_ms != item.mtime_ms)) {
      log::info(kTarget,
                "the file was saved again while it was set aside; it stays for the next look",
                {log::text("path", item.path)});
      // The path is queued again and the call succeeds with the original untouched. The copy just
      // made stays, but the next look sees a new size or time and makes another for the newer
      // bytes.
      platform_->hand_to_writeback(root.organisation_id, item.path);
      return {};
    }
  }
  auto removed = platform_->remove_path(root, item.path);
  if (!removed) return fail(removed.error());
  auto placed = platform_->create_placeholder(root, entry);
  if (!placed) return fail(placed.error());
  {
    // Forgotten only after the placeholder is in place: from here on no retry needs the copy's
    // name.
    std::lock_guard lock(conflict_copies_mutex_);
    conflict_copies_.erase(key);
  }
  // The baseline values described the file just removed. They are cleared so that the row says
  // nothing has been read here since.
  state::EntryRow updated = entry;
  updated.local_state = state::LocalState::Placeholder;
  updated.local_size.reset();
  updated.local_mtime.reset();
  updated.local_checksum.reset();
  auto written = store_.upsert_entry(updated);
  if (!written) return fail(written.error());
  auto recorded = store_.record_conflict(entry.organisation_id, entry.entity_id, entry.path, *copy,
                                         "both sides changed the file");
  if (!recorded) return fail(recorded.error());
  log::warn(kTarget, "conflicted copy kept",
            {log::text("path", entry.path), log::text("copy", *copy)});
  return {};
}

// Copies an edited file into its project's inbox and records the conflict. An empty result is not
// an error: there is no project or no inbox row, nothing was copied, and the caller must leave the
// source where it is. The source is not removed here in any case.
Result<std::optional<std::string>> Writeback::keep_edited_copy(
    const state::Store& store, platform::Platform& platform, std::string_view device_label,
    const platform::DriveRoot& root, const EditToKeep& edit, std::string_view reason,
    std::optional<std::string_view> date) {
  using Kept = std::optional<std::string>;
  if (!edit.project_id) return Kept();
  auto inbox = store.project_inbox_entry(edit.organisation_id, *edit.project_id);
  if (!inbox) return fail(inbox.error());
  if (!*inbox) return Kept();
  const std::string day = date ? std::string(*date) : today_utc();
  auto copy = copy_to_free_name(platform, root, (*inbox)->path, edit.source, [&](std::uint32_t n) {
    return naming::edited_copy_name(edit.name, device_label, day, n);
  });
  if (!copy) return fail(copy.error());
  auto recorded =
      store.record_conflict(edit.organisation_id, edit.entity_id, edit.path, *copy, reason);
  if (!recorded) return fail(recorded.error());
  return Kept(std::move(*copy));
}

// Creates the placeholder before touching the row, so a failed creation leaves the old baseline
// recorded. The three empty values are the size, time and checksum, which no longer describe
// anything on disk.
Result<void> Writeback::put_placeholder_back(const platform::DriveRoot& root,
                                             const state::EntryRow& record) const {
  auto made = platform_->create_placeholder(root, record);
  if (!made) return fail(made.error());
  return store_.set_local_baseline(root.organisation_id, record.entity_id,
                                   state::LocalState::Placeholder, std::nullopt, std::nullopt,
                                   std::nullopt);
}

// Undoes a local change that its scope does not allow. Items without a record come first, then
// files whose bytes turn out to be unchanged, then view-only folders, and last the project
// register and inboxes. Edited bytes are moved or copied elsewhere before a placeholder takes
// their place, and where that cannot be done the item is left alone and the call still succeeds.
Result<void> Writeback::revert_local(const platform::DriveRoot& root,
                                     const std::optional<state::EntryRow>& record,
                                     const platform::LocalItem& item, LocalChange local,
                                     Scope scope, bool announce) {
  const std::string& path = item.path;
  if (!record) {
    const bool view_only = scope == Scope::ViewOnly;
    // Only a folder is removed when there is no record of it; a file is just reported, since its
    // bytes may exist nowhere else. A removal that fails is logged, not returned, and announce
    // chooses between a warning and a debug line.
    if (item.is_directory) {
      const std::string_view area =
          view_only ? "an organisation folder this computer may only view" : "the project register";
      auto removed = platform_->remove_path(root, path);
      if (removed) {
        log::info(kTarget, fmt::format("removed an empty folder made in {}", area),
                  {log::text("path", path)});
      } else if (announce) {
        log::warn(
            kTarget,
            fmt::format("a folder made in {} that Yavorn cannot accept; left where it is", area),
            {log::text("path", path), log::display("error", removed.error())});
      } else {
        log::debug(kTarget, "the folder is still there",
                   {log::text("path", path), log::display("error", removed.error())});
      }
      return {};
    }
    if (announce) {
      const std::string_view area =
          view_only ? "an organisation folder this computer may only view" : "the project tree";
      log::warn(kTarget,
                fmt::format("a file in {} that Yavorn cannot accept; left where it is", area),
                {log::text("path", path)});
    }
    return {};
  }
  const state::EntryRow& r = *record;

  // A newer time alone can make a file count as modified. With the size still 10 and only the time
  // changed, compare_with_baseline says changed if it had no checksum for the item, so the content
  // is checked before anything is rescued.
  if (local == LocalChange::Modified && path == r.path && r.local_checksum) {
    std::string sum;
    if (item.checksum) {
      sum = *item.checksum;
    } else {
      auto computed = platform::content_checksum(*platform_, root, path, item.size);
      if (!computed) return fail(computed.error());
      sum = std::move(*computed);
    }
    if (sum == *r.local_checksum) {
      // Only size and time are refreshed, as the checksum already matches. With the old time left
      // in the row, the next look without a checksum would report the same file as modified again.
      state::EntryRow taken = r;
      taken.local_size = static_cast<std::int64_t>(item.size);
      taken.local_mtime = item.mtime_ms;
      auto written = store_.upsert_entry(taken);
      if (!written) return fail(written.error());
      auto converted = platform_->convert_to_placeholder(root, taken);
      if (!converted) return fail(converted.error());
      log::info(kTarget, "a register file holds the register's own bytes; taken back, not rescued",
                {log::text("path", path)});
      return {};
    }
  }

  if (scope == Scope::ViewOnly) {
    if (local == LocalChange::Moved) {
      auto there = platform_->inspect(root, r.path);
      if (!there) return fail(there.error());
      // An item that names no entity counts as something else too, so a plain file saved under the
      // old name is not overwritten by the move.
      if (there->exists && there->entity != r.entity_id) {
        log::warn(kTarget,
                  "moved, and something else now has its old name; both are left where they are",
                  {log::text("from", path), log::text("to", r.path)});
        return {};
      }
      auto moved = platform_->move_path(root, path, r.path);
      if (moved) {
        log::info(kTarget, "moved back: this computer may view it but not change it",
                  {log::text("from", path), log::text("to", r.path)});
        return {};
      }
      // A document that was only moved holds no edit, so it can be removed and replaced by a
      // placeholder at its recorded path. A folder is left where it is, with whatever is in it.
      if (is_document(r.entity_type)) {
        log::debug(kTarget, "could not move it back; putting the placeholder back",
                   {log::text("path", path), log::display("error", moved.error())});
        auto removed = platform_->remove_path(root, path);
        if (!removed) return fail(removed.error());
        return put_placeholder_back(root, r);
      }
      log::warn(kTarget,
                "a folder this computer may only view was moved and cannot be moved back; left "
                "where it is",
                {log::text("path", path), log::display("error", moved.error())});
      return {};
    }
    if (local == LocalChange::Modified || local == LocalChange::ModifiedAndMoved) {
      // The kept files go beside the drive's root, outside the synced tree; a root without a
      // parent serves as the base itself.
      const std::filesystem::path base =
          root.root.has_parent_path() ? root.root.parent_path() : root.root;
      const std::filesystem::path kept = sync::kept_files_path(base, root, r.path);
      auto went = platform_->carry_out(root, path, kept);
      if (!went) return fail(went.error());
      // The conflict names the path that carry_out returned, not the one that was asked for.
      auto recorded = store_.record_conflict(
          r.organisation_id, r.entity_id, r.path, went->string(),
          "this computer may view this document but not change it; the edit made here was kept");
      if (!recorded) return fail(recorded.error());
      log::warn(kTarget,
                "this computer may view this document but not change it; the edit was carried to "
                "Kept files",
                {log::text("path", path), log::text("kept", went->string())});
      return put_placeholder_back(root, r);
    }
    // Missing needs no undoing here, because decide answers RecreateLocal or ForgetBaseline for
    // it.
    return {};
  }

  if (local == LocalChange::Modified || local == LocalChange::ModifiedAndMoved) {
    const bool inbox = scope == Scope::Inbox;
    const std::string_view reason =
        inbox ? "a sent drop is read-only; the edit was put into the inbox as a new drop"
              : "the project register is read-only; the edit was moved to the project inbox";
    std::optional<std::string_view> project;
    // A view into the record, which has to outlive the edit built from it.
    if (r.project_id) project = *r.project_id;
    const EditToKeep edit{r.organisation_id, r.entity_id, r.name, r.path, path, project};
    auto copy = keep_edited_copy(store_, *platform_, device_label_, root, edit, reason, today());
    if (!copy) return fail(copy.error());
    // Without a copy in the inbox the removals below would lose the edit, so the method stops
    // here.
    if (!*copy) {
      log::warn(kTarget,
                "an edited project register file cannot be rescued, so it is left where it is",
                {log::text("path", path)});
      return {};
    }
    log::warn(kTarget,
              inbox ? "a sent drop is read-only; the edit went into the inbox as a new drop"
                    : "the project register is read-only; the edit went to the project inbox",
              {log::text("path", path), log::text("rescued", **copy)});
    auto now = platform_->inspect(root, path);
    if (!now) return fail(now.error());
    // The copy may lack bytes saved since the item was inspected. Removing the file now would lose
    // them, so the path is queued for another look instead.
    if (now->exists && (now->size != item.size || now->mtime_ms != item.mtime_ms)) {
      log::info(
          kTarget,
          "a register file was saved again while its edit was copied; it stays for the next look",
          {log::text("path", path)});
      platform_->hand_to_writeback(root.organisation_id, path);
      return {};
    }
  }

  if (path != r.path) {
    // The item was moved away: what now has its old name may be the user's own new file.
    auto there = platform_->inspect(root, r.path);
    if (!there) return fail(there.error());
    const bool own_placeholder =
        there->is_placeholder == platform::PlaceholderKnown::Yes && there->entity == r.entity_id;
    // Anything but this entity's own placeholder stops the revert before a removal. If the moved
    // file was also edited, its copy is already in the inbox by then.
    if (there->exists && !own_placeholder) {
      log::warn(kTarget,
                "moved, and something else now has its old name; both are left where they are",
                {log::text("from", path), log::text("to", r.path)});
      return {};
    }
    auto removed = platform_->remove_path(root, path);
    if (!removed) return fail(removed.error());
  }
  // Takes away the edited file, or the entity's own placeholder when the item was moved, so that a
  // fresh placeholder can be put there. Edits have been copied by this point.
  auto removed = platform_->remove_path(root, r.path);
  if (!removed) return fail(removed.error());
  auto placed = put_placeholder_back(root, r);
  if (!placed) return fail(placed.error());
  log::info(kTarget, "reverted a change to the project register", {log::text("path", r.path)});
  return {};
}

}  // namespace yavorn::writeback
