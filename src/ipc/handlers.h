#pragma once
// The command handlers that change what the agent holds: signing in and out, taking the drive
// off this computer, selective sync and pins. `ipc::handle_command` dispatches to them.

#include <string_view>

#include "base/engine_error.h"
#include "base/stored_credential.h"
#include "engine/engine.h"
#include "engine/records.h"
#include "ipc/request.h"

namespace yavorn::ipc {

// Builds the service client for the credential and puts it in the engine's client slot.
Result<void> install_client(engine::Engine& engine, StoredCredential credential);

// `credential.set`.
Result<void> set_credential(engine::Engine& engine, const CredentialSet& command);
// `credential.clear`, and the sign-out step of `drive.remove`.
Result<void> sign_out(engine::Engine& engine);
// `drive.remove`.
Result<engine::RemoveReport> remove_drive(engine::Engine& engine);
// `selective.set`.
Result<engine::SelectiveReport> set_selective(engine::Engine& engine,
                                              std::string_view organisation_id,
                                              std::string_view project_id, bool excluded);
// `pin.set`.
Result<void> set_pin(engine::Engine& engine, std::string_view organisation_id,
                     std::string_view path, bool pinned);

}  // namespace yavorn::ipc
