#include "base/credential_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/common/codes.h"
#include "host/common/faults.h"
#include "host/user/credentials.h"
#include "host/user/named_mutex.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "wire/token.h"

namespace yavorn {

static void PrintTo(const StoredCredential& c, std::ostream* out) {
  *out << "{" << c.client_id << ", " << c.refresh_token << ", " << c.api_base << "}";
}

namespace {

constexpr char16_t kTarget[] = u"sync-engine.Yavorn Desktop Sync";

// A second process of this test program runs one store operation on the vault of the first
// (see ChildAct at the end of this file); these variables tell it which.
constexpr char kChildAction[] = "YAVORN_CREDENTIAL_CHILD";
constexpr char kChildState[] = "YAVORN_CREDENTIAL_CHILD_STATE";
constexpr char kChildClient[] = "YAVORN_CREDENTIAL_CHILD_CLIENT";
constexpr char kChildRefresh[] = "YAVORN_CREDENTIAL_CHILD_REFRESH";
constexpr char kChildBase[] = "YAVORN_CREDENTIAL_CHILD_BASE";
constexpr char kChildTimes[] = "YAVORN_CREDENTIAL_CHILD_TIMES";
constexpr char kResultPrefix[] = "credential-child: ";

StoredCredentialText wire_text() {
  return {wire::write_stored_credential, wire::read_stored_credential};
}

std::vector<std::uint8_t> utf16le(std::u16string_view text) {
  std::vector<std::uint8_t> out;
  for (const char16_t u : text) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

// Puts a blob into the agent's vault entry as another writer of the vault would.
void put_blob(std::vector<std::uint8_t> blob) {
  host::Credential c;
  c.type = host::CRED_TYPE_GENERIC;
  c.target_name = kTarget;
  c.user_name = u"sync-engine";
  c.persist = host::CRED_PERSIST_ENTERPRISE;
  c.credential_blob = std::move(blob);
  ASSERT_EQ(host::cred_write(c, 0), host::ERROR_SUCCESS);
}

std::optional<host::Credential> stored_entry() {
  auto c = host::cred_read(kTarget, host::CRED_TYPE_GENERIC, 0);
  if (!c) return std::nullopt;
  return *c;
}

std::string display(const Result<void>& r) {
  return r ? "" : r.error().display();
}
template <class T>
std::string display(const Result<T>& r) {
  return r ? "" : r.error().display();
}

// Each test gets a vault of its own.
class CredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("XDG_STATE_HOME")) saved_state_ = v;
    ::setenv("XDG_STATE_HOME", state_dir().c_str(), 1);
  }
  void TearDown() override {
    host::faults::clear();
    if (saved_state_) {
      ::setenv("XDG_STATE_HOME", saved_state_->c_str(), 1);
    } else {
      ::unsetenv("XDG_STATE_HOME");
    }
  }

  std::filesystem::path state_dir() const { return dir_.path() / "state"; }

  std::optional<StoredCredential> loaded() {
    auto got = store_.load();
    EXPECT_TRUE(got.has_value()) << display(got);
    return got ? *got : std::nullopt;
  }

  test::TempDir dir_;
  std::optional<std::string> saved_state_;
  KeyringCredentialStore store_{wire_text()};
};

const StoredCredential kFirst{"desktop", "rt-1", "https://api.example.com/"};
const StoredCredential kSecond{"desktop", "rt-2", "https://api.example.com/"};

TEST_F(CredentialStoreTest, NothingStoredLoadsAsNoneAndClearsAsSuccess) {
  EXPECT_EQ(loaded(), std::nullopt);
  EXPECT_TRUE(store_.clear().has_value());
  EXPECT_TRUE(store_.clear().has_value());
  EXPECT_EQ(loaded(), std::nullopt);
}

