#pragma once
// The five register columns a sync root declares and every register document carries: their
// property ids and names, and the values an entry gives them.

#include <chrono>
#include <cstdint>
#include <vector>

#include "cfapi/item_properties.h"
#include "cfapi/syncroot.h"
#include "state/entries.h"

namespace yavorn::platform {

// The delay before a failed re-declaration of the columns is tried again.
inline constexpr std::chrono::seconds kRedeclareRetryDelay{900};

// The five definitions, in their declared order (ids 2 to 6).
const std::vector<cfapi::ColumnDefinition>& register_column_definitions();

// True when `ids` are exactly the five declared property ids, in order.
bool declares_register_columns(const std::vector<std::int32_t>& ids);

// The five (id, value) items of an entry's register, in column order; an absent value is the
// empty text. None without a register.
std::vector<cfapi::ColumnValue> register_column_values(const state::EntryRow& entry);

}  // namespace yavorn::platform
