#include "platform/local_ops.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/naming.h"
#include "base/utf8.h"
#include "cfapi/acl.h"
#include "cfapi/filetime.h"
#include "cfapi/identity.h"
#include "cfapi/paths.h"
#include "host/beneath/beneath.h"
#include "host/cloud/placeholders.h"
#include "host/watch/watch.h"
#include "log/log.h"
#include "platform/guards.h"
#include "platform/root_columns.h"

namespace yavorn::platform {

namespace {

constexpr std::string_view kTarget = "yavorn_sync::platform::cloud_filter";
constexpr std::string_view kOrganisation = "Organisation";
constexpr std::string_view kProjects = "Projects";
constexpr std::size_t kCopyBuffer = 1 << 20;
// How often a carry-out looks for another free name when the one it chose was taken meanwhile.
constexpr int kCarryOutAttempts = 100;

bool already_exists(const cfapi::CfError& error) {
  return error.kind() == cfapi::CfError::Kind::Call &&
         host::same_code(error.hresult(), host::hresult_from_win32(host::ERROR_ALREADY_EXISTS));
}

bool denied(const cfapi::CfError& error) {
  return error.kind() == cfapi::CfError::Kind::Call &&
         host::same_code(error.hresult(), host::E_ACCESSDENIED);
}

bool refused_as_pinned(const cfapi::CfError& error) {
  return error.kind() == cfapi::CfError::Kind::Call &&
         host::same_code(error.hresult(), host::STATUS_CLOUD_FILE_PINNED);
}

EngineError platform_error(cfapi::CfError error) {
  return EngineError::platform(std::move(error));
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

std::string parent_item_path(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

tl::expected<host::fs::Handle, host::IoError> open_for_reading(const std::string& full) {
  return host::fs::create_file(full, host::fs::GENERIC_READ, host::fs::FILE_SHARE_ALL,
                               host::fs::OPEN_EXISTING, 0);
}

// Whether the opened file is the item at the path itself. The open refuses a link in the
// item's place; this also refuses a folder on the way that was replaced by a link, which
// would lead to a file outside the drive.
bool opened_at(const host::fs::Handle& handle, const DriveRoot& root, std::string_view path) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::canonical(root.root, error);
  if (error) return false;
  std::array<char, PATH_MAX> target{};
  const ssize_t n = ::readlink(handle.fd_path().c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return false;
  return std::string_view(target.data(), static_cast<std::size_t>(n)) ==
         (base / std::filesystem::path(std::string(path))).string();
}

}  // namespace

Result<std::string> resolve(const DriveRoot& root, std::string_view path) {
  auto full = cfapi::join_relative(root.root.string(), path);
  if (!full) return fail(illegal_path(path));
  return std::move(*full);
}

bool is_plain_folder(const host::fs::FindData& data) {
  return (data.attributes & host::fs::FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         !host::fs::is_name_surrogate(data);
}

cfapi::PlaceholderSpec placeholder_spec(const state::EntryRow& entry) {
  cfapi::PlaceholderSpec spec;
  const std::string identity = entry_identity(entry);
  spec.identity.assign(identity.begin(), identity.end());
  spec.size = entry.size.value_or(0);
  std::optional<std::int64_t> seconds;
  if (entry.modified_at) seconds = cfapi::filetime::parse_rfc3339(*entry.modified_at);
  const std::int64_t time =
      seconds ? cfapi::filetime::from_unix_seconds(*seconds) : cfapi::filetime::now();
  spec.created = time;
  spec.modified = time;
  spec.is_directory = is_folder_type(entry.entity_type);
  spec.read_only = entry.read_only;
  return spec;
}

bool is_folder_type(state::EntityType type) {
  return type == state::EntityType::Folder || type == state::EntityType::ProjectRoot ||
         type == state::EntityType::ProjectInbox;
}

bool refuses_creates(const state::EntryRow& entry) {
  return entry.entity_type == state::EntityType::ProjectRoot ||
         (entry.entity_type == state::EntityType::Folder && entry.read_only);
}

namespace {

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

Result<void> update_placeholder(const std::shared_ptr<CloudFilterState>& state,
                                const DriveRoot& root, const state::EntryRow& entry) {
  auto full = resolve(root, entry.path);
  if (!full) return fail(full.error());
  const cfapi::PlaceholderSpec spec = placeholder_spec(entry);
  using state::EntityType;
  if (is_folder_type(entry.entity_type)) {
    std::optional<cfapi::DenyCreateGuard> lifted;
    if (refuses_creates(entry)) {
      lifted.emplace(cfapi::DenyCreateGuard::lift(*full));
    } else if (auto removed = cfapi::acl::remove_deny_create(*full); !removed) {
      log::debug(kTarget, "could not lift a deny-create ACE",
                 {log::display("path", *full), log::display("error", removed.error().display())});
    }
    if (auto updated = cfapi::placeholder::update(*full, spec, false); !updated) {
      return fail(platform_error(updated.error()));
    }
    return {};
  }

  auto recorded = state->store.entry(root.organisation_id, entry.entity_id);
  if (!recorded) return fail(recorded.error());
  const bool hydrate_again = recorded->has_value() && (*recorded)->pinned;
  const bool unchanged =
      recorded->has_value() && (*recorded)->size == entry.size &&
      (!(*recorded)->checksum || !entry.checksum || *(*recorded)->checksum == *entry.checksum) &&
      (*recorded)->version == entry.version;
  if (unchanged) {
    if (auto updated = cfapi::placeholder::update(*full, spec, false); !updated) {
      return fail(platform_error(updated.error()));
    }
    if ((*recorded)->local_mtime) {
      // The metadata update changed the file's times; the new time is the baseline, so the
      // write-back does not take it for an edit made here.
      const auto found = host::fs::find_first(*full);
      if (!found) return {};
      if (auto noted = state->store.set_local_mtime(root.organisation_id, entry.entity_id,
                                                    modified_ms(found->last_write_time));
          !noted) {
        return fail(noted.error());
      }
    }
    return {};
  }

  state->hydrator->forget_read(entry.entity_id);
  if (auto updated = cfapi::placeholder::update(*full, spec, true); !updated) {
    if (!refused_as_pinned(updated.error())) return fail(platform_error(updated.error()));
    // Pinned at the file system: unpin, drop the bytes, pin again.
    if (auto unpinned = cfapi::placeholder::set_pin_state(*full, host::CF_PIN_STATE_UNSPECIFIED, 0);
        !unpinned) {
      return fail(platform_error(unpinned.error()));
    }
    auto again = cfapi::placeholder::update(*full, spec, true);
    if (auto repinned = cfapi::placeholder::set_pin_state(*full, host::CF_PIN_STATE_PINNED, 0);
        !repinned) {
      return fail(platform_error(repinned.error()));
    }
    if (!again) return fail(platform_error(again.error()));
  }
  if (auto reset = state->store.set_local_baseline(root.organisation_id, entry.entity_id,
                                                   state::LocalState::Placeholder, std::nullopt,
                                                   std::nullopt, std::nullopt);
      !reset) {
    return fail(reset.error());
  }
  if (hydrate_again) spawn_hydration(state, *full);
  return {};
}

Result<void> move_path(CloudFilterState& state, const DriveRoot& root, std::string_view from,
                       std::string_view to) {
  const std::string target_parent = parent_item_path(to);
  auto source = resolve(root, from);
  if (!source) return fail(source.error());
  auto target = resolve(root, to);
  if (!target) return fail(target.error());
  std::optional<cfapi::DenyCreateGuard> lifted;
  if (const auto guarded = is_guarded_dir(state.store, root.organisation_id, target_parent);
      guarded && *guarded) {
    const std::string folder =
        target_parent.empty() ? *target : std::filesystem::path(*target).parent_path().string();
    lifted.emplace(cfapi::DenyCreateGuard::lift(folder));
  }
  if (auto moved = cfapi::placeholder::rename_path(*source, *target); !moved) {
    return fail(platform_error(moved.error()));
  }
  return {};
}

Result<void> remove_path(const DriveRoot& root, std::string_view path) {
  auto full = resolve(root, path);
  if (!full) return fail(full.error());
  const auto found = host::fs::find_first(*full);
  if (!found) return {};
  if (auto removed = cfapi::placeholder::remove_path(*full, is_plain_folder(*found)); !removed) {
    return fail(platform_error(removed.error()));
  }
  return {};
}

Result<LocalItem> inspect(const DriveRoot& root, std::string_view path) {
  auto full = resolve(root, path);
  if (!full) return fail(full.error());
  LocalItem item;
  item.path = std::string(path);
  const auto found = host::fs::find_first(*full);
  if (!found) return item;
  // A socket, FIFO or device is never opened: like a link, it is not synced and left where it
  // is, and nothing in it can hold up a pass.
  if (host::fs::is_special_file(*found)) {
    item.is_link = true;
    item.exists = true;
    item.mtime_ms = modified_ms(found->last_write_time);
    return item;
  }
  if (const auto info = cfapi::placeholder::info(*full, *found); info) {
    item.is_placeholder = info->is_placeholder ? PlaceholderKnown::Yes : PlaceholderKnown::No;
    item.in_sync = info->in_sync;
    item.full = info->full;
    if (info->is_placeholder) {
      if (auto identity = cfapi::FileIdentity::parse(info->identity); identity) {
        item.entity = std::move(identity->entity);
      }
    }
  } else {
    log::debug(kTarget, "the placeholder state could not be read; the baseline decides",
               {log::display("path", *full), log::display("error", info.error().display())});
    item.is_placeholder = PlaceholderKnown::Unknown;
    item.in_sync = false;
    item.full = true;
  }
  item.size = found->size;
  item.mtime_ms = modified_ms(found->last_write_time);
  item.is_link = host::fs::is_name_surrogate(*found);
  item.is_directory = is_plain_folder(*found);
  item.exists = true;
  return item;
}

Result<void> convert_to_placeholder(Platform& platform, const DriveRoot& root,
                                    const state::EntryRow& entry) {
  auto full = resolve(root, entry.path);
  if (!full) return fail(full.error());
  const std::string identity = entry_identity(entry);
  const auto current = cfapi::placeholder::state(*full);
  if (!current || !current->is_placeholder) {
    // Converted in sync: a second write of its state would only be one more attribute
    // change for the watcher to report.
    if (auto converted = cfapi::placeholder::convert(
            *full, std::vector<std::uint8_t>(identity.begin(), identity.end()));
        !converted) {
      return fail(platform_error(converted.error()));
    }
    log::debug(kTarget, "converted to a placeholder", {log::display("path", *full)});
  } else if (auto held = cfapi::placeholder::info(*full);
             held && held->full && !held->partially_on_disk &&
             held->identity != std::vector<std::uint8_t>(identity.begin(), identity.end())) {
    // The placeholder of an entity the service no longer has, whose bytes are all here, now
    // stands for the new one: its old identity would tie it to a row that is gone, and every
    // later look would take it for a change.
    if (auto reverted = cfapi::placeholder::revert(*full); !reverted) {
      return fail(platform_error(reverted.error()));
    }
    if (auto converted = cfapi::placeholder::convert(
            *full, std::vector<std::uint8_t>(identity.begin(), identity.end()));
        !converted) {
      return fail(platform_error(converted.error()));
    }
    log::debug(kTarget, "took the identity of its new entity", {log::display("path", *full)});
  } else if (auto synced = cfapi::placeholder::set_in_sync(*full, true); !synced) {
    return fail(platform_error(synced.error()));
  }
  if (entry.entity_type == state::EntityType::Document ||
      entry.entity_type == state::EntityType::ProjectDocument) {
    if (auto set = cfapi::placeholder::set_read_only(*full, entry.read_only); !set) {
      return fail(platform_error(set.error()));
    }
  }
  push_register_columns(platform, root, entry);
  return {};
}

Result<std::vector<std::uint8_t>> read_file(const DriveRoot& root, std::string_view path) {
  auto full = resolve(root, path);
  if (!full) return fail(full.error());
  auto handle = open_for_reading(*full);
  if (!handle) return fail(EngineError::io(handle.error()));
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, 64 * 1024> buffer{};
  while (true) {
    auto read = host::fs::read(*handle, bytes.size(), buffer);
    if (!read) return fail(EngineError::io(read.error()));
    if (*read == 0) break;
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read));
  }
  return bytes;
}

Result<std::vector<std::uint8_t>> read_range(const DriveRoot& root, std::string_view path,
                                             std::uint64_t offset, std::uint64_t length) {
  auto full = resolve(root, path);
  if (!full) return fail(full.error());
  auto handle = open_for_reading(*full);
  if (!handle) return fail(EngineError::io(handle.error()));
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(length, kCopyBuffer)));
  while (bytes.size() < length) {
    const std::uint64_t want = std::min<std::uint64_t>(length - bytes.size(), buffer.size());
    // An offset past what a file can hold reads as the end.
    if (offset > UINT64_MAX - bytes.size()) break;
    auto read = host::fs::read(*handle, offset + bytes.size(),
                               std::span(buffer.data(), static_cast<std::size_t>(want)));
    if (!read) return fail(EngineError::io(read.error()));
    if (*read == 0) break;
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read));
  }
  return bytes;
}

