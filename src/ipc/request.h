#pragma once
// One control-channel request: a JSON object on one line with an optional "id" (echoed in the
// reply) and one of eight commands named by "cmd".
//
// The reader shares the service records' JSON lexer. Its rules: the whole text is one object
// (whitespace around it allowed); nesting is limited to 127 levels, the request itself being the
// first; strings must be valid UTF-8; members are read in order and the command is decided once
// the closing brace is read, so faults about "cmd" and the command's fields are reported at the
// column just past that brace. Unknown keys are ignored: their values are checked as they go
// by and never kept.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace yavorn::ipc {

struct CredentialSet {
  std::string client_id;
  std::string refresh_token;
  // Absent or null: none.
  std::optional<std::string> api_base;
  bool operator==(const CredentialSet&) const = default;
};
struct CredentialClear {
  bool operator==(const CredentialClear&) const = default;
};
struct DriveRemove {
  bool operator==(const DriveRemove&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
struct SyncNow {
  bool operator==(const SyncNow&) const = default;
};
struct SelectiveSet {
  std::string organisation_id;
  std::string project_id;
  bool excluded = false;
  bool operator==(const SelectiveSet&) const = default;
};
struct PinSet {
  std::string organisation_id;
  // An item path: relative to the organisation's root folder, "/" separators.
  std::string path;
  bool pinned = false;
  bool operator==(const PinSet&) const = default;
};
struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};

// In the order of the commands' positions: "cmd" may also name a command by its position.
using Command = std::variant<CredentialSet, CredentialClear, DriveRemove, Status, SyncNow,
                             SelectiveSet, PinSet, Shutdown>;

// The wire name of a command: "credential.set", "credential.clear", "drive.remove", "status",
// "sync.now", "selective.set", "pin.set", "shutdown".
std::string_view command_name(const Command& command);

struct Request {
  // Absent and null both mean none.
  std::optional<nlohmann::json> id;
  Command command;

  bool operator==(const Request&) const = default;

  // The request read from the text of one line, or the reader's fault text
  // "{message} at line {line} column {column}".
  static tl::expected<Request, std::string> deserialize(std::string_view text);
};

}  // namespace yavorn::ipc
