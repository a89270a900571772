#include "host/cloud/listed_identity.h"

#include <fcntl.h>

#include "host/beneath/by_folder.h"
#include "host/cloud/placeholders.h"
#include "host/files/fs.h"
#include "host/files/record.h"
#include "host/files/xattr.h"

namespace yavorn::host {

namespace {

// The folder as the host opens an item: beneath the attached root that holds it with no link
// followed, so its items are those the listing in the drive saw, never those a link leads to.
beneath::Fd open_folder(const std::string& posix) {
  auto opened = beneath::open_at(posix, O_PATH | O_DIRECTORY);
  return opened ? std::move(*opened) : beneath::Fd();
}

}  // namespace

ListedFolder::ListedFolder(std::string_view folder)
    : posix_(fs::to_posix_path(folder)), fd_(open_folder(posix_)) {}

tl::expected<std::vector<std::uint8_t>, std::int32_t> ListedFolder::identity(
    std::string_view name) const {
  const std::string item(name);
  if (auto value = xattr::get_in(fd_.get(), item, record::kIdentityAttribute)) {
    return std::vector<std::uint8_t>(value->begin(), value->end());
  }
  return read_identity(posix_ + "/" + item);
}

}  // namespace yavorn::host
