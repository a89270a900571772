/*
 * Compares local items with their recorded rows, finds the folder that governs a path and builds
 * paths on disk. first_look settles what the placeholder state alone can tell;
 * compare_with_baseline and checksum_decides both start from it, so they agree on when content
 * matters. locate_ancestor_entry reads the store to tell whether a path lies in a writable folder,
 * a read-only one, an inbox or the rest of the project tree.
 */
#include "writeback/drive_paths.h"

#include <chrono>

#include "base/item_path.h"
#include "base/naming.h"
#include "base/utf8.h"

namespace yavorn::sync {

namespace {

// How far the comparison gets before the checksum or the sizes decide.
enum class Verdict { Same, Differs, ServiceChecksum, Baseline };

Verdict first_look(const state::EntryRow& entry, const platform::LocalItem& item) {
  // Folders and entities that are not documents have no content to compare, so they never count as
  // modified.
  if (item.is_directory || !is_document(entry.entity_type)) return Verdict::Same;
  const bool baseline = has_baseline(entry);
  switch (item.is_placeholder) {
    case platform::PlaceholderKnown::Yes:
      // Emptied by a program (a truncating open with nothing written after it): the only way
      // an online-only file of a non-empty document comes to hold nothing.
      if (!item.full) {
        // All the conditions are needed: with a recorded size of 0 or none, an empty placeholder
        // is no sign of an edit.
        const bool emptied =
            !item.in_sync && item.size == 0 && entry.size && *entry.size > 0 && !baseline;
        return emptied ? Verdict::Differs : Verdict::Same;
      }
      // Bytes that were never recorded as hydrated and are no longer in sync were written
      // here: a program saved into the online-only placeholder.
      if (!baseline && !item.in_sync) return Verdict::Differs;
      return Verdict::Baseline;
    case platform::PlaceholderKnown::No:
      // The file read here was a placeholder, so a plain file means it was replaced. It counts as
      // changed without a look at its bytes; revert_local compares them later.
      if (baseline) return Verdict::Differs;
      // A file saved where a placeholder that was never hydrated stood.
      return Verdict::ServiceChecksum;
    case platform::PlaceholderKnown::Unknown:
      break;
  }
  return Verdict::Baseline;
}

}  // namespace

bool is_under(std::string_view path, std::string_view prefix) {
  // The slash test keeps "ab/c" from counting as under "a", and the length test leaves out "a/"
  // itself.
  return path.size() > prefix.size() + 1 && path.starts_with(prefix) && path[prefix.size()] == '/';
}

std::optional<std::string> parent_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(path.substr(0, slash));
}

std::size_t path_depth(std::string_view path) {
  // The qualification is needed: an unqualified call would find this function again and never end.
  return yavorn::path_depth(path);
}

