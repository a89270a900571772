#pragma once
// The error every fallible operation of the binding returns.

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "host/common/codes.h"

namespace yavorn::cfapi {

class CfError {
 public:
  enum class Kind { Call, Io, Message };

  // A failed platform call: its fixed name, its HRESULT and the system's description.
  static CfError call(std::string operation, std::int32_t hresult, std::string message);
  // A failed call by its HRESULT, described by the system (trailing blanks and line breaks
  // removed).
  static CfError from_hresult(std::string_view operation, std::int32_t hresult);
  // A failed call that reported a Win32 error code (HRESULT_FROM_WIN32 of it).
  static CfError from_win32(std::string_view operation, std::uint32_t code);
  static CfError io(host::IoError error);
  static CfError message(std::string text);

  Kind kind() const { return kind_; }
  // Call form only.
  const std::string& operation() const { return operation_; }
  std::int32_t hresult() const { return hresult_; }
  // Io form only.
  const host::IoError& io_error() const { return io_; }
  // The system's description (Call) or the binding's own text (Message).
  const std::string& text() const { return text_; }

  std::string display() const;

 private:
  Kind kind_ = Kind::Message;
  std::string operation_;
  std::int32_t hresult_ = 0;
  host::IoError io_;
  std::string text_;
};

// What every fallible binding operation returns.
template <class T>
using CfResult = tl::expected<T, CfError>;

}  // namespace yavorn::cfapi
