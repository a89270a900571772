// Creation: files built whole without a name, then named; folders; the folders of a run.
#include "host/cloud/placeholders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <unordered_map>

#include "host/beneath/beneath.h"
#include "host/cloud/placeholders_shared.h"
#include "host/common/faults.h"
#include "host/files/read_marks.h"
#include "host/files/record.h"
#include "host/files/security.h"
#include "host/files/xattr.h"
#include "host/user/sync_roots.h"
#include "host/watch/watch.h"
#include "log/log.h"

namespace yavorn::host {

using namespace placeholders_detail;

namespace {

constexpr std::string_view kTarget = "yavorn_sync::host::placeholders";

bool valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

constexpr std::string_view kBuildingPrefix = ".yavorn-new-";
// The files of one request of read marks: built, then named once it is answered, their
// descriptors open until then. Two batches wait at most (one asked, one being built).
constexpr std::size_t kFilesPerMarkRequest = 128;
constexpr std::size_t kBuildingDigits = 16;

std::string temp_name() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char text[32];
  std::snprintf(text, sizeof text, "%s%016llx", kBuildingPrefix.data(),
                static_cast<unsigned long long>(rng()));
  return text;
}

// What the creations in one folder share: the folder's descriptor, opened beneath its root
// (every entry is made relative to it, so a link put in place of a folder on the way is never
// made through), its path, and its DACL, read once.
struct CreateFolder {
  std::string base;
  // Held open while a file built in it waits for its name.
  std::shared_ptr<const beneath::Fd> fd;
  int dir = -1;
  struct stat st {};
  std::optional<security::FolderDacl> dacl;
};

// One statx for what a new item's record needs: its stat and its birth time.
int stat_new(int fd, struct stat& st, std::int64_t& birth) {
  return beneath::stat_with_birth(fd, "", AT_EMPTY_PATH, st, birth);
}

// What a creation made, as the watcher tells it from an item another program puts at its path.
own_creations::Made made_of(const struct stat& st, std::int64_t birth) {
  return own_creations::Made{st.st_dev, st.st_ino, birth};
}

// Gives the finished file, which has no name yet, its name in `dir`: through the descriptor
// itself, or through its /proc name where the kernel refuses that (an unprivileged caller
// without CAP_DAC_READ_SEARCH on older kernels). Never replaces an item.
int link_new(int fd, int dir, const std::string& name) {
  if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != EPERM && errno != ENOENT) return errno;
  return ::linkat(AT_FDCWD, beneath::fd_path(fd).c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0
             ? 0
             : errno;
}

// A file of a call being built: whole but not yet named, its descriptor open.
struct BuiltFile {
  PlaceholderCreateInfo* entry = nullptr;
  // The folder it is named in, held until it is.
  std::shared_ptr<const CreateFolder> folder;
  int fd = -1;
  // The hidden name it is built under where the folder has no O_TMPFILE; empty otherwise.
  std::string temp_name;
  // Counted as built without a name in its folder until its name is expected.
  bool nameless = false;
  struct stat st {};
  std::int64_t birth = 0;
  // The mode it has once complete, and whether it is complete (nothing to fetch).
  std::uint32_t mode = 0;
  bool full = true;
};

// Lets go of a file that will not be named: its descriptor closed (a nameless file then
// vanishes), its hidden name removed, its folder's count of nameless files lowered.
void abandon_file(const CreateFolder& folder, BuiltFile& file) {
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
  if (file.nameless) own_creations::abandon_nameless(folder.base);
  file.nameless = false;
  if (!file.temp_name.empty()) ::unlinkat(folder.dir, file.temp_name.c_str(), 0);
  file.temp_name.clear();
}
// Builds the file whole (size, times, identity, record, owner) without its name and without
// the mode it is read with: the mode of an incomplete file waits for its read mark.
std::int32_t build_file(const CreateFolder& folder, PlaceholderCreateInfo& entry, BuiltFile& file) {
  const int dir = folder.dir;
  const FsMetadata& m = entry.fs_metadata;
  if (m.file_size < 0) return E_INVALIDARG;
  const auto size = static_cast<std::uint64_t>(m.file_size);
  const bool read_only = (m.file_attributes & fs::FILE_ATTRIBUTE_READONLY) != 0;
  file.entry = &entry;
  // Nameless until it is whole, so it may take the mode the kernel gives a new file (the umask
  // applied) at once; nothing can open it by name meanwhile.
  file.fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (file.fd < 0) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return hr_errno(errno);
    // No O_TMPFILE here: build it under a hidden name, then rename it without replacing.
    file.temp_name = temp_name();
    file.fd = ::openat(dir, file.temp_name.c_str(),
                       O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file.fd < 0) {
      file.temp_name.clear();
      return hr_errno(errno);
    }
  }
  // The watcher's reports of the nameless file's changes are this process's own until the
  // expectation of its name ends them.
  file.nameless = file.temp_name.empty();
  if (file.nameless) own_creations::build_nameless(folder.base);
  auto fail = [&](std::int32_t code) {
    abandon_file(folder, file);
    return code;
  };
  const int fd = file.fd;
  const Node node{beneath::fd_path(fd), true};
  security::give_to_folder_owner(dir, folder.st, fd);
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return fail(hr_errno(errno));
  const timespec times[2] = {timespec_of(m.last_access_time), timespec_of(m.last_write_time)};
  if (::futimens(fd, times) != 0) return fail(hr_errno(errno));
  if (const std::int32_t code = set_identity(node, entry.file_identity); code != S_OK)
    return fail(code);
  if (const int err = stat_new(fd, file.st, file.birth); err != 0) return fail(hr_errno(err));
  CfRecord r;
  r.directory = false;
  r.full = size == 0;
  r.created = m.creation_time;
  record::restamp(r, (entry.flags & CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC) != 0, file.st);
  file.mode = file.temp_name.empty() ? static_cast<std::uint32_t>(file.st.st_mode & 0666)
                                     : default_file_mode(false);
  if (read_only) file.mode &= ~0222u;
  file.full = r.full;
  if (!r.full) r.held_mode = file.mode;
  if (const int err = record::save_new(node, r, file.st, file.birth); err != 0)
    return fail(hr_errno(err));
  // While it has no name and is still writable: a file read-only from the start needs no
  // lift of its mode for them.
  if (!entry.properties.empty()) {
    if (const int err =
            xattr::set(node.path, record::kPropsAttribute, properties_text(entry.properties), true);
        err != 0) {
      return fail(hr_errno(err));
    }
  }
  return S_OK;
}