Result<std::size_t> read_into(const DriveRoot& root, std::string_view path, std::uint64_t offset,
                              std::span<std::uint8_t> buffer) {
  auto full = resolve(root, path);
  if (!full) return fail(full.error());
  auto handle = open_for_reading(*full);
  if (!handle) return fail(EngineError::io(handle.error()));
  if (!opened_at(*handle, root, path)) {
    return fail(EngineError::io(host::IoError::from_errno(ELOOP)));
  }
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    // An offset past what a file can hold reads as the end.
    if (offset > static_cast<std::uint64_t>(INT64_MAX) - filled) break;
    auto read = host::fs::read(*handle, offset + filled, buffer.subspan(filled));
    if (!read) return fail(EngineError::io(read.error()));
    if (*read == 0) break;
    filled += *read;
  }
  return filled;
}

Result<void> copy_file(const DriveRoot& root, std::string_view from, std::string_view to) {
  auto source_path = resolve(root, from);
  if (!source_path) return fail(source_path.error());
  auto target_path = resolve(root, to);
  if (!target_path) return fail(target_path.error());
  auto source = open_for_reading(*source_path);
  if (!source) return fail(EngineError::io(source.error()));
  // Always a new file: an existing one is never overwritten (80), so a caller looking for a
  // free name goes on to the next one.
  auto target = host::fs::create_file(*target_path, host::fs::GENERIC_WRITE,
                                      host::fs::FILE_SHARE_ALL, host::fs::CREATE_NEW, 0);
  if (!target) return fail(EngineError::io(target.error()));
  const auto copied = [&]() -> tl::expected<void, host::IoError> {
    std::vector<std::uint8_t> buffer(kCopyBuffer);
    std::uint64_t offset = 0;
    while (true) {
      auto read = host::fs::read(*source, offset, buffer);
      if (!read) return tl::unexpected(read.error());
      if (*read == 0) return {};
      std::size_t written = 0;
      while (written < *read) {
        auto wrote = host::fs::write(*target, offset + written,
                                     std::span(buffer.data() + written, *read - written));
        if (!wrote) return tl::unexpected(wrote.error());
        written += *wrote;
      }
      offset += *read;
    }
  }();
  auto closed = target->close();
  if (!copied || !closed) {
    // A half copy is nobody's file.
    (void)host::fs::delete_file(*target_path);
    return fail(EngineError::io(copied ? closed.error() : copied.error()));
  }
  return {};
}

