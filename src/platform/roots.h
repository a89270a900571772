#pragma once
// Sync roots of this provider in the host's registry: their ids, and taking every one of them
// down (the maintenance mode), and turning a folder's placeholders back into ordinary files.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"

namespace yavorn::platform {

// Every sync root the agent registers has an id "Yavorn!{user SID}!{organisation id}".
inline constexpr std::string_view kProviderName = "Yavorn";

Result<std::string> sync_root_id(std::string_view organisation_id);

struct UnregisteredRoot {
  // The root folder as registered; may be empty.
  std::string path;
  bool unregistered = false;

  bool operator==(const UnregisteredRoot&) const = default;
};

// Takes down every sync root whose id begins with "Yavorn!", in registry order: its tree shed
// of placeholders (when its folder is known), then the registration. Failures are reported per
// root (log, a "yavorn-sync: " line on `console`, a clear flag); never fails as a whole.
std::vector<UnregisteredRoot> unregister_all_roots(std::ostream& console);
// The same, reporting on standard error.
std::vector<UnregisteredRoot> unregister_all_roots();

// Below `folder` (itself left alone): placeholders with their bytes become ordinary files,
// those without are removed, deny-create rules are lifted and folders left empty removed.
// Links are not followed. Every failure is passed over without a word.
void shed_tree(const std::string& folder);

}  // namespace yavorn::platform
