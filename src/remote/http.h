#pragma once
// The agent's one HTTP client over libcurl: HTTP/1.1, http and https only, no redirects, a
// total time limit per request, and a pool of transfer handles with their open connections
// shared by every request of the client (name lookups and TLS sessions are shared too), so
// that consecutive requests to a host reuse their connection and requests on several threads
// never share one. A request is ended promptly when its stop token is triggered, so shutdown
// never waits for a transfer. A request is never sent twice: when a reused connection closes
// after the request was written, the failure is reported rather than the request repeated.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/engine_error.h"
#include "base/url.h"

namespace yavorn::remote {

// Request bodies are shared, not copied: the resend after a 401 and a part upload hand the
// same bytes to the transfer.
using SharedBytes = std::shared_ptr<const std::string>;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  Url url;
  // Sent in this order, after none of the client's own but `User-Agent`.
  HeaderList headers;
  // None: no body at all (not even an empty one).
  SharedBytes body;
  // The URL is one the service handed out (content, upload parts) rather than one of its own:
  // its connection is held to the client's `StorageAddresses` rule.
  bool storage = false;
};

// Where connections of `storage` requests may go. A service could hand out URLs on this
// machine or its network (an admin page, a metadata endpoint), so loopback, link-local and
// private addresses are refused, unless the API base itself is on such an address (a service
// run on the same network) and so its storage may be too. Judged on each address a connection
// is opened to, so a name that resolves or rebinds there is caught as well.
struct StorageAddresses {
  // The API base's host, a name or an address literal; a name is resolved once, when the first
  // storage request needs it.
  std::string api_host;
  // For tests: the API base counts as public whatever its address.
  bool api_counts_as_public = false;
};

// A request body read as it goes out, straight into the transfer's own buffer: none of it is
// held whole. A body that cannot be read again from its start cannot be resent after a
// connection closed, and `read` may be asked again for bytes it gave.
struct StreamedBody {
  std::uint64_t length = 0;
  // Fills `buffer` with the body's bytes from `offset`; answers how many, more than none
  // while the body has bytes left. An error ends the request and is its answer, as it is.
  std::function<Result<std::size_t>(std::uint64_t offset, std::span<std::uint8_t> buffer)> read;
};

struct HttpAnswer {
  std::uint16_t status = 0;
  // Names and values as received (values trimmed of surrounding blanks), in order.
  HeaderList headers;
  // The raw bytes; readers decide how to decode them.
  std::string body;

  // The first header of that name, compared without regard to case.
  const std::string* header(std::string_view name) const;
};

// An answer whose body went into the caller's buffer.
struct BoundedAnswer {
  std::uint16_t status = 0;
  HeaderList headers;
  // The bytes of the body received, up to the point where reading stopped; the first
  // min(received, buffer size) of them are in the buffer.
  std::uint64_t received = 0;
  // The body went on past the end of the buffer; reading stopped there and the connection was
  // closed.
  bool overflowed = false;

  const std::string* header(std::string_view name) const;
};

// The text shown for a request stopped through its stop token.
inline constexpr std::string_view kCancelledText = "the request was cancelled";

class HttpClient {
 public:
  static constexpr std::string_view kUserAgent = "yavorn-sync/0.1.0";

  // The largest answer body `send` holds in memory; a longer one fails the request.
  static constexpr std::size_t kMaxBufferedBody = 64 * 1024 * 1024;

  // Without `storage`, storage requests may connect anywhere.
  static Result<std::shared_ptr<HttpClient>> create(
      std::chrono::milliseconds time_limit, std::size_t max_body = kMaxBufferedBody,
      std::optional<StorageAddresses> storage = std::nullopt);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Where one request's answer goes (inside the client only).
  struct Sink;

  // Sends the request and reads the whole answer. Every failure to get an answer is
  // EngineError::Http, carrying whether the connection step failed and the request's URL.
  // A URL that is not http or https is refused before anything is sent.
  // A body longer than the client's limit ends the request with EngineError::Http "{method}
  // {url}: the answer is larger than {limit} bytes".
  Result<HttpAnswer> send(const HttpRequest& request, std::stop_token stop = {}) const;

  // Sends the request with `body` (the request's own body must be none) and reads the whole
  // answer. Failures as `send`; a failure of the body's `read` is returned as it is, and a
  // body that ends before its length ends the request with EngineError::Other.
  Result<HttpAnswer> send_streamed(const HttpRequest& request, const StreamedBody& body,
                                   std::stop_token stop = {}) const;

  // Sends the request and reads the answer's body into `buffer`, stopping as soon as the body
  // goes past its end: a server that ignores a range never makes the caller hold more than the
  // buffer. Failures as `send`.
  Result<BoundedAnswer> send_into(const HttpRequest& request, std::span<std::uint8_t> buffer,
                                  std::stop_token stop = {}) const;

  // GET of bytes [first, last] of `url` (a storage request) with only the header "Range" (and
  // `User-Agent`), the body read into `buffer` as `send_into` does. A buffer one byte longer than
  // the range tells an answer that went past it.
  Result<BoundedAnswer> get_range(const Url& url, std::uint64_t first, std::uint64_t last,
                                  std::span<std::uint8_t> buffer, std::stop_token stop = {}) const;

 private:
  struct Shared;
  explicit HttpClient(std::unique_ptr<Shared> shared, std::chrono::milliseconds time_limit,
                      std::size_t max_body);

  Result<std::uint16_t> perform(const HttpRequest& request, Sink& sink, std::stop_token stop,
                                const StreamedBody* streamed = nullptr) const;

  std::unique_ptr<Shared> shared_;
  std::chrono::milliseconds time_limit_;
  std::size_t max_body_;
};

// The reason phrase registered for a status ("Forbidden" for 403), none for an unregistered
// one.
std::optional<std::string_view> canonical_reason(std::uint16_t status);

}  // namespace yavorn::remote
