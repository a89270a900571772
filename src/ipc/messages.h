#pragma once
// The shapes of what the agent writes on the control channel: one reply per request line and
// the events of the sync loop, each one JSON object whose keys come out in ascending byte order.
// A reply always has "ok"; an event never has it, and always has "event".

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/engine_error.h"
#include "engine/records.h"

namespace yavorn::ipc {

// {"id": id or null, "ok": true, "result": result}.
nlohmann::json success_reply(const std::optional<nlohmann::json>& id, nlohmann::json result);
// {"error": the error's display text, "id": id or null, "ok": false}.
nlohmann::json failure_reply(const std::optional<nlohmann::json>& id, const EngineError& error);
// {"error": "bad request: {reader's text}", "id": null, "ok": false}.
nlohmann::json bad_request_reply(std::string_view reader_text);

nlohmann::json signed_out_event();
// The display text of the error that ended the pass.
nlohmann::json error_event(std::string_view message);
nlohmann::json status_event(const engine::StatusReport& status);
nlohmann::json launch_summary_event(const engine::LaunchSummary& summary);
nlohmann::json access_withdrawn_event(const engine::Withdrawal& withdrawal);

// The compact text of one value and a bare line feed: no whitespace between tokens, RFC 8259
// escapes (control characters as \u00xx, lower-case), everything else as UTF-8.
std::string to_line(const nlohmann::json& value);

}  // namespace yavorn::ipc
