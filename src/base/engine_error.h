#pragma once
// The one error type of the agent. Every fallible operation returns Result<T>; the display
// text is the only form in which a failure leaves the process.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "cfapi/error.h"
#include "host/common/codes.h"

namespace yavorn {

class EngineError {
 public:
  // Declared in this order on purpose: the order is part of the design.
  enum class Kind : std::uint8_t {
    NoCredential,
    SignedOut,
    Forbidden,
    AccessWithdrawn,
    NotFound,
    Conflict,
    Server,
    Http,
    Decode,
    Store,
    Keyring,
    Io,
    Platform,
    Other,
  };

  static EngineError no_credential() { return EngineError(Kind::NoCredential); }
  static EngineError signed_out() { return EngineError(Kind::SignedOut); }
  static EngineError forbidden(std::string message);
  static EngineError access_withdrawn(std::string code, std::string message);
  static EngineError not_found() { return EngineError(Kind::NotFound); }
  static EngineError conflict(std::string message);
  static EngineError server(std::uint16_t status, std::string message);
  // The HTTP client's transport error, by its own text.
  static EngineError http(std::string text);
  // The same, telling whether the connection step failed (name resolution, TCP connect, TLS
  // handshake) and naming the URL of the failed request: the service client's unreachable test
  // reads both.
  static EngineError http(std::string text, bool connect_failed, std::optional<std::string> url);
  // The JSON reader's or writer's error, by its own text.
  static EngineError decode(std::string text);
  // The database library's error, by its own text.
  static EngineError store(std::string text);
  static EngineError keyring(std::string text);
  static EngineError io(host::IoError error);
  static EngineError platform(cfapi::CfError error);
  static EngineError other(std::string text);

  Kind kind() const { return kind_; }
  // The carried text: the message of Forbidden, AccessWithdrawn, Conflict and Server, the
  // library's text of Http, Decode and Store, the text of Keyring and Other.
  const std::string& message() const { return message_; }
  // AccessWithdrawn only.
  const std::string& code() const { return code_; }
  // Server only.
  std::uint16_t status() const { return status_; }
  // Http only: whether the connection step failed, and the request's URL when known.
  bool http_connect_failed() const { return connect_failed_; }
  const std::optional<std::string>& http_url() const { return url_; }
  // Io only.
  const host::IoError& io_error() const { return io_; }
  // Platform only.
  const cfapi::CfError& cf_error() const { return cf_; }

  std::string display() const;

  // The file is open or locked by another program.
  bool is_in_use() const;
  // A placeholder operation found no item at the path.
  bool is_not_found() const;

 private:
  explicit EngineError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string message_;
  std::string code_;
  std::uint16_t status_ = 0;
  bool connect_failed_ = false;
  std::optional<std::string> url_;
  host::IoError io_;
  cfapi::CfError cf_;
};

template <class T>
using Result = tl::expected<T, EngineError>;

// `return fail(EngineError::not_found());`
inline tl::unexpected<EngineError> fail(EngineError error) {
  return tl::unexpected<EngineError>(std::move(error));
}

}  // namespace yavorn

template <>
struct fmt::formatter<yavorn::EngineError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const yavorn::EngineError& e, Ctx& ctx) const {
    const std::string text = e.display();
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
