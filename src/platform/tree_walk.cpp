/*
 * Walks part of the drive and describes each item found, and changes single placeholder files back
 * towards ordinary ones. inspect_tree keeps a stack of folders still to list, turns each listing
 * entry into a LocalItem through describe, and pushes the plain folders it meets. The two other
 * functions resolve an item path below the root and pass the host's or the placeholder layer's
 * failure on as a platform error.
 */
#include "platform/tree_walk.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/utf8.h"
#include "cfapi/identity.h"
#include "cfapi/placeholder.h"
#include "host/cloud/listed_identity.h"
#include "host/cloud/placeholders.h"
#include "platform/local_ops.h"

namespace yavorn::platform {

namespace {

// An identity that cannot be read or parsed leaves `entity` unset while the item still counts as a
// placeholder. When the state itself cannot be told, the item is marked Unknown and full, so it is
// not mistaken for a file whose bytes are absent.
LocalItem describe(std::string path, const host::ListedFolder& folder,
                   const host::fs::FindData& found) {
  LocalItem item;
  item.path = std::move(path);
  // The listing's tag tells the state; only the identity is read, once, for a placeholder.
  if (const auto state = cfapi::placeholder::state(found); state) {
    item.is_placeholder = state->is_placeholder ? PlaceholderKnown::Yes : PlaceholderKnown::No;
    item.in_sync = state->in_sync;
    item.full = state->full;
    if (state->is_placeholder) {
      if (const auto bytes = folder.identity(found.name); bytes) {
        if (auto identity = cfapi::FileIdentity::parse(*bytes); identity) {
          item.entity = std::move(identity->entity);
        }
      }
    }
  } else {
    item.is_placeholder = PlaceholderKnown::Unknown;
    item.full = true;
  }
  item.size = found.size;
  item.mtime_ms = modified_ms(found.last_write_time);
  item.is_link = host::fs::is_name_surrogate(found);
  item.is_directory = is_plain_folder(found);
  item.exists = true;
  return item;
}

}  // namespace

// The stack is last in, first out: with an empty `folder`, "Projects" and everything below it is
// listed before "Organisation". An explicit folder that does not resolve is an error, but one that
// resolves and cannot be listed gives an empty list.
Result<std::vector<LocalItem>> inspect_tree(const DriveRoot& root, std::string_view folder) {
  std::vector<std::pair<std::string, std::string>> folders;  // (full path, item path)
  if (folder.empty()) {
    for (const std::string_view name : {"Organisation", "Projects"}) {
      folders.emplace_back((root.root / name).string(), std::string(name));
    }
  } else {
    auto full = resolve(root, folder);
    if (!full) return fail(full.error());
    folders.emplace_back(std::move(*full), std::string(folder));
  }
  std::vector<LocalItem> items;
  while (!folders.empty()) {
    // The pair is moved into locals before pop_back destroys its slot; the pushes further down may
    // also reallocate the vector.
    auto [full, prefix] = std::move(folders.back());
    folders.pop_back();
    auto listed = host::fs::list_directory(full);
    if (!listed) continue;
    const host::ListedFolder reader(full);
    for (const host::fs::FindData& found : *listed) {
      LocalItem item =
          describe(fmt::format("{}/{}", prefix, utf8::to_lossy(found.name)), reader, found);
      // The full path keeps the raw name so that the folder can be opened, while the item path
      // holds the lossy UTF-8 form. This must come before the item is moved into the list, as it
      // reads item.path.
      if (item.is_directory) folders.emplace_back(full + "/" + found.name, item.path);
      items.push_back(std::move(item));
    }
  }
  return items;
}

Result<bool> drop_written_record(const DriveRoot& root, std::string_view path) {
  auto full = resolve(root, path);
  if (!full) return fail(full.error());
  auto dropped = host::drop_written_record(*full);
  if (!dropped) {
    return fail(EngineError::platform(
        cfapi::CfError::from_hresult("drop_written_record", dropped.error())));
  }
  return *dropped;
}

// The caller must already know that all the bytes are on disk: this only resolves the path and
// reverts the placeholder.
Result<void> release_placeholder(const DriveRoot& root, std::string_view path) {
  auto full = resolve(root, path);
  if (!full) return fail(full.error());
  if (auto reverted = cfapi::placeholder::revert(*full); !reverted) {
    return fail(EngineError::platform(reverted.error()));
  }
  return {};
}

}  // namespace yavorn::platform
