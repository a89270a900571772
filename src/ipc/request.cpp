#include "ipc/request.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "wire/json_reader.h"
#include "wire/json_value.h"

namespace yavorn::ipc {

namespace {

constexpr std::array<std::string_view, 8> kNames = {
    "credential.set", "credential.clear", "drive.remove", "status",
    "sync.now",       "selective.set",    "pin.set",      "shutdown"};

// The request object is the first level; its members' values may nest 126 more.
constexpr std::size_t kMemberDepth = 126;

// Every key a command reads besides "id". A member under any other key is only checked as it
// goes by: a request line can be 16 MiB, and a tree of what is never read would cost many
// times that.
constexpr std::array<std::string_view, 9> kKnownKeys = {
    "cmd",       "clientId", "refreshToken", "apiBase", "organisationId",
    "projectId", "excluded", "path",         "pinned"};

bool known_key(std::string_view key) {
  for (const std::string_view known : kKnownKeys) {
    if (key == known) return true;
  }
  return false;
}

struct Member {
  std::string key;
  nlohmann::json value;
};

// Reads past the value the reader stands before as `wire::read_any` would read it (the same
// checks, faults and positions, the nesting limit included) without keeping it. A kept member
// whose value is an array or an object only ever needs its form, so `form` gets an empty one.
bool pass_value(wire::JsonReader& r, std::size_t depth_limit, nlohmann::json* form) {
  const int c = r.peek();
  if (c != '[' && c != '{') {
    if (form != nullptr) return wire::read_any(r, *form, depth_limit);
    if (c == '"') {
      std::string_view text;
      return r.read_string(text);
    }
    nlohmann::json ignored;
    return wire::read_any(r, ignored, depth_limit);
  }
  if (depth_limit == 0) return r.fail_past("recursion limit exceeded");
  r.advance();
  bool first = true;
  bool more = false;
  if (c == '[') {
    if (form != nullptr) *form = nlohmann::json::array();
    for (;;) {
      if (!r.next_element(first, more)) return false;
      if (!more) break;
      if (!pass_value(r, depth_limit - 1, nullptr)) return false;
    }
    return r.end_array();
  }
  if (form != nullptr) *form = nlohmann::json::object();
  for (;;) {
    std::string_view key;
    if (!r.next_key(first, more, key)) return false;
    if (!more) break;
    if (!r.read_colon()) return false;
    if (!pass_value(r, depth_limit - 1, nullptr)) return false;
  }
  r.advance();
  return true;
}

using Fault = tl::unexpected<std::string>;

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
  return wire::invalid_type_message(wire::describe_found(found), expected);
}

// The command's position, or the fault text.
tl::expected<std::size_t, std::string> command_index(const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (kNames[i] == name) return i;
    }
    return Fault(wire::unknown_variant_message(name, kNames));
  }
  if (value.is_number_unsigned()) {
    const auto index = value.get<std::uint64_t>();
    if (index < kNames.size()) return static_cast<std::size_t>(index);
    return Fault(wire::invalid_value_message(fmt::format("integer `{}`", index),
                                             "variant index 0 <= i < 8"));
  }
  return Fault(invalid_type(value, "variant identifier"));
}

// The fields of one command, in the order the command declares them.
enum class FieldKind { Text, OptionalText, Flag };
struct FieldSpec {
  std::string_view key;
  FieldKind kind;
  bool required;
};

