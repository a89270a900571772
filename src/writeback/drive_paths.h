#pragma once
// The rules about item paths, local names and recorded baselines that the sync engine and the
// write-back share. They keep the sync engine's namespace, whose rules they are, but live in
// the write-back's layer because the write-back, below the sync engine, decides by them too.
//
// Every comparison is on the bytes of the text: no case folding, no Unicode normalisation.
// None of these functions logs anything.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "platform/platform.h"
#include "state/entries.h"
#include "state/store.h"

namespace yavorn::sync {

// The first component of every item path: the organisation's own tree and the projects.
inline constexpr std::string_view kOrganisationFolder = "Organisation";
inline constexpr std::string_view kProjectsFolder = "Projects";
// The folder of the roots folder where edits that must leave a drive are kept.
inline constexpr std::string_view kKeptFilesFolder = "Kept files";
// Local names are cut to this many characters.
inline constexpr std::size_t kLongestLocalName = 80;

// True exactly when the path is longer than the prefix and "/", begins with the prefix, and
// has "/" right after it: "a/b" lies under "a"; "a", "a/" and "ab/c" do not.
bool is_under(std::string_view path, std::string_view prefix);

// The part before the last "/"; none when the path has no "/".
std::optional<std::string> parent_path(std::string_view path);

// The number of "/" in the path.
std::size_t path_depth(std::string_view path);

// The base with every non-empty component of the item path appended in order; empty
// components (doubled, leading or trailing "/") add nothing. Nothing else is checked: the item
// path must already be one the store or the platform accepted.
std::filesystem::path local_path(const std::filesystem::path& base, std::string_view item_path);

// The local folder or file name made from a service name: forbidden characters become spaces,
// runs of (Unicode) white space one space with none at either end, trailing dots removed,
// "Organisation" when nothing is left, then the first 80 characters.
std::string local_name(std::string_view name);

// Where an edit that must leave the drive is kept: roots/"Kept files"/local_name(organisation
// name)/ the item path, which keeps "Organisation" as its first folder but loses the
// "Projects" folder (a project's files start with the project's folder).
std::filesystem::path kept_files_path(const std::filesystem::path& roots_dir,
                                      const platform::DriveRoot& root, std::string_view item_path);

// The wall clock in whole seconds since 1970-01-01 UTC; 0 when it reads earlier.
std::int64_t unix_now();

// True when the local file differs from what the entry records of it. Directories and rows
// that are not documents never differ; a placeholder whose bytes are not all on disk holds
// nothing of the user's. A file saved over a placeholder (an ordinary file, or a full
// placeholder not in sync where no baseline was ever recorded) is the user's: it differs,
// unless an ordinary file's content checksum equals the service's checksum of the row. Else
// the recorded checksum decides when both sides have one, then size and time.
//
// The item's checksum is whatever the caller put there (`Platform::inspect` leaves it empty);
// `checksum_decides` says when computing it can change the answer.
bool compare_with_baseline(const state::EntryRow& entry, const platform::LocalItem& item);

// Whether `compare_with_baseline` reads the item's checksum for this pair: a caller computes
// the content checksum only then.
bool checksum_decides(const state::EntryRow& entry, const platform::LocalItem& item);

// The comparison with the item's content checksum taken from `checksum` (the file's checksum
// in the service's form) where it decides and the item carries none; its failure is returned.
using ChecksumSource = std::function<Result<std::string>()>;
Result<bool> compare_with_baseline(const state::EntryRow& entry, platform::LocalItem item,
                                   const ChecksumSource& checksum);

// The area a new local path falls into, by its nearest recorded parent.
enum class AncestorArea {
  // The "Organisation" folder of a drive this computer may change (or whose row is missing),
  // or a recorded folder that is not read-only.
  WritableFolder,
  // The "Organisation" folder of a view-only drive, or a recorded read-only folder.
  ReadOnlyFolder,
  // Under "Projects/": the nearest recorded project inbox that has a project id.
  ProjectInbox,
  // Under "Projects/", no recorded inbox with a project id above the path.
  ProjectTree,
};

struct AncestorEntry {
  AncestorArea area = AncestorArea::ProjectTree;
  // The folder's entity id (none for the "Organisation" folder), or the inbox's project id.
  std::optional<std::string> value;

  bool operator==(const AncestorEntry&) const = default;
};

// None for a path without "/", one under neither fixed folder, or one under "Organisation/"
// whose immediate parent is not a recorded folder. Only store failures are errors.
Result<std::optional<AncestorEntry>> locate_ancestor_entry(const state::Store& store,
                                                           std::string_view organisation_id,
                                                           std::string_view path);

}  // namespace yavorn::sync
