/*
 * Builds the JSON objects sent over the channel and turns them into output lines. Replies carry an
 * id and an ok flag with either a result or an error, while events carry their kind under "event"
 * and no id. The builders keep no state, and to_line does the serializing as a separate step.
 */
#include "ipc/messages.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace yavorn::ipc {

namespace {

// A request without an id is answered with an explicit null, so the key is present in the reply
// either way.
nlohmann::json id_or_null(const std::optional<nlohmann::json>& id) {
  return id ? *id : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json success_reply(const std::optional<nlohmann::json>& id, nlohmann::json result) {
  nlohmann::json reply = nlohmann::json::object();
  reply["id"] = id_or_null(id);
  reply["ok"] = true;
  reply["result"] = std::move(result);
  return reply;
}

nlohmann::json failure_reply(const std::optional<nlohmann::json>& id, const EngineError& error) {
  nlohmann::json reply = nlohmann::json::object();
  reply["error"] = error.display();
  reply["id"] = id_or_null(id);
  reply["ok"] = false;
  return reply;
}

// Takes no id because a request that could not be read has none to give back.
nlohmann::json bad_request_reply(std::string_view reader_text) {
  nlohmann::json reply = nlohmann::json::object();
  reply["error"] = fmt::format("bad request: {}", reader_text);
  reply["id"] = nullptr;
  reply["ok"] = false;
  return reply;
}

nlohmann::json signed_out_event() {
  nlohmann::json event = nlohmann::json::object();
  event["event"] = "signed-out";
  return event;
}

nlohmann::json error_event(std::string_view message) {
  nlohmann::json event = nlohmann::json::object();
  event["event"] = "error";
  event["message"] = message;
  return event;
}

nlohmann::json status_event(const engine::StatusReport& status) {
  nlohmann::json event = nlohmann::json::object();
  event["event"] = "status";
  event["status"] = status.serialize();
  return event;
}

nlohmann::json launch_summary_event(const engine::LaunchSummary& summary) {
  nlohmann::json event = nlohmann::json::object();
  event["event"] = "launch-summary";
  event["summary"] = summary.serialize();
  return event;
}

nlohmann::json access_withdrawn_event(const engine::Withdrawal& withdrawal) {
  nlohmann::json event = nlohmann::json::object();
  event["event"] = "access-withdrawn";
  event["withdrawal"] = withdrawal.serialize();
  return event;
}

// An indent of -1 keeps the output on one line, and line breaks inside strings are escaped, so the
// appended one is the only raw newline. With the replace handler, invalid UTF-8 becomes U+FFFD;
// the default strict handler would throw.
std::string to_line(const nlohmann::json& value) {
  std::string line = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

}  // namespace yavorn::ipc
