#include "writeback/root_folder.h"

#include <sys/stat.h>

namespace yavorn::writeback {

bool root_folder_stands(const std::filesystem::path& root) {
  struct stat st {};
  return ::lstat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace yavorn::writeback
