// What lies at a path, and the changes to what stands there: placeholders updated, moved,
// removed and converted; the in-use test.
#include "platform/local_ops.h"

#include <optional>
#include <utility>

#include "cfapi/acl.h"
#include "cfapi/filetime.h"
#include "cfapi/identity.h"
#include "cfapi/paths.h"
#include "host/cloud/placeholders.h"
#include "log/log.h"
#include "platform/guards.h"
#include "platform/local_ops_shared.h"

namespace yavorn::platform {

namespace local_ops_detail {

EngineError platform_error(cfapi::CfError error) {
  return EngineError::platform(std::move(error));
}

// "Projects/A/x.txt" gives "Projects/A"; a path without a slash gives the empty path, which stands
// for the root itself.
std::string parent_item_path(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

}  // namespace local_ops_detail

using namespace local_ops_detail;

namespace {

constexpr std::string_view kTarget = "yavorn_sync::platform::cloud_filter";

// Picks out the one refusal update_placeholder can get round by unpinning; other failures go back
// to its caller.
bool refused_as_pinned(const cfapi::CfError& error) {
  return error.kind() == cfapi::CfError::Kind::Call &&
         host::same_code(error.hresult(), host::STATUS_CLOUD_FILE_PINNED);
}

}  // namespace

Result<std::string> resolve(const DriveRoot& root, std::string_view path) {
  auto full = cfapi::join_relative(root.root.string(), path);
  if (!full) return fail(illegal_path(path));
  return std::move(*full);
}

// A link or mount point may carry the directory attribute as well, so the attribute alone would
// let callers treat it as the folder it points to.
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
  // A modification time that is missing and one that does not parse both end in the current time,
  // used for created and modified alike.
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

// Folders get their metadata only. A file is compared with its row in the store, which must still
// be the one from before this change: were the new row saved first, the two would match and the
// old bytes would stay. The last argument of the placeholder update decides whether the bytes are
// dropped.
Result<void> update_placeholder(const std::shared_ptr<CloudFilterState>& state,
                                const DriveRoot& root, const state::EntryRow& entry) {
  auto full = resolve(root, entry.path);
  if (!full) return fail(full.error());
  const cfapi::PlaceholderSpec spec = placeholder_spec(entry);
  using state::EntityType;
  if (is_folder_type(entry.entity_type)) {
    // Declared outside the branch so that the lifted rule stays lifted until the folder's update
    // below is over.
    std::optional<cfapi::DenyCreateGuard> lifted;
    if (refuses_creates(entry)) {
      lifted.emplace(cfapi::DenyCreateGuard::lift(*full));
    } else if (auto removed = cfapi::acl::remove_deny_create(*full); !removed) {
      // Not fatal: the update is still tried, and its own result is what the caller gets.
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
  // Read from the recorded row and kept for the end, since dropping the bytes of a pinned file
  // means they have to be fetched again.
  const bool hydrate_again = recorded->has_value() && (*recorded)->pinned;
  // A checksum counts only when both rows have one. Size 10, version 3 without a checksum against
  // size 10, version 3 with one is unchanged; version 4 makes it changed whatever the checksums
  // say.
  const bool unchanged =
      recorded->has_value() && (*recorded)->size == entry.size &&
      (!(*recorded)->checksum || !entry.checksum || *(*recorded)->checksum == *entry.checksum) &&
      (*recorded)->version == entry.version;
  if (unchanged) {
    if (auto updated = cfapi::placeholder::update(*full, spec, false); !updated) {
      return fail(platform_error(updated.error()));
    }
    // A row without a recorded local time has no baseline to move along.
    if ((*recorded)->local_mtime) {
      // The metadata update changed the file's times; the new time is the baseline, so the
      // write-back does not take it for an edit made here.
      const auto found = host::fs::find_first(*full);
      // The file went away after its update: there is no time left to record, and that is no
      // failure.
      if (!found) return {};
      if (auto noted = state->store.set_local_mtime(root.organisation_id, entry.entity_id,
                                                    modified_ms(found->last_write_time));
          !noted) {
        return fail(noted.error());
      }
    }
    return {};
  }

  // Done ahead of the update, so it holds even when one of the steps below fails.
  state->hydrator->forget_read(entry.entity_id);
  if (auto updated = cfapi::placeholder::update(*full, spec, true); !updated) {
    if (!refused_as_pinned(updated.error())) return fail(platform_error(updated.error()));
    // Pinned at the file system: unpin, drop the bytes, pin again.
    if (auto unpinned = cfapi::placeholder::set_pin_state(*full, host::CF_PIN_STATE_UNSPECIFIED, 0);
        !unpinned) {
      return fail(platform_error(unpinned.error()));
    }
    // The result is kept and looked at only after the pin is back; returning at once on a failure
    // would leave the user's file unpinned.
    auto again = cfapi::placeholder::update(*full, spec, true);
    if (auto repinned = cfapi::placeholder::set_pin_state(*full, host::CF_PIN_STATE_PINNED, 0);
        !repinned) {
      return fail(platform_error(repinned.error()));
    }
    if (!again) return fail(platform_error(again.error()));
  }
  // The bytes the old baseline described are gone, so the row goes back to a bare placeholder with
  // no local values. A failed update never gets here and keeps its baseline.
  if (auto reset = state->store.set_local_baseline(root.organisation_id, entry.entity_id,
                                                   state::LocalState::Placeholder, std::nullopt,
                                                   std::nullopt, std::nullopt);
      !reset) {
    return fail(reset.error());
  }
  // Comes last, when the placeholder already describes the new content and the baseline is
  // cleared.
  if (hydrate_again) spawn_hydration(state, *full);
  return {};
}

// Both paths are resolved before anything is touched, so an illegal target leaves the source where
// it is. Only the rule of the folder that receives the item is lifted: for a move to
// "Projects/A/x.txt" that is "Projects/A".
Result<void> move_path(CloudFilterState& state, const DriveRoot& root, std::string_view from,
                       std::string_view to) {
  const std::string target_parent = parent_item_path(to);
  auto source = resolve(root, from);
  if (!source) return fail(source.error());
  auto target = resolve(root, to);
  if (!target) return fail(target.error());
  // Lives to the end of the function, so the rule is still lifted during the rename and on its
  // failure path.
  std::optional<cfapi::DenyCreateGuard> lifted;
  // When the question itself fails, nothing is lifted and the rename is tried under whatever rule
  // stands.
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
  // Nothing found at the path counts as removed, so calling this twice for one item succeeds.
  if (!found) return {};
  if (auto removed = cfapi::placeholder::remove_path(*full, is_plain_folder(*found)); !removed) {
    return fail(platform_error(removed.error()));
  }
  return {};
}

// Looks the item up once and builds the answer from that find data plus the placeholder info.
// Where nothing is found the item comes back with only its path set, which is a success and not an
// error.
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
      // An identity that does not parse leaves the entity unset, while the item is still reported
      // as a placeholder.
      if (auto identity = cfapi::FileIdentity::parse(info->identity); identity) {
        item.entity = std::move(identity->entity);
      }
    }
  } else {
    log::debug(kTarget, "the placeholder state could not be read; the baseline decides",
               {log::display("path", *full), log::display("error", info.error().display())});
    // The cautious reading: the bytes count as present and as not in sync, so the caller does not
    // take the file for an untouched placeholder.
    item.is_placeholder = PlaceholderKnown::Unknown;
    item.in_sync = false;
    item.full = true;
  }
  item.size = found->size;
  item.mtime_ms = modified_ms(found->last_write_time);
  item.is_link = host::fs::is_name_surrogate(*found);
  // A link to a folder is therefore a link and not a directory here.
  item.is_directory = is_plain_folder(*found);
  item.exists = true;
  return item;
}

// Takes one of three ways: a plain item is converted, a full placeholder with another identity is
// reverted and converted anew, and any other placeholder is only marked in sync. A placeholder
// whose bytes are not all on disk thus never reaches the revert.
Result<void> convert_to_placeholder(Platform& platform, const DriveRoot& root,
                                    const state::EntryRow& entry) {
  auto full = resolve(root, entry.path);
  if (!full) return fail(full.error());
  const std::string identity = entry_identity(entry);
  const auto current = cfapi::placeholder::state(*full);
  // A state that could not be read goes the same way as a plain file, and the conversion then
  // reports what is wrong.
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
    // If this fails after the revert, the file is left a plain one, and a later call takes the
    // first way for it.
    if (auto converted = cfapi::placeholder::convert(
            *full, std::vector<std::uint8_t>(identity.begin(), identity.end()));
        !converted) {
      return fail(platform_error(converted.error()));
    }
    log::debug(kTarget, "took the identity of its new entity", {log::display("path", *full)});
  } else if (auto synced = cfapi::placeholder::set_in_sync(*full, true); !synced) {
    return fail(platform_error(synced.error()));
  }
  // Set in both directions, so a document that became writable loses the attribute. Folders are
  // left out: their protection is the deny-create rule.
  if (entry.entity_type == state::EntityType::Document ||
      entry.entity_type == state::EntityType::ProjectDocument) {
    if (auto set = cfapi::placeholder::set_read_only(*full, entry.read_only); !set) {
      return fail(platform_error(set.error()));
    }
  }
  // Runs only once the steps that can fail are done; its outcome does not change the result given
  // here.
  push_register_columns(platform, root, entry);
  return {};
}

// An illegal path and a plain folder answer true without any in-use test, and a path with nothing
// at it answers false.
bool is_file_free(const DriveRoot& root, std::string_view path) {
  const auto full = cfapi::join_relative(root.root.string(), path);
  if (!full) return true;
  const auto found = host::fs::find_first(*full);
  if (!found) return false;
  if (is_plain_folder(*found)) return true;
  const auto in_use = host::fs::is_in_use(*full);
  // A test that could not be made counts as in use.
  return in_use && !*in_use;
}

}  // namespace yavorn::platform
