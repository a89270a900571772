/*
 * Reads scalars, lists, enums and table-driven records from the pull reader straight into C++
 * values, without a tree in between. `read_record` chooses the object or array form by the opening
 * byte and calls each field's `read` with an untyped pointer to the record. Helpers return false
 * as soon as the reader has recorded a fault, and callers pass that on at once. Targets filled
 * before a fault keep what was written, so a result counts only after true.
 */
#include "wire/record_reader.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

namespace yavorn::wire {

namespace {

// The number is already consumed, so `fail_here` places the fault just past its last digit;
// `invalid_type` would try to read another value.
bool invalid_number_type(JsonReader& r, const JsonNumber& n, std::string_view expected) {
  return r.fail_here(invalid_type_message(n.describe(), expected));
}

// The number the reader stands before, or the refusal of a non-number naming `expected`.
bool read_integer(JsonReader& r, JsonNumber& n, std::string_view expected) {
  const int c = r.peek();
  if (c == '-' || (c >= '0' && c <= '9')) {
    if (!r.read_number(n)) return false;
    // Besides 5.0 and 1e3, the Float class covers -0 and integers too large for 64 bits, so these
    // are refused as a wrong type and not as a value out of range.
    if (n.cls == JsonNumber::Class::Float) return invalid_number_type(r, n, expected);
    return true;
  }
  if (c < 0) return r.fail_past("EOF while parsing a value");
  return r.invalid_type(expected);
}

}  // namespace

bool read_value(JsonReader& r, std::string& out) {
  const int c = r.peek();
  if (c == '"') {
    std::string_view s;
    if (!r.read_string(s)) return false;
    // Copied because the view lasts only until the reader's next string.
    out.assign(s.data(), s.size());
    return true;
  }
  if (c < 0) return r.fail_past("EOF while parsing a value");
  return r.invalid_type("a string");
}

bool read_value(JsonReader& r, bool& out) {
  const int c = r.peek();
  if (c == 't') {
    out = true;
    return r.read_word("rue");
  }
  if (c == 'f') {
    out = false;
    return r.read_word("alse");
  }
  if (c < 0) return r.fail_past("EOF while parsing a value");
  return r.invalid_type("a boolean");
}

bool read_value(JsonReader& r, std::uint64_t& out) {
  JsonNumber n;
  if (!read_integer(r, n, "u64")) return false;
  // The Signed class holds only negative numbers, so no range test is needed: -1 is refused as an
  // invalid value.
  if (n.cls == JsonNumber::Class::Signed) return r.invalid_value(n, "u64");
  out = n.u;
  return true;
}

bool read_value(JsonReader& r, std::int64_t& out) {
  JsonNumber n;
  if (!read_integer(r, n, "i64")) return false;
  if (n.cls == JsonNumber::Class::Signed) {
    out = n.i;
    return true;
  }
  // 9223372036854775807 passes and 9223372036854775808 is refused. The lowest value,
  // -9223372036854775808, arrives in the Signed class and is taken above.
  if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return r.invalid_value(n, "i64");
  }
  out = static_cast<std::int64_t>(n.u);
  return true;
}

bool read_value(JsonReader& r, std::uint32_t& out) {
  JsonNumber n;
  if (!read_integer(r, n, "u32")) return false;
  // 4294967295 is the largest number accepted. The class is tested too because `n.u` does not
  // carry the value of a negative number.
  if (n.cls == JsonNumber::Class::Signed || n.u > std::numeric_limits<std::uint32_t>::max()) {
    return r.invalid_value(n, "u32");
  }
  out = static_cast<std::uint32_t>(n.u);
  return true;
}

namespace detail {

namespace {

// Returns the table size when no key matches. The comparison is by exact bytes, so case counts.
std::size_t key_index(std::span<const FieldSpec> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string_view k = fields[i].key;
    if (k.size() == key.size() && std::memcmp(k.data(), key.data(), k.size()) == 0) return i;
  }
  return fields.size();
}

// Members may come in any order; `seen` keeps one bit per table entry to catch repeats and gaps. A
// table must therefore have at most 64 entries, as a wider shift is undefined.
bool read_object_form(JsonReader& r, void* out, std::span<const FieldSpec> fields) {
  std::uint64_t seen = 0;
  bool first = true;
  bool more = false;
  for (;;) {
    std::string_view key;
    if (!r.next_key(first, more, key)) return false;
    if (!more) break;
    const std::size_t i = key_index(fields, key);
    if (i == fields.size()) {
      // Unknown members are passed over, though their values must still be well formed; repeats of
      // them are not noticed.
      if (!r.read_colon() || !r.skip_value()) return false;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << i;
    if ((seen & bit) != 0) {
      // Refused before the value is read, just past the key and the whitespace after it.
      r.peek();
      return r.fail_here(duplicate_field_message(fields[i].key));
    }
    seen |= bit;
    if (!r.read_colon() || !fields[i].read(r, out)) return false;
  }
  r.advance();  // the closing brace
  // Checked in table order, so of several missing fields the first declared is named: `{}` for a
  // `PartUrl` reports `partNumber`, just past the brace.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].presence == Presence::Required && (seen & (std::uint64_t{1} << i)) == 0) {
      return r.fail_here(missing_field_message(fields[i].key));
    }
  }
  return true;
}

