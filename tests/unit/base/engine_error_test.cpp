/*
 * Pins the wording and the classification of EngineError together with the CfError and IoError
 * values it can wrap. The display tests compare whole strings, so a changed word or separator in
 * any layer fails here. The classification tests build errors from raw codes and ask is_in_use()
 * and is_not_found(), whose answers depend on the code and on the layer that carries it, not on
 * the message. The last test covers the errno translation that supplies such codes on Linux.
 */
#include "base/engine_error.h"

#include <gtest/gtest.h>

namespace yavorn {
namespace {

using cfapi::CfError;

struct DisplayCase {
  EngineError error;
  std::string text;
};

// Prefixes stack as errors are nested: the "gone" IoError inside a CfError inside an EngineError
// reads "platform: io: gone". An IoError made by other() has no code and so gets no "(os error N)"
// suffix, while code 32 does. EngineError::other() adds no prefix at all.
TEST(EngineErrorDisplay, EveryKindHasItsText) {
  const DisplayCase cases[] = {
      {EngineError::no_credential(),
       "no credential - the desktop app has not signed this engine in"},
      {EngineError::signed_out(), "signed out - the credential was revoked or has expired"},
      {EngineError::forbidden("not yours"), "forbidden: not yours"},
      {EngineError::access_withdrawn("not_a_member", "gone"),
       "access withdrawn (not_a_member): gone"},
      {EngineError::not_found(), "not found"},
      {EngineError::conflict("stale version"), "conflict: stale version"},
      {EngineError::server(413, "too large"), "server answered 413: too large"},
      {EngineError::http("connection refused"), "http: connection refused"},
      {EngineError::decode("expected value at line 1 column 1"),
       "decode: expected value at line 1 column 1"},
      {EngineError::store("database is locked"), "store: database is locked"},
      {EngineError::keyring("no vault"), "keyring: no vault"},
      {EngineError::io(host::IoError::other("broken")), "io: broken"},
      {EngineError::io(host::IoError{32, "in use"}), "io: in use (os error 32)"},
      {EngineError::platform(CfError::message("placeholder state is invalid")),
       "platform: placeholder state is invalid"},
      {EngineError::platform(CfError::call("CfSetPinState", static_cast<std::int32_t>(0x80070005u),
                                           "Access is denied.")),
       "platform: CfSetPinState: HRESULT 0x80070005: Access is denied."},
      {EngineError::platform(CfError::io(host::IoError::other("gone"))), "platform: io: gone"},
      {EngineError::other("parent unknown"), "parent unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

// Adding a kind before Other without explicit values moves Other off 13 and fails here; appending
// one after it does not.
TEST(EngineErrorDisplay, KindsKeepTheirDeclaredOrder) {
  EXPECT_EQ(static_cast<int>(EngineError::Kind::NoCredential), 0);
  EXPECT_EQ(static_cast<int>(EngineError::Kind::Server), 6);
  EXPECT_EQ(static_cast<int>(EngineError::Kind::Platform), 12);
  EXPECT_EQ(static_cast<int>(EngineError::Kind::Other), 13);
}

TEST(EngineErrorDisplay, FormatsThroughFmt) {
  EXPECT_EQ(fmt::format("[{}]", EngineError::not_found()), "[not found]");
}

TEST(CfErrorDisplay, HresultIsEightUpperCaseDigits) {
  EXPECT_EQ(CfError::call("X", 0, "ok").display(), "X: HRESULT 0x00000000: ok");
  // The code is held as a signed 32-bit value and is negative here, so display() has to print its
  // bit pattern rather than a minus sign. Small codes are padded with zeros: 0x1a becomes
  // 0x0000001A.
  EXPECT_EQ(CfError::call("X", static_cast<std::int32_t>(0xc000cf14u), "m").display(),
            "X: HRESULT 0xC000CF14: m");
  EXPECT_EQ(CfError::call("X", 0x1a, "m").display(), "X: HRESULT 0x0000001A: m");
}

TEST(CfErrorDisplay, FromHresultTakesTheSystemTextWithoutTrailingBreaks) {
  // The Win32 code is 32, or 0x20, and from_win32 places it in the Win32 facility: 0x80070000 +
  // 0x20 = 0x80070020.
  const auto e = CfError::from_win32("CreateFileW", host::ERROR_SHARING_VIOLATION);
  EXPECT_EQ(e.hresult(), static_cast<std::int32_t>(0x80070020u));
  EXPECT_EQ(e.display(),
            "CreateFileW: HRESULT 0x80070020: The process cannot access the file because it is "
            "being used by another process.");
}

// Takes the code unsigned so the tests can write HRESULTs with the top bit set, then casts it to
// the signed type CfError stores. Operation and message are fixed filler, leaving the code as the
// only thing that can change an answer.
EngineError platform_call(std::uint32_t hresult) {
  return EngineError::platform(CfError::call("Op", static_cast<std::int32_t>(hresult), "m"));
}

// Each code appears twice, the second time with bit 0x10000000 set: 0x80070020 and 0x90070020,
// 0xC000CF14 and 0xD000CF14.
TEST(EngineErrorTests, InUseByHresultPlainAndWithFacilityBit) {
  const std::uint32_t in_use[] = {0x80070020, 0x90070020, 0x80070322, 0x90070322,
                                  0xC000CF14, 0xD000CF14, 0xC000CF08, 0xD000CF08};
  for (auto code : in_use) EXPECT_TRUE(platform_call(code).is_in_use()) << std::hex << code;
  // These are near misses. A bare 0x20 is not an HRESULT-wrapped 32, and 0x80070021 wraps 33,
  // which counts as in use only when it arrives as an IoError code.
  const std::uint32_t not_in_use[] = {0x80070021, 0x80070005, 0xC000CF15, 0x00000020, 0};
  for (auto code : not_in_use) EXPECT_FALSE(platform_call(code).is_in_use()) << std::hex << code;
}

TEST(EngineErrorTests, InUseByOsCodeOnlyWhenTheSystemGaveOne) {
  EXPECT_TRUE(EngineError::io(host::IoError::from_win32(32)).is_in_use());
  EXPECT_TRUE(EngineError::io(host::IoError::from_win32(33)).is_in_use());
  EXPECT_FALSE(EngineError::io(host::IoError::from_win32(5)).is_in_use());
  EXPECT_FALSE(EngineError::io(host::IoError::other("sharing violation")).is_in_use());
  // An IoError inside a platform error is judged by its own Win32 code, just as when EngineError
  // holds it directly.
  EXPECT_TRUE(EngineError::platform(CfError::io(host::IoError::from_win32(33))).is_in_use());
  EXPECT_FALSE(EngineError::platform(CfError::message("in use")).is_in_use());
  EXPECT_FALSE(EngineError::other("in use").is_in_use());
}

TEST(EngineErrorTests, ErrnoOfABrokenPipeIsNotASharingViolation) {
  // errno 32 is EPIPE on Linux; only the host's Win32 code may say "in use".
  EXPECT_FALSE(EngineError::io(host::IoError::from_errno(EPIPE)).is_in_use());
  EXPECT_TRUE(EngineError::io(host::IoError::from_errno(EBUSY)).is_in_use());
}

// is_not_found() looks at the HRESULT of a platform call and nothing else. Win32 code 2 in an
// IoError gives false, wrapped or not, and so does the error built by EngineError::not_found(), so
// callers cannot use it to test for that kind.
TEST(EngineErrorTests, NotFoundOnlyForPlatformCallCodes) {
  for (auto code : {0x80070002u, 0x90070002u, 0x80070003u, 0x90070003u, 0x80070178u, 0x90070178u}) {
    EXPECT_TRUE(platform_call(code).is_not_found()) << std::hex << code;
  }
  EXPECT_FALSE(platform_call(0x80070005u).is_not_found());
  EXPECT_FALSE(EngineError::io(host::IoError::from_win32(2)).is_not_found());
  EXPECT_FALSE(EngineError::platform(CfError::io(host::IoError::from_win32(2))).is_not_found());
  EXPECT_FALSE(EngineError::not_found().is_not_found());
}

TEST(IoErrorCodes, ErrnoMapsToExplicitWin32Codes) {
  struct Case {
    int err;
    // Changes EEXIST only in the sense shown below: 80 when a new file was being created, 183
    // otherwise.
    bool creating_new;
    // Separates the two meanings of ENOENT: 2 when the file itself is missing, 3 when its parent
    // folder is.
    bool parent_missing;
    std::uint32_t code;
  };
  const Case cases[] = {
      {ENOENT, false, false, 2}, {ENOENT, false, true, 3},       {ENOTDIR, false, false, 3},
      {EACCES, false, false, 5}, {EPERM, false, false, 5},       {EEXIST, false, false, 183},
      {EEXIST, true, false, 80}, {ENOTEMPTY, false, false, 145},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::IoError::from_errno(c.err, c.creating_new, c.parent_missing).code, c.code)
        << c.err;
  }
}

}  // namespace
}  // namespace yavorn
