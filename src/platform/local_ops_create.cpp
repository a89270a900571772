// Placeholders made: one entry, or a batch in runs across folders and runs within a guarded
// folder, each prepared, created and finished; the rule of a guarded folder lifted around them.
#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "cfapi/identity.h"
#include "cfapi/paths.h"
#include "host/cloud/placeholders.h"
#include "platform/guards.h"
#include "platform/local_ops.h"
#include "platform/local_ops_shared.h"
#include "platform/root_columns.h"

namespace yavorn::platform {

using namespace local_ops_detail;

namespace {

bool already_exists(const cfapi::CfError& error) {
  return error.kind() == cfapi::CfError::Kind::Call &&
         host::same_code(error.hresult(), host::hresult_from_win32(host::ERROR_ALREADY_EXISTS));
}

bool denied(const cfapi::CfError& error) {
  return error.kind() == cfapi::CfError::Kind::Call &&
         host::same_code(error.hresult(), host::E_ACCESSDENIED);
}

// What an update in place of a placeholder that stands for another item, or of no
// placeholder at all, is refused with: the disk no longer matches the record.
EngineError not_this_entry() {
  return platform_error(cfapi::CfError::from_hresult(
      "CfUpdatePlaceholder", host::hresult_from_win32(host::ERROR_NOT_A_CLOUD_FILE)));
}

// Whether the file placeholder at `full` already carries this entry's identity.
bool names_this_entry(const std::string& full, const state::EntryRow& entry) {
  const auto found = host::fs::find_first(full);
  if (!found || (found->attributes & host::fs::FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  const auto info = cfapi::placeholder::info(full, *found);
  if (!info || !info->is_placeholder) return false;
  const auto identity = cfapi::FileIdentity::parse(info->identity);
  return identity && identity->organisation == entry.organisation_id &&
         identity->entity == entry.entity_id;
}

// A single name of a folder entry: no separator, nothing the item-path rules refuse.
bool is_single_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos &&
         cfapi::join_relative("/", name).has_value();
}

bool folder_not_there(const cfapi::CfError& error) {
  return error.kind() == cfapi::CfError::Kind::Call &&
         (host::same_code(error.hresult(), host::hresult_from_win32(host::ERROR_PATH_NOT_FOUND)) ||
          host::same_code(error.hresult(), host::hresult_from_win32(host::ERROR_DIRECTORY)));
}

// An entry ready for its host creation: where it goes and how it is described.
struct PreparedCreate {
  std::string full;
  std::string parent;
  std::string parent_path;
  // The parent was taken as projected in this run without a look.
  bool trusted = false;
  cfapi::PlaceholderSpec spec;
  // A register document's columns go on with its creation, before it has its name: read-only
  // from the start, it is never stamped under its name.
  bool stamped = false;
};

// `trust_parent`: a parent folder marked projected in this run is not looked at first. The
// creation resolves it beneath the root itself and refuses a link on the way or in its place;
// only when it finds no folder there is the mark dropped and the way looked at and made again.
// `made_before`: the parent is a folder the same host call makes before this entry.
Result<PreparedCreate> prepare_create(CloudFilterState& state, const DriveRoot& root,
                                      const state::EntryRow& entry, bool trust_parent,
                                      bool made_before = false) {
  auto full = resolve(root, entry.path);
  if (!full) return fail(full.error());
  if (entry.path.empty()) return fail(EngineError::other("entry has no parent"));
  // The file is made under the row's name: one that is no single plain name would land
  // elsewhere than the path says.
  if (!is_single_name(entry.name)) return fail(illegal_path(entry.path));
  PreparedCreate prepared;
  prepared.full = std::move(*full);
  prepared.parent = std::filesystem::path(prepared.full).parent_path().string();
  prepared.parent_path = parent_item_path(entry.path);
  prepared.trusted =
      made_before || (trust_parent && is_projected(state, root, prepared.parent_path));
  if (!prepared.trusted) {
    if (auto ensured = ensure_parent_placeholders(state, root, prepared.parent_path); !ensured) {
      return fail(ensured.error());
    }
  }
  prepared.spec = placeholder_spec(entry);
  prepared.stamped = !prepared.spec.is_directory && entry.register_columns &&
                     (entry.entity_type == state::EntityType::Document ||
                      entry.entity_type == state::EntityType::ProjectDocument) &&
                     !state.column_icon.empty();
  if (prepared.stamped) {
    prepared.spec.columns = register_column_values(entry);
    prepared.spec.column_icon = state.column_icon;
  }
  return prepared;
}

// A guarded folder's rule is lifted once for a run of creations in it, not per item; outside a
// run it is set again as the creations of this lift end (`end`).
class CreateLift {
 public:
  CreateLift(CloudFilterState& state, const DriveRoot& root, const std::string& parent_path,
             const std::string& parent)
      : state_(state), parent_(parent) {
    const auto guarded = is_guarded_dir(state.store, root.organisation_id, parent_path);
    if (!guarded || !*guarded) return;
    held_ = std::unique_lock(state.held_lift.mutex);
    auto& lift = state.held_lift.value.guard;
    lifted_before_ = lift && lift->path() == parent;
    if (!lifted_before_) {
      lift.reset();
      lift.emplace(cfapi::DenyCreateGuard::lift(parent));
    }
    if (state.held_lift.value.runs == 0) lifted_ = std::exchange(lift, std::nullopt);
  }

  // A creation refused as denied under a rule held lifted from before: the rule was set again
  // meanwhile (another lift of the folder ended), so it is lifted anew and the creation is
  // worth another try.
  bool lift_again(const cfapi::CfResult<void>& created) {
    if (created || !lifted_before_ || !denied(created.error())) return false;
    auto& lift = state_.held_lift.value.guard;
    lift.reset();
    lift.emplace(cfapi::DenyCreateGuard::lift(parent_));
    return true;
  }

  void end() {
    lifted_.reset();
    if (held_.owns_lock()) held_.unlock();
  }

 private:
  CloudFilterState& state_;
  std::string parent_;
  std::unique_lock<std::mutex> held_;
  std::optional<cfapi::DenyCreateGuard> lifted_;
  bool lifted_before_ = false;
};

Result<void> create_in(Platform& platform, CloudFilterState& state, const DriveRoot& root,
                       const state::EntryRow& entry, bool trust_parent);

// What follows the host creation of an entry: an existing item taken as this entry's when it
// is, the folder's rule, the register columns that did not go on with it, the watcher told.
Result<void> finish_create(Platform& platform, CloudFilterState& state, const DriveRoot& root,
                           const state::EntryRow& entry, PreparedCreate& prepared,
                           const cfapi::CfResult<void>& created) {
  const std::string& full = prepared.full;
  cfapi::PlaceholderSpec& spec = prepared.spec;
  if (!created && prepared.trusted && folder_not_there(created.error())) {
    forget_projected(state, root, prepared.parent_path);
    return create_in(platform, state, root, entry, false);
  }
  if (!created) {
    if (!already_exists(created.error())) return fail(platform_error(created.error()));
    if (is_folder_type(entry.entity_type)) {
      restamp_directory(state, refuses_creates(entry), full, spec);
    } else {
      // Only a placeholder that already stands for this entry is updated in place; another
      // item's bytes never get this entry's identity.
      if (!names_this_entry(full, entry)) return fail(not_this_entry());
      if (auto updated = cfapi::placeholder::update(full, spec, false); !updated) {
        return fail(platform_error(updated.error()));
      }
    }
  }
  const bool rule_set = !refuses_creates(entry) || set_guard(full);
  if (created && rule_set && spec.is_directory) note_made_folder(state, root, entry.path);
  if (created && spec.is_directory) {
    // Made a placeholder here: the creations in it need not look at it again.
    std::lock_guard lock(state.projected_folders.mutex);
    state.projected_folders.value.emplace(root.organisation_id, entry.path);
  }
  if (!created || !prepared.stamped) push_register_columns(platform, root, entry);
  // The watcher's reports of it as made, and of columns that could not go on with it and went
  // on after it got its name, are the adapter's own.
  if (created && !spec.is_directory && entry.register_columns) {
    note_left_as(state, root, full);
  }
  return {};
}

Result<void> create_in(Platform& platform, CloudFilterState& state, const DriveRoot& root,
                       const state::EntryRow& entry, bool trust_parent) {
  auto prepared = prepare_create(state, root, entry, trust_parent);
  if (!prepared) return fail(prepared.error());
  CreateLift lift(state, root, prepared->parent_path, prepared->parent);
  auto created = cfapi::placeholder::create(prepared->parent, entry.name, prepared->spec);
  if (lift.lift_again(created)) {
    created = cfapi::placeholder::create(prepared->parent, entry.name, prepared->spec);
  }
  lift.end();
  return finish_create(platform, state, root, entry, *prepared, created);
}

// Creates the entries of one parent folder, from `first` on, in one host call: answers where
// the run of that folder ended.
std::size_t create_run_in(Platform& platform, CloudFilterState& state, const DriveRoot& root,
                          std::span<const state::EntryRow> entries, std::size_t first,
                          std::vector<Result<void>>& results) {
  std::vector<std::optional<PreparedCreate>> prepared;
  std::vector<cfapi::PlaceholderToCreate> items;
  std::vector<std::size_t> index_of;
  std::string parent_path;
  std::size_t end = first;
  for (; end < entries.size(); ++end) {
    const state::EntryRow& entry = entries[end];
    if (end > first && parent_item_path(entry.path) != parent_path) break;
    parent_path = parent_item_path(entry.path);
    auto ready = prepare_create(state, root, entry, true);
    if (!ready) {
      results[end] = fail(ready.error());
      prepared.emplace_back();
      continue;
    }
    items.push_back(cfapi::PlaceholderToCreate{entry.name, ready->spec});
    index_of.push_back(end - first);
    prepared.emplace_back(std::move(*ready));
  }
  if (items.empty()) return end;
  const PreparedCreate& any = *prepared[index_of.front()];
  CreateLift lift(state, root, any.parent_path, any.parent);
  std::vector<cfapi::CfResult<void>> created = cfapi::placeholder::create_many(any.parent, items);
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (lift.lift_again(created[k])) {
      created[k] = cfapi::placeholder::create(any.parent, items[k].name, items[k].spec);
    }
  }
  lift.end();
  for (std::size_t k = 0; k < items.size(); ++k) {
    const std::size_t i = first + index_of[k];
    results[i] =
        finish_create(platform, state, root, entries[i], *prepared[index_of[k]], created[k]);
  }
  return end;
}

// Creates the entries from `first` on whose folders take creations without a lifted rule, of
// whichever folders, in one host call: answers where that run ended (at an entry of a guarded
// folder, which create_run_in makes). A folder made by the call is trusted as the parent of the
// entries after it.
std::size_t create_across(Platform& platform, CloudFilterState& state, const DriveRoot& root,
                          std::span<const state::EntryRow> entries, std::size_t first,
                          std::vector<Result<void>>& results) {
  std::vector<std::optional<PreparedCreate>> prepared;
  std::vector<cfapi::PlaceholderToCreate> items;
  std::vector<std::size_t> index_of;
  // The folders the call makes, by item path.
  std::set<std::string, std::less<>> made_folders;
  std::string parent_path;
  bool parent_guarded = false;
  std::size_t end = first;
  prepared.reserve(entries.size() - first);
  items.reserve(entries.size() - first);
  index_of.reserve(entries.size() - first);
  for (; end < entries.size(); ++end) {
    const state::EntryRow& entry = entries[end];
    const std::string parent = parent_item_path(entry.path);
    const bool made_before = made_folders.contains(parent);
    if (end == first || parent != parent_path) {
      parent_path = parent;
      // A folder the call makes has no row yet: it is guarded only once its rule is set.
      if (made_before) {
        parent_guarded = false;
      } else {
        const auto guarded = is_guarded_dir(state.store, root.organisation_id, parent_path);
        parent_guarded = !guarded || *guarded;
      }
    }
    if (parent_guarded) break;
    auto ready = prepare_create(state, root, entry, true, made_before);
    if (!ready) {
      results[end] = fail(ready.error());
      prepared.emplace_back();
      continue;
    }
    if (ready->spec.is_directory) made_folders.insert(entry.path);
    items.push_back(cfapi::PlaceholderToCreate{entry.name, ready->spec});
    index_of.push_back(end - first);
    prepared.emplace_back(std::move(*ready));
  }
  if (items.empty()) return end;
  std::vector<cfapi::placeholder::PlaceholderToCreateIn> across;
  across.reserve(items.size());
  for (std::size_t k = 0; k < items.size(); ++k)
    across.push_back({prepared[index_of[k]]->parent, &items[k]});
  const std::vector<cfapi::CfResult<void>> created = cfapi::placeholder::create_across(across);
  for (std::size_t k = 0; k < items.size(); ++k) {
    const std::size_t i = first + index_of[k];
    results[i] =
        finish_create(platform, state, root, entries[i], *prepared[index_of[k]], created[k]);
  }
  return end;
}

}  // namespace

Result<void> create_placeholder(Platform& platform, CloudFilterState& state, const DriveRoot& root,
                                const state::EntryRow& entry) {
  return create_in(platform, state, root, entry, true);
}

std::vector<Result<void>> create_placeholders(Platform& platform, CloudFilterState& state,
                                              const DriveRoot& root,
                                              std::span<const state::EntryRow> entries) {
  std::vector<Result<void>> results(entries.size());
  for (std::size_t first = 0; first < entries.size();) {
    first = create_across(platform, state, root, entries, first, results);
    if (first < entries.size())
      first = create_run_in(platform, state, root, entries, first, results);
  }
  return results;
}

void begin_creations(CloudFilterState& state) {
  {
    std::lock_guard lock(state.held_lift.mutex);
    ++state.held_lift.value.runs;
  }
  host::own_creations::begin_run();
}

void set_held_rule_again(CloudFilterState& state) {
  std::lock_guard lock(state.held_lift.mutex);
  state.held_lift.value.guard.reset();
}

void end_creations(CloudFilterState& state) {
  bool ended = false;
  {
    std::lock_guard lock(state.held_lift.mutex);
    if (state.held_lift.value.runs > 0) {
      --state.held_lift.value.runs;
      ended = true;
    }
    if (state.held_lift.value.runs == 0) state.held_lift.value.guard.reset();
  }
  if (ended) host::own_creations::end_run();
}

}  // namespace yavorn::platform
