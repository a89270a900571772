#pragma once
// One log line: the time, the level, the target, the message and typed fields.
//
//   2025-01-31T09:15:02.123456Z  INFO yavorn_sync: starting version="0.1.0" data_dir=/data
//
// A field refers to its value instead of copying it, so a filtered-out call formats nothing.
// Fields are therefore built inside the logging call's argument list, where every temporary
// lives until the call returns; they can be neither copied nor moved.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/core.h>

#include "log/level.h"

namespace yavorn::log {

class Field;
Field text(std::string_view name, std::string_view value);
template <class T>
Field display(std::string_view name, const T& value);

class Field {
 public:
  Field(const Field&) = delete;
  Field& operator=(const Field&) = delete;

  std::string_view name() const { return name_; }
  bool quoted() const { return kind_ == Kind::Quoted; }
  // Appends the value's text as it is, before escaping.
  void append_value(std::string& out) const;
  // Appends " name=value" as a line carries it; `scratch` is reused for formatted values.
  void append_to(std::string& line, std::string& scratch) const;

 private:
  using FormatFn = void (*)(std::string& out, const void* value);
  enum class Kind : unsigned char { Quoted, Shown, Signed, Unsigned, Floating, Erased };

  friend Field text(std::string_view name, std::string_view value);
  template <class T>
  friend Field display(std::string_view name, const T& value);

  Field(std::string_view name, std::string_view value, bool quoted)
      : name_(name), kind_(quoted ? Kind::Quoted : Kind::Shown), text_(value) {}
  Field(std::string_view name, std::int64_t value)
      : name_(name), kind_(Kind::Signed), signed_(value) {}
  Field(std::string_view name, std::uint64_t value)
      : name_(name), kind_(Kind::Unsigned), unsigned_(value) {}
  Field(std::string_view name, double value)
      : name_(name), kind_(Kind::Floating), floating_(value) {}
  Field(std::string_view name, const void* value, FormatFn format)
      : name_(name), kind_(Kind::Erased), erased_(value), format_(format) {}

  template <class T>
  static void format_erased(std::string& out, const void* value) {
    fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(value));
  }

  std::string_view name_;
  Kind kind_;
  std::string_view text_;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  double floating_ = 0;
  const void* erased_ = nullptr;
  FormatFn format_ = nullptr;
};

// A text field, written name="value" with escapes (log/text.h).
inline Field text(std::string_view name, std::string_view value) {
  return Field(name, value, true);
}

// A field written name=value with the value's display text, unquoted: numbers, bools, strings,
// paths, and anything else fmt can format.
template <class T>
Field display(std::string_view name, const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return Field(name, std::string_view(value ? "true" : "false"), false);
  } else if constexpr (std::is_integral_v<U> && !std::is_same_v<U, char> &&
                       !std::is_same_v<U, char8_t> && !std::is_same_v<U, char16_t> &&
                       !std::is_same_v<U, char32_t> && !std::is_same_v<U, wchar_t>) {
    if constexpr (std::is_signed_v<U>) {
      return Field(name, static_cast<std::int64_t>(value));
    } else {
      return Field(name, static_cast<std::uint64_t>(value));
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    return Field(name, static_cast<double>(value));
  } else if constexpr (std::is_same_v<U, std::filesystem::path>) {
    return Field(name, std::string_view(value.native()), false);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return Field(name, std::string_view(value), false);
  } else {
    static_assert(fmt::is_formattable<U>::value, "log::display needs a value fmt can format");
    return Field(name, static_cast<const void*>(&value), &Field::format_erased<U>);
  }
}

// The UTC day a time falls on.
std::chrono::sys_days utc_day(std::chrono::system_clock::time_point time);

// Appends the date as 2025-01-31.
void append_date(std::string& out, std::chrono::sys_days day);

// Appends the time as 2025-01-31T09:15:02.123456Z (UTC, microseconds cut off, not rounded).
void append_timestamp(std::string& out, std::chrono::system_clock::time_point time);

// The whole line, line feed included. The target and message are written as display text.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields);

}  // namespace yavorn::log
