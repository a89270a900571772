/*
 * Brings a file's pin, its content on disk and its row in the store into line. The placeholder's
 * state is read, a plan is made from it and the row without side effects, and the steps are then
 * carried out in the plan's order. Setting a pin ends in that same reconcile, and a pass over an
 * organisation repeats it for pinned rows and for free-ups that failed before. Content is fetched
 * by jobs on the hydration pool, while freeing happens on the calling thread. The shared state
 * holds two sets, each under its own mutex: paths with a queued hydration, and free-ups still
 * owed.
 */
#include "platform/pins.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "cfapi/paths.h"
#include "cfapi/placeholder.h"
#include "host/cloud/placeholders.h"
#include "log/log.h"

namespace yavorn::platform {
namespace {

constexpr std::string_view kTarget = "yavorn_sync::platform::pins";

using state::LocalState;

// HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_FILE): what a link is to the pin call.
constexpr std::int32_t kNotACloudFile = static_cast<std::int32_t>(0x80070178u);

std::string_view state_name(LocalState state) {
  switch (state) {
    case LocalState::Placeholder:
      return "Placeholder";
    case LocalState::Hydrated:
      return "Hydrated";
    case LocalState::Pinned:
      return "Pinned";
    case LocalState::Dirty:
      return "Dirty";
  }
  // Reached when the value is none of the enumerators.
  return "Placeholder";
}

// The file is gone: its own name (2) or a folder on the way (3), also in the NTSTATUS-like form
// with bit 28 set.
bool is_not_found(const cfapi::CfError& error) {
  std::int32_t hr = 0;
  if (error.kind() == cfapi::CfError::Kind::Call) {
    hr = error.hresult();
  } else if (error.kind() == cfapi::CfError::Kind::Io) {
    hr = error.io_error().hresult();
  } else {
    return false;
  }
  // Clearing bit 28 folds both forms into one: 0x90070002 becomes 0x80070002, and a plain
  // 0x80070002 stays as it is.
  const auto code = static_cast<std::uint32_t>(hr) & ~0x10000000u;
  return code == 0x80070002u || code == 0x80070003u;
}

// Without a hydrator nothing counts as transferring, so the plan may then hydrate or dehydrate.
bool transferring(const CloudFilterState& state, const std::string& entity) {
  return state.hydrator && state.hydrator->is_transferring(entity);
}

// The first component at or below the root that is a symbolic link, if any. The root folder
// itself is the adapter's own and is not looked at.
std::optional<std::filesystem::path> link_on_the_way(const std::filesystem::path& root,
                                                     std::string_view item_path) {
  std::filesystem::path at = root;
  for (const auto& part : std::filesystem::path(std::string(item_path))) {
    // A trailing slash gives an empty last part, and appending "/" would replace the path built so
    // far instead of extending it.
    if (part.empty() || part == "/") continue;
    at /= part;
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(at, ec);
    if (ec) return std::nullopt;
    if (std::filesystem::is_symlink(status)) return at;
  }
  return std::nullopt;
}

void remove_deferred(CloudFilterState& state, const std::string& organisation,
                     const std::string& entity) {
  // Erasing a pair that was not deferred does nothing, so this can follow any dehydration that
  // worked.
  std::lock_guard lock(state.deferred_free_ups.mutex);
  state.deferred_free_ups.value.erase({organisation, entity});
}

// Every file below `folder`; links are neither followed nor reported.
std::vector<std::filesystem::path> files_below(const std::filesystem::path& folder) {
  // Gathered in full before the caller works on the files, so changes made to them do not meet a
  // walk still under way.
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(
      folder, std::filesystem::directory_options::skip_permission_denied, ec);
  const std::filesystem::recursive_directory_iterator end;
  // An error on opening or advancing ends the walk, and what was found until then is returned.
  while (!ec && it != end) {
    std::error_code status_ec;
    const auto status = it->symlink_status(status_ec);
    if (!status_ec && std::filesystem::is_regular_file(status)) files.push_back(it->path());
    it.increment(ec);
  }
  return files;
}

}  // namespace

std::string pin_action_text(const PinAction& action) {
  return std::visit(
      [](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, pin_action::RecordPinned>) {
          return fmt::format("RecordPinned({})", a.value);
        } else if constexpr (std::is_same_v<A, pin_action::SetState>) {
          return fmt::format("SetState({})", state_name(a.value));
        } else if constexpr (std::is_same_v<A, pin_action::Hydrate>) {
          return "Hydrate";
        } else {
          // Stands for whatever alternative is not named above, so a new kind of action needs a
          // branch of its own before this one.
          return "Dehydrate";
        }
      },
      action);
}

