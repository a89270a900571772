#include "base/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yavorn {
namespace {

Url parsed(std::string_view text) {
  auto url = Url::parse(text);
  EXPECT_TRUE(url.has_value()) << text << ": " << (url ? "" : url.error());
  return url ? *url : *Url::parse("http://failed.invalid/");
}

struct ParseCase {
  std::string input;
  std::string text;
};

TEST(Url, SerialisesValidUrlsInStandardForm) {
  const std::vector<ParseCase> cases = {
      // scheme and host lower-cased, an empty path shown as "/"
      {"https://api.example.com", "https://api.example.com/"},
      {"HTTPS://API.Example.COM/V1/", "https://api.example.com/V1/"},
      // default ports dropped, others kept
      {"http://example.com:80", "http://example.com/"},
      {"https://example.com:0443/x", "https://example.com/x"},
      {"https://example.com:80/x", "https://example.com:80/x"},
      {"http://example.com:8080/a", "http://example.com:8080/a"},
      {"http://example.com:/a", "http://example.com/a"},
      // surrounding blanks and controls trimmed, tabs and line breaks dropped
      {"  \x01http://exa\tmple.com/a\nb \r\n", "http://example.com/ab"},
      // dot segments, backslashes and missing or extra slashes of a special URL
      {"http://example.com/a/./b/../c", "http://example.com/a/c"},
      {"http://example.com/a/%2e%2E/b/.%2e/c/.", "http://example.com/c/"},
      {"http://example.com/..", "http://example.com/"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"http:example.com/x", "http://example.com/x"},
      {"http:///example.com/", "http://example.com/"},
      // user information
      {"http://user:pa:ss@example.com/", "http://user:pa%3Ass@example.com/"},
      {"http://a@b@example.com/", "http://a%40b@example.com/"},
      {"http://:secret@example.com/", "http://:secret@example.com/"},
      {"http://user:@example.com/", "http://user@example.com/"},
      // percent-encoding of path, query and fragment
      {"http://example.com/a b/\xC3\xA9", "http://example.com/a%20b/%C3%A9"},
      {"http://example.com/\"<>`{}", "http://example.com/%22%3C%3E%60%7B%7D"},
      {"http://example.com/!$&'()*+,;=:@~^|[]%2F", "http://example.com/!$&'()*+,;=:@~^|[]%2F"},
      {"http://example.com/p?q=a b'c\"<>{}`#f g`<{",
       "http://example.com/p?q=a%20b%27c%22%3C%3E{}`#f%20g%60%3C{"},
      {"http://example.com/p?#", "http://example.com/p?#"},
      {"http://example.com/\xff", "http://example.com/%EF%BF%BD"},
      // domains
      {"http://%41.Com/", "http://a.com/"},
      {"http://example.com./", "http://example.com./"},
      {"http://xn--bcher-kva.example/", "http://xn--bcher-kva.example/"},
      // IPv4, in every form the standard reads
      {"https://127.0.0.1:8443/", "https://127.0.0.1:8443/"},
      {"http://0x7F.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://192.168.1/", "http://192.168.0.1/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      // IPv6: lower case, the first longest run of zeros compressed
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[2001:DB8:0:0:0:0:0:1]/", "http://[2001:db8::1]/"},
      {"http://[0:0:1:0:0:0:0:0]/", "http://[0:0:1::]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},
      {"http://[1:2:3:4:5:6:7:0]/", "http://[1:2:3:4:5:6:7:0]/"},
      {"http://[0:0:0:0:0:0:0:0]/", "http://[::]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      // schemes other than http and https still parse
      {"ftp://files.example.com:21/x", "ftp://files.example.com/x"},
      {"ws://h:80/", "ws://h/"},
      {"file:///C:/x", "file:///C:/x"},
      {"file://localhost/etc/passwd", "file:///etc/passwd"},
      {"file:c|/x/../..", "file:///c:/"},
      {"file://server/share", "file://server/share"},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
      {"foo://Host:99/Path?Q", "foo://Host:99/Path?Q"},
      {"foo://", "foo://"},
      {"web+x:/.//b", "web+x:/.//b"},
      {"localhost:8080", "localhost:8080"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.input).text(), c.text) << c.input;
    // The standard form reads back as itself.
    EXPECT_EQ(parsed(c.text).text(), c.text) << c.text;
  }
}

struct ErrorCase {
  std::string input;
  std::string error;
};

TEST(Url, RefusesInvalidUrlsSayingWhy) {
  const std::vector<ErrorCase> cases = {
      {"", "relative URL without a base"},
      {"api.example.com/v1", "relative URL without a base"},
      {"/api/v1", "relative URL without a base"},
      {"1http://example.com/", "relative URL without a base"},
      {"//example.com/", "relative URL without a base"},
      {"http://", "empty host"},
      {"https:///", "empty host"},
      {"http://user@/x", "empty host"},
      {"http://:80/", "empty host"},
      {"http://?x", "empty host"},
      {"https://host:65536/", "invalid port number"},
      {"https://host:99999999999999999999/", "invalid port number"},
      {"https://host:8a/", "invalid port number"},
      {"https://host:-1/", "invalid port number"},
      {"http://exa mple.com/", "invalid domain character"},
      {"http://a%2Fb/", "invalid domain character"},
      {"http://ex%00ample/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"http://a<b/", "invalid domain character"},
      {"http://a|b/", "invalid domain character"},
      {"foo://a b/", "invalid domain character"},
      {"file://h:80/", "invalid domain character"},
      {"http://b\xC3\xBC"
       "cher.example/",
       "international domain names are not supported"},
      {"http://b%C3%BCcher.example/", "international domain names are not supported"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://256.1.1.1/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://1..2/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://4294967296/", "invalid IPv4 address"},
      {"http://foo.09/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[::1]x/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7]/", "invalid IPv6 address"},
      {"http://[::1::2]/", "invalid IPv6 address"},
      {"http://[:1]/", "invalid IPv6 address"},
      {"http://[1:]/", "invalid IPv6 address"},
      {"http://[12345::]/", "invalid IPv6 address"},
      {"http://[1.2.3.4]/", "invalid IPv6 address"},
      {"http://[::1.2.3]/", "invalid IPv6 address"},
      {"http://[::01.2.3.4]/", "invalid IPv6 address"},
      {"http://[::1.2.3.256]/", "invalid IPv6 address"},
      {"http://[g::]/", "invalid IPv6 address"},
      {"http://[fe80::1%25eth0]/", "invalid IPv6 address"},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.input);
    ASSERT_FALSE(url.has_value()) << c.input << " parsed as " << url->text();
    EXPECT_EQ(url.error(), c.error) << c.input;
  }
}

TEST(Url, ExposesItsComponents) {
  const Url url = parsed("HTTP://us%20er:p@ss@[0:0::1]:8080/a/b?c=d#e");
  EXPECT_EQ(url.scheme(), "http");
  EXPECT_EQ(url.username(), "us%20er");
  EXPECT_EQ(url.password(), "p%40ss");
  EXPECT_EQ(url.host_kind(), Url::HostKind::Ipv6);
  EXPECT_EQ(url.host(), "[::1]");
  EXPECT_EQ(url.port(), 8080);
  EXPECT_EQ(url.path(), "/a/b");
  EXPECT_EQ(url.query(), "c=d");
  EXPECT_EQ(url.fragment(), "e");
  EXPECT_EQ(url.text_without_fragment(), "http://us%20er:p%40ss@[::1]:8080/a/b?c=d");

  const Url plain = parsed("https://Example.com");
  EXPECT_EQ(plain.host_kind(), Url::HostKind::Domain);
  EXPECT_EQ(plain.host(), "example.com");
  EXPECT_EQ(plain.path(), "/");
  EXPECT_FALSE(plain.query().has_value());
  EXPECT_FALSE(plain.fragment().has_value());
  EXPECT_EQ(plain.text_without_fragment(), "https://example.com/");

  EXPECT_EQ(parsed("http://10.0.0.1/").host_kind(), Url::HostKind::Ipv4);
  EXPECT_EQ(parsed("file:///x").host_kind(), Url::HostKind::Empty);
  EXPECT_EQ(parsed("file:///x").host(), "");
  EXPECT_EQ(parsed("foo://Host/").host_kind(), Url::HostKind::Opaque);
  const Url mail = parsed("mailto:a@b");
  EXPECT_EQ(mail.host_kind(), Url::HostKind::None);
  EXPECT_FALSE(mail.host().has_value());
  EXPECT_TRUE(mail.has_opaque_path());
  EXPECT_EQ(mail.path(), "a@b");
}

struct PortCase {
  std::string input;
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> known;
};

TEST(Url, DropsDefaultPortsButKnowsThem) {
  const std::vector<PortCase> cases = {
      {"http://h/", std::nullopt, 80},
      {"http://h:80/", std::nullopt, 80},
      {"https://h/", std::nullopt, 443},
      {"https://h:443/", std::nullopt, 443},
      {"https://h:80/", 80, 80},
      {"http://h:443/", 443, 443},
      {"http://h:0/", 0, 0},
      {"http://h:65535/", 65535, 65535},
      {"ws://h:80/", std::nullopt, 80},
      {"wss://h/", std::nullopt, 443},
      {"ftp://h:21/", std::nullopt, 21},
      {"foo://h/", std::nullopt, std::nullopt},
      {"foo://h:80/", 80, 80},
      {"file:///x", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const Url url = parsed(c.input);
    EXPECT_EQ(url.port(), c.port) << c.input;
    EXPECT_EQ(url.port_or_known_default(), c.known) << c.input;
  }
}

TEST(ApiBaseRule, RefusesUserInformationWithoutQuotingTheUrl) {
  const std::vector<std::string> refused = {"https://user:pw@host/", "https://user@host/",
                                            "https://:pw@host/",     "http://a%40b:c@h:8080/api",
                                            "HTTPS://USER:PW@HOST/", "https://u:p@h",
                                            "https://user:pw@@host/"};
  for (const std::string& text : refused) {
    ASSERT_TRUE(Url::parse(text).has_value()) << text;
    const auto refusal = api_base_user_info_refusal(text);
    ASSERT_TRUE(refusal.has_value()) << text;
    EXPECT_EQ(*refusal, "an API base must not hold a user name or password");
  }
  // No user information, or no URL at all (refused as such where the client is built).
  for (const std::string text :
       {"https://host/", "https://@host/", "https://:@host/", "https://h/a@b?c=d@e#f@g",
        "https://h\\@x@evil.com/", "not a url", "https://", ""}) {
    EXPECT_FALSE(api_base_user_info_refusal(text).has_value()) << text;
  }
}

TEST(Url, OnlyHttpAndHttpsAreFetchable) {
  for (const char* text : {"http://h/", "https://h/", "HTTPS://h:1/x"}) {
    const Url url = parsed(text);
    EXPECT_TRUE(url.is_fetchable()) << text;
    EXPECT_TRUE(url.check_fetchable().has_value()) << text;
  }
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"file:///etc/passwd", "file"},
      {"ftp://h/x", "ftp"},
      {"ws://h/", "ws"},
      {"wss://h/", "wss"},
      {"mailto:a@b", "mailto"},
      {"localhost:8080", "localhost"},
      {"data:text/plain,x", "data"},
      {"gopher://h/", "gopher"},
  };
  for (const auto& [text, scheme] : refused) {
    const Url url = parsed(text);
    EXPECT_FALSE(url.is_fetchable()) << text;
    const auto check = url.check_fetchable();
    ASSERT_FALSE(check.has_value()) << text;
    EXPECT_NE(check.error().find("\"" + scheme + "\""), std::string::npos) << check.error();
    EXPECT_NE(check.error().find("only http and https"), std::string::npos) << check.error();
  }
}

struct PathCase {
  std::string path;
  std::string expected;
};

TEST(Url, PathSetterEncodesAndSplitsSegments) {
  const std::vector<PathCase> cases = {
      {"/oauth/token", "/oauth/token"},
      {"/api/org 1/drive", "/api/org%201/drive"},
      {"/api/a?b/x", "/api/a%3Fb/x"},
      {"/api/a#b", "/api/a%23b"},
      {"/api/o/drive/documents/a/b", "/api/o/drive/documents/a/b"},
      {"/api/a\\b", "/api/a/b"},
      {"/api/../x", "/x"},
      {"/api/./x/.", "/api/x/"},
      {"/api/%2e%2e/x", "/x"},
      {"/api/\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80", "/api/%C3%BC%E2%82%AC%F0%9F%98%80"},
      {"/api/\"<>`{} ", "/api/%22%3C%3E%60%7B%7D%20"},
      {"/api/\x01\x1F\x7F", "/api/%01%1F%7F"},
      {"/api/a%2Fb%", "/api/a%2Fb%"},
      {"/api/!$&'()*+,;=:@~^|[]", "/api/!$&'()*+,;=:@~^|[]"},
      {"/api/a\tb\n", "/api/ab"},
      {"api/x", "/api/x"},
      {"//x", "//x"},
      {"", "/"},
  };
  for (const auto& c : cases) {
    Url url = parsed("https://api.example.com:8443/prefix/v1/?q=1#f");
    url.set_path(c.path);
    EXPECT_EQ(url.path(), c.expected) << c.path;
    // Only the path changes.
    EXPECT_EQ(url.text(), "https://api.example.com:8443" + c.expected + "?q=1#f") << c.path;
  }
}

TEST(Url, PathSetterLeavesAnOpaquePathAlone) {
  Url url = parsed("mailto:a@b");
  url.set_path("/x");
  EXPECT_EQ(url.text(), "mailto:a@b");
}

TEST(Url, ServiceUrlsReplacePathAndQueryOfTheBase) {
  Url url = parsed("https://user:pw@API.example.com:443/prefix/v2?tenant=a&x=y");
  url.set_path("/api/org 7/drive/documents/a?b#c");
  url.set_query(std::nullopt);
  EXPECT_EQ(url.text(), "https://user:pw@api.example.com/api/org%207/drive/documents/a%3Fb%23c");
  url.append_query_pair("cursor", "a b&c=d+e");
  url.append_query_pair("limit", "500");
  EXPECT_EQ(url.query(), "cursor=a+b%26c%3Dd%2Be&limit=500");
  EXPECT_EQ(url.text(),
            "https://user:pw@api.example.com/api/org%207/drive/documents/a%3Fb%23c"
            "?cursor=a+b%26c%3Dd%2Be&limit=500");
  EXPECT_EQ(parsed(url.text()), url);
}

TEST(Url, QueryPairsJoinExistingQueries) {
  Url empty_query = parsed("http://h/x?");
  empty_query.append_query_pair("a", "1");
  EXPECT_EQ(empty_query.text(), "http://h/x?a=1");

  Url with_query = parsed("http://h/x?z=0#frag");
  with_query.append_query_pair("a b", "");
  EXPECT_EQ(with_query.text(), "http://h/x?z=0&a+b=#frag");

  Url fixed = parsed("http://h/x");
  fixed.set_query("metadata=1");
  EXPECT_EQ(fixed.text(), "http://h/x?metadata=1");
  fixed.set_query("a b'#\"");
  EXPECT_EQ(fixed.query(), "a%20b%27%23%22");
  fixed.set_query("");
  EXPECT_EQ(fixed.text(), "http://h/x?");
  fixed.set_query(std::nullopt);
  EXPECT_EQ(fixed.text(), "http://h/x");

  Url non_special = parsed("foo://h/x");
  non_special.set_query("it's");
  EXPECT_EQ(non_special.query(), "it's");
}

TEST(Url, FragmentSetterEncodesAndRemoves) {
  Url url = parsed("http://h/x?q");
  url.set_fragment("a b<`#");
  EXPECT_EQ(url.text(), "http://h/x?q#a%20b%3C%60#");
  url.set_fragment(std::nullopt);
  EXPECT_EQ(url.text(), "http://h/x?q");
}

TEST(Url, FormEncodingKeepsOnlyItsSafeSet) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"abcXYZ019", "abcXYZ019"},
      {"*-._", "*-._"},
      {" ", "+"},
      {"a b&c=d", "a+b%26c%3Dd"},
      {"+", "%2B"},
      {"~!'()", "%7E%21%27%28%29"},
      {"/?#%[]@:;,$", "%2F%3F%23%25%5B%5D%40%3A%3B%2C%24"},
      {"\xC3\xA9", "%C3%A9"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "%E6%97%A5%E6%9C%AC"},
      {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},
      {std::string("\x00\x01\x7F", 3), "%00%01%7F"},
      {"\t\n", "%09%0A"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(form_urlencode(input), expected) << input;
  }
  EXPECT_EQ(form_urlencode_pairs(
                {{"name", "a b.pdf"}, {"folderId", "f/1"}, {"contentType", "application/pdf"}}),
            "name=a+b.pdf&folderId=f%2F1&contentType=application%2Fpdf");
  EXPECT_EQ(form_urlencode_pairs({{"", ""}, {"k", ""}}), "=&k=");
  EXPECT_EQ(form_urlencode_pairs({}), "");
}

TEST(Url, DisplayTextDropsEveryTrailingSlash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://api.example.com", "https://api.example.com"},
      {"https://api.example.com/", "https://api.example.com"},
      {"https://api.example.com:8443/v1/", "https://api.example.com:8443/v1"},
      {"https://api.example.com/v1//", "https://api.example.com/v1"},
      {"https://api.example.com/v1", "https://api.example.com/v1"},
      {"HTTPS://API.EXAMPLE.COM:443/V1/", "https://api.example.com/V1"},
      {"https://h/?x=/", "https://h/?x="},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(parsed(input).text_without_trailing_slashes(), expected) << input;
  }
}

}  // namespace
}  // namespace yavorn
