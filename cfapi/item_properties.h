#pragma once
// Column values on a file: the texts Explorer shows in the columns its sync root declares
// (see syncroot.h). Blank values are left out; a read-only file is stamped all the same, with
// its read-only attribute put back afterwards.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cfapi/error.h"
#include "host/cloud/placeholders.h"

namespace yavorn::cfapi {

// One column's value: the declared property id and the text.
struct ColumnValue {
  std::int32_t id = 0;
  std::string value;

  bool operator==(const ColumnValue&) const = default;
};

namespace item_properties {

// The values as a file keeps them: blank ones left out, each with `icon_resource`.
std::vector<host::ItemProperty> kept_values(const std::vector<ColumnValue>& values,
                                            std::string_view icon_resource);

// Replaces the file's column values by `values` (blank ones left out, the rest unchanged and
// in order), each with `icon_resource`. With nothing left the file's values are cleared.
CfResult<void> set(std::string_view path, const std::vector<ColumnValue>& values,
                   std::string_view icon_resource);

}  // namespace item_properties

}  // namespace yavorn::cfapi
