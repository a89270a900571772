#pragma once
// Reading records over the JSON text layer: value readers, records in their object and array
// forms driven by a table of keys, lists, enumerations, and whole documents.
//
// A record type T is readable once `RecordTraits<T>` names it and lists its keys in declaration
// order (see `field`), and its `T::deserialize(JsonReader&, T&)` calls `read_record`. Readers
// return false on a refusal and leave the one reading error in the `JsonReader`.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/engine_error.h"
#include "base/utf8.h"
#include "wire/json_reader.h"

namespace yavorn::wire {

// How a key may be given: required (present, not null), optional (absent or null is none),
// defaulted (absent takes the field's initial value, null refused).
enum class Presence : std::uint8_t { Required, Optional, Defaulted };

// --- Value readers: each reads the value the reader stands before, after whitespace.
bool read_value(JsonReader& r, std::string& out);
bool read_value(JsonReader& r, bool& out);
bool read_value(JsonReader& r, std::uint64_t& out);
bool read_value(JsonReader& r, std::int64_t& out);
bool read_value(JsonReader& r, std::uint32_t& out);

// A record: its own `deserialize`.
template <class T>
concept Deserializable = requires(JsonReader& r, T& out) {
  { T::deserialize(r, out) } -> std::same_as<bool>;
};
template <Deserializable T>
bool read_value(JsonReader& r, T& out) {
  return T::deserialize(r, out);
}

// Null gives none; any other value goes to the reader of T.
template <class T>
bool read_value(JsonReader& r, std::optional<T>& out);

// A JSON array whose every element is read by the reader of T; "a sequence" otherwise.
template <class T>
bool read_value(JsonReader& r, std::vector<T>& out);

// The names the optional readers go by.
inline bool read_optional_string(JsonReader& r, std::optional<std::string>& out) {
  return read_value(r, out);
}
inline bool read_optional_i64(JsonReader& r, std::optional<std::int64_t>& out) {
  return read_value(r, out);
}
inline bool read_optional_u64(JsonReader& r, std::optional<std::uint64_t>& out) {
  return read_value(r, out);
}
inline bool read_optional_bool(JsonReader& r, std::optional<bool>& out) {
  return read_value(r, out);
}

// --- Records.
struct FieldSpec {
  std::string_view key;
  Presence presence;
  bool (*read)(JsonReader&, void*);
};

template <class T>
struct RecordTraits;  // static constexpr std::string_view name; static constexpr fields

namespace detail {
template <auto Member>
struct MemberOf;
template <class C, class V, V C::*M>
struct MemberOf<M> {
  using Owner = C;
  using Value = V;
};
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

bool read_record(JsonReader& r, void* out, std::string_view name,
                 std::span<const FieldSpec> fields);
// The position of `key` among `fields`, compared whole and byte for byte; none for a key
// outside the record.
std::optional<std::size_t> find_key(std::span<const FieldSpec> fields, std::string_view key);
bool read_list(JsonReader& r, void* out, bool (*read_element)(JsonReader&, void*));
}  // namespace detail

// One key of a record, bound to the member it fills.
template <auto Member>
constexpr FieldSpec field(std::string_view key, Presence presence) {
  using Owner = typename detail::MemberOf<Member>::Owner;
  return FieldSpec{key, presence, [](JsonReader& r, void* owner) {
                     return read_value(r, static_cast<Owner*>(owner)->*Member);
                   }};
}
template <auto Member>
constexpr FieldSpec required(std::string_view key) {
  static_assert(!detail::is_optional<typename detail::MemberOf<Member>::Value>);
  return field<Member>(key, Presence::Required);
}
template <auto Member>
constexpr FieldSpec optional(std::string_view key) {
  static_assert(detail::is_optional<typename detail::MemberOf<Member>::Value>);
  return field<Member>(key, Presence::Optional);
}
// The member's initial value is the default.
template <auto Member>
constexpr FieldSpec defaulted(std::string_view key) {
  static_assert(!detail::is_optional<typename detail::MemberOf<Member>::Value>);
  return field<Member>(key, Presence::Defaulted);
}

// Reads a record of type T in its object or array form into `out`. Every field starts at its
// initial value, whatever `out` held, so an absent key never keeps an older value.
template <class T>
bool read_record(JsonReader& r, T& out) {
  out = T{};
  return detail::read_record(r, &out, RecordTraits<T>::name, RecordTraits<T>::fields);
}

// The position of a key in T's declaration order (also its position in the array form); none
// for a key outside the record, which a reader skips with its value.
template <class T>
std::optional<std::size_t> match_key(std::string_view key) {
  return detail::find_key(RecordTraits<T>::fields, key);
}

template <class T>
bool read_value(JsonReader& r, std::optional<T>& out) {
  if (r.peek() == 'n') {
    if (!r.read_word("ull")) return false;
    out.reset();
    return true;
  }
  out.emplace();
  return read_value(r, *out);
}

template <class T>
bool read_value(JsonReader& r, std::vector<T>& out) {
  out.clear();
  const bool read = detail::read_list(r, &out, [](JsonReader& rr, void* list) {
    auto& v = *static_cast<std::vector<T>*>(list);
    v.emplace_back();
    return read_value(rr, v.back());
  });
  // A list that fails keeps none of the elements read before the fault.
  if (!read) out.clear();
  return read;
}

// --- Enumerations: a string holding one of `texts`, or an object with that one key and the
// value null. Sets `index` to the position of the text in `texts`.
bool read_enum(JsonReader& r, std::span<const std::string_view> texts, std::size_t& index);

// --- The envelope of the service's single-object answers.
template <class T>
struct ApiData {
  T data{};

  static bool deserialize(JsonReader& r, ApiData& out);

  bool operator==(const ApiData&) const = default;
};

template <class T>
struct RecordTraits<ApiData<T>> {
  static constexpr std::string_view name = "ApiData";
  static constexpr std::array fields = {required<&ApiData<T>::data>("data")};
};

template <class T>
bool ApiData<T>::deserialize(JsonReader& r, ApiData& out) {
  return read_record(r, out);
}

// --- Whole documents: whitespace around one value and nothing after it.
namespace detail {
template <class T>
Result<T> read_whole(JsonReader& r) {
  T value{};
  if (read_value(r, value) && r.finish()) return value;
  return fail(EngineError::decode(r.error().text()));
}
}  // namespace detail

// A text the agent stored itself (the credential, a part-URL list). Such a text was written as
// UTF-8, so a string that is not valid UTF-8 means damage and is refused ("invalid unicode
// code point") rather than carried into the agent.
template <class T>
Result<T> read_document(std::string_view text) {
  JsonReader r(text);
  r.require_valid_utf8();
  return detail::read_whole<T>(r);
}

// An answer body: invalid UTF-8 sequences become U+FFFD first, and positions count the bytes
// of that text.
template <class T>
Result<T> read_answer(std::string_view body) {
  if (utf8::is_valid(body)) {
    JsonReader r(body);
    return detail::read_whole<T>(r);
  }
  const std::string text = utf8::to_lossy(body);
  JsonReader r(text);
  return detail::read_whole<T>(r);
}

}  // namespace yavorn::wire