std::filesystem::path local_path(const std::filesystem::path& base, std::string_view item_path) {
  std::filesystem::path out = base;
  std::size_t start = 0;
  // Empty parts are skipped, so "a//b/" gives base/a/b and an empty path gives base. A leading
  // slash therefore cannot replace the base, as appending an absolute path would.
  while (start <= item_path.size()) {
    std::size_t end = item_path.find('/', start);
    if (end == std::string_view::npos) end = item_path.size();
    if (end > start)
      out /= std::filesystem::path(std::string(item_path.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

std::string local_name(std::string_view name) {
  // Valid UTF-8 from here on: the cleaning repairs what is not.
  std::string joined = naming::join_words(naming::sanitize_name(name));
  while (!joined.empty() && joined.back() == '.') joined.pop_back();
  // A name that cleaning and trimming reduce to nothing still needs a folder name.
  if (joined.empty()) return std::string(kOrganisationFolder);
  joined.resize(utf8::prefix_bytes(joined, kLongestLocalName));
  return joined;
}

std::filesystem::path kept_files_path(const std::filesystem::path& roots_dir,
                                      const platform::DriveRoot& root, std::string_view item_path) {
  std::string_view kept = item_path;
  // Paths in the organisation folder are kept whole; others lose their first part, so "x/p/a.txt"
  // becomes "p/a.txt".
  if (!kept.starts_with(std::string(kOrganisationFolder) + "/")) {
    if (const std::size_t slash = kept.find('/'); slash != std::string_view::npos) {
      kept.remove_prefix(slash + 1);
    }
  }
  const std::filesystem::path folder = std::filesystem::path(roots_dir) /
                                       std::string(kKeptFilesFolder) /
                                       local_name(root.organisation_name);
  return local_path(folder, kept);
}

std::int64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : seconds;
}

// True means changed. It computes no checksum itself: without one in the item, size and time
// decide, so callers who need certainty use the overload that takes a ChecksumSource.
bool compare_with_baseline(const state::EntryRow& entry, const platform::LocalItem& item) {
  switch (first_look(entry, item)) {
    case Verdict::Same:
      return false;
    case Verdict::Differs:
      return true;
    case Verdict::ServiceChecksum:
      // Without both checksums nothing proves the file equal to the service's content, so it
      // counts as changed.
      return !(item.checksum && entry.checksum && *item.checksum == *entry.checksum);
    case Verdict::Baseline:
      break;
  }
  if (entry.local_checksum && item.checksum) return *entry.local_checksum != *item.checksum;
  // The service's size stands in when no local one was recorded; with neither, the item counts as
  // changed.
  const std::optional<std::int64_t> size = entry.local_size ? entry.local_size : entry.size;
  if (!size) return true;
  // The sign is tested before the cast, which would turn -1 into a huge size.
  const bool sizes_differ = *size < 0 || static_cast<std::uint64_t>(*size) != item.size;
  if (entry.local_mtime) return sizes_differ || item.mtime_ms != *entry.local_mtime;
  return sizes_differ;
}

// Must follow the same branches as compare_with_baseline: it tells whether a checksum could alter
// the answer, and so whether reading the whole file is worthwhile.
bool checksum_decides(const state::EntryRow& entry, const platform::LocalItem& item) {
  switch (first_look(entry, item)) {
    case Verdict::Same:
    case Verdict::Differs:
      return false;
    case Verdict::ServiceChecksum:
      return entry.checksum.has_value();
    case Verdict::Baseline:
      break;
  }
  return entry.local_checksum.has_value();
}

Result<bool> compare_with_baseline(const state::EntryRow& entry, platform::LocalItem item,
                                   const ChecksumSource& checksum) {
  if (!item.checksum && checksum_decides(entry, item)) {
    auto computed = checksum();
    // A file that cannot be read is an error, not a guess from size and time.
    if (!computed) return fail(computed.error());
    item.checksum = std::move(*computed);
  }
  return compare_with_baseline(entry, item);
}

Result<std::optional<AncestorEntry>> locate_ancestor_entry(const state::Store& store,
                                                           std::string_view organisation_id,
                                                           std::string_view path) {
  using Found = std::optional<AncestorEntry>;
  const std::size_t last_slash = path.rfind('/');
  if (last_slash == std::string_view::npos) return Found();

  const std::string organisation_prefix = std::string(kOrganisationFolder) + "/";
  if (path.starts_with(organisation_prefix)) {
    const std::string_view parent = path.substr(0, last_slash);
    if (parent == kOrganisationFolder) {
      auto row = store.organisation(organisation_id);
      if (!row) return fail(row.error());
      // An organisation without a row counts as writable.
      const bool writable = !*row || (*row)->drive_writable;
      return Found(AncestorEntry{
          writable ? AncestorArea::WritableFolder : AncestorArea::ReadOnlyFolder, std::nullopt});
    }
    auto row = store.entry_by_path(organisation_id, parent);
    if (!row) return fail(row.error());
    // The direct parent must be a recorded folder. Otherwise there is no ancestor, and classify
    // treats a new file there as read-only.
    if (!*row || (*row)->entity_type != state::EntityType::Folder) return Found();
    return Found(AncestorEntry{
        (*row)->read_only ? AncestorArea::ReadOnlyFolder : AncestorArea::WritableFolder,
        (*row)->entity_id});
  }

  const std::string projects_prefix = std::string(kProjectsFolder) + "/";
  if (path.starts_with(projects_prefix)) {
    std::string_view ancestor = path;
    // Climbs from the direct parent to the top, passing over rows that are not an inbox. For
    // "x/p/in/a/b.txt" with the inbox at "x/p/in", it looks up "x/p/in/a" first and stops at the
    // next step.
    for (std::size_t slash = ancestor.rfind('/'); slash != std::string_view::npos;
         slash = ancestor.rfind('/')) {
      ancestor = ancestor.substr(0, slash);
      auto row = store.entry_by_path(organisation_id, ancestor);
      if (!row) return fail(row.error());
      if (!*row || (*row)->entity_type != state::EntityType::ProjectInbox) continue;
      // An inbox is returned with its project's id, not the row's entity id; one without a project
      // is treated as plain project tree.
      if ((*row)->project_id)
        return Found(AncestorEntry{AncestorArea::ProjectInbox, (*row)->project_id});
      return Found(AncestorEntry{AncestorArea::ProjectTree, std::nullopt});
    }
    return Found(AncestorEntry{AncestorArea::ProjectTree, std::nullopt});
  }
  return Found();
}

}  // namespace yavorn::sync
