/*
 * Builds the agent's error values and answers questions about them. Each factory sets the kind and
 * fills just the fields that kind uses, leaving the rest at their defaults, so the kind has to be
 * checked before another field means anything. The display text is put together on request from
 * those fields, while the two cause tests look past the kind into the nested host or cfapi error.
 */
#include "base/engine_error.h"

namespace yavorn {

namespace {

// Each code counts plain and with the NTSTATUS facility bit (28) set.
bool hresult_in(std::int32_t hresult, std::initializer_list<std::uint32_t> codes) {
  // The cast makes the signed value comparable with the unsigned codes, and clearing bit 28 folds
  // both forms into one: 0xD000CF14 becomes 0xC000CF14. The listed codes must have that bit clear
  // themselves, or they could never match.
  const auto plain = static_cast<std::uint32_t>(hresult) & ~0x10000000u;
  for (const auto code : codes) {
    if (plain == code) return true;
  }
  return false;
}

// An error that carries no code counts as not in use.
bool os_code_in_use(const host::IoError& error) {
  return error.code && (*error.code == host::ERROR_SHARING_VIOLATION ||
                        *error.code == host::ERROR_LOCK_VIOLATION);
}

}  // namespace

EngineError EngineError::forbidden(std::string message) {
  EngineError e(Kind::Forbidden);
  e.message_ = std::move(message);
  return e;
}

EngineError EngineError::access_withdrawn(std::string code, std::string message) {
  EngineError e(Kind::AccessWithdrawn);
  e.code_ = std::move(code);
  e.message_ = std::move(message);
  return e;
}

EngineError EngineError::conflict(std::string message) {
  EngineError e(Kind::Conflict);
  e.message_ = std::move(message);
  return e;
}

EngineError EngineError::server(std::uint16_t status, std::string message) {
  EngineError e(Kind::Server);
  e.status_ = status;
  e.message_ = std::move(message);
  return e;
}

EngineError EngineError::http(std::string text) {
  EngineError e(Kind::Http);
  e.message_ = std::move(text);
  return e;
}

// Builds on the one-argument form, whose own results keep the defaults: no connection failure and
// no URL.
EngineError EngineError::http(std::string text, bool connect_failed,
                              std::optional<std::string> url) {
  EngineError e = http(std::move(text));
  e.connect_failed_ = connect_failed;
  e.url_ = std::move(url);
  return e;
}

EngineError EngineError::decode(std::string text) {
  EngineError e(Kind::Decode);
  e.message_ = std::move(text);
  return e;
}

EngineError EngineError::store(std::string text) {
  EngineError e(Kind::Store);
  e.message_ = std::move(text);
  return e;
}

EngineError EngineError::keyring(std::string text) {
  EngineError e(Kind::Keyring);
  e.message_ = std::move(text);
  return e;
}

EngineError EngineError::io(host::IoError error) {
  EngineError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}

EngineError EngineError::platform(cfapi::CfError error) {
  EngineError e(Kind::Platform);
  e.cf_ = std::move(error);
  return e;
}

EngineError EngineError::other(std::string text) {
  EngineError e(Kind::Other);
  e.message_ = std::move(text);
  return e;
}

std::string EngineError::display() const {
  // Io and Platform leave message_ empty, so their text comes from the nested error. Without a
  // default label the compiler can warn about a kind that has no case.
  switch (kind_) {
    case Kind::NoCredential:
      return "no credential - the desktop app has not signed this engine in";
    case Kind::SignedOut:
      return "signed out - the credential was revoked or has expired";
    case Kind::Forbidden:
      return fmt::format("forbidden: {}", message_);
    case Kind::AccessWithdrawn:
      return fmt::format("access withdrawn ({}): {}", code_, message_);
    case Kind::NotFound:
      return "not found";
    case Kind::Conflict:
      return fmt::format("conflict: {}", message_);
    case Kind::Server:
      return fmt::format("server answered {}: {}", status_, message_);
    case Kind::Http:
      return fmt::format("http: {}", message_);
    case Kind::Decode:
      return fmt::format("decode: {}", message_);
    case Kind::Store:
      return fmt::format("store: {}", message_);
    case Kind::Keyring:
      return fmt::format("keyring: {}", message_);
    case Kind::Io:
      return fmt::format("io: {}", io_.display());
    case Kind::Platform:
      return fmt::format("platform: {}", cf_.display());
    case Kind::Other:
      return message_;
  }
  return message_;
}

// The condition can arrive as a host error, as a host error inside a cfapi error, or as an
// HRESULT, so each form has its own test.
bool EngineError::is_in_use() const {
  if (kind_ == Kind::Io) return os_code_in_use(io_);
  if (kind_ != Kind::Platform) return false;
  switch (cf_.kind()) {
    case cfapi::CfError::Kind::Call:
      return hresult_in(cf_.hresult(), {0x80070020u, 0x80070322u, 0xC000CF14u, 0xC000CF08u});
    case cfapi::CfError::Kind::Io:
      return os_code_in_use(cf_.io_error());
    case cfapi::CfError::Kind::Message:
      return false;
  }
  return false;
}

// Looks only at HRESULTs of cfapi calls: an error made by not_found() answers false here.
bool EngineError::is_not_found() const {
  return kind_ == Kind::Platform && cf_.kind() == cfapi::CfError::Kind::Call &&
         hresult_in(cf_.hresult(), {0x80070002u, 0x80070003u, 0x80070178u});
}

}  // namespace yavorn
