#pragma once
// The identities of the placeholders a listing of one folder named, read relative to the folder
// held open: one attribute read each, with no walk of the path from the top and no second load
// of the record the listing has just read.

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "host/beneath/beneath.h"

namespace yavorn::host {

class ListedFolder {
 public:
  // A folder that cannot be opened is read by its items' paths.
  explicit ListedFolder(std::string_view folder);

  // The identity the named item carries (empty for none), for an item the listing tagged as a
  // placeholder; a missing item is 0x80070002.
  tl::expected<std::vector<std::uint8_t>, std::int32_t> identity(std::string_view name) const;

 private:
  std::string posix_;
  beneath::Fd fd_;
};

}  // namespace yavorn::host
