// What the operations on single items share among their units (local_ops.cpp: what lies at a
// path and the changes to what stands; local_ops_create.cpp: placeholders made;
// local_ops_read.cpp: files read, copied and carried out, the tree listed;
// local_ops_reports.cpp: paths handed to the write-back and the adapter's own reports). Not for
// use outside the local_ops units.
#pragma once

#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "cfapi/error.h"

namespace yavorn::platform::local_ops_detail {

EngineError platform_error(cfapi::CfError error);

std::string parent_item_path(std::string_view path);

}  // namespace yavorn::platform::local_ops_detail
