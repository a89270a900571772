/*
 * Builds errors of three forms and renders each as one line of text. The Win32 route becomes an
 * HRESULT first, then gets the system's description, and ends in the same call form. Fields that a
 * form does not use keep their defaults, so kind() tells which accessors mean something.
 */
#include "cfapi/error.h"

#include <fmt/format.h>

namespace yavorn::cfapi {

namespace {

std::string trim_trailing(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

CfError CfError::call(std::string operation, std::int32_t hresult, std::string message) {
  CfError e;
  e.kind_ = Kind::Call;
  e.operation_ = std::move(operation);
  e.hresult_ = hresult;
  e.text_ = std::move(message);
  return e;
}

CfError CfError::from_hresult(std::string_view operation, std::int32_t hresult) {
  return call(std::string(operation), hresult, trim_trailing(host::describe_hresult(hresult)));
}

CfError CfError::from_win32(std::string_view operation, std::uint32_t code) {
  return from_hresult(operation, host::hresult_from_win32(code));
}

CfError CfError::io(host::IoError error) {
  CfError e;
  e.kind_ = Kind::Io;
  e.io_ = std::move(error);
  return e;
}

CfError CfError::message(std::string text) {
  CfError e;
  e.kind_ = Kind::Message;
  e.text_ = std::move(text);
  return e;
}

std::string CfError::display() const {
  switch (kind_) {
    case Kind::Call:
      // The cast keeps the sign out of the hex text: -2147024891 prints as 0x80070005, not as a
      // negative number.
      return fmt::format("{}: HRESULT 0x{:08X}: {}", operation_,
                         static_cast<std::uint32_t>(hresult_), text_);
    case Kind::Io:
      return fmt::format("io: {}", io_.display());
    case Kind::Message:
      return text_;
  }
  // Reached only if kind_ holds a value outside the enumeration.
  return text_;
}

}  // namespace yavorn::cfapi
