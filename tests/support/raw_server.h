#pragma once
// A loopback TCP server that keeps the exact bytes of every request (request line, headers in
// the order sent, body) and answers each with one canned response: for the tests that must
// see what goes on the wire, which an HTTP library's parsed request no longer shows.
//
// One thread serves every connection; a connection may carry several requests. A request ends
// after its Content-Length bytes, after its last chunk when it is chunked, or at its blank
// line when it has neither. A request that announces "Expect: 100-continue" gets the interim
// 100 answer before its body is read, so that no client waits on it. A canned response with
// "Connection: close" closes the connection after it is sent.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yavorn::test {

struct RawRequest {
  std::string head;      // the request line and the header lines, through the blank line
  std::string raw_body;  // the body as received, chunk framing included
  std::string body;      // the payload, chunk framing removed

  std::string request_line() const;
  std::string method() const;
  std::string target() const;
  // In the order received, names and values as sent (values without surrounding blanks).
  std::vector<std::pair<std::string, std::string>> headers() const;
  bool has_header(std::string_view name) const;  // names compare without regard to case
  std::string header(std::string_view name) const;
};

class RawServer {
 public:
  // The default answer is "200 OK" with an ETag, as storage answers a part.
  RawServer();
  explicit RawServer(std::string response);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:{port}"

  // The exact bytes answered to every later request.
  void set_response(std::string response);
  std::vector<RawRequest> requests() const;
  std::size_t connection_count() const;

  // A response with the given status line and headers and a Content-Length for the body.
  static std::string canned(int status, std::string_view reason,
                            std::vector<std::pair<std::string, std::string>> headers = {},
                            std::string_view body = {});

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
  std::uint16_t port_ = 0;
};

}  // namespace yavorn::test