// Decides from its arguments alone and touches nothing. The order of the steps matters, since the
// caller stops at the first that fails. For example, a pinned file without its full content, whose
// row says Hydrated and not pinned, gives RecordPinned(true), SetState(Placeholder), Hydrate.
std::vector<PinAction> plan_pin_actions(const PinInputs& in, const state::EntryRow& entry,
                                        bool transferring) {
  std::vector<PinAction> plan;
  if (!in.is_placeholder) return plan;
  if (entry.entity_type != state::EntityType::Document &&
      entry.entity_type != state::EntityType::ProjectDocument) {
    return plan;
  }
  // Comes before the Dirty check, so a change of pin is recorded for a file with local changes
  // too.
  if (in.pinned != entry.pinned) plan.emplace_back(pin_action::RecordPinned{in.pinned});
  const LocalState recorded = entry.local_state;
  // A Dirty row keeps its state, and its file is never dehydrated by this plan, even when
  // unpinned.
  if (recorded == LocalState::Dirty) return plan;
  if (!in.full) {
    if (recorded != LocalState::Placeholder) {
      plan.emplace_back(pin_action::SetState{LocalState::Placeholder});
    }
    // A transfer already under way is not asked for a second time. An unpinned file that is not
    // full needs no step here, as there is nothing left to free.
    if (in.pinned && !transferring) plan.emplace_back(pin_action::Hydrate{});
    return plan;
  }
  if (in.unpinned) {
    if (!transferring) {
      // Dehydrate goes first: if it fails, the caller returns before the row is set to
      // Placeholder, and the row does not claim that the content is gone.
      plan.emplace_back(pin_action::Dehydrate{});
      plan.emplace_back(pin_action::SetState{LocalState::Placeholder});
    }
    return plan;
  }
  // The content is full and the file not unpinned, so the row follows the pin: a Pinned row whose
  // pin was taken off becomes Hydrated, and a Placeholder row becomes Pinned or Hydrated.
  switch (recorded) {
    case LocalState::Placeholder:
      plan.emplace_back(
          pin_action::SetState{in.pinned ? LocalState::Pinned : LocalState::Hydrated});
      break;
    case LocalState::Hydrated:
      if (in.pinned) plan.emplace_back(pin_action::SetState{LocalState::Pinned});
      break;
    case LocalState::Pinned:
      if (!in.pinned) plan.emplace_back(pin_action::SetState{LocalState::Hydrated});
      break;
    // Already returned above; listed so that the switch names each state.
    case LocalState::Dirty:
      break;
  }
  return plan;
}

void defer_free_up(CloudFilterState& state, const state::EntryRow& entry,
                   const std::filesystem::path& full_path, const EngineError& error) {
  bool fresh = false;
  {
    std::lock_guard lock(state.deferred_free_ups.mutex);
    // The insert tells whether this free-up is newly deferred. The first failure is logged as info
    // or a warning, repeated ones at debug level, so a file that stays open does not fill the log.
    fresh = state.deferred_free_ups.value.insert({entry.organisation_id, entry.entity_id}).second;
  }
  const std::string text = error.display();
  if (!fresh) {
    log::debug(kTarget, "free up space still deferred",
               {log::display("path", full_path.string()), log::display("error", text)});
  } else if (error.is_in_use()) {
    log::info(kTarget, "free up space deferred: the file is in use",
              {log::display("path", full_path.string()), log::display("error", text)});
  } else {
    log::warn(kTarget, "could not dehydrate",
              {log::display("path", full_path.string()), log::display("error", text)});
  }
}

std::vector<std::pair<std::string, std::string>> deferred_free_ups_of(
    const std::set<std::pair<std::string, std::string>>& deferred,
    const std::string& organisation_id) {
  std::vector<std::pair<std::string, std::string>> out;
  // The set is ordered by organisation first, so one organisation's pairs lie side by side. From
  // (a,2), (b,1), (b,7), (c,1), asking for b starts at (b,1) and stops at (c,1).
  for (auto it = deferred.lower_bound({organisation_id, std::string()});
       it != deferred.end() && it->first == organisation_id; ++it) {
    out.push_back(*it);
  }
  return out;
}