Result<std::filesystem::path> carry_out(const DriveRoot& root, std::string_view path,
                                        const std::filesystem::path& destination) {
  auto full = resolve(root, path);
  if (!full) return fail(full.error());
  const auto current = cfapi::placeholder::state(*full);
  if (current && current->is_placeholder) {
    if (auto reverted = cfapi::placeholder::revert(*full); !reverted) {
      return fail(platform_error(reverted.error()));
    }
  } else {
    (void)cfapi::placeholder::set_read_only(*full, false);
  }
  for (int attempt = 0;; ++attempt) {
    const std::filesystem::path target = naming::free_name(destination);
    if (const auto parent = target.parent_path(); !parent.empty()) {
      if (auto made = host::fs::create_directories(parent.string()); !made) {
        return fail(EngineError::io(made.error()));
      }
    }
    // Never over an item that appeared meanwhile: the next free name is taken instead.
    auto moved = host::fs::move(*full, target.string(), false);
    if (moved) return target;
    if (moved.error().code != host::ERROR_ALREADY_EXISTS || attempt + 1 >= kCarryOutAttempts) {
      return fail(EngineError::io(moved.error()));
    }
  }
}

std::vector<std::string> list_tree(const DriveRoot& root) {
  std::vector<std::string> list;
  for (const std::string_view name : {kOrganisation, kProjects}) {
    collect_tree((root.root / name).string(), std::string(name), list);
  }
  return list;
}

