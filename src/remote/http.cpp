#include "remote/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "remote/address_scope.h"

namespace yavorn::remote {

namespace {

std::once_flag curl_initialised;

constexpr std::size_t kLargeBody = 1024 * 1024;
constexpr std::size_t kLargeReadSize = 512 * 1024;
// A streamed body goes out in reads of this size (libcurl's largest upload buffer): few
// reads from its source, one bounded buffer.
constexpr long kStreamedBodyBuffer = 2 * 1024 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Failures of the connection step: the host could not be resolved, the TCP connection or the
// proxy tunnel could not be opened, or the TLS handshake failed. A time-out is not one of
// them, even while connecting: the limit covers the whole request.
bool is_connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

// The URL as an error names it: without its query, which may carry a storage signature.
std::string url_for_display(const Url& url) {
  Url shown = url;
  shown.set_query(std::nullopt);
  shown.set_fragment(std::nullopt);
  return shown.text();
}

}  // namespace

// Where one request's answer goes: its headers, and its body either into a growing text up to
// a limit or into the caller's buffer.
struct HttpClient::Sink {
  HeaderList headers;
  std::string* text = nullptr;
  std::size_t limit = 0;
  std::span<std::uint8_t> buffer;
  std::uint64_t received = 0;
  bool overflowed = false;
};

namespace {

struct Transfer {
  HttpClient::Sink* sink = nullptr;
  std::stop_token stop;
  CURL* easy = nullptr;
  // Connections the request was about to be written on, and whether a second one was refused.
  int attempts = 0;
  bool resend_refused = false;
  // A streamed body, where it stands, and why reading it ended the request.
  const StreamedBody* streamed = nullptr;
  std::uint64_t streamed_at = 0;
  std::optional<EngineError> body_failure;
  // A storage request whose connections must go to public addresses, and the address it was
  // refused for.
  bool public_only = false;
  std::optional<std::string> refused_address;
};

bool refused(Transfer& transfer, std::optional<AddressScope> scope, std::string address) {
  if (!transfer.public_only || scope == AddressScope::Public) return false;
  transfer.refused_address = std::move(address);
  return true;
}

std::string address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* bytes = nullptr;
  if (address->sa_family == AF_INET) {
    bytes = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
  } else if (address->sa_family == AF_INET6) {
    bytes = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  }
  if (bytes == nullptr || ::inet_ntop(address->sa_family, bytes, text, sizeof text) == nullptr) {
    return "an address of family " + std::to_string(address->sa_family);
  }
  return text;
}

// Every new connection of the transfer, each address libcurl tries included: the address, not
// the name, decides, so a name resolving (or rebinding) to this machine is caught.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& transfer = *static_cast<Transfer*>(user);
  const auto* where = &address->addr;
  if (refused(transfer, address_scope(where, address->addrlen), address_text(where))) {
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::size_t on_read_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.stop.stop_requested()) return CURL_READFUNC_ABORT;
  const StreamedBody& body = *transfer.streamed;
  const std::uint64_t left = body.length - transfer.streamed_at;
  if (left == 0) return 0;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * count));
  auto read =
      body.read(transfer.streamed_at, std::span(reinterpret_cast<std::uint8_t*>(data), want));
  if (!read) {
    transfer.body_failure = read.error();
    return CURL_READFUNC_ABORT;
  }
  if (*read == 0) {
    // Sent short, the request would wait for bytes that never come.
    transfer.body_failure = EngineError::other(fmt::format(
        "the request body ended after {} of its {} bytes", transfer.streamed_at, body.length));
    return CURL_READFUNC_ABORT;
  }
  if (*read > want) {
    transfer.body_failure = EngineError::other(
        fmt::format("the request body's source gave {} bytes where {} were asked", *read, want));
    return CURL_READFUNC_ABORT;
  }
  transfer.streamed_at += *read;
  return *read;
}

// libcurl rewinds a body it must send again on a new connection.
int on_seek_body(void* user, curl_off_t offset, int origin) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 ||
      static_cast<std::uint64_t>(offset) > transfer.streamed->length) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  transfer.streamed_at = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Returning less than was given makes libcurl end the transfer: the body went past what the
// caller can hold.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Transfer*>(user)->sink;
  const std::size_t n = size * count;
  if (sink.text != nullptr) {
    if (n > sink.limit - sink.text->size()) {
      sink.overflowed = true;
      return 0;
    }
    sink.text->append(data, n);
    sink.received += n;
    return n;
  }
  const std::size_t room =
      sink.received < sink.buffer.size() ? sink.buffer.size() - sink.received : 0;
  const std::size_t kept = std::min(room, n);
  if (kept > 0) std::memcpy(sink.buffer.data() + sink.received, data, kept);
  sink.received += n;
  if (kept < n) {
    sink.overflowed = true;
    return 0;
  }
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& headers = static_cast<Transfer*>(user)->sink->headers;
  const std::string_view line(data, size * count);
  // Each answer (an interim 100 included) starts with its status line: keep only the last
  // answer's headers.
  if (line.starts_with("HTTP/")) {
    headers.clear();
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    headers.emplace_back(std::string(trim(line.substr(0, colon))),
                         std::string(trim(line.substr(colon + 1))));
  }
  return line.size();
}

