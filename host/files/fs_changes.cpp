// Folders and files made, removed, moved and copied, under the share table and the host's rules
// (read-only, deny-create, the records that travel with an item).
#include "host/files/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>

#include "host/beneath/beneath.h"
#include "host/common/faults.h"
#include "host/files/fs_shared.h"
#include "host/files/read_marks.h"
#include "host/files/record.h"
#include "host/files/security.h"
#include "host/files/xattr.h"

namespace yavorn::host::fs {

using namespace detail;

namespace {

namespace stdfs = std::filesystem;

}  // namespace

// ---- Folders.

tl::expected<void, IoError> create_directory(std::string_view path) {
  // A fault set for this call's name ends the call here, before the path is examined or anything
  // on disk changes.
  if (const auto fault = faults::take("CreateDirectoryW"))
    return tl::unexpected(fault_error(*fault));
  // A C string ends at its first NUL, so a path with one inside would reach the system calls as a
  // shorter, different name.
  if (holds_nul(path)) return tl::unexpected(win32(ERROR_INVALID_NAME));
  // Trailing slashes are cut below so that the last component is a real name for parent_of and
  // parent_for_act: "/a/b//" becomes "/a/b". The loop stops at one character, so "/" stays whole.
  std::string posix = to_posix_path(path);
  while (posix.size() > 1 && posix.back() == '/') posix.pop_back();
  const std::string parent = parent_of(posix);
  // The place keeps the parent folder open and holds the last name beside it. The look, the
  // creation and the change of owner all go through that one descriptor, so they act in the same
  // folder even if its path is renamed meanwhile.
  auto place = parent_for_act(posix);
  if (!place) return tl::unexpected(place.error());
  struct stat st {};
  if (stat_in(*place, st) == 0) return tl::unexpected(win32(ERROR_ALREADY_EXISTS));
  // Asked after the existence test, so a name already taken is reported as such even where
  // creation is denied. The true asks about a folder; create_file and copy_file pass false for a
  // file.
  if (const std::int32_t denied = security::check_create(parent, true); denied != 0) {
    return tl::unexpected(fault_error(denied));
  }
  if (const int err = beneath::make_folder(place->folder.get(), place->name, 0777); err != 0)
    return tl::unexpected(errno_error(err, posix));
  // Owner and DACL come from the parent and can be set only once the folder exists. Neither step
  // reports back here, so the call succeeds once the folder is made.
  security::give_to_folder_owner(place->folder.get(), -1, place->name.c_str());
  security::inherit_dacl(parent, posix, true);
  return {};
}

// Builds the path up one component at a time and makes each folder that is not there yet. For
// "/a/b/c" with "/a" present, "/" and "/a" are skipped, then "/a/b" and "/a/b/c" are made. Folders
// made before a failure stay.
tl::expected<void, IoError> create_directories(std::string_view path) {
  if (holds_nul(path)) return tl::unexpected(win32(ERROR_INVALID_NAME));
  const stdfs::path target(to_posix_path(path));
  stdfs::path partial;
  for (const auto& part : target) {
    partial /= part;
    const std::string text = partial.string();
    if (text.empty() || text == "/" || is_dir(text)) continue;
    if (auto made = create_directory(text); !made) {
      // Another thread or process may make the same folder between the is_dir test and the
      // creation. That counts as success, but a file standing under the name still fails the call.
      if (made.error().code == ERROR_ALREADY_EXISTS && is_dir(text)) continue;
      return made;
    }
  }
  return {};
}

tl::expected<void, IoError> remove_directory(std::string_view path) {
  if (const auto fault = faults::take("RemoveDirectoryW"))
    return tl::unexpected(fault_error(*fault));
  if (holds_nul(path)) return tl::unexpected(win32(ERROR_INVALID_NAME));
  std::string posix = to_posix_path(path);
  while (posix.size() > 1 && posix.back() == '/') posix.pop_back();
  auto place = parent_for_act(posix);
  if (!place) return tl::unexpected(place.error());
  struct stat st {};
  if (const int err = stat_in(*place, st); err != 0) return tl::unexpected(errno_error(err, posix));
  if (!S_ISDIR(st.st_mode)) return tl::unexpected(win32(ERROR_DIRECTORY));
  // share_blocks asks on behalf of an operation that shares everything itself, so the call is
  // stopped by an open that did not grant FILE_SHARE_DELETE. An open that granted it does not
  // stand in the way.
  if (share_blocks(st.st_dev, st.st_ino, DELETE))
    return tl::unexpected(win32(ERROR_SHARING_VIOLATION));
  if (const int err = beneath::remove(place->folder.get(), place->name, true); err != 0) {
    // POSIX lets the removal of a folder with entries fail with either EEXIST or ENOTEMPTY. EEXIST
    // is translated here because elsewhere it means that a name is already taken.
    if (err == EEXIST) return tl::unexpected(win32(ERROR_DIR_NOT_EMPTY));
    return tl::unexpected(errno_error(err, posix));
  }
  return {};
}

// Gives the owner write permission on a folder, which Linux requires for removing names from it.
// The result is true when the bit was added here and false when it was already set, so a caller
// can tell whether the mode was changed.
tl::expected<bool, IoError> grant_delete_child(std::string_view folder) {
  if (const auto fault = faults::take("GrantDeleteChild"))
    return tl::unexpected(fault_error(*fault));
  if (holds_nul(folder)) return tl::unexpected(win32(ERROR_INVALID_NAME));
  const std::string posix = to_posix_path(folder);
  // O_PATH needs no permission on the folder itself, so a folder its owner can neither read nor
  // write can still be opened and examined.
  auto item = beneath::open_path(posix, O_PATH);
  if (!item) {
    if (item.error() == ELOOP || item.error() == ENXIO)
      return tl::unexpected(win32(ERROR_DIRECTORY));
    return tl::unexpected(errno_error(item.error(), posix));
  }
  if (!item->folder()) return tl::unexpected(win32(ERROR_DIRECTORY));
  if ((item->st.st_mode & S_IWUSR) != 0) return false;
  // The new mode is built from the permission bits just read, with owner write added: 0555 becomes
  // 0755.
  if (const int err = beneath::set_mode(*item, (item->st.st_mode & 0777) | S_IWUSR); err != 0)
    return tl::unexpected(errno_error(err, posix));
  return true;
}

// ---- Files.

namespace {

// Has the reads service forget the mark of a file this process took the last name of: the
// kernel drops its own mark with the inode, the service's record of it would stay behind.
void drop_mark_if_unnamed(int fd) {
  // The descriptor still reaches the inode after its name is gone, so the link count can be read
  // then. A file with two hard links that loses one still has a count of 1 and keeps its mark; at
  // 0 the mark is dropped.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0) read_marks::drop_mark(fd);
}

}  // namespace

tl::expected<void, IoError> delete_file(std::string_view path) {
  if (const auto fault = faults::take("DeleteFileW")) return tl::unexpected(fault_error(*fault));
  if (holds_nul(path)) return tl::unexpected(win32(ERROR_INVALID_NAME));
  const std::string posix = to_posix_path(path);
  auto place = parent_for_act(posix);
  if (!place) return tl::unexpected(place.error());
  // The name is judged and removed in the folder opened here; a link or another kind of item
  // than a file or folder is removed itself and carries no record.
  struct stat st {};
  if (const int err = stat_in(*place, st); err != 0) return tl::unexpected(errno_error(err, posix));
  if (S_ISDIR(st.st_mode)) return tl::unexpected(win32(ERROR_ACCESS_DENIED));
  // A placeholder's file, held open to drop its read mark once its name is gone.
  std::optional<beneath::Fd> placeholder;
  if (S_ISREG(st.st_mode)) {
    // The record is loaded through this descriptor and not through the path, so the read-only
    // verdict belongs to the item opened here, whatever happens to the name meanwhile.
    auto item = beneath::open_item(place->folder.get(), place->name, O_PATH);
    if (!item) return tl::unexpected(errno_error(item.error(), posix));
    auto loaded = record::load(record::Node{beneath::fd_path(item->fd.get()), true});
    if (!loaded) return tl::unexpected(errno_error(loaded.error(), posix));
    // A file without a record is passed as null and judged by its stat data alone.
    if (record::read_only(loaded->record ? &*loaded->record : nullptr, loaded->st)) {
      return tl::unexpected(win32(ERROR_ACCESS_DENIED));
    }
    // From here on the share table is asked about the inode whose record was judged, not the one
    // seen by the first look.
    st = loaded->st;
    if (loaded->kind == RecordKind::Placeholder) placeholder = std::move(item->fd);
  }
  if (share_blocks(st.st_dev, st.st_ino, DELETE))
    return tl::unexpected(win32(ERROR_SHARING_VIOLATION));
  if (const int err = beneath::remove(place->folder.get(), place->name, false); err != 0)
    return tl::unexpected(errno_error(err, posix));
  // This must follow the removal: while the name exists the link count is above zero and the mark
  // would be kept.
  if (placeholder) drop_mark_if_unnamed(placeholder->get());
  return {};
}

// Moves an item with a single rename after judging source and target. Both parent folders are held
// open from the first look to the rename, so the names judged and the names renamed lie in the
// same folders.
tl::expected<void, IoError> move(std::string_view from, std::string_view to,
                                 bool replace_existing) {
  if (const auto fault = faults::take("MoveFileExW")) return tl::unexpected(fault_error(*fault));
  if (holds_nul(from) || holds_nul(to)) return tl::unexpected(win32(ERROR_INVALID_NAME));
  const std::string source = to_posix_path(from);
  const std::string target = to_posix_path(to);
  auto from_place = parent_for_act(source);
  if (!from_place) return tl::unexpected(from_place.error());
  struct stat src {};
  if (const int err = stat_in(*from_place, src); err != 0)
    return tl::unexpected(errno_error(err, source));
  const std::string target_parent = parent_of(target);
  auto to_place = parent_for_act(target);
  if (!to_place) return tl::unexpected(to_place.error());
  struct stat dst {};
  const bool target_exists = stat_in(*to_place, dst) == 0;
  // Equal device and inode numbers mean one item. Identical paths end here with success, before
  // the create and share checks; two different names of one item go on through them.
  if (target_exists && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
    // The same item under both names: nothing to move (a rename onto itself).
    if (source == target) return {};
  }
  // A move puts a new name into the target folder, so it must pass the same create rule as a new
  // item, chosen by whether the source is a folder.
  if (const std::int32_t denied = security::check_create(target_parent, S_ISDIR(src.st_mode));
      denied != 0) {
    return tl::unexpected(fault_error(denied));
  }
  if (share_blocks(src.st_dev, src.st_ino, DELETE))
    return tl::unexpected(win32(ERROR_SHARING_VIOLATION));
  // With replacement allowed, the target must be neither a folder nor read-only, and no open may
  // withhold FILE_SHARE_DELETE. A folder is refused as a target even when the source is a folder
  // too.
  if (target_exists) {
    if (!replace_existing) return tl::unexpected(win32(ERROR_ALREADY_EXISTS));
    if (S_ISDIR(dst.st_mode)) return tl::unexpected(win32(ERROR_ACCESS_DENIED));
    if (S_ISREG(dst.st_mode)) {
      auto item = beneath::open_item(to_place->folder.get(), to_place->name, O_PATH);
      auto loaded = item ? record::load(record::Node{beneath::fd_path(item->fd.get()), true})
                         : tl::expected<record::Loaded, int>(tl::unexpected(item.error()));
      if (loaded && record::read_only(loaded->record ? &*loaded->record : nullptr, loaded->st)) {
        return tl::unexpected(win32(ERROR_ACCESS_DENIED));
      }
    }
    if (share_blocks(dst.st_dev, dst.st_ino, DELETE))
      return tl::unexpected(win32(ERROR_SHARING_VIOLATION));
  }
  // The file replaced, held open to drop its read mark once it has no name left.
  std::optional<beneath::Fd> replaced;
  // Opened before the rename, because afterwards the target name leads to the moved item and the
  // old file can no longer be reached by it.
  if (target_exists && S_ISREG(dst.st_mode)) {
    if (auto item = beneath::open_item(to_place->folder.get(), to_place->name, O_PATH)) {
      replaced = std::move(item->fd);
    }
  }
  // RENAME_NOREPLACE makes the kernel refuse a target that appeared after the look above, so a
  // caller who asked for no replacement does not lose a file to that gap.
  const int err =
      beneath::rename(from_place->folder.get(), from_place->name, to_place->folder.get(),
                      to_place->name, replace_existing ? 0u : unsigned{RENAME_NOREPLACE});
  if (err == 0 && replaced) drop_mark_if_unnamed(replaced->get());
  if (err != 0) {
    // The same errno can mean two things. Without replacement, ENOTEMPTY says the name is taken;
    // with it, ENOTEMPTY says a folder with entries stands there, which is reported as access
    // denied like other folder targets.
    if (err == EEXIST || (err == ENOTEMPTY && !replace_existing))
      return tl::unexpected(win32(ERROR_ALREADY_EXISTS));
    if (err == EISDIR || err == ENOTEMPTY) return tl::unexpected(win32(ERROR_ACCESS_DENIED));
    return tl::unexpected(errno_error(err, target));
  }
  return {};
}

tl::expected<void, IoError> copy_file(std::string_view from, std::string_view to,
                                      bool fail_if_exists) {
  if (const auto fault = faults::take("CopyFileW")) return tl::unexpected(fault_error(*fault));
  if (holds_nul(from) || holds_nul(to)) return tl::unexpected(win32(ERROR_INVALID_NAME));
  const std::string source = to_posix_path(from);
  const std::string target = to_posix_path(to);
  auto loaded = record::load(record::Node{source, false});
  if (!loaded) return tl::unexpected(errno_error(loaded.error(), source));
  if (!S_ISREG(loaded->st.st_mode)) return tl::unexpected(win32(ERROR_ACCESS_DENIED));
  // Reading the source conflicts with an open that did not grant FILE_SHARE_READ. A writer that
  // did grant it does not block the copy.
  if (share_blocks(loaded->st.st_dev, loaded->st.st_ino, GENERIC_READ)) {
    return tl::unexpected(win32(ERROR_SHARING_VIOLATION));
  }
  const std::string target_parent = parent_of(target);
  if (!is_dir(target_parent)) return tl::unexpected(win32(ERROR_PATH_NOT_FOUND));
  struct stat dst {};
  const bool target_exists = ::lstat(target.c_str(), &dst) == 0;
  if (target_exists) {
    if (fail_if_exists) return tl::unexpected(win32(ERROR_FILE_EXISTS));
    if (S_ISDIR(dst.st_mode)) return tl::unexpected(win32(ERROR_ACCESS_DENIED));
    auto target_record = record::load(record::Node{target, false});
    // Judged on the very file looked at above: another one swapped in since is not judged.
    if (target_record &&
        (target_record->st.st_dev != dst.st_dev || target_record->st.st_ino != dst.st_ino)) {
      return tl::unexpected(win32(ERROR_SHARING_VIOLATION));
    }
    if (target_record &&
        record::read_only(target_record->record ? &*target_record->record : nullptr,
                          target_record->st)) {
      return tl::unexpected(win32(ERROR_ACCESS_DENIED));
    }
    // An existing target keeps its inode and has its content rewritten, so the question is about
    // writing, where move and delete_file ask about DELETE.
    if (share_blocks(dst.st_dev, dst.st_ino, GENERIC_WRITE))
      return tl::unexpected(win32(ERROR_SHARING_VIOLATION));
  } else if (const std::int32_t denied = security::check_create(target_parent, false);
             denied != 0) {
    return tl::unexpected(fault_error(denied));
  }
  // The copy needs real bytes, so a placeholder that is not full is recalled from offset 0 over
  // its whole size first. A failed recall returns before the target is created or emptied.
  if (loaded->kind == RecordKind::Placeholder && !loaded->record->full) {
    if (auto recalled = recall(source, 0, static_cast<std::uint64_t>(loaded->st.st_size));
        !recalled) {
      return tl::unexpected(recalled.error());
    }
    // Loaded again because the recall works on the file itself. The identity check, mode and times
    // below then use its state after the recall.
    loaded = record::load(record::Node{source, false});
    if (!loaded) return tl::unexpected(errno_error(loaded.error(), source));
  }
  int in = -1;
  const int open_err = xattr::with_owner_access(source, false, [&] {
    in = open_at_path(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
    return in < 0 ? errno : 0;
  });
  if (open_err != 0) return tl::unexpected(errno_error(open_err, source));
  // Checked on the descriptor, since the name may have come to stand for something else after the
  // record was loaded.
  struct stat opened {};
  if (::fstat(in, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(in);
    return tl::unexpected(win32(ERROR_ACCESS_DENIED));
  }
  if (opened.st_dev != loaded->st.st_dev || opened.st_ino != loaded->st.st_ino) {
    // Another file put in the source's place since it was judged.
    ::close(in);
    return tl::unexpected(win32(ERROR_SHARING_VIOLATION));
  }
  int out = -1;
  // An online-only target carries no permission until its content is the writer's. An
  // existing target is emptied only once it is known to be the one judged above.
  const int out_flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                        (target_exists ? 0 : O_CREAT | O_EXCL);
  const int out_err = xattr::with_owner_access(target, false, [&] {
    out = open_at_path(target, out_flags, 0600);
    return out < 0 ? errno : 0;
  });
  if (out_err != 0) {
    ::close(in);
    return tl::unexpected(errno_error(out_err, target));
  }
  // The order of these tests matters: ftruncate comes last, so a file that is not regular, or not
  // the target judged earlier, is refused with its content untouched.
  struct stat written {};
  if (::fstat(out, &written) != 0 || !S_ISREG(written.st_mode) ||
      (target_exists && (written.st_dev != dst.st_dev || written.st_ino != dst.st_ino)) ||
      (target_exists && ::ftruncate(out, 0) != 0)) {
    ::close(in);
    ::close(out);
    return tl::unexpected(win32(ERROR_SHARING_VIOLATION));
  }
  // Only a new file is given an owner, and later an inherited DACL; an existing target keeps its
  // own owner.
  if (!target_exists) security::give_to_owner_of(parent_of(target), out);
  if (target_exists) take_over_content(out);
  const int copy_err = copy_bytes(in, out);
  ::close(in);
  if (copy_err != 0) {
    ::close(out);
    return tl::unexpected(IoError::from_errno(copy_err));
  }
  // A mode held in the record wins over the one on disk: a held 0644 gives a copy with 0644
  // whatever the file shows now. Without one, a source mode of 04755 becomes 0755.
  const record::CfRecord* rec = loaded->record ? &*loaded->record : nullptr;
  // A copy is an ordinary file: it never carries setuid, setgid or sticky bits.
  const mode_t mode =
      static_cast<mode_t>((rec && rec->held_mode ? *rec->held_mode : loaded->st.st_mode) & 0777);
  // Set after the last byte is written, since writing would move the modification time again. The
  // values come from the loaded stat, taken before the copy read the source.
  const timespec times[2] = {loaded->st.st_atim, loaded->st.st_mtim};
  ::futimens(out, times);
  ::fchmod(out, mode);
  ::close(out);
  if (!target_exists) security::inherit_dacl(target_parent, target, false);
  return {};
}

tl::expected<bool, IoError> is_in_use(std::string_view path) {
  if (const auto fault = faults::take("InUse")) return tl::unexpected(fault_error(*fault));
  if (holds_nul(path)) return tl::unexpected(win32(ERROR_INVALID_NAME));
  const std::string posix = to_posix_path(path);
  struct stat st {};
  if (!lstat_item(posix, st)) return tl::unexpected(errno_error(errno, posix));
  // An entry of the share table answers at once, whatever it shares. Handles that never entered
  // it, such as attribute-only ones, do not count here.
  if (share_has_any(st.st_dev, st.st_ino)) return true;
  // Linux grants leases on regular files only, so for other items the share table has the last
  // word.
  if (!S_ISREG(st.st_mode)) return false;
  auto busy = lease_probe(posix, st.st_dev, st.st_ino);
  if (!busy) return tl::unexpected(IoError::from_errno(busy.error()));
  return *busy;
}

tl::expected<bool, IoError> is_read_only(std::string_view path) {
  if (holds_nul(path)) return tl::unexpected(win32(ERROR_INVALID_NAME));
  const std::string posix = to_posix_path(path);
  auto loaded = record::load(record::Node{posix, false});
  if (!loaded) return tl::unexpected(errno_error(loaded.error(), posix));
  // This is the same test that delete_file, move and copy_file apply before they touch a file, so
  // a caller can ask in advance.
  return record::read_only(loaded->record ? &*loaded->record : nullptr, loaded->st);
}

// Every failed look gives false, so an item that cannot be reached is reported like one that is
// missing.
bool exists(std::string_view path) {
  if (holds_nul(path)) return false;
  struct stat st {};
  return lstat_item(to_posix_path(path), st);
}

}  // namespace yavorn::host::fs