TEST_F(CredentialStoreTest, SavesTheJsonTextAsUtf16InTheAgentsEntry) {
  // Escapes, a two-byte letter and a character outside the basic plane.
  const StoredCredential credential{"d\u00e9sk\"top", "rt\\1\n\U0001F511", "https://h/"};
  ASSERT_TRUE(store_.save(credential).has_value());

  const auto entry = stored_entry();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->type, host::CRED_TYPE_GENERIC);
  EXPECT_EQ(entry->target_name, kTarget);
  EXPECT_EQ(entry->user_name, u"sync-engine");
  EXPECT_EQ(entry->target_alias, u"");
  EXPECT_FALSE(entry->comment.empty());
  EXPECT_EQ(entry->persist, host::CRED_PERSIST_ENTERPRISE);
  EXPECT_EQ(entry->flags, 0u);
  EXPECT_TRUE(entry->attributes.empty());
  // Declared key order, compact, no terminating zero.
  EXPECT_EQ(entry->credential_blob,
            utf16le(u"{\"clientId\":\"d\u00e9sk\\\"top\",\"refreshToken\":\"rt\\\\1\\n\U0001F511\","
                    u"\"apiBase\":\"https://h/\"}"));

  EXPECT_EQ(loaded(), credential);
  // A later save replaces it.
  ASSERT_TRUE(store_.save(kSecond).has_value());
  EXPECT_EQ(loaded(), kSecond);
  ASSERT_TRUE(store_.clear().has_value());
  EXPECT_EQ(loaded(), std::nullopt);
  EXPECT_FALSE(stored_entry().has_value());
}

TEST_F(CredentialStoreTest, LoadReadsEveryAcceptedForm) {
  const std::vector<std::u16string> texts = {
      u"{\"apiBase\":\"https://api.example.com/\",\"extra\":{\"a\":[1,{\"b\":null}]},"
      u"\"refreshToken\":\"rt-1\",\"clientId\":\"desktop\"}",
      u"[\"desktop\",\"rt-1\",\"https://api.example.com/\"]",
      u" \t\r\n{\"clientId\":\"desktop\",\"refreshToken\":\"rt-1\",\"apiBase\":\"https://"
      u"api.example.com/\"}\n",
  };
  for (const auto& text : texts) {
    put_blob(utf16le(text));
    EXPECT_EQ(loaded(), kFirst);
  }
}

TEST_F(CredentialStoreTest, LoadRefusesWhatDoesNotReadAndKeepsIt) {
  struct Case {
    std::vector<std::uint8_t> blob;
    std::string error;
  };
  const std::vector<Case> cases = {
      {utf16le(u"[\"desktop\",\"rt-1\"]"),
       "decode: invalid length 2, expected struct StoredCredential with 3 elements at line 1 "
       "column 18"},
      {utf16le(u"{\"clientId\":\"desktop\",\"refreshToken\":\"rt-1\"}"),
       "decode: missing field `apiBase` at line 1 column 44"},
      {utf16le(u"{\"clientId\":\"d\",\"refreshToken\":\"r\",\"apiBase\":\"b\"}x"),
       "decode: trailing characters at line 1 column 50"},
      {utf16le(u"{\"clientId\":1,\"refreshToken\":\"r\",\"apiBase\":\"b\"}"),
       "decode: invalid type: integer `1`, expected a string at line 1 column 13"},
      {utf16le(u"\"text\""),
       "decode: invalid type: string \"text\", expected struct StoredCredential at line 1 column "
       "6"},
      {{0x7B, 0x00, 0x7D}, "keyring: Data is not UTF-8 encoded"},
      // An unpaired surrogate.
      {utf16le(u"[\"a\",\"b\",\"\xD800\"]"), "keyring: Data is not UTF-8 encoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    put_blob(c.blob);
    const auto got = store_.load();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), c.error);
    // A credential that does not read stays where it is.
    const auto entry = stored_entry();
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->credential_blob, c.blob);
  }
}