// A failure is only logged and the row is left alone; a pinned row that still says Placeholder is
// picked up again by reconcile_pins.
void hydrate_pinned(const std::filesystem::path& full_path) {
  if (auto hydrated = cfapi::placeholder::hydrate(full_path.string()); hydrated) {
    log::info(kTarget, "pinned file hydrated", {log::display("path", full_path.string())});
  } else {
    log::warn(kTarget, "pinned file could not be hydrated",
              {log::display("path", full_path.string()),
               log::display("error", hydrated.error().display())});
  }
}

void spawn_hydration(const std::shared_ptr<CloudFilterState>& state,
                     const std::filesystem::path& full_path) {
  const std::string key = full_path.string();
  {
    std::lock_guard lock(state->queued_pins.mutex);
    // One job per path: while the key is in the set, further requests for the path are dropped.
    if (!state->queued_pins.value.insert(key).second) return;
  }
  // The pool belongs to the state, so a shared pointer held by a queued job would let the state
  // keep itself alive.
  const std::weak_ptr<CloudFilterState> weak = state;
  const auto release = [weak, key] {
    if (const auto alive = weak.lock()) {
      std::lock_guard lock(alive->queued_pins.mutex);
      alive->queued_pins.value.erase(key);
    }
  };
  PoolJob job;
  job.run = [full_path, release] {
    hydrate_pinned(full_path);
    release();
  };
  // The key must also leave the set when the job fails, or later requests for this path would be
  // dropped.
  job.fail = release;
  const auto& pool = state->runtime.hydrate;
  if (!pool || !pool->submit(std::move(job))) {
    release();
    log::error(kTarget, "could not spawn the hydration thread",
               {log::display("error", "the hydration workers are stopped")});
  }
}

// A file that was just read in full but is still marked unpinned would be planned for Dehydrate at
// the next reconcile. Setting the pin to unspecified keeps the content; pinned files are left as
// they are.
void after_hydration_pin_check(const std::shared_ptr<CloudFilterState>& /*state*/,
                               const std::filesystem::path& full_path) {
  const std::string path = full_path.string();
  auto st = cfapi::placeholder::state(path);
  if (!st) {
    log::warn(kTarget, "could not read pin state after hydration",
              {log::display("path", path), log::display("error", st.error().display())});
    return;
  }
  if (!st->is_placeholder || st->pin != host::CF_PIN_STATE_UNPINNED) return;
  if (auto cleared = cfapi::placeholder::set_pin_state(path, host::CF_PIN_STATE_UNSPECIFIED,
                                                       host::CF_SET_PIN_FLAG_NONE);
      cleared) {
    log::debug(kTarget, "unpinned flag cleared after access", {log::display("path", path)});
  } else {
    log::debug(kTarget, "could not clear the unpinned flag",
               {log::display("path", path), log::display("error", cleared.error().display())});
  }
}

// Paths outside the root and paths without a row are passed over. Problems are logged, not
// returned, so callers cannot tell whether every step was done.
void reconcile_pin_at(const std::shared_ptr<CloudFilterState>& state, const DriveRoot& root,
                      const std::filesystem::path& full_path) {
  const auto relative = root_relative_path(root.root, full_path);
  if (!relative) return;
  auto found = state->store.entry_by_path(root.organisation_id, *relative);
  if (!found || !*found) return;
  const state::EntryRow& entry = **found;
  const std::string path = full_path.string();
  auto st = cfapi::placeholder::state(path);
  if (!st) {
    if (is_not_found(st.error())) return;
    log::warn(kTarget, "could not read placeholder state",
              {log::display("path", path), log::display("error", st.error().display())});
    return;
  }
  const PinInputs inputs{.is_placeholder = st->is_placeholder,
                         .pinned = st->pin == host::CF_PIN_STATE_PINNED,
                         .unpinned = st->pin == host::CF_PIN_STATE_UNPINNED,
                         .full = st->full};
  // Whether a transfer runs is asked once, before the first step, and the whole plan rests on that
  // answer.
  const auto plan = plan_pin_actions(inputs, entry, transferring(*state, entry.entity_id));
  const auto& org = entry.organisation_id;
  const auto& entity = entry.entity_id;
  for (const auto& action : plan) {
    Result<void> step;
    if (const auto* record = std::get_if<pin_action::RecordPinned>(&action)) {
      step = state->store.set_pinned(org, entity, record->value);
    } else if (const auto* set = std::get_if<pin_action::SetState>(&action)) {
      // Placeholder is written together with an empty baseline, the other states through the plain
      // state call.
      step = set->value == LocalState::Placeholder
                 ? state->store.set_local_baseline(org, entity, LocalState::Placeholder,
                                                   std::nullopt, std::nullopt, std::nullopt)
                 : state->store.set_local_state(org, entity, set->value);
    } else if (std::holds_alternative<pin_action::Hydrate>(action)) {
      // Only queues the work. The row is not marked as full here; a later reconcile that finds the
      // content full does that.
      spawn_hydration(state, full_path);
      continue;
    } else {
      if (auto freed = cfapi::placeholder::dehydrate(path); !freed) {
        // Returning skips the SetState(Placeholder) that follows in the plan; the deferred pair
        // brings the file back in reconcile_pins.
        defer_free_up(*state, entry, full_path, EngineError::platform(freed.error()));
        return;
      }
      log::info(kTarget, "freed up", {log::display("path", path)});
      remove_deferred(*state, org, entity);
      continue;
    }
    if (!step) {
      // Steps already done stay done, and the next reconcile plans anew from how things then
      // stand.
      log::warn(kTarget, "pin action failed",
                {log::display("path", path), log::display("action", pin_action_text(action)),
                 log::display("error", step.error().display())});
      return;
    }
  }
}

