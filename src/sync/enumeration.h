#pragma once
// The full listing of an organisation's drive, and the check every item the service lists or
// sends again passes before it is placed on this computer.

#include <string_view>

#include "state/entries.h"

namespace yavorn::sync {

// An item whose path stays inside the drive's fixed folders and names the item itself, and
// whose ids can be sent back to the service and kept in a placeholder's identity.
bool placeable(const state::EntryRow& row);

// The WARN of an item that fails `placeable`.
void log_unplaceable(const state::EntryRow& row);

}  // namespace yavorn::sync
