/*
 * Reads the identities of items in one folder through a descriptor opened once, falling back to a
 * read by path.
 */
#include "host/listed_identity.h"

#include <fcntl.h>

#include "host/fs.h"
#include "host/placeholders.h"
#include "host/record.h"
#include "host/xattr.h"

namespace yavorn::host {

// The open reads posix_, so posix_ must stay declared before fd_ in the class.
ListedFolder::ListedFolder(std::string_view folder)
    : posix_(fs::to_posix_path(folder)),
      fd_(::open(posix_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}

tl::expected<std::vector<std::uint8_t>, std::int32_t> ListedFolder::identity(
    std::string_view name) const {
  const std::string item(name);
  if (auto value = xattr::get_in(fd_.get(), item, record::kIdentityAttribute)) {
    return std::vector<std::uint8_t>(value->begin(), value->end());
  }
  return read_identity(posix_ + "/" + item);
}

}  // namespace yavorn::host
