// The token exchange and the stored credential: the request body, both answers, and the
// credential's text written and read back.

#include "wire/token.h"

#include <gtest/gtest.h>

#include "wire/record_reader.h"
#include "wire_test_support.h"

namespace yavorn::wire {
namespace {

using test::check_reads;
using test::ReadCase;

TEST(TokenAnswers, GrantedAnswersReadWithTheirRefusals) {
  // Each outcome is either a record or a text, and the type of the initialiser picks which: a
  // string literal becomes the refusal expected from check_reads. An empty `refresh_token` counts
  // as present, and a null `scope` reads the same as a missing one. `expires_in` must be written
  // as an integer: `3.6e3` is refused as a floating point number although its value is whole. A
  // minus sign gives "invalid value" rather than "invalid type", because -1 is an integer outside
  // the unsigned range.
  const ReadCase<TokenResponse> cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_in":3600})",
       TokenResponse{"a", "r", 3600, std::nullopt}},
      {R"({"scope":null,"expires_in":0,"refresh_token":"","access_token":"a","token_type":"Bearer"})",
       TokenResponse{"a", "", 0, std::nullopt}},
      {R"({"access_token":"a","refresh_token":"r","expires_in":1,"scope":"drive"})",
       TokenResponse{"a", "r", 1, "drive"}},
      {R"(["a","r",1])", TokenResponse{"a", "r", 1, std::nullopt}},
      {R"(["a","r",1,null])", TokenResponse{"a", "r", 1, std::nullopt}},
      {R"(["a","r",1,"s"])", TokenResponse{"a", "r", 1, "s"}},
      {R"(["a","r"])",
       "invalid length 2, expected struct TokenResponse with 4 elements at line 1 column 9"},
      {R"(["a","r",1,"s",2])", "trailing characters at line 1 column 16"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 55"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":3600.5})",
       "invalid type: floating point `3600.5`, expected u64 at line 1 column 59"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":3.6e3})",
       "invalid type: floating point `3600.0`, expected u64 at line 1 column 58"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":"3600"})",
       R"(invalid type: string "3600", expected u64 at line 1 column 59)"},
      {R"({"access_token":"a","expires_in":1})",
       "missing field `refresh_token` at line 1 column 35"},
      {R"({"refresh_token":"r"})", "missing field `access_token` at line 1 column 21"},
  };
  check_reads(cases);
}

TEST(TokenAnswers, RefusedAnswersReadWithTheirRefusals) {
  // Only `error` is required, so a one-element array is enough, while an empty one fails at length
  // 0. The unknown `hint` is skipped even though it holds an object.
  const ReadCase<OauthError> cases[] = {
      {R"({"error":"invalid_grant","error_description":null})",
       OauthError{"invalid_grant", std::nullopt}},
      {R"({"error_description":"expired","error":"invalid_grant","hint":{}})",
       OauthError{"invalid_grant", "expired"}},
      {R"(["invalid_grant"])", OauthError{"invalid_grant", std::nullopt}},
      {"[]", "invalid length 0, expected struct OauthError with 2 elements at line 1 column 2"},
      {R"({"error_description":"x"})", "missing field `error` at line 1 column 25"},
      {R"({"error":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
  };
  check_reads(cases);
}

TEST(TokenRequest, BodyCarriesAllThreeKeysInByteOrder) {
  // Both arguments are strings, so swapping them would still compile; the distinct values here
  // catch that. `grant_type` is fixed by the writer.
  EXPECT_EQ(write_token_request_body("client-1", "rt-1"),
            R"({"client_id":"client-1","grant_type":"refresh_token","refresh_token":"rt-1"})");
  // Empty values are still written, never left out.
  EXPECT_EQ(write_token_request_body("", ""),
            R"({"client_id":"","grant_type":"refresh_token","refresh_token":""})");
  // The quote, the backslash and the line feed each need an escape. The value `r`, backslash, line
  // feed comes out as `r\\\n`, where the last two characters are the escape and not a raw line
  // break.
  EXPECT_EQ(write_token_request_body("c\"", "r\\\n"),
            R"({"client_id":"c\"","grant_type":"refresh_token","refresh_token":"r\\\n"})");
}

TEST(StoredCredentialText, IsWrittenInDeclaredOrderAndReadsBack) {
  const StoredCredential plain{"client-1", "rt-1", "https://api.example.test/"};
  // The order here is that of the fields, unlike the request body: sorted by bytes, `apiBase`
  // would come first.
  EXPECT_EQ(
      write_stored_credential(plain),
      R"({"clientId":"client-1","refreshToken":"rt-1","apiBase":"https://api.example.test/"})");

  // The explicit length of 5 keeps the NUL and the 0x01 after it. The token adds a two-byte UTF-8
  // character and a line feed, and the base is empty, so reading back has to restore escaped,
  // multi-byte and empty values alike.
  const StoredCredential awkward{std::string("c\"\\\0\x01", 5), "r\xC3\xA9\n", ""};
  const auto back = read_stored_credential(write_stored_credential(awkward));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, awkward);
}

TEST(StoredCredentialText, ReadsEitherFormAndRefusesDamage) {
  const std::pair<const char*, std::optional<StoredCredential>> read[] = {
      {R"({"apiBase":"b","refreshToken":"r","clientId":"c","savedAt":[1,{"x":null}]})",
       StoredCredential{"c", "r", "b"}},
      {R"(["c","r","b"])", StoredCredential{"c", "r", "b"}},
  };
  // Each row holds a credential, which is why `expected` is dereferenced without a check; an empty
  // optional added to the table would be undefined behaviour here.
  for (const auto& [text, expected] : read) {
    const auto credential = read_stored_credential(text);
    ASSERT_TRUE(credential) << text << ": " << credential.error().message();
    EXPECT_EQ(*credential, *expected);
  }
  // In the last row the bad byte is character 15 and the report names 16, the closing quote, so
  // the position is where the string ends and not where the byte stands.
  const std::pair<std::string, const char*> refused[] = {
      {R"({"clientId":"c","refreshToken":"r"})", "missing field `apiBase` at line 1 column 35"},
      {R"({"clientId":1,"refreshToken":"r","apiBase":"b"})",
       "invalid type: integer `1`, expected a string at line 1 column 13"},
      {R"(["c","r"])",
       "invalid length 2, expected struct StoredCredential with 3 elements at line 1 column 9"},
      {"", "EOF while parsing a value at line 1 column 0"},
      // The agent writes this text as UTF-8, so bytes that are not mean damage.
      {"{\"clientId\":\"c\xFF\",\"refreshToken\":\"r\",\"apiBase\":\"b\"}",
       "invalid unicode code point at line 1 column 16"},
  };
  for (const auto& [text, message] : refused) {
    const auto credential = read_stored_credential(text);
    ASSERT_FALSE(credential) << text;
    EXPECT_EQ(credential.error().kind(), EngineError::Kind::Decode);
    EXPECT_EQ(credential.error().message(), message);
    // message() is the reader's text alone, and display() puts the kind in front of it.
    EXPECT_EQ(credential.error().display(), std::string("decode: ") + message);
  }
}

}  // namespace
}  // namespace yavorn::wire
