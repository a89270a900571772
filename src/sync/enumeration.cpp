#include "sync/enumeration.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/item_path.h"
#include "log/log.h"
#include "remote/client.h"
#include "state/entry_walk.h"
#include "sync/apply.h"
#include "sync/apply_outcome.h"
#include "sync/orders.h"
#include "sync/packed_listing.h"
#include "sync/sync_context.h"
#include "writeback/moved_out.h"

namespace yavorn::sync {

namespace {

constexpr std::string_view kTarget = "yavorn_sync::sync";
// The identity a placeholder keeps: "yavorn1", organisation, project and entity joined by "|".
constexpr std::size_t kLongestIdentity = 4096;
constexpr std::string_view kInboxSuffix = ":inbox";
// The most new items made in one call of the platform. The host names a call's files 128 at a
// time, asking the marks of one batch while it builds the next, so a call of two batches has
// the service mark the first while the second is built (more gathered at once held more
// memory and went no faster); the files waiting for their names (at most two batches) are
// held open, and so are their folders.
constexpr std::size_t kMostGathered = 256;

bool good_id(std::string_view id) {
  if (id.find('|') != std::string_view::npos) return false;
  return static_cast<bool>(remote::check_id(id));
}

// The longest path (PATH_MAX less its NUL) and name (NAME_MAX) the system takes. Nothing longer
// can be made, and every step toward it would cost the whole chain above it again.
constexpr std::size_t kLongestLocalPath = 4095;
constexpr std::size_t kLongestName = 255;
// A new item is made under a temporary name of this length beside it, then renamed into place:
// that path has to fit as well.
constexpr std::size_t kTemporaryName = 28;

// The items of one listing left out as too long, and the folders already warned of.
struct TooLong {
  std::set<std::string, std::less<>> items;
  std::set<std::string, std::less<>> folders;
};

std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Whether the item is left out: its name or its full path on disk is longer than the system
// takes, or it lies in an item left out so (parents come first in the listing). One WARN for
// each folder where items are cut off.
bool left_out_as_too_long(std::string_view organisation, std::string_view path,
                          std::string_view name, std::size_t root_length, TooLong& cut) {
  const std::string_view folder = parent_of(path);
  if (!cut.items.contains(folder)) {
    const std::size_t longest = path.size() - name.size() + std::max(name.size(), kTemporaryName);
    if (name.size() <= kLongestName && root_length + 1 + longest <= kLongestLocalPath) return false;
    if (cut.folders.emplace(folder).second) {
      log::warn(kTarget,
                "items in this folder have a name or path too long for this computer; left out "
                "with everything inside them",
                {log::text("organisation", organisation), log::text("folder", folder)});
    }
  }
  cut.items.emplace(path);
  return true;
}

}  // namespace

bool placeable(const state::EntryRow& row) {
  const std::string_view path = row.path;
  if (path.empty()) return false;
  if (path.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return false;
  if (!path.starts_with("Organisation/") && !path.starts_with("Projects/")) return false;
  std::size_t start = 0;
  std::string_view last;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    last = part;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (last != row.name) return false;

  std::string_view entity = row.entity_id;
  if (row.entity_type == state::EntityType::ProjectInbox && entity.ends_with(kInboxSuffix)) {
    entity.remove_suffix(kInboxSuffix.size());
  }
  if (!good_id(row.organisation_id) || !good_id(entity)) return false;
  if (row.project_id && !good_id(*row.project_id)) return false;
  const std::size_t identity = std::string_view("yavorn1").size() + 3 + row.organisation_id.size() +
                               (row.project_id ? row.project_id->size() : 0) + row.entity_id.size();
  return identity <= kLongestIdentity;
}

void log_unplaceable(const state::EntryRow& row) {
  log::warn(kTarget, "the server listed an item that cannot be placed on this computer; left out",
            {log::text("organisation", row.organisation_id), log::text("entity", row.entity_id),
             log::text("path", row.path)});
}

Result<void> SyncContext::enumerate(const platform::DriveRoot& root, PassSummary& summary) {
  const std::string& organisation = root.organisation_id;
  log::info(kTarget, "full enumeration", {log::text("organisation", organisation)});
  if (!client) return fail(EngineError::other("no service client is installed"));

  auto opening = client->delta(organisation, std::nullopt, settings.delta_page_size, stop);
  if (!opening) return fail(opening.error());
  ++summary.pages;
  const std::string cursor = opening->cursor;
  if (auto noted = note_drive_access(root, *opening, true, summary); !noted) {
    return fail(noted.error());
  }

  auto excluded_list = store.excluded_projects(organisation);
  if (!excluded_list) return fail(excluded_list.error());
  const PathSet excluded(excluded_list->begin(), excluded_list->end());

  PackedListing listed;
  std::optional<std::string> tree_cursor;
  // A service that hands out a cursor again would have the listing go round for ever.
  std::set<std::string, std::less<>> seen_cursors;
  while (true) {
    if (stop.stop_requested()) return fail(EngineError::other("the pass was stopped"));
    auto page = client->tree(organisation, tree_cursor, settings.tree_page_size, stop);
    if (!page) return fail(page.error());
    ++summary.pages;
    for (const wire::DriveEntry& entry : page->entries) {
      if (entry.project_id && excluded.contains(*entry.project_id)) continue;
      listed.add(entry);
    }
    if (!page->cursor) break;
    if (!seen_cursors.insert(*page->cursor).second) {
      return fail(EngineError::other(fmt::format(
          "the server's listing of the drive repeats its page cursor {}; nothing was applied",
          *page->cursor)));
    }
    tree_cursor = std::move(page->cursor);
  }
  listed.sort_by_depth();

  // Every recorded row as its id, path and kind, by id: a whole drive's rows are never held.
  // What the listing no longer holds is read again, row by row, when it is taken off.
  struct Recorded {
    std::string entity_id;
    std::string path;
    state::EntityType type = state::EntityType::Folder;
    bool listed = false;
  };
  std::vector<Recorded> recorded;
  auto walked = state::for_each_entry(store, organisation, [&](const state::EntryRow& row) {
    recorded.push_back({row.entity_id, row.path, row.entity_type});
    return Result<void>();
  });
  if (!walked) return fail(walked.error());
  const auto by_id = [](const Recorded& r) -> std::string_view { return r.entity_id; };
  std::ranges::sort(recorded, std::less<>(), by_id);
  const auto find_recorded = [&](std::string_view id) -> Recorded* {
    const auto it = std::ranges::lower_bound(recorded, id, std::less<>(), by_id);
    return it != recorded.end() && it->entity_id == id ? &*it : nullptr;
  };
  auto pinned_rows = store.pinned_entries(organisation);
  if (!pinned_rows) return fail(pinned_rows.error());
  PathSet pinned_paths;
  for (const state::EntryRow& row : *pinned_rows) pinned_paths.insert(row.path);

  moving_entities.clear();
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const Recorded* found = find_recorded(listed.entity_id(i));
    if (found != nullptr && listed.compare_path(i, found->path) != 0) {
      moving_entities.insert(found->entity_id);
    }
  }

  // The listed entries that were placed, by index, for the routes kept below.
  std::vector<std::uint32_t> placed;
  placed.reserve(listed.size());
  {
    // One page of rows per transaction; the placeholders are made inside it, and making them
    // raises no callback of the sync root, so no other thread waits on the page.
    std::optional<state::PageTransaction> page;
    std::size_t in_page = 0;
    const CreationRun run(*platform);
    pins_after_page.emplace();
    auto commit = [&]() -> Result<void> {
      if (!page) return {};
      auto done = page->commit();
      page.reset();
      deletes_queued_in_page.reset();
      in_page = 0;
      if (!done) return done;
      // The handles of the files this page marked are stored as it ends, not held in memory
      // until the pass is over: a first projection would hold one per file made.
      writeback::save_marked_handles(store);
      std::vector<std::pair<std::string, std::string>> pins;
      pins.swap(*pins_after_page);
      for (const auto& [path, entity] : pins) {
        auto pinned = defer_transient("pin", path, platform->set_pinned(root, path, true));
        if (!pinned) return fail(pinned.error());
        log::info(kTarget, "kept the pin on a file the server replaced",
                  {log::text("path", path), log::text("entity", entity)});
      }
      return {};
    };
    struct PinsAfterPage {
      SyncContext& context;
      ~PinsAfterPage() {
        context.pins_after_page.reset();
        context.deletes_queued_in_page.reset();
      }
    } pins_guard{*this};
    // Plain new files and folders in a row, of any folders, made together: flushed before any
    // other entry, at kMostGathered, and before the page's rows are committed, so the store
    // sees their effects in the listing's order and the tree each folder before what is in it.
    std::vector<state::EntryRow> gathered;
    const auto flush = [&]() -> Result<void> {
      if (gathered.empty()) return {};
      // A file not made (its read mark refused, say) is tried again at the next passes, as a
      // change's would be, not only at the next full enumeration.
      const std::vector<state::EntryRow> rows = gathered;
      const std::vector<Result<void>> applied =
          apply_new_files(root, std::exchange(gathered, {}), summary);
      for (std::size_t k = 0; k < rows.size(); ++k) {
        if (auto carried = carry_on_or_retry(rows[k], rows[k].path, applied[k], summary);
            !carried) {
          return carried;
        }
      }
      return {};
    };
    const auto joins_gathered = [&](const state::EntryRow& row) {
      if (gathered.empty()) return true;
      if (gathered.size() >= kMostGathered) return false;
      // An entity listed twice is applied again only once its first row is written.
      return std::ranges::none_of(
          gathered, [&](const state::EntryRow& g) { return g.entity_id == row.entity_id; });
    };
    // Which listed items may have a row, read for a stretch of the listing at a time while a
    // page is open: the page holds the store's lock, so until it ends no other thread writes,
    // and a row the read did not find can appear only as this pass writes it, for an item
    // processed since. An item listed earlier in the stretch, or gathered and not yet written
    // when the stretch was read, may therefore have one; so may an item the read found. Only
    // those are read one by one; the others have none.
    std::size_t stretch_start = 0;
    std::size_t stretch_end = 0;
    std::vector<bool> may_have_row;
    const auto read_stretch = [&](std::size_t from) -> Result<void> {
      stretch_start = from;
      stretch_end =
          std::min(listed.size(), from + std::max<std::size_t>(settings.tree_page_size, 1));
      std::vector<std::string_view> ids;
      ids.reserve(stretch_end - from);
      for (std::size_t j = from; j < stretch_end; ++j) ids.push_back(listed.entity_id(j));
      auto found = store.recorded_ids(organisation, ids);
      if (!found) return fail(found.error());
      std::ranges::sort(*found);
      std::set<std::string_view> met;
      for (const state::EntryRow& g : gathered) met.insert(g.entity_id);
      may_have_row.assign(ids.size(), false);
      for (std::size_t k = 0; k < ids.size(); ++k) {
        may_have_row[k] =
            std::ranges::binary_search(*found, ids[k], std::less<>()) || !met.insert(ids[k]).second;
      }
      return {};
    };
    TooLong too_long;
    const std::size_t root_length = root.root.native().size();
    for (std::size_t i = 0; i < listed.size(); ++i) {
      state::EntryRow row = state::EntryRow::from_drive_entry(organisation, listed.at(i));
      if (left_out_as_too_long(organisation, row.path, row.name, root_length, too_long)) {
        continue;
      }
      if (!placeable(row)) {
        log_unplaceable(row);
        continue;
      }
      if (Recorded* found = find_recorded(row.entity_id)) found->listed = true;
      placed.push_back(static_cast<std::uint32_t>(i));
      if (!page) {
        auto opened = store.page_transaction();
        if (!opened) return fail(opened.error());
        page.emplace(std::move(*opened));
        auto queued = store.has_queued_deletes(organisation);
        if (!queued) return fail(queued.error());
        deletes_queued_in_page = *queued;
        stretch_end = i;
      }
      if (i >= stretch_end) {
        if (auto read = read_stretch(i); !read) return fail(read.error());
      }
      const bool read_row = may_have_row[i - stretch_start];
      Result<std::optional<state::EntryRow>> current{std::nullopt};
      if (read_row) current = store.entry(organisation, row.entity_id);
      if (!current) return fail(current.error());
      const auto is_plain = [&] {
        return is_plain_new_file(*current, row, pinned_paths) || is_plain_new_folder(*current, row);
      };
      bool plain = is_plain();
      if ((!plain || !joins_gathered(row)) && !gathered.empty()) {
        if (auto flushed = flush(); !flushed) return fail(flushed.error());
        // The rows just written may hold this entity's: it is applied against them.
        if (read_row) current = store.entry(organisation, row.entity_id);
        if (!current) return fail(current.error());
        plain = is_plain();
      }
      if (plain) {
        gathered.push_back(std::move(row));
      } else {
        const std::string path = row.path;
        auto carried = carry_on(
            path, apply_entry(root, *current, std::move(row), pinned_paths, summary), summary);
        if (!carried) return fail(carried.error());
      }
      if (++in_page >= settings.tree_page_size) {
        if (auto flushed = flush(); !flushed) return fail(flushed.error());
        if (auto done = commit(); !done) return fail(done.error());
      }
    }
    if (auto flushed = flush(); !flushed) return fail(flushed.error());
    if (auto done = commit(); !done) return fail(done.error());
  }

  std::vector<std::string> removed_projects;
  for (const Recorded& unlisted : recorded) {
    if (unlisted.listed || unlisted.type != state::EntityType::ProjectRoot) continue;
    auto read = store.entry(organisation, unlisted.entity_id);
    if (!read) return fail(read.error());
    if (!*read) continue;
    const state::EntryRow& row = **read;
    const std::string& key = row.project_key();
    const std::string_view code = excluded.contains(key) ? "excluded_here" : "no_project_access";
    auto carried = carry_on(row.path, remove_project(root, row, code, summary), summary);
    if (!carried) return fail(carried.error());
    removed_projects.push_back(unlisted.path);
  }
  std::vector<const Recorded*> unlisted;
  for (const Recorded& r : recorded) {
    if (r.listed || r.type == state::EntityType::ProjectRoot) continue;
    const bool in_removed = std::ranges::any_of(
        removed_projects, [&](const std::string& folder) { return is_under(r.path, folder); });
    if (!in_removed) unlisted.push_back(&r);
  }
  // Deepest first, equal depths in id order.
  std::ranges::stable_sort(unlisted, [](const Recorded* a, const Recorded* b) {
    return path_depth(a->path) > path_depth(b->path);
  });
  // Only what is taken off asks which places stay listed below it: a first pass takes nothing
  // off, and sorting a whole drive's places for it would cost more than the listing's own sort.
  if (!unlisted.empty()) {
    std::ranges::sort(
        placed, [&](std::uint32_t a, std::uint32_t b) { return listed.compare_path(a, b) < 0; });
  }
  auto holds_listed_below = [&](const std::string& folder) {
    const std::string prefix = folder + "/";
    auto it = std::ranges::partition_point(
        placed, [&](std::uint32_t i) { return listed.compare_path(i, prefix) < 0; });
    return it != placed.end() && is_under(listed.path(*it), folder);
  };
  for (const Recorded* gone : unlisted) {
    auto read = store.entry(organisation, gone->entity_id);
    if (!read) return fail(read.error());
    // Gone since it was read.
    if (!*read) continue;
    const state::EntryRow& row = **read;
    const bool container = row.entity_type == state::EntityType::Folder ||
                           row.entity_type == state::EntityType::ProjectRoot ||
                           row.entity_type == state::EntityType::ProjectInbox;
    if (container && holds_listed_below(row.path)) {
      log::info(kTarget,
                "a folder this computer may now only pass through; kept as the route to what is "
                "inside it",
                {log::text("path", row.path)});
      if (auto deleted = store.delete_entry(organisation, row.entity_id); !deleted) {
        return fail(deleted.error());
      }
      continue;
    }
    auto carried = carry_on(row.path, apply_deletion(root, row, summary), summary);
    if (!carried) return fail(carried.error());
  }

  if (auto stored = store.set_cursor(organisation, cursor); !stored) return fail(stored.error());
  if (summary.failed != 0) {
    // Failed items ask for another enumeration, but not in every pass.
    state->wait_before_enumerating_again(organisation, settings.full_enumeration_interval);
    summary.enumerated = true;
    return {};
  }
  if (auto marked = store.mark_enumerated(organisation); !marked) return fail(marked.error());
  state->drop_enumeration_wait(organisation);
  summary.enumerated = true;
  return {};
}

}  // namespace yavorn::sync
