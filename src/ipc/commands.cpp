/*
 * Visits the request's command variant, runs the handler or engine call for the alternative it
 * holds, and brings the result into JSON. Commands that produce a report go through as_json; those
 * that only succeed or fail go through with_result, which supplies a fixed answer. An error passes
 * through both unchanged, so the caller gets one outcome shape whatever the command was.
 */
#include "ipc/commands.h"

#include <type_traits>

#include "ipc/handlers.h"

namespace yavorn::ipc {

namespace {

nlohmann::json single(const char* key, nlohmann::json value) {
  nlohmann::json out = nlohmann::json::object();
  out[key] = std::move(value);
  return out;
}

template <class T>
Result<nlohmann::json> as_json(const Result<T>& result) {
  if (!result) return fail(result.error());
  return result->serialize();
}

// The caller builds the answer before success is known, and it is dropped on failure: a failed
// sign-in gives its error, not {"signedIn": true}.
Result<nlohmann::json> with_result(const Result<void>& done, nlohmann::json result) {
  if (!done) return fail(done.error());
  return result;
}

}  // namespace

CommandOutcome handle_command(engine::Engine& engine, const Request& request) {
  CommandOutcome outcome{request.id, nlohmann::json(), false};
  outcome.result = std::visit(
      [&](const auto& command) -> Result<nlohmann::json> {
        using C = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<C, CredentialSet>) {
          return with_result(set_credential(engine, command), single("signedIn", true));
        } else if constexpr (std::is_same_v<C, CredentialClear>) {
          return with_result(sign_out(engine), single("signedIn", false));
        } else if constexpr (std::is_same_v<C, DriveRemove>) {
          return as_json(remove_drive(engine));
        } else if constexpr (std::is_same_v<C, Status>) {
          return as_json(engine.status_report());
        } else if constexpr (std::is_same_v<C, SyncNow>) {
          engine.wake();
          return single("woken", true);
        } else if constexpr (std::is_same_v<C, SelectiveSet>) {
          return as_json(
              set_selective(engine, command.organisation_id, command.project_id, command.excluded));
        } else if constexpr (std::is_same_v<C, PinSet>) {
          return with_result(set_pin(engine, command.organisation_id, command.path, command.pinned),
                             single("pinned", command.pinned));
        } else {
          // A command type added to the variant without a branch of its own lands here and fails
          // to compile, instead of being answered as a shutdown.
          static_assert(std::is_same_v<C, Shutdown>);
          return single("shuttingDown", true);
        }
      },
      request.command);
  outcome.stop = std::holds_alternative<Shutdown>(request.command);
  return outcome;
}

}  // namespace yavorn::ipc