// Taking the pin off sets the unpinned state, not the unspecified one, so the reconcile that
// follows also frees the content. Success means that the pin was set; a free-up that had to be
// deferred does not show in the result.
Result<void> set_pinned(const std::shared_ptr<CloudFilterState>& state, const DriveRoot& root,
                        std::string_view path, bool pinned) {
  const auto joined = cfapi::join_relative(root.root.string(), path);
  if (!joined) return tl::unexpected(illegal_path(path));
  const std::filesystem::path full(*joined);
  // A link is never followed: what it points at may lie outside the drive.
  if (link_on_the_way(root.root, path)) {
    return tl::unexpected(
        EngineError::platform(cfapi::CfError::from_hresult("CfSetPinState", kNotACloudFile)));
  }
  std::error_code ec;
  // The item's own status is taken, and one that cannot be read counts as a file, so the pin call
  // then goes without the recurse flag.
  const bool directory = std::filesystem::is_directory(std::filesystem::symlink_status(full, ec));
  if (auto set = cfapi::placeholder::set_pin_state(
          *joined, pinned ? host::CF_PIN_STATE_PINNED : host::CF_PIN_STATE_UNPINNED,
          directory ? host::CF_SET_PIN_FLAG_RECURSE : host::CF_SET_PIN_FLAG_NONE);
      !set) {
    return tl::unexpected(EngineError::platform(set.error()));
  }
  if (!directory) {
    reconcile_pin_at(state, root, full);
    return {};
  }
  // Every file below is brought in line now, not only those the watcher happens to report.
  for (const auto& file : files_below(full)) reconcile_pin_at(state, root, file);
  return {};
}

Result<void> reconcile_pins(const std::shared_ptr<CloudFilterState>& state, const DriveRoot& root) {
  auto pinned = state->store.pinned_entries(root.organisation_id);
  if (!pinned) return tl::unexpected(pinned.error());
  for (const auto& entry : *pinned) {
    // Pinned rows are already where they should be, and for Dirty ones the plan would change no
    // state.
    if (entry.local_state != LocalState::Placeholder && entry.local_state != LocalState::Hydrated) {
      continue;
    }
    const auto full = cfapi::join_relative(root.root.string(), entry.path);
    if (!full) return tl::unexpected(illegal_path(entry.path));
    reconcile_pin_at(state, root, *full);
  }
  std::vector<std::pair<std::string, std::string>> deferred;
  {
    // Copied out under the lock, because reconcile_pin_at takes the same mutex and changes the set
    // when a free-up works or fails again.
    std::lock_guard lock(state->deferred_free_ups.mutex);
    deferred = deferred_free_ups_of(state->deferred_free_ups.value, root.organisation_id);
  }
  for (const auto& [organisation, entity] : deferred) {
    auto entry = state->store.entry(organisation, entity);
    if (!entry) return tl::unexpected(entry.error());
    // The row is gone, so there is no path left to free and the pair is forgotten.
    if (!*entry) {
      remove_deferred(*state, organisation, entity);
      continue;
    }
    // The path comes from the row as it is now, so an item whose row moved since the free-up was
    // deferred is tried at its present place.
    const auto full = cfapi::join_relative(root.root.string(), (*entry)->path);
    if (!full) return tl::unexpected(illegal_path((*entry)->path));
    reconcile_pin_at(state, root, *full);
  }
  return {};
}

}  // namespace yavorn::platform