// An API base with user information is never kept nor handed out, and the refusal never
// quotes it: the password would go out with every request and show in the status and log.
TEST_F(CredentialStoreTest, AnApiBaseWithUserInformationIsNeitherSavedNorLoaded) {
  const std::string refusal = "api base: an API base must not hold a user name or password";
  ASSERT_TRUE(store_.save(kFirst).has_value());
  const auto before = stored_entry()->credential_blob;
  for (const std::string base :
       {"https://user:s3cret@api.example.com/", "https://user@api.example.com/",
        "https://:s3cret@h/", "https://us%65r:s3cret@h/"}) {
    SCOPED_TRACE(base);
    const StoredCredential withheld{"desktop", "rt-9", base};
    const auto saved = store_.save(withheld);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(), refusal);
    const auto swapped = store_.save_if_current(kFirst, withheld);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().display(), refusal);
    EXPECT_EQ(stored_entry()->credential_blob, before) << "nothing stored";

    // One written by another writer of the vault is refused on loading, and stays.
    const auto text = wire::write_stored_credential(withheld);
    put_blob(utf16le(std::u16string(text.begin(), text.end())));
    const auto got = store_.load();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), refusal);
    EXPECT_TRUE(stored_entry().has_value());
    put_blob(before);
  }
  // No user information: kept as it is, an "@" elsewhere included.
  for (const std::string base : {"https://@api.example.com/", "https://h/a@b?c=d@e"}) {
    const StoredCredential fine{"desktop", "rt-1", base};
    ASSERT_TRUE(store_.save(fine).has_value()) << base;
    EXPECT_EQ(loaded(), fine);
  }
}

TEST_F(CredentialStoreTest, TheBlobMayHold1280Utf16CodeUnits) {
  const std::size_t overhead = wire::write_stored_credential({"", "", ""}).size();
  ASSERT_TRUE(store_.save(kFirst).has_value());

  // U+00E9 is two bytes of UTF-8 but one code unit; U+1F511 is four bytes and two units.
  std::u16string units;
  std::string token;
  while (units.size() + 2 <= 1280 - overhead) {
    units += u"\U0001F511";
    token += "\U0001F511";
  }
  if (units.size() < 1280 - overhead) {
    units += u"\u00e9";
    token += "\u00e9";
  }
  const StoredCredential full{"", token, ""};
  ASSERT_TRUE(store_.save(full).has_value()) << display(store_.save(full));
  EXPECT_EQ(stored_entry()->credential_blob.size(), 2560u);
  EXPECT_EQ(loaded(), full);

  ASSERT_TRUE(store_.save(kFirst).has_value());
  const StoredCredential one_more{"x", token, ""};
  const auto refused = store_.save(one_more);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::Keyring);
  EXPECT_EQ(refused.error().display(),
            "keyring: Attribute 'password encoded as UTF-16' is longer than platform limit of "
            "2560 chars");
  EXPECT_EQ(loaded(), kFirst);
}

TEST_F(CredentialStoreTest, VaultFailuresCarryTheirText) {
  struct Case {
    std::uint32_t code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {host::ERROR_NO_SUCH_LOGON_SESSION,
       "keyring: Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION"},
      {host::ERROR_INVALID_FLAGS,
       "keyring: Platform secure storage failure: Windows ERROR_INVALID_FLAGS"},
      {host::ERROR_INVALID_PARAMETER,
       "keyring: Platform secure storage failure: Windows ERROR_INVALID_PARAMETER"},
      {host::ERROR_BAD_USERNAME,
       "keyring: Platform secure storage failure: Windows ERROR_BAD_USERNAME"},
      {host::ERROR_ACCESS_DENIED, "keyring: Platform secure storage failure: Windows error code 5"},
  };
  ASSERT_TRUE(store_.save(kFirst).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto code = host::hresult_from_win32(c.code);
    host::faults::inject("CredReadW", code);
    EXPECT_EQ(display(store_.load()), c.text);
    host::faults::inject("CredWriteW", code);
    EXPECT_EQ(display(store_.save(kSecond)), c.text);
    host::faults::inject("CredDeleteW", code);
    EXPECT_EQ(display(store_.clear()), c.text);
    EXPECT_EQ(loaded(), kFirst);
  }

  // Not-found from the vault is never a failure.
  host::faults::inject("CredReadW", host::hresult_from_win32(host::ERROR_NOT_FOUND));
  EXPECT_EQ(loaded(), std::nullopt);
  host::faults::inject("CredDeleteW", host::hresult_from_win32(host::ERROR_NOT_FOUND));
  EXPECT_TRUE(store_.clear().has_value());
  EXPECT_EQ(loaded(), kFirst);
}

