#include "app/data_folder_check.h"

#include <sys/stat.h>

#include <system_error>

namespace yavorn::app {

namespace {

bool sound(const struct stat& st, uid_t uid, gid_t gid) {
  if (st.st_uid != uid && st.st_uid != 0) return false;
  const bool others_write =
      (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != gid);
  // A sticky folder (such as /tmp) lets others add names but not remove or rename ours.
  return !others_write || (st.st_mode & S_ISVTX) != 0;
}

std::optional<std::filesystem::path> walk_up(const std::filesystem::path& folder, uid_t uid,
                                             gid_t gid) {
  for (std::filesystem::path p = folder;; p = p.parent_path()) {
    struct stat st {};
    // Followed: a link on the way is judged by the folder it leads to, and the folder holding
    // the link by its own turn in the walk.
    if (::stat(p.c_str(), &st) == 0 && !sound(st, uid, gid)) return p;
    if (p == p.parent_path()) return std::nullopt;
  }
}

}  // namespace

std::optional<std::filesystem::path> folder_others_can_change(const std::filesystem::path& data_dir,
                                                              uid_t uid, gid_t gid) {
  std::error_code ec;
  const std::filesystem::path given = std::filesystem::absolute(data_dir, ec).lexically_normal();
  if (ec) return data_dir;
  if (auto found = walk_up(given, uid, gid)) return found;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(given, ec);
  if (ec) return data_dir;
  return walk_up(resolved, uid, gid);
}

}  // namespace yavorn::app
