// The binding's error and its display texts.
#include "cfapi/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "host/common/codes.h"

namespace yavorn::cfapi {
namespace {

TEST(CfErrorDisplay, ACallShowsItsOperationAndTheUnsignedHresult) {
  // The casts keep the bit pattern while making the value signed, because 0x80070005 is above the
  // largest positive 32-bit integer. The stored number is therefore negative, and display has to
  // print it as unsigned.
  const CfError e = CfError::from_hresult("CfSetPinState", static_cast<std::int32_t>(0x80070005u));
  EXPECT_EQ(e.kind(), CfError::Kind::Call);
  EXPECT_EQ(e.operation(), "CfSetPinState");
  EXPECT_EQ(e.hresult(), static_cast<std::int32_t>(0x80070005u));
  EXPECT_EQ(e.text(), "Access is denied.");
  EXPECT_EQ(e.display(), "CfSetPinState: HRESULT 0x80070005: Access is denied.");

  struct Case {
    std::int32_t hresult;
    const char* shown;
  };
  // The number is padded to eight upper-case hex digits, so 0x1A becomes 0x0000001A, and -1
  // becomes 0xFFFFFFFF with no minus sign. Zero is shown like the rest, not treated as a missing
  // code.
  const Case cases[] = {{0, "X: HRESULT 0x00000000: m"},
                        {-1, "X: HRESULT 0xFFFFFFFF: m"},
                        {0x1A, "X: HRESULT 0x0000001A: m"},
                        {static_cast<std::int32_t>(0xD000CF0Bu), "X: HRESULT 0xD000CF0B: m"}};
  for (const Case& c : cases) EXPECT_EQ(CfError::call("X", c.hresult, "m").display(), c.shown);
}

TEST(CfErrorDisplay, TheMessageIsTheSystemsTextOfTheCode) {
  // A cloud status in HRESULT form is described as the status without bit 28.
  const CfError pinned =
      CfError::from_hresult("CfDehydratePlaceholder", static_cast<std::int32_t>(0xD000CF15u));
  // Clearing bit 28 (0x10000000) turns 0xD000CF15 into 0xC000CF15, whose text is used. The number
  // shown stays the HRESULT that was passed in.
  EXPECT_EQ(pinned.display(),
            "CfDehydratePlaceholder: HRESULT 0xD000CF15: The operation cannot be performed on "
            "pinned cloud files.");
  // A Win32 code goes into the low 16 bits under 0x8007, so code 2 becomes 0x80070002.
  const CfError win32 = CfError::from_win32("SetNamedSecurityInfoW", host::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(win32.hresult(), static_cast<std::int32_t>(0x80070002u));
  EXPECT_EQ(
      win32.display(),
      "SetNamedSecurityInfoW: HRESULT 0x80070002: The system cannot find the file specified.");
  // A code without a system text falls back to its low word in decimal: 0x1234 is 4660.
  EXPECT_EQ(CfError::from_hresult("X", static_cast<std::int32_t>(0x80071234u)).text(),
            "Unknown error 4660");
}

TEST(CfErrorDisplay, IoAndOwnMessages) {
  const CfError io = CfError::io(host::IoError::from_errno(ENOENT));
  EXPECT_EQ(io.kind(), CfError::Kind::Io);
  // The errno is translated to a Win32 code, yet the display keeps the errno wording instead of
  // the system's sentence for that code.
  EXPECT_EQ(io.io_error().code, host::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(io.display(), "io: No such file or directory (os error 2)");
  // Without an OS code there is no number in brackets after the text.
  EXPECT_EQ(CfError::io(host::IoError::other("copy failed")).display(), "io: copy failed");

  const CfError own = CfError::message("placeholder state is invalid");
  EXPECT_EQ(own.kind(), CfError::Kind::Message);
  EXPECT_EQ(own.display(), "placeholder state is invalid");
}

}  // namespace
}  // namespace yavorn::cfapi