// Takes each named field from the members (other than "cmd") in order; unknown keys are
// ignored. The values come back in the order of `specs`, null for an absent field.
template <std::size_t N>
tl::expected<std::array<nlohmann::json, N>, std::string> read_fields(
    const std::vector<Member>& members, const std::array<FieldSpec, N>& specs) {
  std::array<nlohmann::json, N> values;
  std::array<bool, N> seen{};
  for (const Member& member : members) {
    if (member.key == "cmd") continue;
    for (std::size_t i = 0; i < N; ++i) {
      if (member.key != specs[i].key) continue;
      if (seen[i]) return Fault(wire::duplicate_field_message(member.key));
      seen[i] = true;
      const nlohmann::json& v = member.value;
      switch (specs[i].kind) {
        case FieldKind::Text:
          if (!v.is_string()) return Fault(invalid_type(v, "a string"));
          break;
        case FieldKind::OptionalText:
          if (!v.is_string() && !v.is_null()) return Fault(invalid_type(v, "a string"));
          break;
        case FieldKind::Flag:
          if (!v.is_boolean()) return Fault(invalid_type(v, "a boolean"));
          break;
      }
      values[i] = v;
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (specs[i].required && !seen[i]) return Fault(wire::missing_field_message(specs[i].key));
  }
  return values;
}

// The command of the members kept after the closing brace.
tl::expected<Command, std::string> read_command(const std::vector<Member>& members) {
  std::optional<std::size_t> index;
  for (const Member& member : members) {
    if (member.key != "cmd") continue;
    if (index) return Fault(wire::duplicate_field_message("cmd"));
    auto found = command_index(member.value);
    if (!found) return Fault(found.error());
    index = *found;
  }
  if (!index) return Fault(wire::missing_field_message("cmd"));
  switch (*index) {
    case 0: {
      constexpr std::array<FieldSpec, 3> specs{{{"clientId", FieldKind::Text, true},
                                                {"refreshToken", FieldKind::Text, true},
                                                {"apiBase", FieldKind::OptionalText, false}}};
      auto f = read_fields(members, specs);
      if (!f) return Fault(f.error());
      CredentialSet cmd{(*f)[0].get<std::string>(), (*f)[1].get<std::string>(), std::nullopt};
      if ((*f)[2].is_string()) cmd.api_base = (*f)[2].get<std::string>();
      return cmd;
    }
    case 1:
      return CredentialClear{};
    case 2:
      return DriveRemove{};
    case 3:
      return Status{};
    case 4:
      return SyncNow{};
    case 5: {
      constexpr std::array<FieldSpec, 3> specs{{{"organisationId", FieldKind::Text, true},
                                                {"projectId", FieldKind::Text, true},
                                                {"excluded", FieldKind::Flag, true}}};
      auto f = read_fields(members, specs);
      if (!f) return Fault(f.error());
      return SelectiveSet{(*f)[0].get<std::string>(), (*f)[1].get<std::string>(),
                          (*f)[2].get<bool>()};
    }
    case 6: {
      constexpr std::array<FieldSpec, 3> specs{{{"organisationId", FieldKind::Text, true},
                                                {"path", FieldKind::Text, true},
                                                {"pinned", FieldKind::Flag, true}}};
      auto f = read_fields(members, specs);
      if (!f) return Fault(f.error());
      return PinSet{(*f)[0].get<std::string>(), (*f)[1].get<std::string>(), (*f)[2].get<bool>()};
    }
    default:
      return Shutdown{};
  }
}

}  // namespace

std::string_view command_name(const Command& command) {
  return kNames[command.index()];
}

tl::expected<Request, std::string> Request::deserialize(std::string_view text) {
  wire::JsonReader r(text);
  r.require_valid_utf8();
  const auto fault = [&r] { return Fault(r.error().text()); };

  if (r.peek() != '{') {
    // Names what stands there instead; an array or object is refused before it is read.
    r.invalid_type("struct Request");
    return fault();
  }
  r.advance();
  std::optional<nlohmann::json> id;
  bool id_seen = false;
  std::vector<Member> members;
  bool first = true;
  bool more = false;
  for (;;) {
    std::string_view key_view;
    if (!r.next_key(first, more, key_view)) return fault();
    if (!more) break;
    std::string key(key_view);
    if (key == "id") {
      if (id_seen) {
        r.fail_here(wire::duplicate_field_message("id"));
        return fault();
      }
      id_seen = true;
    }
    if (!r.read_colon()) return fault();
    if (key == "id") {
      // Echoed in the reply as it came: kept whole.
      nlohmann::json value;
      if (!wire::read_any(r, value, kMemberDepth)) return fault();
      if (!value.is_null()) id = std::move(value);
      continue;
    }
    // Reading a command stops at the second member of a key, so a third is never looked at.
    const bool kept =
        known_key(key) && std::count_if(members.begin(), members.end(),
                                        [&](const Member& m) { return m.key == key; }) < 2;
    nlohmann::json value;
    if (!pass_value(r, kMemberDepth, kept ? &value : nullptr)) return fault();
    if (kept) members.push_back({std::move(key), std::move(value)});
  }
  r.advance();  // the closing brace

  auto command = read_command(members);
  if (!command) {
    r.fail_here(command.error());
    return fault();
  }
  if (!r.finish()) return fault();
  return Request{std::move(id), std::move(*command)};
}

}  // namespace yavorn::ipc
