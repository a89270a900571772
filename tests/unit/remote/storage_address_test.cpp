// Where the URLs the service hands out (content, upload parts) may lead: never to this machine
// or its network unless the API base is there too. The address each connection goes to
// decides, not the name in the URL.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "remote/address_scope.h"
#include "remote/client.h"
#include "remote/http.h"
#include "remote_fixture.h"
#include "support/raw_server.h"

namespace yavorn::test {
namespace {

using remote::address_scope;
using remote::AddressScope;

TEST(AddressScope, RangesOfBothFamiliesAndMappedV4) {
  const struct {
    const char* text;
    AddressScope scope;
  } cases[] = {
      {"127.0.0.1", AddressScope::Loopback},
      {"127.255.255.254", AddressScope::Loopback},
      {"0.0.0.0", AddressScope::Loopback},
      {"::1", AddressScope::Loopback},
      {"::", AddressScope::Loopback},
      {"169.254.169.254", AddressScope::LinkLocal},
      {"169.254.0.0", AddressScope::LinkLocal},
      {"169.253.255.255", AddressScope::Public},
      {"169.255.0.1", AddressScope::Public},
      {"fe80::1", AddressScope::LinkLocal},
      {"febf:ffff::1", AddressScope::LinkLocal},
      {"fec0::1", AddressScope::Public},
      {"10.0.0.1", AddressScope::Private},
      {"10.255.255.255", AddressScope::Private},
      {"11.0.0.1", AddressScope::Public},
      {"9.255.255.255", AddressScope::Public},
      {"172.16.0.1", AddressScope::Private},
      {"172.31.255.255", AddressScope::Private},
      {"172.15.255.255", AddressScope::Public},
      {"172.32.0.0", AddressScope::Public},
      {"192.168.1.1", AddressScope::Private},
      {"192.169.0.1", AddressScope::Public},
      {"192.167.255.255", AddressScope::Public},
      {"fc00::1", AddressScope::Private},
      {"fdff:ffff::1", AddressScope::Private},
      {"fe00::1", AddressScope::Public},
      {"fbff::1", AddressScope::Public},
      {"::ffff:127.0.0.1", AddressScope::Loopback},
      {"::ffff:10.1.2.3", AddressScope::Private},
      {"::ffff:169.254.1.1", AddressScope::LinkLocal},
      {"::ffff:192.168.0.1", AddressScope::Private},
      {"::ffff:8.8.8.8", AddressScope::Public},
      {"::2", AddressScope::Public},
      {"8.8.8.8", AddressScope::Public},
      {"203.0.113.5", AddressScope::Public},
      {"2001:db8::1", AddressScope::Public},
      {"2606:4700::1111", AddressScope::Public},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(address_scope(c.text), c.scope);
    // The same through a socket address, as libcurl hands it over.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (std::strchr(c.text, ':') == nullptr) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      ASSERT_EQ(::inet_pton(AF_INET, c.text, &v4->sin_addr), 1);
      length = sizeof(sockaddr_in);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      ASSERT_EQ(::inet_pton(AF_INET6, c.text, &v6->sin6_addr), 1);
      length = sizeof(sockaddr_in6);
    }
    EXPECT_EQ(address_scope(reinterpret_cast<const sockaddr*>(&storage), length), c.scope);
    // Cut short, it is not read at all.
    EXPECT_EQ(address_scope(reinterpret_cast<const sockaddr*>(&storage), length - 1), std::nullopt);
  }
  for (const char* text : {"", "localhost", "127.0.0.1:80", "[::1]", "1.2.3"}) {
    EXPECT_EQ(address_scope(text), std::nullopt) << text;
  }
  sockaddr unix_family{};
  unix_family.sa_family = AF_UNIX;
  EXPECT_EQ(address_scope(&unix_family, sizeof unix_family), std::nullopt);
}

Url url(const std::string& text) {
  return Url::parse(text).value();
}

std::shared_ptr<remote::RemoteClient> client_at(const std::string& api_base,
                                                bool counts_as_public = false) {
  const StoredCredential credential{"desktop-app", "rt-1", api_base};
  remote::RemoteClient::Options options;
  options.api_base_counts_as_public = counts_as_public;
  return remote::RemoteClient::create(std::make_shared<MemoryCredentialStore>(credential),
                                      credential, options)
      .value();
}

// A content download and a part upload through the client, against `storage`; the failures'
// texts, empty where the request went through.
std::vector<std::string> fetch_and_put(const remote::RemoteClient& client,
                                       remote::RemoteClient& writer, const std::string& base) {
  std::vector<std::string> failures;
  std::vector<std::uint8_t> buffer(16);
  auto got = client.http().get_range(url(base + "/content/d1?sig=s"), 0, 9, buffer);
  failures.push_back(got ? "" : got.error().display());
  if (!got) {
    EXPECT_FALSE(got.error().http_connect_failed());
  }
  RecordingJournal journal;
  auto put = writer.put_part({1, base + "/part/1?sig=s"},
                             std::make_shared<const std::string>("bytes"), journal);
  failures.push_back(put ? "" : put.error().display());
  if (!put) {
    EXPECT_FALSE(put.error().http_connect_failed());
  }
  return failures;
}

TEST(StorageAddress, OnThisMachineIsRefusedBeforeAnyByteUnlessTheApiBaseIsToo) {
  RawServer storage(RawServer::canned(206, "Partial Content", {{"ETag", "\"e\""}}, "0123456789"));
  const std::string loopback = storage.base_url();  // http://127.0.0.1:{port}
  const std::string by_name = "http://localhost:" + std::to_string(storage.port());
  // "localhost" may lead to ::1 as well: whichever address was tried last is named.
  const std::string refusal = ", an address on this machine or its network";

  // A service elsewhere (an address literal: no name lookup in a test), and one on this machine
  // told to count as elsewhere.
  for (const auto& client :
       {client_at("https://203.0.113.5/api/"), client_at("http://127.0.0.1:1/api/", true)}) {
    for (const std::string& base : {loopback, by_name}) {
      SCOPED_TRACE(base);
      const auto failures = fetch_and_put(*client, *client, base);
      ASSERT_EQ(failures.size(), 2u);
      for (const std::string& failure : failures) {
        EXPECT_NE(failure.find("refused to connect to "), std::string::npos) << failure;
        EXPECT_NE(failure.find(refusal), std::string::npos) << failure;
        // The storage signature stays out of the error.
        EXPECT_EQ(failure.find("sig="), std::string::npos) << failure;
      }
    }
  }
  EXPECT_EQ(storage.connection_count(), 0u);
  EXPECT_TRUE(storage.requests().empty());

  // A service on this machine keeps its storage beside it.
  const auto local = client_at("http://127.0.0.1:1/api/");
  EXPECT_EQ(fetch_and_put(*local, *local, loopback), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(storage.requests().size(), 2u);
}

TEST(StorageAddress, AConnectionOpenedForAnotherRequestIsNotReusedToReachIt) {
  RawServer server(RawServer::canned(200, "OK", {}, "0123456789"));
  auto http = remote::HttpClient::create(std::chrono::seconds(30), 1000,
                                         remote::StorageAddresses{"203.0.113.5", false})
                  .value();
  // A request of the service's own (no storage rule) opens a connection to the server...
  const remote::HttpRequest own{"GET", url(server.base_url() + "/a"), {}, nullptr};
  ASSERT_TRUE(http->send(own));
  ASSERT_EQ(server.connection_count(), 1u);
  // ...which a storage request to the same place would take over without opening a socket.
  remote::HttpRequest content{"GET", url(server.base_url() + "/b"), {}, nullptr};
  content.storage = true;
  auto refused = http->send(content);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("refused to connect to 127.0.0.1"), std::string::npos)
      << refused.error().display();
  EXPECT_EQ(server.requests().size(), 1u);
  // The rule belongs to the request: the service's own requests go on.
  ASSERT_TRUE(http->send(own));
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace yavorn::test