// Fills fields by position. `more` starts true so that the first pass asks for an element, and
// once the array ends it is not asked again. For a `PartUrl`, `[3]` reads the number, then stops
// at index 1 with "invalid length 1, expected struct PartUrl with 2 elements". Fields that are not
// required may be left off the end.
bool read_array_form(JsonReader& r, void* out, std::string_view name,
                     std::span<const FieldSpec> fields) {
  bool first = true;
  bool more = true;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (more && !r.next_element(first, more)) return false;
    if (more) {
      if (!fields[i].read(r, out)) return false;
      continue;
    }
    if (fields[i].presence == Presence::Required) {
      r.advance();  // the closing bracket
      return r.fail_here(fmt::format("invalid length {}, expected struct {} with {} element{}", i,
                                     name, fields.size(), fields.size() == 1 ? "" : "s"));
    }
  }
  // With the table used up, the bracket must follow; a surplus element is refused here.
  return r.end_array();
}

}  // namespace

std::optional<std::size_t> find_key(std::span<const FieldSpec> fields, std::string_view key) {
  const std::size_t i = key_index(fields, key);
  if (i == fields.size()) return std::nullopt;
  return i;
}

bool read_record(JsonReader& r, void* out, std::string_view name,
                 std::span<const FieldSpec> fields) {
  const int c = r.peek();
  if (c == '{') {
    r.advance();
    return read_object_form(r, out, fields);
  }
  if (c == '[') {
    r.advance();
    return read_array_form(r, out, name, fields);
  }
  if (c < 0) return r.fail_past("EOF while parsing a value");
  return r.invalid_type(fmt::format("struct {}", name));
}

// Each call of `read_element` gets the same `out`, the list itself, so the callback has to store
// its element. An empty array succeeds without a call.
bool read_list(JsonReader& r, void* out, bool (*read_element)(JsonReader&, void*)) {
  const int c = r.peek();
  if (c != '[') {
    if (c < 0) return r.fail_past("EOF while parsing a value");
    return r.invalid_type("a sequence");
  }
  r.advance();
  bool first = true;
  bool more = false;
  for (;;) {
    if (!r.next_element(first, more)) return false;
    if (!more) break;
    if (!read_element(r, out)) return false;
  }
  return r.end_array();
}

}  // namespace detail

namespace {

bool match_variant(JsonReader& r, std::span<const std::string_view> texts, std::size_t& index) {
  std::string_view s;
  if (!r.read_string(s)) return false;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == s) {
      index = i;
      return true;
    }
  }
  // `s` is still valid here, as no other string has been read since; the fault lies just past the
  // closing quote.
  return r.fail_here(unknown_variant_message(s, texts));
}

}  // namespace

// Accepts a variant as a plain string, `"a"`, or as an object with that one key and a null value,
// `{"a":null}`. `index` is set as soon as the name matches, so a later fault in the object form
// can leave it changed.
bool read_enum(JsonReader& r, std::span<const std::string_view> texts, std::size_t& index) {
  int c = r.peek();
  if (c == '"') return match_variant(r, texts, index);
  if (c != '{') return r.fail_past(c < 0 ? "EOF while parsing a value" : "expected value");
  r.advance();
  c = r.peek();
  if (c != '"') {
    if (c < 0) return r.fail_past("EOF while parsing a value");
    return r.fail_past(c == '}' ? "expected value" : "key must be a string");
  }
  if (!match_variant(r, texts, index) || !r.read_colon()) return false;
  c = r.peek();
  if (c == 'n') {
    if (!r.read_word("ull")) return false;
  } else if (c < 0) {
    return r.fail_past("EOF while parsing a value");
  } else {
    return r.invalid_type("unit");
  }
  c = r.peek();
  if (c == '}') {
    r.advance();
    return true;
  }
  // A second member is refused at its comma, because the object form names exactly one variant.
  return r.fail_past(c < 0 ? "EOF while parsing an object" : "expected value");
}

}  // namespace yavorn::wire
