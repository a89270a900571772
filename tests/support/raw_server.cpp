/*
 * Listens on a loopback port and answers each complete HTTP request with one replaceable,
 * ready-made response, keeping the exact bytes received for the test to inspect. A single
 * background thread polls a wake pipe, the listener and the open connections; received bytes
 * gather per connection until a head and its body are whole. The request list and the response are
 * shared with the test's thread under a mutex. The destructor wakes the thread, joins it and only
 * then closes the descriptors.
 */
#include "support/raw_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace yavorn::test {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Starts after the first CRLF, which skips the request or status line, and stops at the blank
// line, so a body following the head is not read as headers. Lines without a colon are left out;
// order, duplicates and the spelling of names are kept.
std::vector<std::pair<std::string, std::string>> header_lines(std::string_view head) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos || end == start) break;
    const std::string_view line = head.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      out.emplace_back(std::string(line.substr(0, colon)),
                       std::string(trim(line.substr(colon + 1))));
    }
    at = end;
  }
  return out;
}

// Names match without regard to case, and the first of several equal headers wins.
std::optional<std::string> find_header(std::string_view head, std::string_view name) {
  for (auto& [key, value] : header_lines(head)) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// How far a chunked body reaches in `data` (from its start), and its payload; none while the
// last chunk and its trailer have not all arrived.
std::optional<std::size_t> chunked_end(std::string_view data, std::string& payload) {
  payload.clear();
  std::size_t at = 0;
  for (;;) {
    // For `5\r\nhello\r\n0\r\n\r\n` the size line ends at 1, the data is bytes 3 to 7, and `at`
    // moves to 10. The zero chunk puts `at` at 13, where the blank line follows at once, so the
    // result is 15, the full length.
    const std::size_t eol = data.find("\r\n", at);
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view size_text = data.substr(at, eol - at);
    // A chunk extension after ';' is cut off before the hexadecimal size is parsed.
    size_text = size_text.substr(0, size_text.find(';'));
    std::size_t size = 0;
    const auto [end, ec] =
        std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (ec != std::errc() || end == size_text.data()) return eol + 2;  // unreadable: stop here
    at = eol + 2;
    if (size == 0) {
      // Trailer lines, then the blank line.
      for (;;) {
        const std::size_t line_end = data.find("\r\n", at);
        if (line_end == std::string_view::npos) return std::nullopt;
        if (line_end == at) return at + 2;
        at = line_end + 2;
      }
    }
    // The 2 counts the CRLF that closes the chunk's data, so a chunk is taken only when that has
    // arrived too.
    if (data.size() < at + size + 2) return std::nullopt;
    payload.append(data.substr(at, size));
    at += size + 2;
  }
}

}  // namespace

std::string RawRequest::request_line() const {
  return head.substr(0, head.find("\r\n"));
}

std::string RawRequest::method() const {
  const std::string line = request_line();
  return line.substr(0, line.find(' '));
}

std::string RawRequest::target() const {
  const std::string line = request_line();
  const std::size_t first = line.find(' ');
  if (first == std::string::npos) return {};
  // In `GET /a?b HTTP/1.1` the spaces are at 3 and 8, so 4 characters from 4 are taken: `/a?b`.
  // Without a second space the rest of the line is the target.
  const std::size_t second = line.find(' ', first + 1);
  return line.substr(first + 1,
                     second == std::string::npos ? std::string::npos : second - first - 1);
}

std::vector<std::pair<std::string, std::string>> RawRequest::headers() const {
  return header_lines(head);
}

bool RawRequest::has_header(std::string_view name) const {
  return find_header(head, name).has_value();
}

// A missing header and an empty one both give an empty string; has_header tells them apart.
std::string RawRequest::header(std::string_view name) const {
  return find_header(head, name).value_or("");
}

// `mu` guards `response` and `requests`, which both threads use. `open` has no lock because only
// the server thread touches it until the destructor has joined that thread.
struct RawServer::Loop {
  struct Connection {
    int fd = -1;
    std::string buffer;
    bool continued = false;  // the 100 answer went out for the request being read
  };

  int listener = -1;
  int wake[2] = {-1, -1};
  mutable std::mutex mu;
  std::string response;
  std::vector<RawRequest> requests;
  std::atomic<std::size_t> connections{0};
  std::vector<Connection> open;
  std::thread thread;

