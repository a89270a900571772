/*
 * Keeps the register columns declared on a sync root and stamps their values on files.
 * redeclare_columns asks RootColumns whether a root is due, compares the ids the registry holds
 * with the definitions here, and registers the root again when they differ. RootColumns remembers
 * which roots are done and when a failed one may be retried; here it is reached under the mutex of
 * state.columns. push_register_columns filters entries and logs failures, while
 * stamp_register_columns builds the path and writes the values.
 */
#include "platform/root_columns.h"

#include <string>
#include <utility>

#include "cfapi/paths.h"
#include "log/log.h"
#include "platform/cloud_filter_state.h"

namespace yavorn::platform {
namespace {

constexpr std::string_view kTarget = "yavorn_sync::platform::cloud_filter";

}  // namespace

// Built once on first use and kept for the life of the process, so the returned reference stays
// valid. The ids must stay in step with those written out in register_column_values.
const std::vector<cfapi::ColumnDefinition>& register_column_definitions() {
  static const std::vector<cfapi::ColumnDefinition> columns = {
      {2, "Register number"}, {3, "Register title"},         {4, "Register revision"},
      {5, "Register status"}, {6, "Register revision date"},
  };
  return columns;
}

// Order counts as well as content: {2, 3, 4, 5, 6} passes, while {3, 2, 4, 5, 6} or a list of four
// fails and leads to a new registration.
bool declares_register_columns(const std::vector<std::int32_t>& ids) {
  const auto& columns = register_column_definitions();
  if (ids.size() != columns.size()) return false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != columns[i].id) return false;
  }
  return true;
}

// The ids go out even for values that are absent. A register holding only the number "A-12" gives
// {2, "A-12"} followed by ids 3 to 6 with empty text.
std::vector<cfapi::ColumnValue> register_column_values(const state::EntryRow& entry) {
  if (!entry.register_columns) return {};
  const auto& reg = *entry.register_columns;
  const auto value = [](const std::optional<std::string>& v) { return v.value_or(std::string()); };
  return {
      {2, value(reg.document_number)}, {3, value(reg.title)},         {4, value(reg.revision)},
      {5, value(reg.status)},          {6, value(reg.revision_date)},
  };
}

// A root whose retry time equals `now` is due again. After a failure at second 0 with a delay of
// 900, a call at 899 answers false and one at 900 answers true.
bool RootColumns::needs_declaring(const std::string& id, Instant now) const {
  if (declared.contains(id)) return false;
  if (const auto it = retry_at.find(id); it != retry_at.end() && it->second > now) return false;
  return true;
}

void RootColumns::mark_declared(const std::string& id) {
  retry_at.erase(id);
  declared.insert(id);
}

// True only when the id had no retry entry yet. An entry that has run out is not erased, merely
// overwritten, so a second failure in a row returns false and the caller can log it more quietly.
bool RootColumns::schedule(const std::string& id, Instant now, std::chrono::seconds delay) {
  const auto [it, inserted] = retry_at.insert_or_assign(id, now + delay);
  (void)it;
  return inserted;
}

void redeclare_columns(CloudFilterState& state, const DriveRoot& root, const std::string& id,
                       const cfapi::SyncRootRegistration& record) {
  redeclare_columns(state, root, id, record, std::chrono::steady_clock::now());
}

// The lock is held for the check and for each update of the bookkeeping, but not while
// register_root runs. If the declared ids cannot be read, the root is treated as undeclared and
// registered again. `now` is taken once, so the retry delay counts from the start of the attempt,
// not from its failure.
void redeclare_columns(CloudFilterState& state, const DriveRoot& root, const std::string& id,
                       const cfapi::SyncRootRegistration& record, RootColumns::Instant now) {
  {
    std::lock_guard lock(state.columns.mutex);
    if (!state.columns.value.needs_declaring(id, now)) return;
    // The registry query runs under the lock, so two attachments do not both re-register.
    if (auto ids = cfapi::syncroot::declared_column_ids(id);
        ids && declares_register_columns(*ids)) {
      state.columns.value.mark_declared(id);
      return;
    }
  }
  auto registered = cfapi::syncroot::register_root(record);
  if (registered) {
    {
      std::lock_guard lock(state.columns.mutex);
      state.columns.value.mark_declared(id);
    }
    log::info(kTarget, "sync root registered again, to declare the register columns",
              {log::text("organisation", root.organisation_id), log::text("id", id)});
    return;
  }
  bool first = false;
  {
    std::lock_guard lock(state.columns.mutex);
    first = state.columns.value.schedule(id, now, kRedeclareRetryDelay);
  }
  const std::string error = registered.error().display();
  // Only the first failure is a warning; repeats go to the debug level, so a root that keeps
  // failing does not fill the log every quarter of an hour.
  if (first) {
    log::warn(kTarget,
              "could not register the sync root again to declare the register columns; tried "
              "again later",
              {log::text("organisation", root.organisation_id), log::text("id", id),
               log::display("error", error)});
  } else {
    log::debug(kTarget, "the register columns are still not declared",
               {log::text("organisation", root.organisation_id), log::text("id", id),
                log::display("error", error)});
  }
}

// An entry without a register succeeds with nothing written, and this is tested first, so a
// missing icon is an error only for entries that have something to stamp.
Result<void> stamp_register_columns(CloudFilterState& state, const DriveRoot& root,
                                    const state::EntryRow& entry) {
  if (!entry.register_columns) return {};
  if (state.column_icon.empty()) {
    return tl::unexpected(
        EngineError::other("the register columns have no icon, so nothing is stamped"));
  }
  const auto full = cfapi::join_relative(root.root.string(), entry.path);
  if (!full) return tl::unexpected(illegal_path(entry.path));
  if (auto set =
          cfapi::item_properties::set(*full, register_column_values(entry), state.column_icon);
      !set) {
    return tl::unexpected(EngineError::platform(set.error()));
  }
  return {};
}

// Returns nothing to the caller: a failed stamp ends as a warning in the log. Entries that are
// neither documents nor project documents, or that carry no register, are passed over silently.
void push_register_columns(Platform& platform, const DriveRoot& root,
                           const state::EntryRow& entry) {
  if (entry.entity_type != state::EntityType::Document &&
      entry.entity_type != state::EntityType::ProjectDocument) {
    return;
  }
  if (!entry.register_columns) return;
  if (auto stamped = platform.stamp_register_columns(root, entry); !stamped) {
    log::warn(kTarget,
              "could not show the register's columns on a file; the next change to them pushes "
              "them again",
              {log::text("path", entry.path), log::text("entity", entry.entity_id),
               log::display("error", stamped.error().display())});
  }
}

}  // namespace yavorn::platform
