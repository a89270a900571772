#pragma once
// The maintenance mode: takes the drive off this computer.

#include <filesystem>
#include <optional>

namespace yavorn::app {

// Unregisters every sync root of the agent, forgets the local records, tidies or deletes the
// drive folder, removes the start-at-sign-in marker and clears the stored credential.
// Reports on the console; never fails as a whole.
void unregister_all(const std::optional<std::filesystem::path>& data_dir,
                    const std::filesystem::path& roots_dir, bool delete_drive);

}  // namespace yavorn::app
