// What the intake's units share. Not for use outside the intake.
#pragma once

#include <string_view>

#include "base/naming.h"
#include "platform/platform.h"

namespace yavorn::writeback::intake_detail {

inline bool content_on_disk(const platform::LocalItem& item) {
  return item.is_placeholder != platform::PlaceholderKnown::Yes || item.full;
}

// An editor's backup or a temporary name: a document renamed to it is set aside, not moved.
inline bool set_aside_name(std::string_view name) {
  return naming::is_ignored_name(name) || naming::is_local_temporary(name);
}

}  // namespace yavorn::writeback::intake_detail
