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
#include <memory>
#include <optional>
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

// The text shown for a request stopped through its stop token.
inline constexpr std::string_view kCancelledText = "the request was cancelled";

class HttpClient {
 public:
  static constexpr std::string_view kUserAgent = "yavorn-sync/0.1.0";

  static Result<std::shared_ptr<HttpClient>> create(std::chrono::milliseconds time_limit);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole answer. Every failure to get an answer is
  // EngineError::Http, carrying whether the connection step failed and the request's URL.
  // A URL that is not http or https is refused before anything is sent.
  Result<HttpAnswer> send(const HttpRequest& request, std::stop_token stop = {}) const;

 private:
  struct Shared;
  explicit HttpClient(std::unique_ptr<Shared> shared, std::chrono::milliseconds time_limit);

  std::unique_ptr<Shared> shared_;
  std::chrono::milliseconds time_limit_;
};

// The reason phrase registered for a status ("Forbidden" for 403), none for an unregistered
// one.
std::optional<std::string_view> canonical_reason(std::uint16_t status);

}  // namespace yavorn::remote
