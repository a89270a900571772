#include "wire/error_answer.h"

#include <unicode/uchar.h>

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "wire/json_value.h"

namespace yavorn::wire {

namespace {

constexpr std::size_t kMessageCut = 200;

// The body as one JSON value, when it reads as one.
std::optional<nlohmann::json> body_value(std::string_view text) {
  JsonReader r(text);
  nlohmann::json value;
  if (read_any(r, value, kDefaultDepthLimit) && r.finish()) return value;
  return std::nullopt;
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

std::string message_of(std::string_view text, const std::optional<nlohmann::json>& value) {
  if (value && value->is_object()) {
    for (const char* key : {"message", "error_description", "error"}) {
      const auto it = value->find(key);
      if (it != value->end() && it->is_string()) return it->get<std::string>();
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
    return message_of(text, body_value(text));
  }
  return message_of(body, body_value(body));
}

EngineError forbidden_error(std::string_view body) {
  const std::string text = utf8::is_valid(body) ? std::string(body) : utf8::to_lossy(body);
  const std::optional<nlohmann::json> value = body_value(text);
  std::string message = message_of(text, value);
  if (value && value->is_object()) {
    const auto it = value->find("code");
    if (it != value->end() && it->is_string()) {
      const auto& code = it->get_ref<const std::string&>();
      if (code == "drive_disabled" || code == "not_a_member" || code == "no_drive_permission") {
        return EngineError::access_withdrawn(code, std::move(message));
      }
    }
  }
  return EngineError::forbidden(std::move(message));
}

}  // namespace yavorn::wire