void collect_tree(const std::string& folder, const std::string& prefix,
                  std::vector<std::string>& list) {
  // Names and folders are all a walk needs: no item's attributes are read.
  (void)host::fs::walk_names(
      folder, [&](const std::string& relative, const host::fs::NamedEntry& entry) {
        // Still under the hidden name it was built under (its building was cut short by a
        // stop): no item of the drive; its row makes it again at its own name.
        if (host::is_building_name(entry.name)) return false;
        list.push_back(fmt::format("{}/{}", prefix, utf8::to_lossy(relative)));
        return true;
      });
}

bool is_file_free(const DriveRoot& root, std::string_view path) {
  const auto full = cfapi::join_relative(root.root.string(), path);
  if (!full) return true;
  const auto found = host::fs::find_first(*full);
  if (!found) return false;
  if (is_plain_folder(*found)) return true;
  const auto in_use = host::fs::is_in_use(*full);
  return in_use && !*in_use;
}

void hand_to_writeback(CloudFilterState& state, std::string_view organisation_id,
                       std::string_view path) {
  {
    std::lock_guard lock(state.handed_paths.mutex);
    auto& sets = state.handed_paths.value;
    auto it = sets.find(organisation_id);
    if (it == sets.end())
      it = sets.emplace(std::string(organisation_id), std::set<std::string>{}).first;
    it->second.emplace(path);
  }
  std::lock_guard listening(state.hand_over_listener.mutex);
  if (state.hand_over_listener.value) state.hand_over_listener.value();
}

