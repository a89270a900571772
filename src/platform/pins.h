#pragma once
// Pins and freeing space: what a file's pin attribute asks for (bytes kept on this computer,
// or given back), planned against the entry's record and carried out.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/engine_error.h"
#include "platform/cloud_filter_state.h"
#include "state/entries.h"

namespace yavorn::platform {

namespace pin_action {
struct RecordPinned {
  bool value = false;
  bool operator==(const RecordPinned&) const = default;
};
struct SetState {
  state::LocalState value = state::LocalState::Placeholder;
  bool operator==(const SetState&) const = default;
};
struct Hydrate {
  bool operator==(const Hydrate&) const = default;
};
struct Dehydrate {
  bool operator==(const Dehydrate&) const = default;
};
}  // namespace pin_action

using PinAction = std::variant<pin_action::RecordPinned, pin_action::SetState, pin_action::Hydrate,
                               pin_action::Dehydrate>;

// The debug form logged: "RecordPinned(true)", "SetState(Hydrated)", "Hydrate", "Dehydrate".
std::string pin_action_text(const PinAction& action);

// What the placeholder's state says for a plan.
struct PinInputs {
  bool is_placeholder = false;
  bool pinned = false;
  bool unpinned = false;
  bool full = false;
};

// The steps that bring one file and its entry in line, in order. Pure.
std::vector<PinAction> plan_pin_actions(const PinInputs& inputs, const state::EntryRow& entry,
                                        bool transferring);

// Remembers a failed free-up so the next pin reconciliation of the organisation tries again.
void defer_free_up(CloudFilterState& state, const state::EntryRow& entry,
                   const std::filesystem::path& full_path, const EngineError& error);

// Copies of the deferred pairs of one organisation.
std::vector<std::pair<std::string, std::string>> deferred_free_ups_of(
    const std::set<std::pair<std::string, std::string>>& deferred,
    const std::string& organisation_id);

// The body of a pinned file's hydration: asks the system to fill the whole file.
void hydrate_pinned(const std::filesystem::path& full_path);

}  // namespace yavorn::platform
