/*
 * Builds an nlohmann::json tree from the pull reader by recursive descent, and names the values of
 * such a tree for refusal messages. `read_any` picks a branch from the first byte, lets the reader
 * consume scalars, and calls itself for array elements and member values with one level less to
 * spend. A false return passes straight up through the recursion while the fault stays in the
 * reader; `out` may then hold a partly filled value and must not be used.
 */
#include "wire/json_value.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace yavorn::wire {

bool read_any(JsonReader& r, nlohmann::json& out, std::size_t depth_limit) {
  const int c = r.peek();
  switch (c) {
    case -1:
      return r.fail_past("EOF while parsing a value");
    case 'n':
      out = nullptr;
      return r.read_word("ull");
    case 't':
      out = true;
      return r.read_word("rue");
    case 'f':
      out = false;
      return r.read_word("alse");
    case '"': {
      std::string_view s;
      if (!r.read_string(s)) return false;
      out = std::string(s);
      return true;
    }
    case '[': {
      // Tested before the bracket is consumed, since `fail_past` counts the byte still being
      // looked at. With a limit of 1, `[1]` is read but `[[1]]` is refused at the second bracket;
      // scalars pass even at 0.
      if (depth_limit == 0) return r.fail_past("recursion limit exceeded");
      r.advance();
      out = nlohmann::json::array();
      bool first = true;
      bool more = false;
      for (;;) {
        if (!r.next_element(first, more)) return false;
        if (!more) break;
        nlohmann::json element;
        if (!read_any(r, element, depth_limit - 1)) return false;
        out.push_back(std::move(element));
      }
      return r.end_array();
    }
    case '{': {
      if (depth_limit == 0) return r.fail_past("recursion limit exceeded");
      r.advance();
      out = nlohmann::json::object();
      bool first = true;
      bool more = false;
      for (;;) {
        std::string_view key_view;
        if (!r.next_key(first, more, key_view)) return false;
        if (!more) break;
        std::string key(key_view);  // the view is reused by the value's strings
        if (!r.read_colon()) return false;
        nlohmann::json value;
        if (!read_any(r, value, depth_limit - 1)) return false;
        out[std::move(key)] = std::move(value);
      }
      // `next_key` leaves the closing brace unconsumed, so it must be stepped over here; arrays
      // leave that to `end_array`.
      r.advance();
      return true;
    }
    default:
      break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    JsonNumber n;
    if (!r.read_number(n)) return false;
    // Assigning the member that matches the class keeps unsigned, signed and float apart in the
    // tree, which `describe_found` relies on later.
    switch (n.cls) {
      case JsonNumber::Class::Unsigned:
        out = n.u;
        break;
      case JsonNumber::Class::Signed:
        out = n.i;
        break;
      case JsonNumber::Class::Float:
        out = n.f;
        break;
    }
    return true;
  }
  return r.fail_past("expected value");
}

std::string describe_found(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    // Unsigned numbers need their own case: 18446744073709551615 fetched as a signed 64-bit value
    // would print as -1.
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", format_float(value.get<double>()));
    case nlohmann::json::value_t::string:
      return describe_string(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      break;
  }
  return "unknown";
}

}  // namespace yavorn::wire
