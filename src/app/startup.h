#pragma once
// The agent mode's start-up: logging, the state store, the shared objects of the run, the
// credential kept from an earlier run, then the control channel until the desktop app lets the
// agent go. Console lines of this mode go to standard error; standard output belongs to the
// control channel.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "remote/client_slot.h"
#include "state/store.h"

namespace yavorn::app {

// The icon every sync root shows, "{path},0": "app.exe" beside the agent's executable when that
// file exists, else the executable itself. Without a known executable path the relative path
// "yavorn-sync.exe" stands in (its "app.exe" is then looked for in the current folder).
std::string icon_resource(const std::optional<std::filesystem::path>& executable);

// The one platform adapter of the run, with its hydration service. Cannot fail.
std::shared_ptr<platform::Platform> build_platform(const state::Store& store,
                                                   std::shared_ptr<remote::ClientSlot> client,
                                                   const std::filesystem::path& data_dir);

// Puts "/dev/null" in place of each of the descriptors 0, 1 and 2 that is closed, so that
// nothing opened later takes one of their numbers (a log file on descriptor 1 would receive
// every reply). False when one cannot be opened.
bool ensure_standard_descriptors();

// Runs the whole agent mode from the process's arguments; the process's exit code: 0 once the
// control channel has ended, 1 when the state store cannot be opened (another agent holding
// the data folder included), 2 on a command-line error, 3 when the log file or the standard
// descriptors cannot be set up. The version and maintenance modes end the
// process from inside.
int run_agent(int argc, char** argv);

}  // namespace yavorn::app
