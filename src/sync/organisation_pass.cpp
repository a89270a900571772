/*
 * Brings one organisation's drive up to date with the service: it loads the stored row, asks again
 * about withdrawn access, places and attaches the root, then enumerates in full or not, polls the
 * change feed and ends with the sweep and the pins. The steps share one summary, which later steps
 * read to choose their work, and the cursor in the store, which the polling needs and moves
 * forward. Errors of the remote steps go through one handler that can turn them into a retraction;
 * local errors end the pass as they are.
 */
#include "sync/organisation_pass.h"

#include <fmt/format.h>

#include <chrono>

#include "log/log.h"
#include "remote/client.h"
#include "sync/apply_outcome.h"
#include "sync/orders.h"
#include "writeback/drive_paths.h"
#include "writeback/moved_out.h"

namespace yavorn::sync {

namespace {

constexpr std::string_view kTarget = "yavorn_sync::sync";
// The code a drive gets when its organisation is gone from the service.
constexpr std::string_view kNotAMember = "not_a_member";

PassSummary empty_summary(std::string_view organisation_id) {
  PassSummary summary;
  summary.organisation = std::string(organisation_id);
  return summary;
}

}  // namespace

// Without a list the answer is false, so a 404 is then not taken as proof that the organisation is
// gone.
bool is_unlisted(const ListedOrganisations& listed, std::string_view organisation_id) {
  return listed.has_value() && !listed->contains(organisation_id);
}

// The tests run in order: a missing cursor asks for the enumeration even while a wait is running,
// and the wait counts only when no enumeration time is recorded. With an interval of 3600 and the
// last one at 1000, a pass at 4600 is not yet due and one at 4601 is.
bool full_enumeration_due(const state::OrganisationRow& row, std::int64_t now,
                          const SyncSettings& settings, const SyncState& state) {
  if (!row.cursor) return true;
  if (!row.last_enumerated_at) return state.enumeration_wait_over(row.id);
  const auto interval =
      std::chrono::duration_cast<std::chrono::seconds>(settings.full_enumeration_interval).count();
  return now - *row.last_enumerated_at > interval;
}

Result<PassSummary> run_organisation_pass(SyncContext& context, std::string_view organisation_id,
                                          const ListedOrganisations& listed, std::stop_token stop) {
  // Both fields are set before the call because the pass reads the list and the stop token from
  // the context, not from arguments.
  context.listed = listed;
  context.stop = std::move(stop);
  return context.sync_organisation(organisation_id);
}

Result<PassSummary> SyncContext::sync_organisation(std::string_view organisation_id) {
  // What this organisation's pass makes is known to it alone.
  created_here = PassCreations();
  walked_places.reset();
  // Clears both on every way out, early failures included, so nothing this pass noted reaches the
  // next organisation that uses the same context.
  struct Forget {
    PassCreations& created;
    std::optional<std::map<std::string, std::string, std::less<>>>& walked;
    ~Forget() {
      created = PassCreations();
      walked.reset();
    }
  } forget{created_here, walked_places};
  // Two levels to check: the result fails when the store could not be read, and holds no row when
  // the organisation is not recorded.
  auto loaded = store.organisation(organisation_id);
  if (!loaded) return fail(loaded.error());
  if (!*loaded) {
    return fail(EngineError::other(fmt::format("unknown organisation {}", organisation_id)));
  }
  state::OrganisationRow row = std::move(**loaded);

  // A withdrawn drive is only asked about, without a cursor and for one change. While access stays
  // withdrawn the pass ends well with an empty summary, before any step touches the root.
  if (row.withdrawn) {
    if (!client) return fail(EngineError::other("no service client is installed"));
    auto probe = client->delta(row.id, std::nullopt, 1, stop);
    if (!probe) {
      const EngineError& error = probe.error();
      if (error.kind() == EngineError::Kind::AccessWithdrawn) return empty_summary(row.id);
      // Gone for good: a drive that still has a root is retracted, and one without a root has
      // nothing left to take down.
      if (error.kind() == EngineError::Kind::NotFound && is_unlisted(listed, row.id)) {
        if (row.root_path) return retract_drive(*this, row, kNotAMember, stop);
        return empty_summary(row.id);
      }
      // Other errors say nothing about access, so the withdrawal stays recorded and the next pass
      // asks again.
      return fail(error);
    }
    log::info(kTarget, "access to the drive is back; building it again",
              {log::text("organisation", row.id)});
    // The store is cleared before the copy in hand, so a failed write leaves the drive recorded as
    // withdrawn and ends the pass.
    if (auto cleared = store.set_withdrawn(row.id, std::nullopt); !cleared) {
      return fail(cleared.error());
    }
    row.withdrawn.reset();
  }

  auto placed = follow_root(row);
  if (!placed) return fail(placed.error());
  const platform::DriveRoot root = std::move(*placed);
  if (auto attached = platform->attach_root(root); !attached) return fail(attached.error());
  // Made only after the attach succeeded, so a failed attach is not followed by `end_pass`. It
  // refers to `root`, which is declared earlier and therefore outlives it.
  struct EndPass {
    platform::Platform& platform;
    const platform::DriveRoot& root;
    ~EndPass() { platform.end_pass(root); }
  } end_pass{*platform, root};
  // The row is read again after the root was followed and attached, so the cursor and times used
  // below are the stored ones. If it is no longer found, the earlier copy serves on.
  auto reread = store.organisation(row.id);
  if (!reread) return fail(reread.error());
  if (*reread) row = std::move(**reread);

  const std::int64_t now = unix_now();
  PassSummary summary = empty_summary(row.id);
  // Noted now, because an enumeration or the polling may store a cursor before the last steps ask
  // whether there was one.
  const bool cursor_was_none = !row.cursor;
  bool full = full_enumeration_due(row, now, settings, *state);
  // Without a cursor the enumeration runs regardless, so a wait left from an earlier one has no
  // more use.
  if (!row.cursor) state->drop_enumeration_wait(row.id);

  if (auto excluded = apply_exclusions(root, summary); !excluded) return fail(excluded.error());

  // A failure of the remote steps: a withdrawal retracts the drive. An organisation the
  // service no longer lists whose feed answers 404 is gone, and counts as withdrawn.
  auto remote_failure = [&](const EngineError& error) -> Result<PassSummary> {
    if (error.kind() == EngineError::Kind::NotFound && is_unlisted(listed, row.id)) {
      return retract_if_withdrawn(
          row, EngineError::access_withdrawn(std::string(kNotAMember), "the organisation is gone"));
    }
    return retract_if_withdrawn(row, error);
  };

  const auto seconds = [](std::chrono::nanoseconds interval) {
    return std::chrono::duration_cast<std::chrono::seconds>(interval).count();
  };
  // The short question about projects is skipped when a full enumeration is coming anyway. A
  // listed project that is not held here turns this pass into a full one.
  if (!full && state->projects_check_due(row.id, seconds(settings.projects_check_interval))) {
    auto missing = check_projects(root, summary);
    if (!missing) return remote_failure(missing.error());
    if (*missing) {
      full = true;
      state->drop_enumeration_wait(row.id);
    }
  }
  if (full) {
    // Marked before the enumeration, so the interval for the projects check starts over even when
    // `enumerate` fails.
    state->mark_projects_checked(row.id);
    if (auto enumerated = enumerate(root, summary); !enumerated) {
      return remote_failure(enumerated.error());
    }
    if (auto handed = hand_back_kept_files(root, summary); !handed) return fail(handed.error());
  }
  // Guards are reconciled after each full enumeration, and otherwise once their interval has
  // passed. The mark comes last, so an error that ends the pass here leaves the work due.
  if (full || state->guard_due(row.id, settings.guard_interval)) {
    auto guarded =
        defer_transient("guard reconciliation", row.id, platform->reconcile_guards(root));
    if (!guarded) return fail(guarded.error());
    if (auto repaired = repair_read_only(root); !repaired) return fail(repaired.error());
    state->mark_guarded(row.id);
  }

  if (auto retried = retry_failed_entries(root, summary); !retried) {
    return remote_failure(retried.error());
  }
  // Runs after a full enumeration too. It reads the cursor from the store and fails when there is
  // none.
  if (auto polled = poll_delta(root, summary); !polled) return remote_failure(polled.error());

  if (auto sent = send_files_in_writable_folders(root, summary.writable_folders, summary); !sent) {
    return fail(sent.error());
  }
  if (auto finished = finish_removed_register_documents(root, summary); !finished) {
    return fail(finished.error());
  }

  auto repaired = defer_transient("directory repair", row.id, platform->repair_directories(root));
  if (!repaired) return fail(repaired.error());
  // Asked once and kept, since both the choice of sweep and the restoring of deletes depend on the
  // same answer.
  const bool first = state->first_sweep(row.id);
  // The whole drive is swept after an enumeration, on the first sweep, or when this pass deferred
  // something; otherwise only the adoptions deferred earlier are tried again.
  if (full || first || summary.deferred != 0) {
    if (auto swept = sweep_drive(root, summary); !swept) return fail(swept.error());
  } else if (auto retried = retry_deferred_adoptions(root, summary); !retried) {
    return fail(retried.error());
  }
  if (first) {
    summary.swept = true;
    if (auto restored = restore_unwatched_deletes(root, cursor_was_none, summary); !restored) {
      return fail(restored.error());
    }
  }
  auto pins = defer_transient("pin reconciliation", row.id, platform->reconcile_pins(root));
  if (!pins) return fail(pins.error());

  // A pass that only read pages and changed nothing writes no line.
  if (summary.created + summary.updated + summary.moved + summary.deleted + summary.failed != 0) {
    log::info(kTarget, "sync pass finished",
              {log::text("organisation", row.id), log::display("enumerated", summary.enumerated),
               log::display("created", summary.created), log::display("updated", summary.updated),
               log::display("moved", summary.moved), log::display("deleted", summary.deleted),
               log::display("failed", summary.failed)});
  }
  return summary;
}

// True asks the caller for a full enumeration. False means either that nothing is missing or that
// the question could not be answered, which does not end the pass.
Result<bool> SyncContext::check_projects(const platform::DriveRoot& root, PassSummary& summary) {
  const std::string& organisation = root.organisation_id;
  if (!client) return fail(EngineError::other("no service client is installed"));
  auto answer = client->projects(organisation, stop);
  // An unreachable service leaves the check due for the next pass; any other answer, a refusal
  // included, starts the interval over.
  if (answer || !client->is_unreachable(answer.error())) state->mark_projects_checked(organisation);
  if (!answer) {
    const EngineError& error = answer.error();
    switch (error.kind()) {
      case EngineError::Kind::NotFound:
        // An organisation the service no longer lists is gone, not missing a route.
        if (is_unlisted(listed, organisation)) return fail(error);
        log::debug(kTarget, "the server has no projects route; projects wait for the enumeration",
                   {log::text("organisation", organisation)});
        return false;
      case EngineError::Kind::SignedOut:
      // These concern the whole drive, so they go up to the caller, where a withdrawal can lead to
      // a retraction.
      case EngineError::Kind::AccessWithdrawn:
        return fail(error);
      default:
        break;
    }
    if (client->is_unreachable(error)) {
      log::debug(kTarget, "could not ask which projects the drive holds",
                 {log::text("organisation", organisation), log::display("error", error.display())});
    } else {
      log::warn(kTarget, "could not ask which projects the drive holds; asking again later",
                {log::text("organisation", organisation), log::display("error", error.display())});
    }
    return false;
  }
  std::set<std::string, std::less<>> listed_ids;
  for (const auto& project : answer->projects) listed_ids.insert(project.id);
  std::set<std::string, std::less<>> held;
  auto project_roots = store.project_roots(organisation);
  if (!project_roots) return fail(project_roots.error());
  // A project root that lies inside another comes after it.
  sort_parents_first(*project_roots);
  // Held roots the service no longer lists are removed here; the others are noted as held.
  for (const state::EntryRow& row : *project_roots) {
    const std::string& key = row.project_key();
    if (listed_ids.contains(key)) {
      held.insert(key);
      continue;
    }
    auto carried =
        carry_on(row.path, remove_project(root, row, "no_project_access", summary), summary);
    if (!carried) return fail(carried.error());
  }
  auto excluded = store.excluded_projects(organisation);
  if (!excluded) return fail(excluded.error());
  const std::set<std::string, std::less<>> excluded_set(excluded->begin(), excluded->end());
  std::vector<std::string> missing;
  // Excluded projects are absent on purpose and do not count as missing. With p1, p2 and p3
  // listed, p1 held and p2 excluded, only p3 asks for an enumeration.
  for (const auto& project : answer->projects) {
    if (!held.contains(project.id) && !excluded_set.contains(project.id)) {
      missing.push_back(project.id);
    }
  }
  if (missing.empty()) return false;
  log::info(kTarget, "listed projects this computer does not hold; enumerating now",
            {log::text("organisation", organisation),
             log::display("projects", fmt::format("{}", fmt::join(missing, ", ")))});
  return true;
}

// Reads the feed page by page until no more is announced. Each page is applied before its cursor
// is stored, so a failure in between makes the next polling read the same page again.
Result<void> SyncContext::poll_delta(const platform::DriveRoot& root, PassSummary& summary) {
  const std::string& organisation = root.organisation_id;
  // A feed that answers resync again, or hands out a cursor again, would keep the pass here
  // for ever: one enumeration per polling, and no cursor twice.
  bool resynced = false;
  std::set<std::string, std::less<>> seen;
  while (true) {
    if (stop.stop_requested()) return fail(EngineError::other("the pass was stopped"));
    // The cursor is read from the store on every round, because an enumeration after a resync
    // replaces the one used before.
    auto row = store.organisation(organisation);
    if (!row) return fail(row.error());
    if (!*row || !(*row)->cursor) return fail(EngineError::other("poll without a cursor"));
    const std::string cursor = *(*row)->cursor;
    if (!client) return fail(EngineError::other("no service client is installed"));
    auto page = client->delta(organisation, cursor, settings.delta_page_size, stop);
    if (!page) return fail(page.error());
    ++summary.pages;
    if (auto noted = note_drive_access(root, *page, false, summary); !noted) {
      return fail(noted.error());
    }
    if (page->resync) {
      // The second resync ends the polling without an error, and the cursor stays as the
      // enumeration left it.
      if (resynced) {
        log::warn(kTarget,
                  "the server asked again to list the whole drive; polling ends until the next "
                  "pass",
                  {log::text("organisation", organisation)});
        return {};
      }
      resynced = true;
      // Cleared before the enumeration: if that fails, the next pass finds no cursor and
      // enumerates in full.
      if (auto cleared = store.set_cursor(organisation, std::nullopt); !cleared) {
        return fail(cleared.error());
      }
      state->drop_enumeration_wait(organisation);
      if (auto enumerated = enumerate(root, summary); !enumerated) {
        return fail(enumerated.error());
      }
      continue;
    }
    seen.insert(cursor);
    if (auto applied = apply_delta_page(root, std::move(page->changes), summary); !applied) {
      return fail(applied.error());
    }
    if (auto stored = store.set_cursor(organisation, page->cursor); !stored) {
      return fail(stored.error());
    }
    writeback::save_marked_handles(store);
    if (!page->has_more) return {};
    // Checked after the page was applied and its cursor stored, so no change is lost by ending
    // here. If c1 leads to c2 and c2 back to c1, the second page is the last one read.
    if (seen.contains(page->cursor)) {
      log::warn(kTarget,
                "the server's change feed hands out a cursor already read; polling ends until "
                "the next pass",
                {log::text("organisation", organisation), log::text("cursor", page->cursor)});
      return {};
    }
  }
}

}  // namespace yavorn::sync