// Gives a built file the mode it may carry now (`given`: its read mark's answer when
// incomplete), then its name, never replacing an item. The descriptor is closed either way.
std::int32_t name_file(const CreateFolder& folder, BuiltFile& file, std::uint32_t given) {
  const int dir = folder.dir;
  const std::string& name = file.entry->relative_file_name;
  const Node node{beneath::fd_path(file.fd), true};
  auto fail = [&](std::int32_t code) {
    // Marked for its reads, and let go without a name: nobody can reach it, and the service
    // is not to keep its mark.
    if (!file.full && given != 0) read_marks::drop_mark(file.fd);
    abandon_file(folder, file);
    return code;
  };
  // Through the host's mode change: for an unprivileged user, the attributes of a file
  // without permission are kept aside. An incomplete file is readable only once the read
  // listener watches it.
  if ((file.st.st_mode & 07777) != given) {
    if (const int err = xattr::set_mode(node.path, given); err != 0) return fail(hr_errno(err));
  }
  int linked = 0;
  if (file.temp_name.empty()) {
    // Expected before the name appears, so the watcher's event can never come first.
    const std::string path = folder.base + "/" + name;
    own_creations::expect(path, true, {}, made_of(file.st, file.birth));
    file.nameless = false;
    linked = link_new(file.fd, dir, name);
    if (linked != 0) own_creations::withdraw(path);
  } else {
    linked = ::renameat2(dir, file.temp_name.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0
                 ? 0
                 : errno;
    if (linked == 0) file.temp_name.clear();
  }
  if (linked != 0) {
    return fail(linked == EEXIST ? hresult_from_win32(ERROR_ALREADY_EXISTS) : hr_errno(linked));
  }
  security::inherit_dacl(folder.dacl, node.path, false);
  ::close(file.fd);
  file.fd = -1;
  return S_OK;
}

// Files built and waiting for their names, the marks of the incomplete ones asked in one
// request (one sync of the listener's journal for all of them).
struct AskedFiles {
  std::vector<BuiltFile> files;
  std::vector<int> fds;
  std::vector<std::uint32_t> modes;
  // As each file was given it: the keeper of marked files' handles need not read it back.
  std::vector<std::string_view> identities;
  read_marks::Pending pending;
};

// Asks the marks of the incomplete files among `built` without waiting for the answer (where
// the listener can: else they are asked when named).
AskedFiles ask_marks(std::vector<BuiltFile> built) {
  AskedFiles asked;
  asked.files = std::move(built);
  for (const BuiltFile& file : asked.files) {
    if (file.full) continue;
    asked.fds.push_back(file.fd);
    asked.modes.push_back(file.mode);
    const std::vector<std::uint8_t>& identity = file.entry->file_identity;
    asked.identities.emplace_back(reinterpret_cast<const char*>(identity.data()), identity.size());
  }
  if (!asked.fds.empty()) asked.pending = read_marks::begin_modes(asked.fds);
  return asked;
}

// Names the files asked for: the answers to their marks taken (without a listener every answer
// is 0: an incomplete file nobody serves stays closed), then each file given its mode and its
// name in order. Each entry keeps its own result.
void name_asked_files(AskedFiles& asked) {
  if (!asked.fds.empty()) {
    read_marks::end_modes(std::move(asked.pending), asked.fds, asked.modes, asked.identities);
  }
  std::size_t next_mark = 0;
  for (BuiltFile& file : asked.files) {
    const std::uint32_t given = file.full ? file.mode : asked.modes[next_mark++];
    if (read_marks::refused(given)) {
      // Named at mode 0 it would still read as zeros to root: it waits for a later pass.
      const int err = read_marks::refusal_of(given);
      log::warn(kTarget,
                "the reads service refused to mark an online-only file; it is left out until a "
                "later pass",
                {log::text("path", file.folder->base + "/" + file.entry->relative_file_name),
                 log::text("error", std::strerror(err))});
      abandon_file(*file.folder, file);
      file.entry->result = hr_errno(err != 0 ? err : EPERM);
      continue;
    }
    file.entry->result = name_file(*file.folder, file, given);
  }
  asked.files.clear();
}

std::int32_t create_folder_placeholder(const CreateFolder& folder, const std::string& name,
                                       const PlaceholderCreateInfo& entry) {
  const int dir = folder.dir;
  const FsMetadata& m = entry.fs_metadata;
  const std::string temp = temp_name();
  // Expected before each name appears, so the watcher's event can never come first. What the
  // kernel reports of it under its hidden name meanwhile is this process's own.
  const std::string temp_path = folder.base + "/" + temp;
  own_creations::build_hidden(temp_path);
  own_creations::expect(temp_path);
  if (::mkdirat(dir, temp.c_str(), 0777) != 0) {
    const int err = errno;
    own_creations::withdraw(temp_path);
    own_creations::abandon_hidden(temp_path);
    return hr_errno(err);
  }
  // The new folder is opened once and every record is written through that descriptor.
  const int fd = ::openat(dir, temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    ::unlinkat(dir, temp.c_str(), AT_REMOVEDIR);
    own_creations::abandon_hidden(temp_path);
    return hr_errno(err);
  }
  const Node node = fd_node(fd);
  auto fail = [&](std::int32_t code) {
    record::clear(node);
    ::close(fd);
    ::unlinkat(dir, temp.c_str(), AT_REMOVEDIR);
    own_creations::abandon_hidden(temp_path);
    return code;
  };
  security::give_to_folder_owner(dir, folder.st, fd);
  if (const std::int32_t code = set_identity(node, entry.file_identity); code != S_OK)
    return fail(code);
  security::inherit_dacl(folder.dacl, node.path, true);
  const timespec times[2] = {timespec_of(m.last_access_time), timespec_of(m.last_write_time)};
  if (::futimens(fd, times) != 0) return fail(hr_errno(errno));
  struct stat st {};
  std::int64_t birth = 0;
  if (const int err = stat_new(fd, st, birth); err != 0) return fail(hr_errno(err));
  CfRecord r;
  r.directory = true;
  r.full = true;
  r.created = m.creation_time;
  record::restamp(r, (entry.flags & CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC) != 0, st);
  if (const int err = record::save_new(node, r, st, birth); err != 0) return fail(hr_errno(err));
  const std::string path = folder.base + "/" + name;
  own_creations::expect(path, false, temp_path, made_of(st, birth));
  if (::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    own_creations::withdraw(path);
    return fail(err == EEXIST || err == ENOTEMPTY ? hresult_from_win32(ERROR_ALREADY_EXISTS)
                                                  : hr_errno(err));
  }
  ::close(fd);
  return S_OK;
}

// What the creations of a run of creations learned of their folders: that each lies under a
// registered root, and its DACL. A projection makes a page of items in one call, its files spread
// over many folders, and these do not change between two of its calls unless something moves a
// folder or writes the registry or a folder's record. What was learned of a folder is used again
// only within the same run, for the same folder descriptor (kept while the folder stands where it
// was: a move, removal or replacement gives another one), and while this process has written
// neither the registry nor any folder's record since it was learned. A change another process
// makes to the registry or to a folder's record, or a move of the root folder itself (no kept
// folder's watch sees it), counts from the next run: until that run's end, its creations may
// still be made there.
struct RunFolder {
  // Not held open by this: a folder dropped meanwhile is no longer this one. Compared by owner,
  // so an expired one never matches a descriptor opened since.
  std::weak_ptr<const beneath::Fd> fd;
  // The folder's inode and birth time: where the folder was let go by the kept ones and opened
  // again at its path, it is this folder only if they are the same (a folder put in its place is
  // another inode, or one born later).
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t birth = 0;
  std::optional<security::FolderDacl> dacl;
};

struct RunFolders {
  // What every entry was learned under; a change of any of them drops them all.
  std::uint64_t run = 0;
  std::uint64_t registry_writes = 0;
  std::uint64_t folder_writes = 0;
  std::unordered_map<std::string, RunFolder> by_base;
  // The attached roots found to lie under a registered root: a folder opened beneath one of
  // them lies under it too, whether or not the run has made anything in it yet.
  std::vector<std::weak_ptr<const beneath::Fd>> registered_roots;
};

// The most folders remembered at once: past it they are all let go and learned again.
constexpr std::size_t kRunFoldersKept = 16384;

std::mutex run_folders_mutex;
RunFolders run_folders;

// The birth time of the folder open as `fd`, whose stat is `st`; false when the file system keeps
// none (nothing is then known of it but by its descriptor) or it is no longer `st`'s inode.
bool stat_birth(int fd, const struct stat& st, std::int64_t& birth) {
  struct stat now {};
  if (beneath::stat_with_birth(fd, "", AT_EMPTY_PATH, now, birth) != 0) return false;
  return birth != 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

bool same_owner(const std::weak_ptr<const beneath::Fd>& kept,
                const std::shared_ptr<const beneath::Fd>& fd) {
  return !kept.owner_before(fd) && !fd.owner_before(kept);
}

// Whether the attached root `root` lies under a registered root, by the kernel's name of it. False
// where that name cannot be had (the root removed, or a name too long): its folders are then
// looked at one by one.
bool root_registered(const beneath::Fd& root) {
  char buffer[4096];
  const ssize_t n = ::readlink(beneath::fd_path(root.get()).c_str(), buffer, sizeof buffer);
  const std::string_view named(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer || named.ends_with(" (deleted)"))
    return false;
  return sync_roots::root_of_resolved(named).has_value();
}

// The DACL of the folder `fd` opened at `base` (beneath the attached root `root`, when one holds
// it), once it is known to lie under a registered root; nullopt (in `under_root` false) when it
// is not.
std::optional<security::FolderDacl> folder_rule(const std::string& base,
                                                const std::shared_ptr<const beneath::Fd>& fd,
                                                const std::shared_ptr<const beneath::Fd>& root,
                                                const struct stat& st, bool& under_root) {
  const std::optional<std::uint64_t> run = own_creations::current_run();
  // Counted before the looks below: a write made meanwhile makes what they saw count as old.
  const std::uint64_t registry_writes = sync_roots::writes();
  const std::uint64_t folder_writes = security::folder_writes();
  const auto current = [&](const RunFolders& kept) {
    return kept.run == *run && kept.registry_writes == registry_writes &&
           kept.folder_writes == folder_writes;
  };
  if (run) {
    std::lock_guard lock(run_folders_mutex);
    if (current(run_folders)) {
      const auto found = run_folders.by_base.find(base);
      if (found != run_folders.by_base.end() && same_owner(found->second.fd, fd)) {
        under_root = true;
        return found->second.dacl;
      }
    }
  }
  // Opened again since (the kept folders let it go): the same inode, born when it was.
  std::int64_t birth = 0;
  const bool born_known = run && stat_birth(fd->get(), st, birth);
  if (born_known) {
    std::lock_guard lock(run_folders_mutex);
    if (current(run_folders)) {
      const auto found = run_folders.by_base.find(base);
      if (found != run_folders.by_base.end() && found->second.dev == st.st_dev &&
          found->second.ino == st.st_ino && found->second.birth == birth) {
        found->second.fd = fd;
        under_root = true;
        return found->second.dacl;
      }
    }
  }
  // Beneath an attached root this run found registered: under it too (opened beneath it, no
  // link or ".." leads out). Any other is looked at by its own kernel name.
  bool root_known = false;
  if (run && root) {
    std::lock_guard lock(run_folders_mutex);
    root_known = current(run_folders) &&
                 std::ranges::any_of(run_folders.registered_roots,
                                     [&](const auto& kept) { return same_owner(kept, root); });
  }
  const bool root_found = !root_known && run && root && root_registered(*root);
  under_root = root_known || root_found || root_of_folder(fd->get(), base).has_value();
  if (!under_root) return std::nullopt;
  auto dacl = security::folder_dacl(fd->get(), st);
  if (!run) return dacl;
  std::lock_guard lock(run_folders_mutex);
  if (!current(run_folders)) {
    // Learned under newer counts than what is kept (or the first of a run): the rest is old.
    // Kept under older ones than a look made meanwhile: this one is old itself.
    if (run_folders.run == *run && (run_folders.registry_writes > registry_writes ||
                                    run_folders.folder_writes > folder_writes)) {
      return dacl;
    }
    run_folders.by_base.clear();
    run_folders.registered_roots.clear();
    run_folders.run = *run;
    run_folders.registry_writes = registry_writes;
    run_folders.folder_writes = folder_writes;
  }
  if (root_found) run_folders.registered_roots.push_back(root);
  if (run_folders.by_base.size() >= kRunFoldersKept) {
    run_folders.by_base.clear();
    run_folders.registered_roots.clear();
  }
  run_folders.by_base.insert_or_assign(
      base, RunFolder{fd, st.st_dev, st.st_ino, born_known ? birth : 0, dacl});
  return dacl;
}

// What every entry is checked for before anything is made: the fault injected for it, its
// name, its identity, and the folder's rule for creations. S_OK when it may be made.
std::int32_t check_entry(const CreateFolder& folder, const PlaceholderCreateInfo& entry) {
  if (const auto fault = faults::take("CfCreatePlaceholders entry")) return *fault;
  if (!valid_name(entry.relative_file_name)) return E_INVALIDARG;
  if (entry.file_identity.size() > CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH) return E_INVALIDARG;
  const std::string& name = entry.relative_file_name;
  const bool directory = (entry.fs_metadata.file_attributes & fs::FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (const std::int32_t denied = security::check_create(folder.dacl, directory); denied != S_OK) {
    // An existing name is told as such first, as the creation itself would.
    struct stat st {};
    if (::fstatat(folder.dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return hresult_from_win32(ERROR_ALREADY_EXISTS);
    return denied;
  }
  // An existing name is found by the link or rename that would replace it, which never does.
  return S_OK;
}

bool is_directory_entry(const PlaceholderCreateInfo& entry) {
  return (entry.fs_metadata.file_attributes & fs::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

bool is_building_name(std::string_view name) {
  if (!name.starts_with(kBuildingPrefix)) return false;
  const std::string_view digits = name.substr(kBuildingPrefix.size());
  return digits.size() == kBuildingDigits &&
         digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::int32_t cf_create_placeholders(std::string_view base_directory,
                                    std::span<PlaceholderCreateInfo> entries, std::uint32_t flags,
                                    std::uint32_t* entries_processed) {
  PlaceholderCreateGroup group{base_directory, entries};
  cf_create_placeholders_in_folders(std::span(&group, 1), flags);
  if (entries_processed != nullptr) *entries_processed = group.entries_processed;
  return group.result;
}

void cf_create_placeholders_in_folders(std::span<PlaceholderCreateGroup> groups,
                                       std::uint32_t flags) {
  // No record lock: each entry is a new item, built whole before it appears under its name.
  // Files are built first, in whichever folder, and named together, up to kFilesPerMarkRequest
  // at a time, so their read marks cost one request; a full batch's request is sent at once,
  // and the batch is named once the next one is full (or the call needs its names), so the
  // service marks one batch while the next is built. A folder needs no mark: it is made in its
  // turn while the files before it wait, unless one of them would take its name or lies on the
  // way to a folder of the call; those are named first, so every entry ends as it would in a
  // call of its own. With STOP_ON_ERROR each file is named before the next is built: nothing
  // after a failure is touched.
  const bool stop_on_error = (flags & CF_CREATE_FLAG_STOP_ON_ERROR) != 0;
  const std::size_t per_request = stop_on_error ? 1 : kFilesPerMarkRequest;
  std::vector<BuiltFile> built;
  // The files of the last full batch, their marks asked: the service marks them while the
  // next batch is built, and they are named once its request is sent.
  std::optional<AskedFiles> asked;
  // The paths the built and asked files will take.
  std::set<std::string, std::less<>> waiting;
  // The batch being built gets its marks asked, then the batch asked before it is named.
  const auto ask_built = [&] {
    std::optional<AskedFiles> before = std::move(asked);
    asked = ask_marks(std::move(built));
    built.clear();
    if (before) name_asked_files(*before);
  };
  // Every file built so far named.
  const auto name_built = [&] {
    ask_built();
    name_asked_files(*asked);
    asked.reset();
    waiting.clear();
  };
  // With STOP_ON_ERROR each file is named before the next is built.
  const auto batch_full = [&] { return stop_on_error ? name_built() : ask_built(); };
  // Whether `path` is a waiting file's, or lies below one.
  const auto waits_at_or_above = [&](std::string_view path) {
    if (waiting.empty()) return false;
    while (true) {
      if (waiting.contains(path)) return true;
      const std::size_t slash = path.rfind('/');
      if (slash == std::string_view::npos || slash == 0) return false;
      path = path.substr(0, slash);
    }
  };
  bool stopped = false;
  for (PlaceholderCreateGroup& group : groups) {
    group.entries_processed = 0;
    group.result = S_OK;
    for (PlaceholderCreateInfo& entry : group.entries) entry.result = S_OK;
    if (stopped) continue;
    if (const auto fault = faults::take("CfCreatePlaceholders")) {
      group.result = *fault;
      stopped = stop_on_error;
      continue;
    }
    if (fs::holds_nul(group.base_directory)) {
      group.result = hresult_from_win32(ERROR_INVALID_NAME);
      stopped = stop_on_error;
      continue;
    }
    std::string base = fs::to_posix_path(group.base_directory);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (waits_at_or_above(base)) name_built();
    // The folder is resolved beneath its root, once for the runs of creations a projection
    // makes in it; a link in its place is no folder here.
    auto opened = beneath::open_folder(base);
    if (!opened) {
      const int err = opened.error();
      group.result = err == ELOOP || err == ENXIO || err == ENOTDIR
                         ? hresult_from_win32(ERROR_DIRECTORY)
                         : hresult_from_win32(ERROR_PATH_NOT_FOUND);
      stopped = stop_on_error;
      continue;
    }
    // Its DACL read through the descriptor just opened: no second walk to it.
    bool under_root = false;
    auto dacl = folder_rule(base, opened->fd, opened->root, opened->st, under_root);
    if (!under_root) {
      group.result = kNotUnderRoot;
      stopped = stop_on_error;
      continue;
    }
    const int dir = opened->fd->get();
    const auto made_in = std::make_shared<const CreateFolder>(
        CreateFolder{std::move(base), opened->fd, dir, opened->st, std::move(dacl)});
    for (PlaceholderCreateInfo& entry : group.entries) {
      entry.result = check_entry(*made_in, entry);
      if (entry.result == S_OK && is_directory_entry(entry)) {
        if (waits_at_or_above(made_in->base + "/" + entry.relative_file_name)) name_built();
        entry.result = create_folder_placeholder(*made_in, entry.relative_file_name, entry);
      } else if (entry.result == S_OK) {
        BuiltFile file;
        file.folder = made_in;
        // S_OK until its naming tells otherwise.
        entry.result = build_file(*made_in, entry, file);
        if (entry.result == S_OK) {
          waiting.insert(made_in->base + "/" + entry.relative_file_name);
          built.push_back(std::move(file));
          if (built.size() >= per_request) batch_full();
        }
      }
      ++group.entries_processed;
      if (entry.result != S_OK && stop_on_error) {
        stopped = true;
        break;
      }
    }
  }
  name_built();
}

}  // namespace yavorn::host