TEST_F(CredentialStoreTest, WithoutAUserFolderThereIsNoVault) {
  ::unsetenv("XDG_STATE_HOME");
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", "relative/home", 1);
  const std::string text =
      "keyring: Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION";
  EXPECT_EQ(display(store_.load()), text);
  EXPECT_EQ(display(store_.save(kFirst)), text);
  EXPECT_EQ(display(store_.clear()), text);
  EXPECT_EQ(display(store_.save_if_current(kFirst, kSecond)), text);
  ::setenv("HOME", home.c_str(), 1);
}

// --- compare-and-write ------------------------------------------------------------------

TEST_F(CredentialStoreTest, SaveIfCurrentWritesOnlyOverTheExpectedCredential) {
  const StoredCredential signed_in_again{"desktop", "rt-new-sign-in", "https://other.example/"};
  struct Case {
    std::string what;
    std::optional<StoredCredential> stored;
    bool written;
  };
  const std::vector<Case> cases = {
      {"the expected credential", kFirst, true},
      {"a newer sign-in", signed_in_again, false},
      {"the same client with another token", StoredCredential{"desktop", "rt-9", kFirst.api_base},
       false},
      {"after a sign-out", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(store_.clear().has_value());
    if (c.stored) {
      ASSERT_TRUE(store_.save(*c.stored).has_value());
    }
    const auto swapped = store_.save_if_current(kFirst, kSecond);
    ASSERT_TRUE(swapped.has_value()) << display(swapped);
    EXPECT_EQ(*swapped, c.written);
    EXPECT_EQ(loaded(), c.written ? std::optional(kSecond) : c.stored);
  }

  // A stored text that does not read is not the expected credential either.
  put_blob(utf16le(u"not json"));
  const auto over_garbage = store_.save_if_current(kFirst, kSecond);
  ASSERT_TRUE(over_garbage.has_value());
  EXPECT_FALSE(*over_garbage);
  EXPECT_EQ(stored_entry()->credential_blob, utf16le(u"not json"));
}

TEST_F(CredentialStoreTest, ClearIfCurrentDeletesOnlyTheExpectedCredential) {
  ASSERT_TRUE(store_.save(kSecond).has_value());
  const auto other = store_.clear_if_current(kFirst);
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(*other);
  EXPECT_EQ(loaded(), kSecond);

  const auto cleared = store_.clear_if_current(kSecond);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_TRUE(*cleared);
  EXPECT_EQ(loaded(), std::nullopt);

  const auto nothing = store_.clear_if_current(kSecond);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(*nothing);
}

TEST_F(CredentialStoreTest, CompareAndWriteFailuresWriteNothing) {
  ASSERT_TRUE(store_.save(kFirst).has_value());
  host::faults::inject("CredReadW", host::hresult_from_win32(host::ERROR_ACCESS_DENIED));
  EXPECT_EQ(display(store_.save_if_current(kFirst, kSecond)),
            "keyring: Platform secure storage failure: Windows error code 5");
  host::faults::inject("CredReadW", host::hresult_from_win32(host::ERROR_ACCESS_DENIED));
  EXPECT_EQ(display(store_.clear_if_current(kFirst)),
            "keyring: Platform secure storage failure: Windows error code 5");
  EXPECT_EQ(loaded(), kFirst);

  host::faults::inject("CredWriteW", host::hresult_from_win32(host::ERROR_ACCESS_DENIED));
  EXPECT_EQ(display(store_.save_if_current(kFirst, kSecond)),
            "keyring: Platform secure storage failure: Windows error code 5");
  host::faults::inject("CredDeleteW", host::hresult_from_win32(host::ERROR_ACCESS_DENIED));
  EXPECT_EQ(display(store_.clear_if_current(kFirst)),
            "keyring: Platform secure storage failure: Windows error code 5");
  EXPECT_EQ(loaded(), kFirst);

  // The length check applies as to a plain save.
  const StoredCredential huge{"", std::string(1300, 'x'), ""};
  EXPECT_EQ(store_.save_if_current(kFirst, huge).error().kind(), EngineError::Kind::Keyring);
  EXPECT_EQ(loaded(), kFirst);
}

StoredCredential counter(int n) {
  return {"desktop", std::to_string(n), "https://h/"};
}

// Adds one to the counter kept in the refresh token by read, compare-and-write, retry; gives
// the number of writes that claimed success.
int increment(CredentialStore& store, int times) {
  int won = 0;
  for (int i = 0; i < times;) {
    const auto current = store.load();
    if (!current || !*current) return -1;
    const int n = std::stoi((*current)->refresh_token);
    const auto swapped = store.save_if_current(**current, counter(n + 1));
    if (!swapped) return -1;
    if (*swapped) {
      ++won;
      ++i;
    }
  }
  return won;
}

// Without one lock around the check and the write, two writers that read the same credential
// would both succeed and one increment would be lost.
TEST_F(CredentialStoreTest, ConcurrentSwapsLoseNoUpdate) {
  ASSERT_TRUE(store_.save(counter(0)).has_value());
  constexpr int kThreads = 4;
  constexpr int kTimes = 10;
  std::vector<int> won(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        KeyringCredentialStore own{wire_text()};
        won[t] = increment(own, kTimes);
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(won[t], kTimes) << t;
  EXPECT_EQ(loaded(), counter(kThreads * kTimes));
}

// Every writer of the user, whatever its process, takes the same named mutex; a holder of it
// keeps the store's writes waiting. The holder notes its release just before it releases, so
// a write that did not wait finds no note.
TEST_F(CredentialStoreTest, WritesWaitForTheUsersCredentialMutex) {
  ASSERT_TRUE(store_.save(kFirst).has_value());
  const struct {
    const char* name;
    std::function<bool(KeyringCredentialStore&)> write;
  } cases[] = {
      {"save", [](KeyringCredentialStore& s) { return s.save(kSecond).has_value(); }},
      {"save_if_current",
       [](KeyringCredentialStore& s) {
         return s.save_if_current(kSecond, kFirst).value_or(false);
       }},
      {"clear_if_current",
       [](KeyringCredentialStore& s) { return s.clear_if_current(kFirst).value_or(false); }},
      {"clear", [](KeyringCredentialStore& s) { return s.clear().has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = host::NamedMutex::acquire("Local\\yavorn-sync.credential-store");
    ASSERT_TRUE(held);
    std::atomic<bool> released{false};
    std::atomic<bool> written_after_release{false};
    std::atomic<bool> written{false};
    std::jthread writer([&] {
      KeyringCredentialStore own{wire_text()};
      written = c.write(own);
      written_after_release = released.load();
    });
    // Time for a write that does not wait to finish first (never needed for passing).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    released = true;
    held->release();
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_TRUE(written_after_release.load());
  }
  EXPECT_EQ(loaded(), std::nullopt);
}

// --- across processes ---------------------------------------------------------------------

class CredentialStoreProcessTest : public CredentialStoreTest {
 protected:
  // Runs one operation in a second process of this program, on this test's vault.
  test::Child start_child(const std::string& action, const StoredCredential& credential = {},
                          int times = 0) {
    test::ProcessOptions options;
    options.args = {"--gtest_filter=CredentialStoreChild.Act"};
    options.env = {{kChildAction, action},
                   {kChildState, state_dir().string()},
                   {kChildClient, credential.client_id},
                   {kChildRefresh, credential.refresh_token},
                   {kChildBase, credential.api_base},
                   {kChildTimes, std::to_string(times)}};
    return test::Child(std::filesystem::read_symlink("/proc/self/exe").string(), options);
  }

  // The child's report line, without its prefix; empty when it wrote none.
  static std::string result_of(test::Child& child) {
    const test::ProcessResult result = child.wait(std::chrono::seconds(30));
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    for (std::size_t at = 0; at < result.out.size();) {
      const std::size_t end = result.out.find('\n', at);
      const std::string line = result.out.substr(at, end == std::string::npos ? end : end - at);
      if (line.rfind(kResultPrefix, 0) == 0) return line.substr(sizeof kResultPrefix - 1);
      if (end == std::string::npos) break;
      at = end + 1;
    }
    ADD_FAILURE() << "no report from the child: " << result.out << result.err;
    return {};
  }

  std::string run_child(const std::string& action, const StoredCredential& credential = {}) {
    test::Child child = start_child(action, credential);
    return result_of(child);
  }
};

TEST_F(CredentialStoreProcessTest, SaveLoadAndClearReachAnotherProcess) {
  EXPECT_EQ(run_child("load"), "none");

  ASSERT_EQ(run_child("save", kFirst), "ok");
  EXPECT_EQ(loaded(), kFirst);

  ASSERT_TRUE(store_.save(kSecond).has_value());
  EXPECT_EQ(run_child("load"), "desktop rt-2 https://api.example.com/");

  ASSERT_EQ(run_child("clear"), "ok");
  EXPECT_EQ(loaded(), std::nullopt);
  EXPECT_EQ(run_child("load"), "none");
}

TEST_F(CredentialStoreProcessTest, SwapsOfTwoProcessesLoseNoUpdate) {
  ASSERT_TRUE(store_.save(counter(0)).has_value());
  constexpr int kTimes = 12;
  test::Child first = start_child("increment", {}, kTimes);
  test::Child second = start_child("increment", {}, kTimes);
  EXPECT_EQ(result_of(first), std::to_string(kTimes));
  EXPECT_EQ(result_of(second), std::to_string(kTimes));
  EXPECT_EQ(loaded(), counter(2 * kTimes));
}

// The child's side: registered only in a process started by the tests above, so an ordinary
// run holds no such test.
class ChildAct : public ::testing::Test {
 protected:
  void TestBody() override {
    // The test program's main pointed the state folder elsewhere; use the parent's vault.
    ::setenv("XDG_STATE_HOME", std::getenv(kChildState), 1);
    KeyringCredentialStore store{wire_text()};
    const std::string action = std::getenv(kChildAction);
    const StoredCredential credential{std::getenv(kChildClient), std::getenv(kChildRefresh),
                                      std::getenv(kChildBase)};
    std::string report;
    if (action == "load") {
      const auto got = store.load();
      ASSERT_TRUE(got.has_value()) << display(got);
      report =
          *got ? (*got)->client_id + " " + (*got)->refresh_token + " " + (*got)->api_base : "none";
    } else if (action == "save") {
      const auto saved = store.save(credential);
      report = saved ? "ok" : display(saved);
    } else if (action == "clear") {
      const auto cleared = store.clear();
      report = cleared ? "ok" : display(cleared);
    } else if (action == "increment") {
      report = std::to_string(increment(store, std::stoi(std::getenv(kChildTimes))));
    }
    std::printf("%s%s\n", kResultPrefix, report.c_str());
    std::fflush(stdout);
  }
};

[[maybe_unused]] const bool kChildRegistered = [] {
  if (std::getenv(kChildAction) == nullptr) return false;
  ::testing::RegisterTest("CredentialStoreChild", "Act", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new ChildAct; });
  return true;
}();

}  // namespace
}  // namespace yavorn
