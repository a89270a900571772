/*
 * Drives RawServer over loopback sockets and checks both what a client gets back and what the
 * server recorded. A test starts a server, opens a Connection to its port, sends hand-written
 * request bytes and reads as many bytes as the expected answer holds, then looks at requests() and
 * connection_count(). Reading the answer first matters, because the recorded requests are looked
 * at with no other wait. Expected answers come from RawServer::canned, whose own output one test
 * compares with a literal string.
 */
#include "support/raw_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace yavorn::test {
namespace {

// A bare TCP client: the test writes the exact request bytes and reads what comes back.
class Connection {
 public:
  explicit Connection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // Stays false when either call fails, and connect is not reached with a negative descriptor. A
    // constructor cannot hold a fatal assertion, so the tests assert connected() themselves.
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The destructor closes fd_, so a copy would close the same descriptor twice.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would end
      // the whole test program. One call may take fewer bytes than asked, hence the loop.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads until `size` bytes have come, the peer closes, or nothing comes for five seconds.
  std::string receive(std::size_t size) {
    std::string out;
    while (out.size() < size) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      char chunk[4096];
      // Capped at what is still wanted, so bytes of a following answer stay in the socket: the
      // 25-byte interim answer is read without touching the final one.
      const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, size - out.size()), 0);
      if (n <= 0) break;
      out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Whether the peer closed the connection (the next read sees its end).
  bool closed_by_peer() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char c = 0;
    // Zero means an orderly end. An unread byte or an error gives false, so the whole answer has
    // to be received first.
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(RawServerTest, KeepsTheRequestBytesAsSent) {
  RawServer server;
  Connection c(server.port());
  ASSERT_TRUE(c.connected());
  const std::string head =
      "PUT /storage/u1/2?signature=a%20b HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n"
      "zeta:  last-sorted first-sent \r\n"
      "Content-Length: 5\r\n"
      "alpha: 1\r\n"
      "\r\n";
  const std::string expected = RawServer::canned(200, "OK", {{"ETag", "\"etag-1\""}});
  // The five body bytes come in two writes, the first together with the head, so the server has to
  // keep the "he" it already read and wait for the rest.
  c.send(head + "he");
  c.send("llo");
  EXPECT_EQ(c.receive(expected.size()), expected);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RawRequest& r = requests[0];
  EXPECT_EQ(r.head, head);
  EXPECT_EQ(r.request_line(), "PUT /storage/u1/2?signature=a%20b HTTP/1.1");
  EXPECT_EQ(r.method(), "PUT");
  EXPECT_EQ(r.target(), "/storage/u1/2?signature=a%20b");
  // Headers keep the order sent, and the spaces around the value of "zeta" are gone here while
  // r.head still holds them.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "127.0.0.1"},
      {"zeta", "last-sorted first-sent"},
      {"Content-Length", "5"},
      {"alpha", "1"}};
  EXPECT_EQ(r.headers(), headers);
  EXPECT_TRUE(r.has_header("content-length"));
  EXPECT_FALSE(r.has_header("Content-Type"));
  EXPECT_EQ(r.header("ZETA"), "last-sorted first-sent");
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.raw_body, "hello");
}

TEST(RawServerTest, ReadsChunkedBodiesAndAnswersExpectContinue) {
  RawServer server(RawServer::canned(201, "Created", {{"X-Served", "yes"}}, "done"));
  const std::string answer = RawServer::canned(201, "Created", {{"X-Served", "yes"}}, "done");
  EXPECT_EQ(answer, "HTTP/1.1 201 Created\r\nX-Served: yes\r\nContent-Length: 4\r\n\r\ndone");
  Connection c(server.port());
  ASSERT_TRUE(c.connected());

  c.send("POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n");
  // The interim answer comes before any byte of the body is sent.
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  EXPECT_EQ(c.receive(interim.size()), interim);
  // Chunks of 3 and 2 bytes, the second with an extension, then the zero chunk with a trailer. The
  // body becomes "abcde", while raw_body keeps all the framing.
  const std::string framed = "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nTrailer: x\r\n\r\n";
  c.send(framed);
  EXPECT_EQ(c.receive(answer.size()), answer);

  // A second request on the same connection, with neither a length nor chunks.
  c.send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.receive(answer.size()), answer);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "abcde");
  EXPECT_EQ(requests[0].raw_body, framed);
  EXPECT_EQ(requests[1].target(), "/b");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(RawServerTest, ACloseResponseEndsTheConnection) {
  RawServer server;
  const std::string closing =
      RawServer::canned(500, "Internal Server Error", {{"Connection", "close"}});
  server.set_response(closing);
  {
    Connection c(server.port());
    ASSERT_TRUE(c.connected());
    c.send("PUT /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(c.receive(closing.size()), closing);
    EXPECT_TRUE(c.closed_by_peer());
  }
  Connection again(server.port());
  ASSERT_TRUE(again.connected());
  again.send("PUT /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(again.receive(closing.size()), closing);
  EXPECT_EQ(server.connection_count(), 2u);
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace yavorn::test
