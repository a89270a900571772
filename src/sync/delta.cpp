/*
 * Brings a page of the service's changes to this computer. apply_delta_page applies removals
 * first, then turns each remaining change into a full row with refetch_change and either gathers
 * it with other new files or applies it at once. Items that fail to apply go through
 * carry_on_or_retry into the store's retry list, which retry_failed_entries works through with the
 * same refetch. Both share moving_entities, refilled for each batch, and kept_for_retry, which
 * marks what was put off. A change that is refused or never finds its parent makes the page ask
 * for a full enumeration.
 */
#include "sync/delta.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "log/log.h"
#include "remote/client.h"
#include "remote/listing.h"
#include "sync/apply_outcome.h"
#include "sync/enumeration.h"
#include "sync/fetch_ahead.h"
#include "sync/sync_context.h"
#include "writeback/drive_paths.h"

namespace yavorn::sync {

namespace {

constexpr std::string_view kTarget = "yavorn_sync::sync";
constexpr std::string_view kParentUnknown = "parent unknown";
// Passes in which a kept item may fail again before it waits for a full enumeration.
constexpr std::int64_t kRetryPasses = 10;
// The most new files made in one call of the platform, as a listing's: two of the host's
// batches of 128, the first marked while the second is built (held open until named).
constexpr std::size_t kMostGatheredFiles = 256;

using state::EntityType;
using state::EntryRow;

EntryRow base_item(std::string_view organisation_id) {
  EntryRow row;
  row.organisation_id = std::string(organisation_id);
  row.local_state = state::LocalState::Placeholder;
  return row;
}

std::optional<std::int64_t> signed_size(const std::optional<std::uint64_t>& size) {
  if (!size) return std::nullopt;
  return static_cast<std::int64_t>(*size);
}

}  // namespace

// Decides what a failed fetch does to its batch. An unknown parent is told apart only by its
// message, so parent_entry and this test must use the same constant. A Server error with status
// 409 or 422 is refused, while 500, and also 401, 403 and 404, count as transient. Kinds not
// listed, SignedOut among them, end the work.
RefetchFailure classify_refetch_failure(const EngineError& error) {
  using Kind = EngineError::Kind;
  switch (error.kind()) {
    case Kind::Other:
      return error.message() == kParentUnknown ? RefetchFailure::Waits : RefetchFailure::Refused;
    case Kind::Forbidden:
    case Kind::Decode:
    case Kind::Conflict:
      return RefetchFailure::Refused;
    case Kind::Server:
      if (error.status() >= 400 && error.status() < 500 && error.status() != 401 &&
          error.status() != 403 && error.status() != 404) {
        return RefetchFailure::Refused;
      }
      return RefetchFailure::Transient;
    case Kind::Http:
      return RefetchFailure::Transient;
    default:
      return RefetchFailure::Ends;
  }
}

// An item without a parent id sits directly in the organisation folder. A parent with no row gives
// the kParentUnknown error, which makes apply_delta_page hold the change for a later round.
Result<std::string> SyncContext::parent_entry(std::string_view organisation_id,
                                              const std::optional<std::string>& parent_id) const {
  if (!parent_id) return std::string(kOrganisationFolder);
  auto row = store.entry(organisation_id, *parent_id);
  if (!row) return fail(row.error());
  if (!*row) return fail(EngineError::other(std::string(kParentUnknown)));
  return (*row)->path;
}

// Gives a row to apply, an empty item, or an error for classify_refetch_failure. Callers take an
// empty item as the removal of whatever is recorded, so a request that merely failed must come
// back as an error and not as empty.
Refetched SyncContext::refetch_change(std::string_view organisation_id,
                                      const wire::DeltaChange& change,
                                      const std::optional<EntryRow>& recorded) {
  using Item = std::optional<EntryRow>;
  if (!client) return fail(EngineError::other("no service client is installed"));
  auto gone_or = [](const EngineError& error) -> Refetched {
    if (error.kind() == EngineError::Kind::NotFound) return Item();
    return fail(error);
  };
  switch (change.entity_type) {
    case EntityType::Folder: {
      // A result fetched ahead replaces the request; without one the folder is asked for here. The
      // variant must hold the type that belongs to the change's kind, or std::get throws.
      auto ahead =
          fetched_ahead ? fetched_ahead->take(change.entity_type, change.entity_id) : std::nullopt;
      auto folder = ahead ? std::get<Result<wire::FolderRow>>(std::move(*ahead))
                          : client->folder(organisation_id, change.entity_id, stop);
      if (!folder) return gone_or(folder.error());
      auto parent = parent_entry(organisation_id, folder->parent_folder_id);
      if (!parent) return fail(parent.error());
      EntryRow row = base_item(organisation_id);
      row.entity_type = EntityType::Folder;
      row.entity_id = folder->id;
      row.parent_folder_id = folder->parent_folder_id;
      row.name = folder->name;
      row.path = fmt::format("{}/{}", *parent, folder->name);
      row.modified_at = folder->date_modified;
      row.read_only = folder->writable.has_value() && !*folder->writable;
      return Item(std::move(row));
    }
    case EntityType::Document: {
      auto ahead =
          fetched_ahead ? fetched_ahead->take(change.entity_type, change.entity_id) : std::nullopt;
      auto document = ahead ? std::get<Result<wire::DocumentRow>>(std::move(*ahead))
                            : client->document(organisation_id, change.entity_id, stop);
      if (!document) return gone_or(document.error());
      auto parent = parent_entry(organisation_id, document->folder_id);
      if (!parent) return fail(parent.error());
      EntryRow row = base_item(organisation_id);
      row.entity_type = EntityType::Document;
      row.entity_id = document->id;
      row.parent_folder_id = document->folder_id;
      row.name = document->file_name;
      row.path = fmt::format("{}/{}", *parent, document->file_name);
      row.size = signed_size(document->content_length);
      row.content_type = document->content_type;
      row.checksum = document->checksum;
      row.version = document->version;
      row.modified_at = document->date_modified;
      row.read_only = document->writable.has_value() && !*document->writable;
      return Item(std::move(row));
    }
    case EntityType::ProjectRoot:
    case EntityType::ProjectInbox:
      return Item();
    case EntityType::ProjectDocument: {
      if (!change.project_id) return Item();
      // A recorded document whose change carries both name and path needs no request: size,
      // checksum and the rest stay as recorded. The changes retry_failed_entries builds set
      // neither, so a retry asks for the metadata.
      if (recorded && change.name && change.path) {
        EntryRow row = *recorded;
        row.path = *change.path;
        row.name = *change.name;
        return Item(std::move(row));
      }
      auto checkout =
          client->document_metadata(organisation_id, *change.project_id, change.entity_id, stop);
      if (!checkout) return gone_or(checkout.error());
      EntryRow row = base_item(organisation_id);
      row.entity_type = EntityType::ProjectDocument;
      row.entity_id = checkout->document_id;
      row.project_id = checkout->project_id;
      row.name = checkout->name;
      row.path = checkout->path;
      row.size = static_cast<std::int64_t>(checkout->content_length);
      row.content_type = checkout->content_type;
      row.checksum = checkout->checksum;
      row.modified_at = checkout->modified_at;
      row.read_only = true;
      row.register_columns = checkout->register_columns;
      return Item(std::move(row));
    }
  }
  return Item();
}

Result<void> SyncContext::keep_for_retry(const EntryRow& item) {
  const bool fetchable = item.entity_type == EntityType::Folder ||
                         item.entity_type == EntityType::Document ||
                         (item.entity_type == EntityType::ProjectDocument && item.project_id);
  // Any other kind would come back from the refetch as gone, and be taken off the disk.
  if (!fetchable) return {};
  // The mark in memory tells retry_failed_entries that an apply put the item off even though it
  // returned success, as place_new_item does when a folder is away.
  kept_for_retry.insert(item.entity_id);
  return store.keep_for_retry(
      {item.organisation_id, item.entity_id, item.entity_type, item.project_id, 0});
}

// Writes the item to the retry list before carry_on drops its error, or the failure would be
// forgotten. SignedOut is not kept, since it stops the pass. A store error while keeping is
// returned in place of the apply's own.
Result<void> SyncContext::carry_on_or_retry(const EntryRow& item, std::string_view path,
                                            const Result<void>& applied, PassSummary& summary) {
  if (!applied && applied.error().kind() != EngineError::Kind::SignedOut) {
    if (auto kept = keep_for_retry(item); !kept) return fail(kept.error());
  }
  return carry_on(path, applied, summary);
}

// Takes each kept item through refetch and apply once, then drops it on success or counts one more
// failure. A fetch error other than Ends is just a failed try, and the loop goes on; Ends, a store
// error, a refused credential or a stop request leaves it early.
Result<void> SyncContext::retry_failed_entries(const platform::DriveRoot& root,
                                               PassSummary& summary) {
  const std::string& organisation = root.organisation_id;
  auto kept = store.retry_entries(organisation);
  if (!kept) return fail(kept.error());
  if (kept->empty()) return {};
  std::vector<wire::DeltaChange> changes;
  for (const state::RetryEntry& entry : *kept) {
    wire::DeltaChange change;
    change.entity_type = entry.entity_type;
    change.entity_id = entry.entity_id;
    change.project_id = entry.project_id;
    changes.push_back(std::move(change));
  }
  remote::sort_changes_by_kind(changes);
  moving_entities.clear();
  for (const wire::DeltaChange& change : changes) moving_entities.insert(change.entity_id);

  const PathSet no_pins;
  for (const wire::DeltaChange& change : changes) {
    if (stop.stop_requested()) return fail(EngineError::other("the pass was stopped"));
    auto recorded = store.entry(organisation, change.entity_id);
    if (!recorded) return fail(recorded.error());
    Refetched outcome = refetch_change(organisation, change, *recorded);
    if (!outcome && classify_refetch_failure(outcome.error()) == RefetchFailure::Ends) {
      return fail(outcome.error());
    }
    // Cleared before the apply, so that a mark found afterwards was set by this try. A leftover
    // mark would turn a success into a failure and keep the item in the list.
    kept_for_retry.erase(change.entity_id);
    bool failed = !outcome;
    if (outcome) {
      auto again = store.entry(organisation, change.entity_id);
      if (!again) return fail(again.error());
      Result<void> applied;
      std::string path;
      if (!*outcome) {
        if (*again) {
          path = (*again)->path;
          applied = apply_deletion(root, **again, summary);
        }
      } else if (!placeable(**outcome)) {
        // `applied` stays a success here, as it does for a gone item with no row, so the item
        // leaves the retry list.
        log_unplaceable(**outcome);
      } else {
        path = (*outcome)->path;
        applied = apply_entry(root, *again, std::move(**outcome), no_pins, summary);
      }
      // What the apply left for later keeps it here, as a failure of this retry.
      failed = !applied || kept_for_retry.contains(change.entity_id);
      // Not carry_on_or_retry, since the item is already in the list and its failure is counted
      // below.
      if (auto carried = carry_on(path, applied, summary); !carried) return fail(carried.error());
    }
    if (!failed) {
      if (auto dropped = store.drop_retry_entry(organisation, change.entity_id); !dropped) {
        return fail(dropped.error());
      }
      continue;
    }
    auto attempts = store.count_retry_failure(organisation, change.entity_id);
    if (!attempts) return fail(attempts.error());
    // The limit is 10, so the failure that brings the count to 10 is the last and the item leaves
    // the list.
    if (*attempts >= kRetryPasses) {
      log::warn(kTarget, "could not apply an entry; given up until the next full enumeration",
                {log::text("organisation", organisation), log::text("entity", change.entity_id)});
      if (auto dropped = store.drop_retry_entry(organisation, change.entity_id); !dropped) {
        return fail(dropped.error());
      }
    }
  }
  return {};
}

// Removals run before upserts, so that a path given up by a removed item can be taken by its
// replacement. An error can leave the page partly applied: what was done before it is not undone.
Result<void> SyncContext::apply_delta_page(const platform::DriveRoot& root,
                                           std::vector<wire::DeltaChange> changes,
                                           PassSummary& summary) {
  const CreationRun run(*platform);
  const std::string& organisation = root.organisation_id;
  auto excluded_list = store.excluded_projects(organisation);
  if (!excluded_list) return fail(excluded_list.error());
  const PathSet excluded(excluded_list->begin(), excluded_list->end());

  std::vector<wire::DeltaChange> deletions;
  std::vector<wire::DeltaChange> upserts;
  for (wire::DeltaChange& change : changes) {
    (change.change_type == wire::ChangeType::Delete ? deletions : upserts)
        .push_back(std::move(change));
  }

  std::vector<EntryRow> deleted_rows;
  for (const wire::DeltaChange& change : deletions) {
    auto row = store.entry(organisation, change.entity_id);
    // A failed lookup ends the page: skipping it would store the cursor past a removal that
    // never reached this computer.
    if (!row) return fail(row.error());
    if (*row) deleted_rows.push_back(std::move(**row));
  }
  remote::sort_rows_by_depth(deleted_rows);
  // Collected from the rows before the removals run. If pinned X/a is removed under one id and
  // arrives under another, its path here keeps the new file out of the gathered ones and sends it
  // through apply_entry with the pins.
  PathSet pinned_paths;
  for (const EntryRow& row : deleted_rows) {
    if (row.pinned && (row.entity_type == EntityType::Document ||
                       row.entity_type == EntityType::ProjectDocument)) {
      pinned_paths.insert(row.path);
    }
  }
  for (const EntryRow& row : deleted_rows) {
    auto carried = carry_on_or_retry(row, row.path, apply_deletion(root, row, summary), summary);
    if (!carried) return fail(carried.error());
  }

  // Only upserts are filtered: a removal in an excluded project is still applied.
  std::erase_if(upserts, [&](const wire::DeltaChange& change) {
    return change.project_id && excluded.contains(*change.project_id);
  });
  remote::sort_changes_by_kind(upserts);

  moving_entities.clear();
  for (const wire::DeltaChange& change : upserts) moving_entities.insert(change.entity_id);

  std::optional<FetchAhead> ahead;
  if (client) ahead.emplace(*client, organisation, upserts, stop);
  // Declared after `ahead` and so destroyed before it: the member pointer is null by the time the
  // object it points to goes, on early returns too.
  struct Forget {
    FetchAhead*& fetched;
    ~Forget() { fetched = nullptr; }
  } forget{fetched_ahead};
  fetched_ahead = ahead ? &*ahead : nullptr;

  bool refused = false;
  auto refuse = [&](const wire::DeltaChange& change, const EngineError& error) {
    log::warn(
        kTarget, "refetch refused; skipping the change, and the next pass enumerates",
        {log::text("organisation", organisation), log::text("entity", change.entity_id),
         log::display("message", error.kind() == EngineError::Kind::Forbidden ? error.message()
                                                                              : error.display())});
    refused = true;
  };

  // Plain new files in a row, of any folders, made together as the enumeration makes them:
  // flushed before any other change is applied, before a change of an entity they hold, at
  // kMostGatheredFiles, and at the end of each round, so the store sees their effects in the
  // changes' order. A file's row is never a parent another change's refetch looks up.
  std::vector<EntryRow> gathered;
  // apply_new_files takes the rows over, so a copy is kept to name the file behind each result;
  // the two match by index. The exchange empties `gathered` before anything is made, so a later
  // flush does not make the same files again.
  const auto flush = [&]() -> Result<void> {
    if (gathered.empty()) return {};
    std::vector<EntryRow> kept = gathered;
    const std::vector<Result<void>> applied =
        apply_new_files(root, std::exchange(gathered, {}), summary);
    for (std::size_t k = 0; k < kept.size(); ++k) {
      auto carried = carry_on_or_retry(kept[k], kept[k].path, applied[k], summary);
      if (!carried) return carried;
    }
    return {};
  };
  const auto holds = [&](std::string_view entity) {
    return std::ranges::any_of(gathered,
                               [&](const EntryRow& g) { return g.entity_id == entity; });
  };

  std::vector<wire::DeltaChange> pending = std::move(upserts);
  std::vector<wire::DeltaChange> waiting;
  // A change may wait for a parent that comes later in the list. With nested folders A, B, C
  // handled in the order C, B, A, round one places A, round two B and round three C. A fourth
  // level in that order would still be pending after the last round and is left to the
  // enumeration.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    for (const wire::DeltaChange& change : pending) {
      if (stop.stop_requested()) {
        // What was gathered is made, as one by one it would have been already.
        if (auto flushed = flush(); !flushed) return fail(flushed.error());
        return fail(EngineError::other("the pass was stopped"));
      }
      // An entity listed twice is looked up again only once its first row is written.
      if (holds(change.entity_id)) {
        if (auto flushed = flush(); !flushed) return fail(flushed.error());
      }
      auto recorded = store.entry(organisation, change.entity_id);
      if (!recorded) return fail(recorded.error());
      Refetched outcome = refetch_change(organisation, change, *recorded);
      if (!outcome) {
        const EngineError& error = outcome.error();
        switch (classify_refetch_failure(error)) {
          case RefetchFailure::Waits:
            waiting.push_back(change);
            continue;
          case RefetchFailure::Refused:
            state->note_refetch_failure(organisation, change.entity_id, false);
            refuse(change, error);
            continue;
          case RefetchFailure::Transient:
            // A transient failure ends the page with its error until the count reaches
            // kRefetchPatience; then the change is skipped as refused, so that one item cannot
            // fail the page for good.
            if (state->note_refetch_failure(organisation, change.entity_id, true) >=
                kRefetchPatience) {
              state->note_refetch_failure(organisation, change.entity_id, false);
              refuse(change, error);
              continue;
            }
            if (auto flushed = flush(); !flushed) return fail(flushed.error());
            return fail(error);
          case RefetchFailure::Ends:
            if (auto flushed = flush(); !flushed) return fail(flushed.error());
            return fail(error);
        }
      }
      state->note_refetch_failure(organisation, change.entity_id, false);
      // Read again after the fetch, so that the choice between new file, update and removal rests
      // on the row as it stands now.
      auto again = store.entry(organisation, change.entity_id);
      if (!again) return fail(again.error());
      const bool plain = *outcome && placeable(**outcome) &&
                         is_plain_new_file(*again, **outcome, pinned_paths);
      // Anything but a plain new file must find the gathered ones already written. With 300 plain
      // files in a row, the 257th finds 256 held and flushes them, and the last 44 go at the end
      // of the round.
      if (!plain || gathered.size() >= kMostGatheredFiles) {
        if (auto flushed = flush(); !flushed) return fail(flushed.error());
      }
      if (plain) {
        gathered.push_back(std::move(**outcome));
        continue;
      }
      if (!*outcome) {
        if (*again) {
          auto carried = carry_on_or_retry(**again, (*again)->path,
                                           apply_deletion(root, **again, summary), summary);
          if (!carried) return fail(carried.error());
        }
        continue;
      }
      EntryRow item = std::move(**outcome);
      if (!placeable(item)) {
        log_unplaceable(item);
        refused = true;
        continue;
      }
      // The apply moves `item` away, so this copy supplies the row and path for the retry list and
      // the log.
      const EntryRow kept = item;
      auto carried = carry_on_or_retry(
          kept, kept.path, apply_entry(root, *again, std::move(item), pinned_paths, summary),
          summary);
      if (!carried) return fail(carried.error());
    }
    if (auto flushed = flush(); !flushed) return fail(flushed.error());
    pending = std::move(waiting);
    // A moved-from vector has no promised contents, so it is emptied before the next round adds to
    // it.
    waiting.clear();
    if (pending.empty()) break;
  }
  for (const wire::DeltaChange& change : pending) {
    log::warn(kTarget, "parent never arrived; the next pass enumerates to place it",
              {log::text("organisation", organisation), log::text("entity", change.entity_id)});
  }
  // The page still ends in success: what it skipped is left to the next enumeration and not to a
  // repeat of the page. The wait is dropped only once the store has cleared the time.
  if (refused || !pending.empty()) {
    summary.skipped = true;
    if (auto cleared = store.clear_last_enumerated_at(organisation); !cleared) {
      return fail(cleared.error());
    }
    // Asked for by the service's changes, not by failed items: no wait.
    state->drop_enumeration_wait(organisation);
  }
  return {};
}

}  // namespace yavorn::sync
