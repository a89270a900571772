#pragma once
// The JSON text layer: a pull reader over one document held in memory. It never builds a tree;
// record readers ask it for the next token and it reports the first fault it meets, in stream
// order, as a message and the byte offset where the fault was found.
//
// Every JSON text the agent reads goes through it: service answers and stored texts through
// the record readers (record_reader.h), and the control channel's request lines, which walk
// the request object with `next_key`/`read_colon`, keep member values whole with `read_any`
// (json_value.h, with its nesting limit), call `require_valid_utf8`, and place the faults they
// find after the closing brace with `make_read_error`.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace yavorn::wire {

// A reading error: its text is "{message} at line {line} column {column}". The line is one
// more than the line feeds before the fault, the column the bytes since the last line feed.
struct ReadError {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 0;

  std::string text() const;
  bool operator==(const ReadError&) const = default;
};

// A JSON number as classed by the reader: an integer literal without minus that fits 64 bits
// unsigned, an integer literal with minus that fits 64 bits signed (not -0), or anything else.
struct JsonNumber {
  enum class Class : std::uint8_t { Unsigned, Signed, Float };
  Class cls = Class::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  // How a found value is named in "invalid type" and "invalid value" messages:
  // "integer `{}`" or "floating point `{}`".
  std::string describe() const;
};

// The shortest decimal form that reads back as the same double, whole numbers with ".0".
std::string format_float(double value);

// A quoted text as a found-value name shows it: "string \"...\"" with `"`, `\` and control
// characters escaped.
std::string describe_string(std::string_view text);

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Skips whitespace (space, tab, line feed, carriage return) and returns the next byte, or -1
  // at the end of the text. Does not consume the byte.
  int peek() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
        return static_cast<unsigned char>(c);
      }
      ++pos_;
    }
    return -1;
  }
  void advance() { ++pos_; }
  std::size_t offset() const { return pos_; }
  std::string_view text() const { return text_; }

  // --- Faults. Each returns false so a reader can write `return r.fail_past(...)`. Only the
  // first fault is kept.
  // At the current offset (just past what was consumed).
  bool fail_here(std::string_view message);
  // Just past the byte the reader is looking at, or the end of the text.
  bool fail_past(std::string_view message);
  bool fail_at(std::size_t offset, std::string_view message);
  bool failed() const { return failed_; }
  // The fault with its line and column; meaningful only after a failure.
  ReadError error() const;
  std::size_t error_offset() const { return error_offset_; }

  // From now on a string whose bytes are not valid UTF-8 is refused with "invalid unicode
  // code point" just past its closing quote (the control channel reads its requests so).
  void require_valid_utf8() { require_utf8_ = true; }

  // --- Tokens, called with the reader looking at their first byte (after `peek`).
  // A string; the view stays valid until the next string is read.
  bool read_string(std::string_view& out);
  // A number starting with `-` or a digit, classed.
  bool read_number(JsonNumber& out);
  // `true`, `false` or `null`: `rest` is the word without its first byte, which is consumed
  // here.
  bool read_word(std::string_view rest);
  // Reads past one well-formed value of any shape and depth; nesting is kept in a byte stack,
  // not on the call stack.
  bool skip_value();
  // Reads past one value as reading it whole would check it (escapes decoded, lone surrogates
  // and numbers beyond a double refused) without keeping it; iterative like `skip_value`.
  bool check_value();
  // After an object's key: the colon, or "expected `:`".
  bool read_colon();

  // --- Walking containers whose opening byte was consumed; `first` starts true.
  // Sets `more` when another element follows (the reader then looks at it) and clears it at
  // the closing bracket, which stays unconsumed.
  bool next_element(bool& first, bool& more);
  // Where an array must close: consumes the bracket, or refuses what stands there instead
  // ("trailing characters", "trailing comma", "EOF while parsing a list").
  bool end_array();
  // Sets `more` and reads the next member's key (escapes decoded; valid until the next string
  // is read), leaving the colon unread; clears `more` at the closing brace, left unconsumed.
  bool next_key(bool& first, bool& more, std::string_view& key);

  // Reads the value the reader is looking at only to name it, then refuses it with
  // "invalid type: {found}, expected {expected}" (positioned as the value's kind requires), or
  // with the syntax fault met while reading it.
  bool invalid_type(std::string_view expected);
  // "invalid value: {found}, expected {expected}" at the current offset.
  bool invalid_value(const JsonNumber& found, std::string_view expected);

  // At the end of the document: only whitespace may remain ("trailing characters").
  bool finish();

 private:
  bool read_escape();
  bool skip_escape();
  bool skip_string();
  bool skip_number();
  bool scan_number(JsonNumber& out, bool check_range);
  bool read_hex4(std::uint32_t& out);
  bool skip_member_key(bool whole);
  bool pass_value(bool whole);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string scratch_;
  std::string frames_;
  bool failed_ = false;
  bool require_utf8_ = false;
  std::size_t error_offset_ = 0;
  std::string error_message_;
};

// A reading error at a byte offset of a text.
ReadError make_read_error(std::string_view text, std::size_t offset, std::string message);

// The refusal texts that name keys, values and records, for every reader over this layer
// (records, and the control channel's requests). `found` is a found-value name as
// `JsonNumber::describe`, `describe_string` or `describe_found` give it.
std::string missing_field_message(std::string_view key);
std::string duplicate_field_message(std::string_view key);
std::string invalid_type_message(std::string_view found, std::string_view expected);
std::string invalid_value_message(std::string_view found, std::string_view expected);
// "unknown variant `{}`, expected {}" listing `texts` in order: one alone, two joined by "or",
// three or more after "one of ".
std::string unknown_variant_message(std::string_view text, std::span<const std::string_view> texts);

}  // namespace yavorn::wire