std::vector<std::string> take_handed_paths(CloudFilterState& state,
                                           std::string_view organisation_id) {
  std::set<std::string> taken;
  {
    std::lock_guard lock(state.handed_paths.mutex);
    auto it = state.handed_paths.value.find(organisation_id);
    if (it == state.handed_paths.value.end()) return {};
    taken = std::move(it->second);
    state.handed_paths.value.erase(it);
  }
  // Moved out node by node: after a first projection a whole drive's paths were handed.
  std::vector<std::string> out;
  out.reserve(taken.size());
  while (!taken.empty()) out.push_back(std::move(taken.extract(taken.begin()).value()));
  return out;
}

namespace {

// Kept per organisation: enough for the register documents of a large first pass. Past it a
// report is simply handed on, as any other.
constexpr std::size_t kLeftAsKept = std::size_t{1} << 17;

std::uint64_t left_as_key(std::string_view full_path) {
  return std::hash<std::string_view>{}(full_path);
}

std::optional<CloudFilterState::LeftAs> standing_of(const std::string& full_path) {
  struct stat st {};
  if (host::beneath::stat_at(full_path, false, st) != 0) return std::nullopt;
  const auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  // The change time moves with any change to the file, its attributes included. Once looked at
  // here, the next change gets a time of its own where the kernel keeps fine-grained times
  // (Linux 6.13 and later on ext4, xfs, btrfs, tmpfs).
  return CloudFilterState::LeftAs{st.st_dev,  st.st_ino,      st.st_size,
                                  st.st_mode, ns(st.st_mtim), ns(st.st_ctim)};
}

// Keeps how the file stands, or with nothing forgets it.
void keep_left_as(CloudFilterState& state, const DriveRoot& root, const std::string& full_path,
                  const std::optional<CloudFilterState::LeftAs>& standing) {
  std::lock_guard lock(state.left_as.mutex);
  auto& kept = state.left_as.value[root.organisation_id];
  const std::uint64_t key = left_as_key(full_path);
  if (!standing) {
    kept.erase(key);
    return;
  }
  if (kept.size() >= kLeftAsKept && !kept.contains(key)) return;
  kept.insert_or_assign(key, *standing);
}

}  // namespace

