#include "wire/error_answer.h"

#include <unicode/uchar.h>

#include <optional>

#include "base/utf8.h"
#include "wire/json_reader.h"

namespace yavorn::wire {

namespace {

constexpr std::size_t kMessageCut = 200;

// The members of an error body that the rules look at: for each key, its last value at the top
// level of the object when that value is a JSON string (a later value of another kind clears
// it, as it would replace it in a map).
struct ErrorMembers {
  std::optional<std::string> message;
  std::optional<std::string> error_description;
  std::optional<std::string> error;
  std::optional<std::string> code;

  std::optional<std::string>* slot(std::string_view key) {
    if (key == "message") return &message;
    if (key == "error_description") return &error_description;
    if (key == "error") return &error;
    if (key == "code") return &code;
    return nullptr;
  }
};

// The members when the whole text reads as one JSON object; none when it is not JSON or holds
// another kind of value. Other members are read through, at any depth, without recursion.
std::optional<ErrorMembers> read_members(std::string_view text) {
  JsonReader r(text);
  if (r.peek() != '{') return std::nullopt;
  r.advance();
  ErrorMembers members;
  bool first = true;
  bool more = false;
  for (;;) {
    std::string_view key;
    if (!r.next_key(first, more, key)) return std::nullopt;
    if (!more) break;
    std::optional<std::string>* slot = members.slot(key);
    if (!r.read_colon()) return std::nullopt;
    if (slot != nullptr && r.peek() == '"') {
      std::string_view value;
      if (!r.read_string(value)) return std::nullopt;
      *slot = std::string(value);
      continue;
    }
    if (slot != nullptr) slot->reset();
    // The body counts as JSON only when all of it reads, so nothing is merely skipped.
    if (!r.check_value()) return std::nullopt;
  }
  r.advance();
  if (!r.finish()) return std::nullopt;
  return members;
}

// Decodes the scalar at `pos` of valid UTF-8 text and its length.
char32_t scalar_at(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto c0 = static_cast<unsigned char>(text[pos]);
  length = utf8::sequence_length(text, pos);
  if (length <= 1) {
    length = 1;
    return c0;
  }
  char32_t value = c0 & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    value = (value << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  return value;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    const char32_t c = scalar_at(text, begin, length);
    if (!u_isUWhiteSpace(static_cast<UChar32>(c))) break;
    begin += length;
  }
  // Walk forward remembering where the last non-white scalar ends: UTF-8 is not read backwards.
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    std::size_t length = 0;
    const char32_t c = scalar_at(text, pos, length);
    pos += length;
    if (!u_isUWhiteSpace(static_cast<UChar32>(c))) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::string message_of(std::string_view text, const std::optional<ErrorMembers>& members) {
  if (members) {
    for (const auto* value : {&members->message, &members->error_description, &members->error}) {
      if (*value) return **value;
    }
  }
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return "(no body)";
  return std::string(trimmed.substr(0, utf8::prefix_bytes(trimmed, kMessageCut)));
}

}  // namespace

std::string error_body_message(std::string_view body) {
  if (!utf8::is_valid(body)) {
    const std::string text = utf8::to_lossy(body);
    return message_of(text, read_members(text));
  }
  return message_of(body, read_members(body));
}

EngineError forbidden_error(std::string_view body) {
  const std::string text = utf8::is_valid(body) ? std::string(body) : utf8::to_lossy(body);
  const std::optional<ErrorMembers> members = read_members(text);
  std::string message = message_of(text, members);
  if (members && members->code) {
    const std::string& code = *members->code;
    if (code == "drive_disabled" || code == "not_a_member" || code == "no_drive_permission") {
      return EngineError::access_withdrawn(code, std::move(message));
    }
  }
  return EngineError::forbidden(std::move(message));
}

}  // namespace yavorn::wire
