#include "writeback/root_folder.h"

#include <sys/stat.h>

#include <optional>

#include "host/beneath/beneath.h"
#include "host/user/sync_roots.h"

namespace yavorn::writeback {

namespace {

enum class AtRoot { Nothing, TheDrive, AnotherFolder };

// The folder the drive was attached to: the one attached in this process, else the one the
// registry recorded (a root attached by an earlier run).
std::optional<host::beneath::Identity> drive_folder(const std::filesystem::path& root) {
  const auto located = host::beneath::locate(root.string());
  struct stat st {};
  if (located && located->relative.empty() && located->root && located->root->valid() &&
      ::fstat(located->root->get(), &st) == 0) {
    return host::beneath::identity_of(st);
  }
  return host::sync_roots::registered_folder_identity(root.string());
}

AtRoot at_root(const std::filesystem::path& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return AtRoot::Nothing;
  const auto drive = drive_folder(root);
  return drive && *drive != host::beneath::identity_of(st) ? AtRoot::AnotherFolder
                                                           : AtRoot::TheDrive;
}

}  // namespace

bool root_folder_stands(const std::filesystem::path& root) {
  return at_root(root) == AtRoot::TheDrive;
}

bool root_folder_replaced(const std::filesystem::path& root) {
  return at_root(root) == AtRoot::AnotherFolder;
}

}  // namespace yavorn::writeback
