// Stand-ins until the command handlers are built: each refuses its command with an error the
// desktop app sees, and changes nothing.
#include "ipc/handlers.h"

#include <fmt/format.h>

namespace yavorn::ipc {

namespace {

EngineError not_built(std::string_view command) {
  return EngineError::other(fmt::format("{} is not available in this build", command));
}

}  // namespace

Result<void> install_client(engine::Engine&, StoredCredential) {
  return fail(not_built("signing in"));
}

Result<void> set_credential(engine::Engine&, const CredentialSet&) {
  return fail(not_built("credential.set"));
}

Result<void> sign_out(engine::Engine&) {
  return fail(not_built("credential.clear"));
}

Result<engine::RemoveReport> remove_drive(engine::Engine&) {
  return fail(not_built("drive.remove"));
}

Result<engine::SelectiveReport> set_selective(engine::Engine&, std::string_view, std::string_view,
                                              bool) {
  return fail(not_built("selective.set"));
}

Result<void> set_pin(engine::Engine&, std::string_view, std::string_view, bool) {
  return fail(not_built("pin.set"));
}

}  // namespace yavorn::ipc
