#pragma once
// The message and the withdrawal code taken from the body of a refused answer.

#include <string>
#include <string_view>

#include "base/engine_error.h"

namespace yavorn::wire {

// The first of `message`, `error_description`, `error` that is a JSON string at the top level
// of a JSON object body, exactly as it stands; otherwise the body trimmed of white space and
// cut to 200 characters, or "(no body)" when nothing is left. Never fails.
std::string error_body_message(std::string_view body);

// For a 403 answer: AccessWithdrawn when the body's `code` is "drive_disabled",
// "not_a_member" or "no_drive_permission", Forbidden otherwise; both with the body's message.
EngineError forbidden_error(std::string_view body);

}  // namespace yavorn::wire