// libcurl sends a request again on a fresh connection when a reused one closes without an
// answer. Once any byte of it was written the service may have carried it out (a new
// document, a spent refresh token), so only a request that never left is sent again.
int on_before_request(void* user, char* primary_ip, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  // A reused connection was opened by another request, under another rule.
  if (primary_ip != nullptr && refused(*transfer, address_scope(primary_ip), primary_ip)) {
    return CURL_PREREQFUNC_ABORT;
  }
  if (++transfer->attempts == 1) return CURL_PREREQFUNC_OK;
  long written = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_REQUEST_SIZE, &written);
  if (written == 0) return CURL_PREREQFUNC_OK;
  transfer->resend_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* transfer = static_cast<const Transfer*>(user);
  return transfer->stop.stop_requested() ? 1 : 0;
}

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return &value;
  }
  return nullptr;
}

}  // namespace

const std::string* HttpAnswer::header(std::string_view name) const {
  return find_header(headers, name);
}

const std::string* BoundedAnswer::header(std::string_view name) const {
  return find_header(headers, name);
}

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Transfer handles between requests. Each keeps the connections it opened, so the next
  // request that takes it reuses them; one taken by a thread is used by that thread alone.
  // (libcurl's own shared connection cache is not safe for transfers on several threads at
  // once, so connections are pooled with their handles instead.)
  std::mutex idle_mutex;
  std::vector<CURL*> idle;
  std::optional<StorageAddresses> storage;
  std::once_flag storage_decided;
  bool storage_may_be_internal = true;

  ~Shared() {
    for (CURL* easy : idle) curl_easy_cleanup(easy);
    if (share != nullptr) curl_share_cleanup(share);
  }

  // The handle given back last (its connections are the warmest), else a new one; null when
  // none can be made.
  CURL* take() {
    {
      std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        CURL* easy = idle.back();
        idle.pop_back();
        return easy;
      }
    }
    return curl_easy_init();
  }

  // Forgets the options of the request, keeps the open connections.
  void give_back(CURL* easy) {
    curl_easy_reset(easy);
    std::lock_guard lock(idle_mutex);
    try {
      idle.push_back(easy);
    } catch (...) {
      curl_easy_cleanup(easy);
    }
  }

  // Whether storage requests may connect to this machine or its network: decided once, as the
  // API base's host does not change for the life of the client.
  bool storage_internal_allowed() {
    std::call_once(storage_decided, [&] { storage_may_be_internal = api_host_is_internal(); });
    return storage_may_be_internal;
  }

  bool api_host_is_internal() const {
    if (!storage) return true;
    if (storage->api_counts_as_public) return false;
    std::string host = storage->api_host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    if (const auto scope = address_scope(host)) return *scope != AddressScope::Public;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
    bool internal = false;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      const auto scope = address_scope(a->ai_addr, a->ai_addrlen);
      if (scope && *scope != AddressScope::Public) internal = true;
    }
    ::freeaddrinfo(found);
    return internal;
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
};

HttpClient::HttpClient(std::unique_ptr<Shared> shared, std::chrono::milliseconds time_limit,
                       std::size_t max_body)
    : shared_(std::move(shared)), time_limit_(time_limit), max_body_(max_body) {}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(std::chrono::milliseconds time_limit,
                                                       std::size_t max_body,
                                                       std::optional<StorageAddresses> storage) {
  CURLcode global = CURLE_OK;
  std::call_once(curl_initialised, [&] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return fail(EngineError::http(curl_easy_strerror(global)));

  auto shared = std::make_unique<Shared>();
  shared->storage = std::move(storage);
  shared->share = curl_share_init();
  if (shared->share == nullptr) {
    return fail(EngineError::http("could not create the shared lookup cache"));
  }
  // Name lookups and TLS sessions are shared by every request of this client; connections
  // stay with the pooled transfer handles.
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  for (const auto data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (curl_share_setopt(shared->share, CURLSHOPT_SHARE, data) != CURLSHE_OK) {
      return fail(EngineError::http("could not share name lookups and TLS sessions"));
    }
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(shared), time_limit, max_body));
}

Result<HttpAnswer> HttpClient::send(const HttpRequest& request, std::stop_token stop) const {
  HttpAnswer answer;
  Sink sink;
  sink.text = &answer.body;
  sink.limit = max_body_;
  auto status = perform(request, sink, stop);
  if (!status) return fail(status.error());
  answer.status = *status;
  answer.headers = std::move(sink.headers);
  return answer;
}