void note_left_as(CloudFilterState& state, const DriveRoot& root, const std::string& full_path) {
  keep_left_as(state, root, full_path, standing_of(full_path));
}

bool own_report(CloudFilterState& state, const DriveRoot& root, host::WatchKind kind,
                const std::filesystem::path& full_path, bool exists) {
  // Removals, moves and lost events always concern someone else, or need their look.
  if (kind != host::WatchKind::Create && kind != host::WatchKind::Modify &&
      kind != host::WatchKind::Access) {
    return false;
  }
  if (!exists && host::is_building_name(full_path.filename().string())) return true;
  return stands_as_left(state, root, full_path.string());
}

void note_finished(CloudFilterState& state, const DriveRoot& root, const std::string& full_path,
                   std::uint64_t size, std::int64_t mtime_ms) {
  auto standing = standing_of(full_path);
  // Changed in the meantime (or its time reads otherwise than the baseline's): looked at.
  if (standing && (static_cast<std::uint64_t>(standing->size) != size ||
                   standing->mtime_ns / 1'000'000 != mtime_ms)) {
    standing.reset();
  }
  keep_left_as(state, root, full_path, standing);
}

bool stands_as_left(CloudFilterState& state, const DriveRoot& root, const std::string& path) {
  const std::uint64_t key = left_as_key(path);
  {
    std::lock_guard lock(state.left_as.mutex);
    const auto kept = state.left_as.value.find(root.organisation_id);
    if (kept == state.left_as.value.end() || !kept->second.contains(key)) return false;
  }
  const auto standing = standing_of(path);
  std::lock_guard lock(state.left_as.mutex);
  const auto kept = state.left_as.value.find(root.organisation_id);
  if (kept == state.left_as.value.end()) return false;
  const LeftAs* at = kept->second.find(key);
  if (at == nullptr) return false;
  if (standing && *standing == *at) return true;
  // Changed since: someone else's, and every later report of it is looked at.
  kept->second.erase(key);
  return false;
}

void forget_left_as(CloudFilterState& state, const DriveRoot& root) {
  std::lock_guard lock(state.left_as.mutex);
  state.left_as.value.erase(root.organisation_id);
}

void record_handed_path(CloudFilterState& state, const DriveRoot& root,
                        const std::filesystem::path& full_path) {
  const auto path = root_relative_path(root.root, full_path);
  if (!path) return;
  // Touched by someone: the pass's walks look at it again, and at all it holds.
  drop_made_folders(state, root, *path);
  hand_to_writeback(state, root.organisation_id, *path);
}

}  // namespace yavorn::platform
