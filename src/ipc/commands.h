#pragma once
// Carrying out one request: the dispatch of the eight commands and what it gives back to the
// serve loop. `status`, `sync.now` and `shutdown` are answered here; the others go to their
// handlers (ipc/handlers.h).

#include <optional>

#include <nlohmann/json.hpp>

#include "base/engine_error.h"
#include "engine/engine.h"
#include "ipc/request.h"

namespace yavorn::ipc {

struct CommandOutcome {
  // The request's id; none when it had none.
  std::optional<nlohmann::json> id;
  // The command's result object, or the error whose display text the reply carries.
  Result<nlohmann::json> result;
  // Set by `shutdown` alone: the serve loop ends after queuing the reply.
  bool stop = false;
};

// Never fails as a whole: every failure is the outcome's result.
CommandOutcome handle_command(engine::Engine& engine, const Request& request);

}  // namespace yavorn::ipc