Result<HttpAnswer> HttpClient::send_streamed(const HttpRequest& request, const StreamedBody& body,
                                             std::stop_token stop) const {
  HttpAnswer answer;
  Sink sink;
  sink.text = &answer.body;
  sink.limit = max_body_;
  auto status = perform(request, sink, stop, &body);
  if (!status) return fail(status.error());
  answer.status = *status;
  answer.headers = std::move(sink.headers);
  return answer;
}

Result<BoundedAnswer> HttpClient::send_into(const HttpRequest& request,
                                            std::span<std::uint8_t> buffer,
                                            std::stop_token stop) const {
  Sink sink;
  sink.buffer = buffer;
  auto status = perform(request, sink, stop);
  if (!status) return fail(status.error());
  BoundedAnswer answer;
  answer.status = *status;
  answer.headers = std::move(sink.headers);
  answer.received = sink.received;
  answer.overflowed = sink.overflowed;
  return answer;
}

Result<BoundedAnswer> HttpClient::get_range(const Url& url, std::uint64_t first, std::uint64_t last,
                                            std::span<std::uint8_t> buffer,
                                            std::stop_token stop) const {
  const HttpRequest request{
      "GET", url, {{"Range", fmt::format("bytes={}-{}", first, last)}}, nullptr, true};
  return send_into(request, buffer, stop);
}

Result<std::uint16_t> HttpClient::perform(const HttpRequest& request, Sink& sink,
                                          std::stop_token stop,
                                          const StreamedBody* streamed) const {
  const std::string shown = url_for_display(request.url);
  const auto failure = [&](std::string detail, bool connect_failed = false) {
    return fail(EngineError::http(fmt::format("{} {}: {}", request.method, shown, detail),
                                  connect_failed, request.url.text()));
  };
  if (auto fetchable = request.url.check_fetchable(); !fetchable) {
    return failure(fetchable.error());
  }
  // A stop is told by its text alone, so callers can recognise it whatever the request.
  const auto cancelled = [&] {
    return fail(EngineError::http(std::string(kCancelledText), false, request.url.text()));
  };
  if (stop.stop_requested()) return cancelled();

  CURL* const h = shared_->take();
  if (h == nullptr) return failure("could not create a transfer");
  // Back to the pool when the request ends, after the header list, buffers and callback data
  // it was given are gone (the reset drops its pointers to them unread).
  struct GiveBack {
    Shared& shared;
    CURL* easy;
    ~GiveBack() { shared.give_back(easy); }
  } give_back{*shared_, h};

  std::unique_ptr<curl_slist, ListDeleter> headers;
  const auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown != nullptr) {
      static_cast<void>(headers.release());
      headers.reset(grown);
    }
    return grown != nullptr;
  };
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "Content-Type")) has_content_type = true;
    if (!add_header(name + ": " + value)) return failure("out of memory");
  }
  // libcurl would announce a form body and ask for 100-continue on its own; neither is ours.
  const bool has_body = request.body || streamed != nullptr;
  if (has_body && !has_content_type && !add_header("Content-Type:")) {
    return failure("out of memory");
  }
  if (!add_header("Expect:")) return failure("out of memory");

  Transfer transfer;
  transfer.sink = &sink;
  transfer.stop = stop;
  transfer.easy = h;
  transfer.streamed = streamed;
  transfer.public_only = request.storage && !shared_->storage_internal_allowed();
  char error_text[CURL_ERROR_SIZE] = {};
  const std::string url = request.url.text_without_fragment();

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit_.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (sink.text == nullptr && sink.buffer.size() > kLargeBody) {
    // Large downloads into a buffer: fewer, larger reads from the socket.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kLargeReadSize));
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_before_request);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);

  if (streamed != nullptr) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(streamed->length));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read_body);
    curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &on_seek_body);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kStreamedBodyBuffer);
    if (request.method != "PUT") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else if (request.body) {
    // The shared bytes outlive the transfer: libcurl reads them in place, no copy.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    if (request.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    if (transfer.refused_address) {
      // Not a connection failure: trying again, or counting the service unreachable, would
      // not change where the URL leads.
      return failure(
          fmt::format("refused to connect to {}, an address on this machine or its network",
                      *transfer.refused_address));
    }
    if (transfer.body_failure) return fail(std::move(*transfer.body_failure));
    if (transfer.resend_refused) {
      return failure("the connection closed after the request was sent, before any answer");
    }
    if (code == CURLE_ABORTED_BY_CALLBACK) return cancelled();
    if (code == CURLE_WRITE_ERROR && sink.overflowed) {
      if (sink.text != nullptr) {
        return failure(fmt::format("the answer is larger than {} bytes", sink.limit));
      }
      // The caller's buffer is full: what arrived is the answer, cut there.
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      return static_cast<std::uint16_t>(status);
    }
    std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    return failure(std::move(detail), is_connect_failure(code));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<std::uint16_t>(status);
}

std::optional<std::string_view> canonical_reason(std::uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return std::nullopt;
  }
}

}  // namespace yavorn::remote