  // Takes every complete request off the front of the buffer and answers it; false when the
  // connection is to be closed.
  bool serve(Connection& c) {
    // Loops because one read may bring several pipelined requests. An incomplete one stays in the
    // buffer and is parsed again from its start when more bytes arrive.
    for (;;) {
      const std::size_t head_end = c.buffer.find("\r\n\r\n");
      if (head_end == std::string::npos) return true;
      const std::string head = c.buffer.substr(0, head_end + 4);
      const std::string_view rest = std::string_view(c.buffer).substr(head_end + 4);

      RawRequest request;
      request.head = head;
      std::size_t consumed = 0;
      const auto length = find_header(head, "Content-Length");
      const auto encoding = find_header(head, "Transfer-Encoding");
      const bool chunked = encoding && iequals(trim(*encoding), "chunked");
      bool complete = true;
      // Chunked encoding takes precedence over Content-Length. With neither header the body is
      // empty, and any bytes after the head count as the next request.
      if (chunked) {
        const auto end = chunked_end(rest, request.body);
        complete = end.has_value();
        if (complete) consumed = *end;
      } else if (length) {
        std::size_t n = 0;
        std::from_chars(length->data(), length->data() + length->size(), n);
        complete = rest.size() >= n;
        if (complete) {
          consumed = n;
          request.body = std::string(rest.substr(0, n));
        }
      }
      if (!complete) {
        const auto expect = find_header(head, "Expect");
        // A client that sent this header may hold its body back until the interim answer comes.
        // The flag limits that answer to one per request, however many reads the body takes.
        if (expect && iequals(*expect, "100-continue") && !c.continued) {
          send_all(c.fd, "HTTP/1.1 100 Continue\r\n\r\n");
          c.continued = true;
        }
        return true;
      }
      // `rest` is a view into the buffer, so the body bytes must be copied out before the erase
      // below. For a chunked request they still include the chunk framing, unlike `body`.
      request.raw_body = std::string(rest.substr(0, consumed));
      c.buffer.erase(0, head_end + 4 + consumed);
      c.continued = false;

      std::string answer;
      {
        // The request is recorded before its answer goes out, so a client that has its response
        // can already find the request in requests(). The answer is copied to keep the lock from
        // being held during a blocking send.
        std::lock_guard lock(mu);
        requests.push_back(std::move(request));
        answer = response;
      }
      send_all(c.fd, answer);
      // The canned response itself decides whether the connection ends: `Connection: close` in it
      // closes after this answer, dropping any further buffered requests.
      const auto close = find_header(answer, "Connection");
      if (close && iequals(*close, "close")) return false;
    }
  }

  void run() {
    for (;;) {
      // Slot 0 is the wake pipe, slot 1 the listener, and connection i sits in slot i + 2. The
      // list is rebuilt each round because connections come and go.
      std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {listener, POLLIN, 0}};
      for (const auto& c : open) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      // Connections first: their slots in `fds` follow `open` as it was when polled.
      std::vector<Connection> kept;
      for (std::size_t i = 0; i < open.size(); ++i) {
        Connection& c = open[i];
        bool keep = true;
        if (fds[i + 2].revents != 0) {
          char chunk[65536];
          const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
          if (n > 0) {
            c.buffer.append(chunk, static_cast<std::size_t>(n));
            keep = serve(c);
          } else if (n == 0 || errno != EINTR) {
            keep = false;
          }
        }
        if (keep) {
          kept.push_back(std::move(c));
        } else {
          ::close(c.fd);
        }
      }
      open = std::move(kept);
      // New connections join `open` only after the loop above, and are first polled in the next
      // round.
      if (fds[1].revents != 0) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd >= 0) {
          // Counts accepted connections and is not lowered when one closes, so a test can tell
          // reuse from reconnecting.
          ++connections;
          open.push_back(Connection{fd, {}, false});
        }
      }
    }
  }
};

RawServer::RawServer() : RawServer(canned(200, "OK", {{"ETag", "\"etag-1\""}})) {}

RawServer::RawServer(std::string response) : loop_(std::make_unique<Loop>()) {
  ::signal(SIGPIPE, SIG_IGN);
  loop_->response = std::move(response);
  loop_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (loop_->listener < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one; getsockname below reads back which it was.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(loop_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(loop_->listener, 16) != 0 ||
      ::getsockname(loop_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(loop_->wake, O_CLOEXEC) != 0) {
    ::close(loop_->listener);
    throw std::runtime_error("the raw server could not listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, when the listener, the wake pipe and the response are all in place. Clients
  // connecting earlier wait in the listen backlog.
  loop_->thread = std::thread([loop = loop_.get()] { loop->run(); });
}

RawServer::~RawServer() {
  const char stop = 's';
  [[maybe_unused]] const ssize_t n = ::write(loop_->wake[1], &stop, 1);
  // The join must come before the closes below, as the thread may still be using these
  // descriptors.
  loop_->thread.join();
  for (const auto& c : loop_->open) ::close(c.fd);
  ::close(loop_->listener);
  ::close(loop_->wake[0]);
  ::close(loop_->wake[1]);
}

std::string RawServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// Applies to requests completed from now on; an answer already copied by the server thread goes
// out unchanged.
void RawServer::set_response(std::string response) {
  std::lock_guard lock(loop_->mu);
  loop_->response = std::move(response);
}

std::vector<RawRequest> RawServer::requests() const {
  std::lock_guard lock(loop_->mu);
  return loop_->requests;
}

std::size_t RawServer::connection_count() const {
  return loop_->connections.load();
}

std::string RawServer::canned(int status, std::string_view reason,
                              std::vector<std::pair<std::string, std::string>> headers,
                              std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  // The length is added here from `body`, so callers leave it out of `headers`. Status 200, reason
  // OK, no headers and body `hi` give `HTTP/1.1 200 OK`, `Content-Length: 2`, a blank line and
  // `hi`.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

}  // namespace yavorn::test
