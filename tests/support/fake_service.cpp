// g++ 12 warns falsely about std::regex's own state copies (-Wmaybe-uninitialized inside
// <regex> and <functional>) in this build; the warning says nothing about this file's code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "support/fake_service.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace yavorn::test {
namespace {

using json = nlohmann::json;

// The connection a pool thread is serving, so that a handler can drop it without answering.
thread_local int t_socket = -1;
// Set by `serve` when the connection must end after the current request, as for a drop or a cut.
// `process_and_close_socket` clears it before a request and leaves its loop when it is set, since
// the library's own `closed` flag knows nothing of these faults.
thread_local bool t_close = false;
// Whether the request being served reached a route; the library refuses some requests (a
// Range header it cannot read) before routing them.
thread_local bool t_routed = false;
// In storage sink mode, the ETag of the part body the serving thread has just hashed as it
// arrived.
thread_local std::string t_sunk_etag;

// Limit on one wait for the socket in a read or a write. `SocketStream::wait` spends it in slices
// of kSlice, so 5000 ms are at most 100 polls of 50 ms.
constexpr std::chrono::milliseconds kIoTimeout{5000};
constexpr std::chrono::milliseconds kKeepAlive{5000};
// Bounds how long a waiting connection takes to notice that the server has stopped, as the
// listener is looked at once per slice.
constexpr std::chrono::milliseconds kSlice{50};
constexpr std::size_t kMaxRequestsPerConnection = 100000;
// Upper bound for a session's `partCount` and for the part numbers a completion may list. Numbers
// within it fit 32 bits without loss.
constexpr std::uint32_t kMaxParts = 10000;
constexpr std::uint64_t kDefaultPage = 500;

// Gives the raw digest, 32 bytes and not text; callers pass it through `hex` or `base64` before it
// goes into an answer. It throws when OpenSSL fails, and `serve` turns a throw inside a handler
// into a 500 answer.
std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("EVP_Digest failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters for every three bytes begun and then a terminating NUL,
  // for which the extra 1 makes room. A digest of 32 bytes gives 4 * (34 / 3) = 44 characters in a
  // buffer of 45; the resize below cuts the NUL off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Reading the bytes as unsigned char keeps the shift from giving a negative index for 0x80 and
  // above: 0xAF becomes 10 and 15, written as "af".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters from `b`
  // as `a` has. The casts keep std::tolower within the values it accepts.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string rfc3339(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

std::string type_for_name(const std::string& name) {
  static const std::map<std::string, std::string> kTypes = {
      {"pdf", "application/pdf"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"dwg", "application/acad"}};
  // Looks at the text after the last dot in lower case, so "Plan.PDF" gives application/pdf. A
  // name with no dot, with a dot at its end or with an unlisted extension gets
  // application/octet-stream. Unlike in `split_extension`, ".pdf" counts as having an extension
  // here.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return "application/octet-stream";
  std::string ext = name.substr(dot + 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// Stem and extension (with its dot). A dot that opens or ends the name starts no extension.
std::pair<std::string, std::string> split_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  // "a.tar.gz" gives {"a.tar", ".gz"}, while ".profile" and "notes." come back whole with an empty
  // extension. Stem and extension joined give the name again in each case, which `unique_name`
  // relies on when it puts a number between them.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// Gives compact JSON text. Names may hold bytes that are not valid UTF-8; the replace handler
// writes a replacement character for them where the default handler would throw.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::size_t depth_of(const std::string& path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: std::from_chars takes no sign or leading blank for an unsigned
  // type, the `end` test refuses anything after the digits ("12x"), and a number beyond 64 bits
  // comes back with an error. Leading zeros pass, so "007" is 7.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A plain socket stream for the HTTP library, so that the fake owns each connection: it
// counts them, serves as many requests as the client sends on one, and can drop one.
class SocketStream final : public httplib::Stream {
 public:
  // `listener` is the server's own socket member, held by reference so that `wait` sees it turn
  // invalid when the server stops. The stream does not own `fd`; `process_and_close_socket` closes
  // it.
  SocketStream(int fd, const std::atomic<socket_t>& listener) : fd_(fd), listener_(listener) {}

  // Waits in short slices so that a stopping server never waits out a whole timeout.
  bool wait(short events, std::chrono::milliseconds timeout) const {
    // Returns true as soon as poll reports an event, an error or hang-up included, which the recv
    // or send that follows then brings to light. A poll cut short by a signal counts as a full
    // slice, so the real wait may be shorter than `timeout`.
    for (auto left = timeout; left.count() > 0; left -= kSlice) {
      if (listener_ == INVALID_SOCKET) return false;
      pollfd p{fd_, events, 0};
      const int n = ::poll(&p, 1, static_cast<int>(kSlice.count()));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
    return false;
  }

  bool is_readable() const override { return wait(POLLIN, kIoTimeout); }
  bool is_writable() const override { return wait(POLLOUT, kIoTimeout); }

  ssize_t read(char* ptr, size_t size) override {
    // A timeout and a stopped server both come back as -1, like a failed recv; 0 means that the
    // client has closed its end.
    if (!wait(POLLIN, kIoTimeout)) return -1;
    for (;;) {
      const ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!wait(POLLOUT, kIoTimeout)) return -1;
    for (;;) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
      // SIGPIPE. The call may take fewer bytes than asked; the count returned tells the library
      // how many went out.
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) describe(addr, ip, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) describe(addr, ip, port);
  }

  socket_t socket() const override { return fd_; }

 private:
  static void describe(const sockaddr_in& addr, std::string& ip, int& port) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(addr.sin_port);
  }

  int fd_;
  const std::atomic<socket_t>& listener_;
};

class LoopbackServer final : public httplib::Server {
 public:
  explicit LoopbackServer(std::atomic<std::size_t>& connections) : connections_(connections) {
    // Idle keep-alive connections hold a pool thread each; leave room for a client's pool.
    // The library owns the queue it gets (it takes a raw pointer).
    new_task_queue = [] { return new httplib::ThreadPool(32); };
  }

 private:
  // Runs on one pool thread for the whole life of a connection. The loop ends when the client
  // stays idle past kKeepAlive, the server stops, the library fails or asks to close, or a fault
  // has set `t_close`. The override then has to close the socket itself.
  bool process_and_close_socket(socket_t sock) override {
    ++connections_;
    // Answers go out as a head and a body in two writes; without this the body would wait
    // for the client's delayed acknowledgement of the head.
    const int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    t_socket = sock;
    SocketStream stream(sock, svr_sock_);
    bool ok = true;
    for (std::size_t served = 0; served < kMaxRequestsPerConnection; ++served) {
      if (!stream.wait(POLLIN, kKeepAlive)) break;
      bool closed = false;
      // Both flags belong to one request. Left over from the request before, `t_close` would end
      // the connection too early and `t_routed` would keep `route_refused` from routing a request
      // the library refused.
      t_close = false;
      t_routed = false;
      // The `false` says that the connection need not close after this request; `closed` comes
      // back true when the library decides that it must.
      ok = process_request(stream, false, closed, nullptr);
      if (!ok || closed || t_close) break;
    }
    // Cleared before the close, as the descriptor's number may be given to another connection at
    // once.
    t_socket = -1;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  std::atomic<std::size_t>& connections_;
};

// One entry of the change feed. It copies the values an item had at the moment of the change, so a
// later rename leaves earlier entries as they were and a delete can still tell the name and path
// of what is gone.
struct Change {
  FakeKind kind = FakeKind::Document;
  std::string id;
  bool deleted = false;
  std::optional<std::string> project_id;
  std::optional<std::string> parent_folder_id;
  std::string name;
  std::string path;
};

// Gives the id the API shows as the item's parent folder. An inbox counts as a folder and goes by
// its project's id; an item directly under a project root or at the top of the organisation has
// none.
std::optional<std::string> parent_folder_id(const FakeItem& item) {
  if (item.parent_kind == FakeKind::Folder || item.parent_kind == FakeKind::ProjectInbox) {
    return item.parent_id;
  }
  return std::nullopt;
}

json register_json(const FakeRegister& r) {
  json out = json::object();
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) out[key] = *value;
  };
  put("documentNumber", r.document_number);
  put("title", r.title);
  put("revision", r.revision);
  put("status", r.status);
  put("revisionDate", r.revision_date);
  return out;
}

json message_json(const std::string& text) {
  return json{{"message", text}};
}

}  // namespace

std::string_view wire_text(FakeKind kind) {
  switch (kind) {
    case FakeKind::Folder:
      return "folder";
    case FakeKind::Document:
      return "document";
    case FakeKind::ProjectRoot:
      return "project-root";
    case FakeKind::ProjectInbox:
      return "project-inbox";
    case FakeKind::ProjectDocument:
      return "project-document";
  }
  return "document";
}

bool RecordedRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

// Compares names without regard to case and gives the first match. An absent header and an empty
// one both give ""; `has_header` tells them apart.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

std::optional<std::string> RecordedRequest::param(std::string_view name) const {
  const auto it = params.find(std::string(name));
  if (it == params.end()) return std::nullopt;
  return it->second;
}

FakeFault FakeFault::unauthorized() {
  return answer(401,
                dump({{"error", "invalid_token"}, {"message", "the access token is not valid"}}));
}

// With a code it matches the refusal `drive_org` gives for a withdrawn drive; without one it is a
// plain 403 with a message and no `code` member.
FakeFault FakeFault::forbidden(std::optional<std::string> code) {
  if (code) {
    return answer(403, dump({{"code", *code}, {"message", "access to this drive was withdrawn"}}));
  }
  return answer(403, dump(message_json("forbidden")));
}

FakeFault FakeFault::not_found() {
  return answer(404, dump(message_json("not found")));
}

FakeFault FakeFault::conflict(std::string message) {
  return answer(409, dump(message_json(message)));
}

// Answers with an HTML page as a proxy in front of a service would, so the client meets an error
// body that is not JSON. 503 gives the title "503 Service Unavailable"; a status missing from the
// table gives the number alone.
FakeFault FakeFault::server_error(int status) {
  static const std::map<int, std::string> kReasons = {{500, "Internal Server Error"},
                                                      {502, "Bad Gateway"},
                                                      {503, "Service Unavailable"},
                                                      {504, "Gateway Timeout"}};
  const auto reason = kReasons.find(status);
  const std::string title =
      std::to_string(status) + (reason == kReasons.end() ? "" : " " + reason->second);
  return answer(status,
                "<html>\r\n<head><title>" + title + "</title></head>\r\n<body>\r\n<center><h1>" +
                    title +
                    "</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n",
                "text/html");
}

FakeFault FakeFault::not_json() {
  return answer(200, "<html><body>The service is under maintenance.</body></html>", "text/html");
}

FakeFault FakeFault::slow(std::chrono::milliseconds delay) {
  FakeFault f;
  f.kind = Kind::Delay;
  f.delay = delay;
  return f;
}

FakeFault FakeFault::drop() {
  FakeFault f;
  f.kind = Kind::Drop;
  return f;
}

FakeFault FakeFault::hold() {
  FakeFault f;
  f.kind = Kind::Hold;
  return f;
}

FakeFault FakeFault::cut() {
  FakeFault f;
  f.kind = Kind::Cut;
  return f;
}

// Marks the fault so that the handler runs and changes the drive first, and the client then gets
// the fault in place of the result. It acts out a write that took effect but whose answer was
// lost.
FakeFault FakeFault::after_applied(FakeFault fault) {
  fault.after_applying = true;
  return fault;
}

FakeFault FakeFault::answer(int status, std::string body, std::string content_type) {
  FakeFault f;
  f.kind = Kind::Answer;
  f.status = status;
  f.body = std::move(body);
  f.content_type = std::move(content_type);
  return f;
}

// ---------------------------------------------------------------------------------------------
// The model. Every member function expects `mu` held.

struct FakeService::State {
  // One organisation with its drive. Organisations live in a vector, so a pointer to one is good
  // while `mu` is held and none is added or removed.
  struct Org {
    std::string id;
    std::string name;
    bool drive_enabled = true;
    std::optional<std::string> withdrawal;
    // Unset means that the delta answer says nothing about it and that writing is allowed;
    // `org_writable` treats just an explicit false as a refusal.
    std::optional<bool> writable;
    std::optional<std::string> access_key;
    std::vector<FakeItem> items;
    // Where each item (kind and id) sits in `items`: a drive of a million items is filled and
    // served without a look through all of them per item. Rebuilt when the counts differ.
    std::unordered_map<std::string, std::size_t> positions;
    std::map<std::string, std::string> project_names;
    // Grows at the end alone: a delta cursor "d12" means that the first 12 entries have been seen,
    // so taking entries out would shift the cursors already handed out.
    std::vector<Change> feed;
    bool resync_pending = false;
  };

  // A download permit with its own snapshot of the bytes. A later change of the document leaves it
  // alone, and the shared pointer lets an answer be sent after the lock is released.
  struct Grant {
    std::shared_ptr<const std::string> bytes;
    std::string content_type;
    bool revoked = false;
  };

  struct Session {
    FakeUploadSession pub;
    std::string signature;
  };

  struct FaultRule {
    std::string method;
    std::regex pattern;
    FakeFault fault;
    // Uses left: 0 is spent, and a negative number never runs out.
    int left = 0;
  };

  struct Rewrite {
    std::string method;
    std::regex pattern;
    std::function<void(json&)> fn;
  };

  // Guards the members below except the atomics, which are counted outside the lock. It is not
  // recursive: `change_observer`, `name_rule` and the function given to `modify` run with it held,
  // so they must not call a `FakeService` method that takes it.
  mutable std::mutex mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::string base_url;
  std::atomic<std::size_t> connections{0};
  // Content downloads being served now, and the most seen at once.
  std::atomic<std::size_t> content_in_flight{0};
  std::atomic<std::size_t> content_most{0};

  std::vector<Org> orgs;
  std::function<std::string(const std::string&)> name_rule;
  std::function<void(const FakeItem&, bool)> change_observer;
  std::size_t page_cap = 0;
  // One counter serves the ids, tokens and storage keys made by `next_id`, so their numbers differ
  // across prefixes: a document "doc-4" has its bytes under "sk-5", and a folder made next is
  // "fld-6".
  std::uint64_t serial = 0;
  std::int64_t clock = 1704067200;  // 2024-01-01T00:00:00Z; one second per change

  std::map<std::string, std::string> refresh_tokens;  // live token -> client id
  std::set<std::string> access_tokens;
  std::string last_refresh;
  std::string last_access;
  // Seconds announced as `expires_in`. Nothing here ends a token by time; a test calls
  // `revoke_access_tokens` for that.
  std::uint64_t token_lifetime = 3600;
  bool require_auth = true;

  std::optional<std::uint64_t> grant_lifetime = 3600;
  std::map<std::string, Grant> grants;
  std::map<std::string, Session> sessions;

  std::vector<FaultRule> faults;
  double fault_rate = 0;
  std::vector<FakeFault> rate_faults;
  std::vector<std::pair<std::string, std::regex>> spared_from_rate;  // method, path
  std::mt19937_64 fault_draws;
  std::size_t rate_faults_met = 0;
  std::size_t held = 0;
  std::uint64_t releases = 0;  // release_held calls so far: a held request waits for the next
  std::vector<Rewrite> rewrites;
  // When set, upload parts are hashed and their bytes thrown away, in the log too, so large
  // uploads cost little memory. Documents completed from such parts have empty content.
  bool storage_sink = false;
  std::vector<RecordedRequest> log;

  std::string next_id(const char* prefix) { return prefix + std::to_string(++serial); }
  // Moves the clock before reading it, so no two calls give the same time and the first gives
  // 2024-01-01T00:00:01Z.
  std::string tick() { return rfc3339(++clock); }

  Org* org(const std::string& id) {
    for (auto& o : orgs) {
      if (o.id == id) return &o;
    }
    return nullptr;
  }

  Org& org_or_throw(const std::string& id) {
    Org* o = org(id);
    if (o == nullptr) throw std::invalid_argument("no organisation " + id);
    return *o;
  }

  // The kind is part of the key because ids are unique per kind only: a project's root and its
  // inbox share one id.
  static std::string position_key(FakeKind kind, const std::string& id) {
    return std::to_string(static_cast<int>(kind)) + "|" + id;
  }

  static void index_positions(Org& o) {
    o.positions.clear();
    for (std::size_t at = 0; at < o.items.size(); ++at) {
      o.positions.emplace(position_key(o.items[at].kind, o.items[at].id), at);
    }
  }

  static FakeItem* find(Org& o, FakeKind kind, const std::string& id) {
    // Items are only appended (`insert`) or taken out (`remove_tree`, which leaves fewer), and
    // a key never changes: a count that differs tells the index is stale.
    if (o.positions.size() != o.items.size()) index_positions(o);
    const auto at = o.positions.find(position_key(kind, id));
    if (at == o.positions.end()) return nullptr;
    FakeItem& item = o.items[at->second];
    // Checks that the slot still holds the key. If an equal count hid a stale index, the lookup is
    // done once more on a rebuilt one. The pointer returned is good until an item is added or
    // removed.
    if (item.kind == kind && item.id == id) return &item;
    index_positions(o);
    const auto again = o.positions.find(position_key(kind, id));
    return again == o.positions.end() ? nullptr : &o.items[again->second];
  }

  static FakeItem& find_or_throw(Org& o, FakeKind kind, const std::string& id) {
    FakeItem* it = find(o, kind, id);
    if (it == nullptr) throw std::invalid_argument("no " + std::string(wire_text(kind)) + " " + id);
    return *it;
  }

  std::string path_of(Org& o, const FakeItem& item) {
    // Builds the path from the names up to the top without reading stored paths: a.pdf in the
    // folder Plans gives "Organisation/Plans/a.pdf", and a project root P gives "Projects/P". The
    // recursion relies on parent chains without a loop, which `patch_folder` and `move` refuse to
    // make. A parent that is not found shows as "?".
    if (!item.parent_kind) {
      return (item.kind == FakeKind::ProjectRoot ? "Projects/" : "Organisation/") + item.name;
    }
    const FakeItem* parent = find(o, *item.parent_kind, item.parent_id);
    return (parent == nullptr ? std::string("?") : path_of(o, *parent)) + "/" + item.name;
  }

  void refresh_paths(Org& o) {
    // Works the paths out anew, since a rename or move of one folder changes the paths of
    // everything below it. The order of the items does not matter, as `path_of` reads no stored
    // path.
    for (auto& it : o.items) it.path = path_of(o, it);
  }

  // Whether `item` lies below the item (kind, id), at any depth.
  bool is_below(Org& o, const FakeItem& item, FakeKind kind, const std::string& id) {
    // Walks up from the item by its parents. An item does not count as below itself, so callers
    // that care test for equality as well.
    const FakeItem* at = &item;
    while (at->parent_kind) {
      if (*at->parent_kind == kind && at->parent_id == id) return true;
      at = find(o, *at->parent_kind, at->parent_id);
      if (at == nullptr) return false;
    }
    return false;
  }

  static bool same_parent(const FakeItem& item, std::optional<FakeKind> kind,
                          const std::string& id) {
    return item.parent_kind == kind && (!kind || item.parent_id == id);
  }

  const FakeItem* sibling_named(Org& o, std::optional<FakeKind> parent_kind,
                                const std::string& parent_id, const std::string& name,
                                bool project_top) {
    for (const auto& it : o.items) {
      if (!same_parent(it, parent_kind, parent_id) || it.name != name) continue;
      // Project roots and organisation items share "no parent" but not a folder.
      if (!parent_kind && ((it.kind == FakeKind::ProjectRoot) != project_top)) continue;
      return &it;
    }
    return nullptr;
  }

  // Picks the name a new item gets over HTTP. The stored-name rule is applied first, so clashes
  // are looked for among names as they would be stored. If "plan.pdf" is taken, "plan (1).pdf" is
  // tried, then "plan (2).pdf", until one is free.
  std::string unique_name(Org& o, std::optional<FakeKind> parent_kind, const std::string& parent_id,
                          const std::string& wanted) {
    const std::string name = name_rule ? name_rule(wanted) : wanted;
    if (sibling_named(o, parent_kind, parent_id, name, false) == nullptr) return name;
    const auto [stem, ext] = split_extension(name);
    for (int n = 1;; ++n) {
      std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
      if (sibling_named(o, parent_kind, parent_id, candidate, false) == nullptr) return candidate;
    }
  }

  // Appends the item's present state to the feed and tells the observer. The entry is a copy, so
  // callers must have set name, parent and path before, as `place` does by refreshing the paths
  // first.
  void record(Org& o, const FakeItem& item, bool deleted) {
    Change c;
    c.kind = item.kind;
    c.id = item.id;
    c.deleted = deleted;
    c.project_id = item.project_id;
    c.parent_folder_id = parent_folder_id(item);
    c.name = item.name;
    c.path = item.path;
    o.feed.push_back(std::move(c));
    if (change_observer) change_observer(item, deleted);
  }

  // The one way to add to `items`: it refuses an empty id and one already used for the kind,
  // stamps the time, works out the path and records the change. The reference returned may go
  // stale with the next insert, when the vector moves its items.
  FakeItem& insert(Org& o, FakeItem item) {
    if (item.id.empty()) throw std::invalid_argument("an item needs an id");
    if (find(o, item.kind, item.id) != nullptr) {
      throw std::invalid_argument("duplicate " + std::string(wire_text(item.kind)) + " " + item.id);
    }
    item.modified_at = tick();
    item.path = path_of(o, item);
    o.items.push_back(std::move(item));
    // Keeps the index in step, so that filling a large drive needs no rebuild per item. The `find`
    // above has already rebuilt a stale one.
    o.positions.emplace(position_key(o.items.back().kind, o.items.back().id), o.items.size() - 1);
    record(o, o.items.back(), false);
    return o.items.back();
  }

  void set_bytes(FakeItem& item, std::string content) {
    item.content = std::move(content);
    item.storage_key = next_id("sk-");
  }

  // Removes the item and everything below it, recording the deletes deepest first.
  void remove_tree(Org& o, FakeKind kind, const std::string& id) {
    // Throws before anything has changed when the item does not exist. `id` may refer to a string
    // inside that very item, as from `delete_document`, so it must not be read after the items
    // have been moved below.
    const FakeItem& top = find_or_throw(o, kind, id);
    std::vector<const FakeItem*> gone{&top};
    for (const auto& it : o.items) {
      if (is_below(o, it, kind, id)) gone.push_back(&it);
    }
    // Items with the paths "Organisation/A", "Organisation/A/B" and "Organisation/A/B/c.txt" have
    // depths 1, 2 and 3 and are recorded as c.txt, B, A. The stable sort keeps items of equal
    // depth in their order of insertion.
    std::stable_sort(gone.begin(), gone.end(), [](const FakeItem* a, const FakeItem* b) {
      return depth_of(a->path) > depth_of(b->path);
    });
    // Recorded while the items are still in place, because `gone` points into `items`.
    for (const FakeItem* it : gone) record(o, *it, true);
    std::set<const FakeItem*> doomed(gone.begin(), gone.end());
    if (kind == FakeKind::ProjectRoot) o.project_names.erase(id);
    std::vector<FakeItem> kept;
    for (auto& it : o.items) {
      if (doomed.count(&it) == 0) kept.push_back(std::move(it));
    }
    // The index is left stale here; the next `find` sees the differing count and rebuilds it.
    o.items = std::move(kept);
  }

  // An unset optional compares unequal to false, so only an explicit false forbids writing.
  bool org_writable(const Org& o) const { return o.writable != false; }

  // Whether this computer may put new items into the given place.
  bool can_write_in(Org& o, std::optional<FakeKind> parent_kind, const std::string& parent_id) {
    if (!parent_kind) return org_writable(o);
    const FakeItem* parent = find(o, *parent_kind, parent_id);
    if (parent == nullptr) return false;
    if (parent->kind == FakeKind::ProjectInbox) return true;
    // Folders within a project take no new items from here. A folder of the organisation needs its
    // own two flags and the organisation's to allow the write; the flags of folders further up are
    // not looked at.
    if (parent->kind != FakeKind::Folder || parent->project_id) return false;
    return !parent->read_only && parent->writable != false && org_writable(o);
  }

  // Whether this computer may change or delete the item itself.
  bool can_change(Org& o, const FakeItem& item) {
    if (item.kind != FakeKind::Folder && item.kind != FakeKind::Document) return false;
    return !item.project_id && !item.read_only && item.writable != false && org_writable(o);
  }

  // Makes a new permit at each call, copying the content, so the URL goes on serving the bytes of
  // this moment after a later revision. The serial makes the token unique, and the 12 hex digits
  // depend on the item and its storage key: "g-7-" followed by those digits.
  std::string grant_for(const FakeItem& item) {
    const std::string token =
        next_id("g-") + "-" + hex(sha256(item.id + item.storage_key)).substr(0, 12);
    grants[token] =
        Grant{std::make_shared<const std::string>(item.content), item.content_type, false};
    return base_url + "/content/" + token;
  }

  json entry_json(const FakeItem& it) const {
    json e = {{"entityType", wire_text(it.kind)},
              {"entityId", it.id},
              {"path", it.path},
              {"name", it.name},
              {"readOnly", it.read_only}};
    if (it.project_id) e["projectId"] = *it.project_id;
    if (const auto parent = parent_folder_id(it)) e["parentFolderId"] = *parent;
    if (it.is_document()) {
      e["size"] = static_cast<std::uint64_t>(it.content.size());
      e["contentType"] = it.content_type;
      e["modifiedAt"] = it.modified_at;
      e["checksum"] = FakeService::checksum_of(it.content);
      e["version"] = it.version;
    }
    if (it.writable) e["writable"] = *it.writable;
    if (it.register_columns) e["register"] = register_json(*it.register_columns);
    return e;
  }

  // Reads the copied entry and not the item, which may be gone by the time the feed is read.
  static json change_json(const Change& c) {
    json j = {{"entityType", wire_text(c.kind)},
              {"entityId", c.id},
              {"changeType", c.deleted ? "delete" : "upsert"},
              {"name", c.name},
              {"path", c.path}};
    if (c.project_id) j["projectId"] = *c.project_id;
    if (c.parent_folder_id) j["parentFolderId"] = *c.parent_folder_id;
    return j;
  }

  static json document_row(const FakeItem& it) {
    json row = {{"id", it.id},
                {"fileName", it.name},
                {"contentType", it.content_type},
                {"contentLength", static_cast<std::uint64_t>(it.content.size())},
                {"version", it.version},
                {"checksum", FakeService::checksum_of(it.content)},
                {"dateModified", it.modified_at},
                {"locked", it.locked}};
    if (const auto parent = parent_folder_id(it)) row["folderId"] = *parent;
    if (it.writable) row["writable"] = *it.writable;
    return row;
  }

  static json folder_row(const FakeItem& it) {
    json row = {{"id", it.id}, {"name", it.name}, {"dateModified", it.modified_at}};
    if (const auto parent = parent_folder_id(it)) row["parentFolderId"] = *parent;
    if (it.writable) row["writable"] = *it.writable;
    return row;
  }
};

// ---------------------------------------------------------------------------------------------
// The HTTP side.

class FakeService::Http {
 public:
  explicit Http(State& state);
  ~Http();
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  std::uint16_t port() const { return port_; }
  void set_listening(bool listening);

 private:
  void listen();

  // What a handler gives back before it becomes a library response. `serve` takes the bytes from
  // `shared` if it is set and from `body` otherwise; `finish` fills `body` from `body_json` after
  // the rewrites have run.
  struct Answer {
    int status = 200;
    std::optional<json> body_json;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Content bytes sent from where they are kept, without a copy: [offset, offset + length)
    // of `shared`, in place of `body`.
    std::shared_ptr<const std::string> shared;
    std::size_t shared_offset = 0;
    std::size_t shared_length = 0;
  };
  using Org = State::Org;
  // What a route's calls share before its handler runs: nothing, or a caller authorised for
  // the organisation of the path's drive (the state locked while the handler runs), with the
  // JSON object of the body read first.
  enum class Opening { None, Drive, DriveWithBody };
  // `org` and `body` are filled according to the route's Opening and stay empty for None. `org`
  // points into the state and is good while `invoke` holds the lock.
  struct Call {
    const httplib::Request& req;
    Org* org = nullptr;
    std::optional<json> body;
  };
  using Handler = Answer (Http::*)(Call&);
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
    Opening opening = Opening::None;
  };

  static Answer ok(json body, int status = 200) {
    Answer a;
    a.status = status;
    a.body_json = std::move(body);
    return a;
  }
  static Answer refuse(int status, const std::string& text) {
    return ok(message_json(text), status);
  }
  static Answer no_content() {
    Answer a;
    a.status = 204;
    a.content_type.clear();
    return a;
  }
  static Answer plain(int status, std::string body, std::string type = "text/plain") {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    a.content_type = std::move(type);
    return a;
  }

  void route(const std::string& method, const std::string& pattern, Handler handler,
             Opening opening = Opening::None);
  // The route's opening, then its handler.
  Answer invoke(Handler handler, Opening opening, const httplib::Request& req);
  // The storage PUT route: in sink mode its body is hashed as it arrives and never held.
  void storage_route(const std::string& pattern);
  httplib::Server::HandlerResponse route_refused(const httplib::Request& req,
                                                 httplib::Response& res);
  void serve(const httplib::Request& req, httplib::Response& res, Handler handler, Opening opening);
  std::optional<FakeFault> take_fault(const std::string& method, const std::string& path);
  void finish(const httplib::Request& req, Answer& answer);

  // Checks shared by the routes; each gives the refusal to answer, if any.
  std::optional<Answer> authorise(const httplib::Request& req);
  Org* drive_org(const httplib::Request& req, std::optional<Answer>& refusal);
  // Renames and moves `item` under its new parent unless a sibling has the name already;
  // gives that refusal, if any.
  std::optional<Answer> place(Org& o, FakeItem& item, const std::string& name,
                              std::optional<FakeKind> parent_kind, const std::string& parent_id);
  static std::optional<Answer> needs_type(const httplib::Request& req, std::string_view type);
  static std::optional<json> json_body(const httplib::Request& req, std::optional<Answer>& refusal);

  Answer token(Call& call);
  Answer organisations(Call& call);
  Answer projects(Call& call);
  Answer delta(Call& call);
  Answer tree(Call& call);
  Answer get_document(Call& call);
  Answer drive_read(Call& call);
  Answer checkout(Call& call);
  Answer get_folder(Call& call);
  Answer patch_document(Call& call);
  Answer patch_folder(Call& call);
  Answer delete_document(Call& call);
  Answer delete_folder(Call& call);
  Answer create_folder(Call& call);
  Answer drive_write(Call& call);
  Answer drive_create(Call& call);
  Answer inbox_drop(Call& call);
  Answer start_revision(Call& call);
  Answer start_create(Call& call);
  Answer start_drop(Call& call);
  Answer complete_revision(Call& call);
  Answer complete_create(Call& call);
  Answer complete_drop(Call& call);
  Answer storage_put(Call& call);
  Answer content_get(Call& call);
  Answer unknown_route(Call& call);

  // The shared steps of uploads.
  std::optional<Answer> revision_refusal(Org& o, const std::string& doc_id);
  std::optional<Answer> create_refusal(Org& o, const std::optional<std::string>& folder_id);
  Answer apply_revision(Org& o, const std::string& doc_id, std::string bytes,
                        const std::string& content_type);
  Answer apply_create(Org& o, const std::optional<std::string>& folder_id, const std::string& name,
                      std::string bytes, const std::string& content_type);
  Answer apply_drop(Org& o, const std::string& project_id, const std::string& name,
                    std::string bytes, const std::string& content_type);
  Answer start_session(Org& o, const json& body, const std::string& kind, const std::string& target,
                       const std::optional<std::string>& folder_id, bool named);
  // Checks a complete body against its session and assembles the bytes; the session stays
  // open until the write is applied.
  std::optional<Answer> assemble(Org& o, const json& body, const std::string& kind,
                                 const std::string& target,
                                 const std::optional<std::string>& folder_id, bool named,
                                 bool needs_checksum, std::string& bytes, State::Session*& session);

  State& s_;
  std::vector<Route> routes_;  // as registered with the library, in its matching order
  std::unique_ptr<LoopbackServer> server_;
  std::uint16_t port_ = 0;
  // Set when the listening thread has left the library's loop; it keeps `listen` from waiting for
  // a server that will not run any more.
  std::atomic<bool> finished_{false};
  std::thread thread_;
  // Makes switches of reachability wait for each other. It is apart from the state's `mu`, which
  // request threads need in order to finish while the server is being stopped.
  std::mutex listening_mu_;
  bool listening_ = false;
};

FakeService::Http::Http(State& state)
    : s_(state), server_(std::make_unique<LoopbackServer>(state.connections)) {
  // Matches one path segment. Captures count from 1 in the order of the path, so on the drive
  // routes matches[1] is the organisation, matches[2] the first id and matches[3] the second.
  const std::string id = "([^/]+)";
  // The service's routes in the library's matching order: method, path ("{drive}" the drive of
  // an organisation, "{id}" one id), handler and opening.
  struct Row {
    const char* method;
    const char* path;
    Handler handler;
    Opening opening;
  };
  // Handlers listed with Opening::None lock the state themselves, as `invoke` does not do it for
  // them. Those listed with Drive or DriveWithBody run with the lock held and must not take it
  // again.
  static const Row kRows[] = {
      {"POST", "/oauth/token", &Http::token, Opening::None},
      {"GET", "/api/desktop/sync-engine/organisations", &Http::organisations, Opening::None},
      {"GET", "{drive}/delta", &Http::delta, Opening::Drive},
      {"GET", "{drive}/tree", &Http::tree, Opening::Drive},
      {"GET", "{drive}/projects", &Http::projects, Opening::Drive},
      {"GET", "{drive}/projects/{id}/documents/{id}", &Http::checkout, Opening::Drive},
      {"POST", "{drive}/projects/{id}/inbox", &Http::inbox_drop, Opening::None},
      {"POST", "{drive}/projects/{id}/inbox/start", &Http::start_drop, Opening::DriveWithBody},
      {"POST", "{drive}/projects/{id}/inbox/complete", &Http::complete_drop,
       Opening::DriveWithBody},
      {"GET", "{drive}/documents/{id}", &Http::get_document, Opening::Drive},
      {"PATCH", "{drive}/documents/{id}", &Http::patch_document, Opening::DriveWithBody},
      {"DELETE", "{drive}/documents/{id}", &Http::delete_document, Opening::Drive},
      {"GET", "{drive}/documents/{id}/drive-read", &Http::drive_read, Opening::Drive},
      {"POST", "{drive}/documents/{id}/drive-write", &Http::drive_write, Opening::None},
      {"POST", "{drive}/documents/{id}/drive-write/start", &Http::start_revision,
       Opening::DriveWithBody},
      {"POST", "{drive}/documents/{id}/drive-write/complete", &Http::complete_revision,
       Opening::DriveWithBody},
      {"POST", "{drive}/drive-create", &Http::drive_create, Opening::None},
      {"POST", "{drive}/drive-create/start", &Http::start_create, Opening::None},
      {"POST", "{drive}/drive-create/complete", &Http::complete_create, Opening::None},
      {"GET", "{drive}/folders/{id}", &Http::get_folder, Opening::Drive},
      {"PATCH", "{drive}/folders/{id}", &Http::patch_folder, Opening::DriveWithBody},
      {"DELETE", "{drive}/folders/{id}", &Http::delete_folder, Opening::Drive},
      {"POST", "{drive}/folders/{id}", &Http::create_folder, Opening::None},
  };
  const auto expand = [&id](std::string path) {
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"{drive}", "/api/" + id + "/drive"}, {"{id}", id}}) {
      // Replaces each mark and goes on after the inserted text: "{drive}/documents/{id}" becomes
      // "/api/([^/]+)/drive/documents/([^/]+)".
      for (auto at = path.find(name); at != std::string::npos; at = path.find(name, at)) {
        path.replace(at, name.size(), value);
        at += value.size();
      }
    }
    return path;
  };
  for (const Row& row : kRows) route(row.method, expand(row.path), row.handler, row.opening);
  storage_route("/storage/" + id + "/([0-9]+)");
  route("GET", "/content/" + id, &Http::content_get);
  // Registered last, since the first matching route wins. A path that no route above takes gets a
  // 404 in the API's own JSON form and an entry in the log.
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    route(method, ".*", &Http::unknown_route);
  }
  server_->set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& req, httplib::Response& res) {
        return route_refused(req, res);
      }));

  // The system picks a free port, so several services can run side by side. The number is kept
  // because `set_listening` has to come back on the same one.
  const int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("the fake service could not bind a loopback port");
  port_ = static_cast<std::uint16_t>(port);
  listen();
}

void FakeService::Http::listen() {
  finished_ = false;
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    finished_ = true;
  });
  // stop() only takes effect on a running server.
  while (!server_->is_running() && !finished_)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  listening_ = true;
}

void FakeService::Http::set_listening(bool listening) {
  std::lock_guard lock(listening_mu_);
  if (listening == listening_) return;
  if (!listening) {
    // Closes the listening socket; the library then ends every connection it serves.
    server_->stop();
    // The library's loop ends after its pool threads are done, so a request kept by a Hold must be
    // released for this join to return.
    if (thread_.joinable()) thread_.join();
    listening_ = false;
    return;
  }
  if (!server_->bind_to_port("127.0.0.1", port_)) {
    throw std::runtime_error("the fake service could not listen on its port again");
  }
  listen();
}

FakeService::Http::~Http() {
  {
    // Set before the server is stopped: the join below waits for the pool threads, and a delayed
    // or held request would keep one of them busy. Taking the lock makes sure that a waiter either
    // sees the flag in its test or is already waiting when the notice comes.
    std::lock_guard lock(s_.mu);
    s_.stopping = true;
  }
  s_.stop_cv.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void FakeService::Http::route(const std::string& method, const std::string& pattern,
                              Handler handler, Opening opening) {
  auto fn = [this, handler, opening](const httplib::Request& req, httplib::Response& res) {
    serve(req, res, handler, opening);
  };
  // A second copy of the pattern for `route_refused`, which has to match requests the library did
  // not route.
  routes_.push_back({method, std::regex(pattern), handler, opening});
  if (method == "GET") server_->Get(pattern, fn);
  if (method == "POST") server_->Post(pattern, fn);
  if (method == "PUT") server_->Put(pattern, fn);
  if (method == "PATCH") server_->Patch(pattern, fn);
  if (method == "DELETE") server_->Delete(pattern, fn);
}

void FakeService::Http::storage_route(const std::string& pattern) {
  routes_.push_back({"PUT", std::regex(pattern), &Http::storage_put});
  server_->Put(pattern, [this](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& content) {
    bool sink = false;
    {
      // Read and released at once: the body arrives over the network, and holding `mu` meanwhile
      // would stall the other requests.
      std::lock_guard lock(s_.mu);
      sink = s_.storage_sink;
    }
    auto& request = const_cast<httplib::Request&>(req);  // the library's own, non-const
    // This thread may have hashed a part before; `storage_put` would take a value left over as the
    // ETag of the present part.
    t_sunk_etag.clear();
    // A body cut short never reaches the route: storage keeps only whole parts.
    const auto cut_short = [&res] {
      t_routed = true;  // answered here: the refusal handler must not route it again
      res.status = 400;
    };
    if (!sink) {
      // With a content reader the library leaves the body to the handler, so it is gathered here
      // for `storage_put` and the log. The reader gives false when the body did not arrive whole.
      if (!content([&](const char* data, std::size_t length) {
            request.body.append(data, length);
            return true;
          })) {
        cut_short();
        return;
      }
    } else {
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
      if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
      }
      if (!content([&](const char* data, std::size_t length) {
            return EVP_DigestUpdate(ctx.get(), data, length) == 1;
          })) {
        cut_short();
        return;
      }
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      EVP_DigestFinal_ex(ctx.get(), digest, &length);
      // The same form as `storage_put` makes from held bytes, the first 32 hex digits in quotes,
      // so both modes give one ETag for the same part.
      t_sunk_etag =
          "\"" +
          hex(std::string_view(reinterpret_cast<const char*>(digest), length)).substr(0, 32) + "\"";
    }
    serve(req, res, &Http::storage_put, Opening::None);
  });
}

// Called for every answer of 400 and above. The library answers a Range header it cannot
// read (such as "bytes=5-2") with a bare 416 before any route sees the request; such a request
// is routed here, so that it is recorded, faults apply and the content route answers it with
// its `Content-Range`.
httplib::Server::HandlerResponse FakeService::Http::route_refused(const httplib::Request& req,
                                                                  httplib::Response& res) {
  // The answer came from a route; routing the request again would run its handler twice and log it
  // twice.
  if (t_routed) return httplib::Server::HandlerResponse::Unhandled;
  auto& request = const_cast<httplib::Request&>(req);  // the library's own, non-const
  for (const auto& r : routes_) {
    // Also fills `matches` on the request, from which the handlers read their ids; the library did
    // not get that far.
    if (r.method == req.method && std::regex_match(req.path, request.matches, r.pattern)) {
      res = httplib::Response();
      serve(req, res, r.handler, r.opening);
      return httplib::Server::HandlerResponse::Handled;
    }
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

// Decides the fault for one request. Injected rules come first, in the order they were added, and
// the first that matches loses one use; the random rate is asked when no rule matched. Patterns
// must match the whole path, without the query.
std::optional<FakeFault> FakeService::Http::take_fault(const std::string& method,
                                                       const std::string& path) {
  std::lock_guard lock(s_.mu);
  for (auto& rule : s_.faults) {
    if (rule.left == 0) continue;
    if (rule.method != "*" && rule.method != method) continue;
    if (!std::regex_match(path, rule.pattern)) continue;
    if (rule.left > 0) --rule.left;
    return rule.fault;
  }
  const bool spared =
      std::any_of(s_.spared_from_rate.begin(), s_.spared_from_rate.end(), [&](const auto& spare) {
        return (spare.first == "*" || spare.first == method) &&
               std::regex_match(path, spare.second);
      });
  // The order of the conditions matters: a spared request, like one met by an injected rule, draws
  // nothing from the generator and so does not shift the faults of the requests after it. With a
  // rate of 0.25 about one draw in four falls below it.
  if (!spared && s_.fault_rate > 0 && !s_.rate_faults.empty() &&
      std::uniform_real_distribution<double>(0, 1)(s_.fault_draws) < s_.fault_rate) {
    ++s_.rate_faults_met;
    return s_.rate_faults[std::uniform_int_distribution<std::size_t>(
        0, s_.rate_faults.size() - 1)(s_.fault_draws)];
  }
  return std::nullopt;
}

FakeService::Http::Answer FakeService::Http::invoke(Handler handler, Opening opening,
                                                    const httplib::Request& req) {
  // Runs the route's shared checks, then the handler. The body is checked before the token, so a
  // malformed one gets its 415 or 400 even from a caller without a token. The lock is held until
  // the handler has returned, which keeps `call.org` and pointers to its items valid.
  Call call{req, nullptr, std::nullopt};
  if (opening == Opening::None) return (this->*handler)(call);
  std::optional<Answer> refusal;
  if (opening == Opening::DriveWithBody) {
    call.body = json_body(req, refusal);
    if (!call.body) return *refusal;
  }
  std::lock_guard lock(s_.mu);
  call.org = drive_org(req, refusal);
  if (call.org == nullptr) return *refusal;
  return (this->*handler)(call);
}

// The way of a routed request: record it, pick a fault, wait if the fault says so, run the handler
// through `invoke`, let `finish` apply the rewrites, hand the answer to the library and log it.
// `mu` is taken for short steps and must be free whenever `invoke` or `finish` is called.
void FakeService::Http::serve(const httplib::Request& req, httplib::Response& res, Handler handler,
                              Opening opening) {
  t_routed = true;
  // The library would cut every body to a requested range on its own; the content route
  // answers ranges itself, and no other answer may be cut. The request object is the
  // library's own non-const one.
  const_cast<httplib::Request&>(req).ranges.clear();

  RecordedRequest rec;
  rec.received = std::chrono::steady_clock::now();
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  if (const auto q = req.target.find('?'); q != std::string::npos)
    rec.query = req.target.substr(q + 1);
  rec.params.insert(req.params.begin(), req.params.end());
  for (const auto& [key, value] : req.headers) {
    // The library adds the peer's and its own address as pseudo headers.
    if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" ||
        key == "LOCAL_PORT") {
      continue;
    }
    rec.headers.emplace_back(key, value);
  }
  {
    // Sink mode keeps no storage bodies, in the log either.
    std::lock_guard lock(s_.mu);
    if (!s_.storage_sink || req.path.rfind("/storage/", 0) != 0) rec.body = req.body;
  }

  // Counts downloads for `max_concurrent_content_requests`. It lives from before the fault is
  // chosen until `serve` returns, so requests kept by a delay or a Hold overlap in the count.
  // Other paths pass a null state and are not counted.
  struct InFlight {
    State* s = nullptr;
    explicit InFlight(State* state) : s(state) {
      if (!s) return;
      const std::size_t now = ++s->content_in_flight;
      // Raises the maximum without a lock. With `most` at 3 and `now` at 4 the exchange stores 4;
      // if another thread was quicker, `most` is reloaded with its value and compared again, so
      // the maximum does not fall.
      std::size_t most = s->content_most.load();
      while (now > most && !s->content_most.compare_exchange_weak(most, now)) {
      }
    }
    ~InFlight() {
      if (s) --s->content_in_flight;
    }
  } in_flight(req.path.rfind("/content/", 0) == 0 ? &s_ : nullptr);

  std::optional<FakeFault> fault = take_fault(req.method, req.path);
  if (fault && fault->kind == FakeFault::Kind::Delay) {
    std::unique_lock lock(s_.mu);
    s_.stop_cv.wait_for(lock, fault->delay, [&] { return s_.stopping; });
    fault.reset();
  }
  if (fault && fault->kind == FakeFault::Kind::Hold) {
    std::unique_lock lock(s_.mu);
    ++s_.held;
    // Remembers the number of releases at arrival, so an earlier `release_held` does not let this
    // request through, and the next one does.
    const std::uint64_t seen = s_.releases;
    s_.stop_cv.wait(lock, [&] { return s_.stopping || s_.releases != seen; });
    --s_.held;
    fault.reset();
  }

  // The handler's result is thrown away, and so is an exception, because the client gets the fault
  // below in either case.
  if (fault && fault->after_applying) {
    try {
      (void)invoke(handler, opening, req);
    } catch (const std::exception&) {
    }
  }

  Answer answer;
  const bool dropped = fault && fault->kind == FakeFault::Kind::Drop;
  if (dropped) {
    // Logged first: the client may look at the log as soon as it sees the connection end.
    rec.status = 0;
    rec.answered = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(s_.mu);
      s_.log.push_back(std::move(rec));
    }
    // Ends both directions so that the client sees the connection close. The descriptor itself is
    // closed by `process_and_close_socket`, which leaves its loop because of `t_close`.
    if (t_socket >= 0) ::shutdown(t_socket, SHUT_RDWR);
    t_close = true;
    return;
  }
  const bool cut = fault && fault->kind == FakeFault::Kind::Cut;
  // An injected answer goes out as given: it skips `finish`, so no rewrite touches it, and without
  // `after_applying` the handler does not run at all.
  if (fault && !cut) {
    answer = plain(fault->status, fault->body, fault->content_type);
  } else {
    try {
      answer = invoke(handler, opening, req);
    } catch (const std::exception& e) {
      // Turns an exception into a readable 500 and goes on, so that the request still gets its log
      // entry below.
      answer = refuse(500, std::string("the fake service failed: ") + e.what());
    }
    finish(req, answer);
  }

  res.status = answer.status;
  for (const auto& [key, value] : answer.headers) res.set_header(key, value);
  if (cut) {
    // The whole length is announced, half of it sent, then the connection ends.
    auto bytes = answer.shared ? std::make_shared<const std::string>(answer.shared->substr(
                                     answer.shared_offset, answer.shared_length))
                               : std::make_shared<const std::string>(std::move(answer.body));
    // A body of 10 bytes announces 10, sends bytes 0 to 4 and then fails at offset 5. The pointer
    // captured below keeps the bytes alive, as the library asks for them after `serve` has
    // returned.
    const std::size_t length = bytes->size();
    res.set_content_provider(
        length, answer.content_type,
        [bytes, half = length / 2](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset < half) return sink.write(bytes->data() + offset, half - offset);
          return false;
        });
    t_close = true;
  } else if (answer.shared) {
    res.set_content_provider(answer.shared_length, answer.content_type,
                             [bytes = answer.shared, from = answer.shared_offset](
                                 std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(bytes->data() + from + offset, length);
                             });
  } else if (answer.status != 204) {
    res.set_content(answer.body, answer.content_type);
  }
  rec.status = answer.status;
  rec.answered = std::chrono::steady_clock::now();
  std::lock_guard lock(s_.mu);
  // The log is in the order in which requests were answered, not received. The entry is made
  // before the library sends the answer, so a client that has its answer finds the request in the
  // log.
  s_.log.push_back(std::move(rec));
}

void FakeService::Http::finish(const httplib::Request& req, Answer& answer) {
  if (!answer.body_json) return;
  std::vector<std::function<void(json&)>> fns;
  {
    // The functions are copied under the lock and called after it is released, so a rewrite may
    // call the service's own methods.
    std::lock_guard lock(s_.mu);
    for (const auto& r : s_.rewrites) {
      if ((r.method == "*" || r.method == req.method) && std::regex_match(req.path, r.pattern)) {
        fns.push_back(r.fn);
      }
    }
  }
  for (const auto& fn : fns) fn(*answer.body_json);
  answer.body = dump(*answer.body_json);
}

// Gives nullopt when the caller may go on, and expects `mu` held. The header must begin with
// exactly "Bearer ", and the rest must be a token that the token route gave out and
// `revoke_access_tokens` has not cleared.
std::optional<FakeService::Http::Answer> FakeService::Http::authorise(const httplib::Request& req) {
  if (!s_.require_auth) return std::nullopt;
  const std::string value = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (value.rfind(kBearer, 0) == 0 && s_.access_tokens.count(value.substr(kBearer.size())) > 0) {
    return std::nullopt;
  }
  return ok({{"error", "invalid_token"}, {"message", "the access token is not valid"}}, 401);
}

// The opening checks of a drive route: token, organisation and withdrawal, in this order. It
// returns null exactly when it has set `refusal`, so callers may then read `*refusal` without a
// test.
FakeService::Http::Org* FakeService::Http::drive_org(const httplib::Request& req,
                                                     std::optional<Answer>& refusal) {
  refusal = authorise(req);
  if (refusal) return nullptr;
  Org* o = s_.org(req.matches[1].str());
  if (o == nullptr) {
    refusal = refuse(404, "no such organisation");
    return nullptr;
  }
  if (o->withdrawal) {
    refusal =
        ok({{"code", *o->withdrawal}, {"message", "access to this drive was withdrawn"}}, 403);
    return nullptr;
  }
  return o;
}

std::optional<FakeService::Http::Answer> FakeService::Http::needs_type(const httplib::Request& req,
                                                                       std::string_view type) {
  const std::string value = req.get_header_value("Content-Type");
  // Compares the beginning alone, so "application/json; charset=utf-8" passes.
  if (value.rfind(type, 0) == 0) return std::nullopt;
  return refuse(415, "the body must be " + std::string(type));
}

std::optional<json> FakeService::Http::json_body(const httplib::Request& req,
                                                 std::optional<Answer>& refusal) {
  refusal = needs_type(req, "application/json");
  if (refusal) return std::nullopt;
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    refusal = refuse(400, "the body is not a JSON object");
    return std::nullopt;
  }
  return body;
}

// Trades a refresh token for a new pair. The old refresh token is erased, so presenting it a
// second time gives invalid_grant, while access tokens given out earlier stay live. Errors carry
// the OAuth members `error` and `error_description`, which the refusals of `json_body` do not
// have.
FakeService::Http::Answer FakeService::Http::token(Call& call) {
  const httplib::Request& req = call.req;
  auto oauth = [](const char* error, const char* description) {
    return ok({{"error", error}, {"error_description", description}}, 400);
  };
  if (needs_type(req, "application/json")) return oauth("invalid_request", "JSON body expected");
  const json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object())
    return oauth("invalid_request", "JSON body expected");
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (text("grant_type") != "refresh_token") {
    return oauth("unsupported_grant_type", "only the refresh_token grant is served");
  }
  const auto client = text("client_id");
  const auto presented = text("refresh_token");
  if (!client || !presented) return oauth("invalid_request", "client_id and refresh_token needed");

  std::lock_guard lock(s_.mu);
  const auto it = s_.refresh_tokens.find(*presented);
  // A token is bound to the client it was issued to; presented by another client it is refused but
  // not used up.
  if (it == s_.refresh_tokens.end() || it->second != *client) {
    return oauth("invalid_grant", "the refresh token is not valid");
  }
  s_.refresh_tokens.erase(it);
  const std::string refresh = s_.next_id("rt-");
  const std::string access = s_.next_id("at-");
  s_.refresh_tokens[refresh] = *client;
  s_.access_tokens.insert(access);
  s_.last_refresh = refresh;
  s_.last_access = access;
  return ok({{"access_token", access},
             {"refresh_token", refresh},
             {"expires_in", s_.token_lifetime},
             {"token_type", "Bearer"}});
}

FakeService::Http::Answer FakeService::Http::organisations(Call& call) {
  const httplib::Request& req = call.req;
  std::lock_guard lock(s_.mu);
  if (auto refusal = authorise(req)) return *refusal;
  json list = json::array();
  for (const auto& o : s_.orgs) {
    list.push_back({{"id", o.id}, {"name", o.name}, {"desktopDriveEnabled", o.drive_enabled}});
  }
  return ok({{"organisations", list}});
}

FakeService::Http::Answer FakeService::Http::projects(Call& call) {
  Org* o = call.org;
  json list = json::array();
  for (const auto& it : o->items) {
    if (it.kind != FakeKind::ProjectRoot) continue;
    list.push_back({{"id", it.id}, {"name", o->project_names[it.id]}, {"folderName", it.name}});
  }
  return ok({{"projects", list}});
}

namespace {

// The page size a request asks for: `limit` in decimal, 500 when absent.
std::optional<std::uint64_t> page_limit(const httplib::Request& req, std::size_t cap) {
  std::uint64_t limit = kDefaultPage;
  if (req.has_param("limit")) {
    const auto parsed = parse_u64(req.get_param_value("limit"));
    // A limit of 0 is refused, since a page without entries would not move the cursor on.
    if (!parsed || *parsed == 0) return std::nullopt;
    limit = *parsed;
  }
  // A cap lowers what the client asked for: 1000 with a cap of 200 gives 200.
  if (cap > 0) limit = std::min<std::uint64_t>(limit, cap);
  return limit;
}

std::optional<std::uint64_t> cursor_number(const std::string& cursor, char prefix) {
  // The letter tells the two kinds of cursor apart: "d12" read with 'd' gives 12, while "t12"
  // gives nullopt.
  if (cursor.empty() || cursor[0] != prefix) return std::nullopt;
  return parse_u64(std::string_view(cursor).substr(1));
}

}  // namespace

// Pages through the change feed. Without a cursor it gives no changes, just the cursor of the
// feed's end, from which a client can begin. With one it gives the entries from that number on:
// for a feed of 1200, "d500" and a limit of 500 bring entries 500 to 999, the cursor "d1000" and
// `hasMore` true.
FakeService::Http::Answer FakeService::Http::delta(Call& call) {
  const httplib::Request& req = call.req;
  Org* o = call.org;
  const auto limit = page_limit(req, s_.page_cap);
  if (!limit) return refuse(400, "limit must be a positive integer");

  const std::uint64_t latest = o->feed.size();
  json page = {{"resync", false}, {"changes", json::array()}, {"hasMore", false}};
  std::uint64_t end = latest;
  if (req.has_param("cursor")) {
    const auto from = cursor_number(req.get_param_value("cursor"), 'd');
    // An unreadable cursor, one beyond the feed and a forced resync are answered alike: no
    // changes, `resync` true and the cursor of the feed's end. The pending flag is cleared, so the
    // next call goes on as usual.
    if (!from || *from > latest || o->resync_pending) {
      o->resync_pending = false;
      page["resync"] = true;
    } else {
      end = std::min(latest, *from + *limit);
      for (std::uint64_t i = *from; i < end; ++i) {
        page["changes"].push_back(State::change_json(o->feed[i]));
      }
      page["hasMore"] = end < latest;
    }
  }
  page["cursor"] = "d" + std::to_string(end);
  if (o->writable) page["organisationWritable"] = *o->writable;
  if (o->access_key) page["accessKey"] = *o->access_key;
  return ok(page);
}

// Pages through the items in the order they are kept. The cursor is the index of the next item:
// with 1200 items and a limit of 500 the pages carry "t500", "t1000" and then no cursor, whose
// absence marks the last page.
FakeService::Http::Answer FakeService::Http::tree(Call& call) {
  const httplib::Request& req = call.req;
  Org* o = call.org;
  const auto limit = page_limit(req, s_.page_cap);
  if (!limit) return refuse(400, "limit must be a positive integer");
  std::uint64_t offset = 0;
  if (req.has_param("cursor")) {
    const auto parsed = cursor_number(req.get_param_value("cursor"), 't');
    if (!parsed || *parsed > o->items.size()) return refuse(400, "unknown tree cursor");
    offset = *parsed;
  }
  const std::uint64_t end = std::min<std::uint64_t>(o->items.size(), offset + *limit);
  json page = {{"entries", json::array()}};
  for (std::uint64_t i = offset; i < end; ++i)
    page["entries"].push_back(s_.entry_json(o->items[i]));
  if (end < o->items.size()) page["cursor"] = "t" + std::to_string(end);
  return ok(page);
}

FakeService::Http::Answer FakeService::Http::get_document(Call& call) {
  const httplib::Request& req = call.req;
  Org* o = call.org;
  const FakeItem* doc = State::find(*o, FakeKind::Document, req.matches[2].str());
  if (doc == nullptr) return refuse(404, "no such document");
  return ok({{"data", State::document_row(*doc)}});
}

FakeService::Http::Answer FakeService::Http::drive_read(Call& call) {
  const httplib::Request& req = call.req;
  Org* o = call.org;
  const FakeItem* doc = State::find(*o, FakeKind::Document, req.matches[2].str());
  if (doc == nullptr) return refuse(404, "no such document");
  // The description and the grant are made under one lock, so size and checksum fit the bytes
  // behind the URL even if the document changes before the download.
  json grant = {{"documentId", doc->id},
                {"fileName", doc->name},
                {"contentType", doc->content_type},
                {"contentLength", static_cast<std::uint64_t>(doc->content.size())},
                {"version", doc->version},
                {"checksum", checksum_of(doc->content)},
                {"url", s_.grant_for(*doc)}};
  if (const auto parent = parent_folder_id(*doc)) grant["folderId"] = *parent;
  if (s_.grant_lifetime) grant["expiresInSeconds"] = *s_.grant_lifetime;
  return ok(grant);
}

FakeService::Http::Answer FakeService::Http::checkout(Call& call) {
  const httplib::Request& req = call.req;
  Org* o = call.org;
  const std::string project = req.matches[2].str();
  const FakeItem* doc = State::find(*o, FakeKind::ProjectDocument, req.matches[3].str());
  // The project in the path has to be the document's own; an existing document asked for under
  // another project gives the same 404.
  if (doc == nullptr || doc->project_id != project) return refuse(404, "no such project document");
  json answer = {{"documentId", doc->id},
                 {"projectId", project},
                 {"path", doc->path},
                 {"name", doc->name},
                 {"contentType", doc->content_type},
                 {"contentLength", static_cast<std::uint64_t>(doc->content.size())},
                 {"modifiedAt", doc->modified_at},
                 {"checksum", checksum_of(doc->content)},
                 {"readOnly", doc->read_only}};
  if (doc->register_columns) answer["register"] = register_json(*doc->register_columns);
  // The metadata form describes the document; only the plain form grants a download.
  if (req.get_param_value("metadata") != "1") {
    answer["url"] = s_.grant_for(*doc);
    if (s_.grant_lifetime) answer["expiresInSeconds"] = *s_.grant_lifetime;
  }
  return ok(answer);
}

FakeService::Http::Answer FakeService::Http::get_folder(Call& call) {
  const httplib::Request& req = call.req;
  Org* o = call.org;
  const FakeItem* folder = State::find(*o, FakeKind::Folder, req.matches[2].str());
  if (folder == nullptr) return refuse(404, "no such folder");
  return ok({{"data", State::folder_row(*folder)}});
}

namespace {

// Reads a move target member: absent (no move), null (the top) or a folder id.
struct MoveTarget {
  // False when the member is absent. With `given` true, an empty `folder` means the top of the
  // organisation, so the PATCH handlers keep the parent in the first case and clear it in the
  // second.
  bool given = false;
  std::optional<std::string> folder;
  bool bad = false;
};

MoveTarget move_target(const json& body, const char* key) {
  MoveTarget t;
  const auto it = body.find(key);
  if (it == body.end()) return t;
  t.given = true;
  if (it->is_null()) return t;
  if (!it->is_string()) {
    t.bad = true;
    return t;
  }
  t.folder = it->get<std::string>();
  return t;
}

}  // namespace

// Renames and moves a document in one step. The checks come before `place` changes anything, and
// `place` itself refuses a clash first, so a refused request leaves the document as it was.
FakeService::Http::Answer FakeService::Http::patch_document(Call& call) {
  const httplib::Request& req = call.req;
  const std::optional<json>& body = call.body;
  Org* o = call.org;
  FakeItem* doc = State::find(*o, FakeKind::Document, req.matches[2].str());
  if (doc == nullptr) return refuse(404, "no such document");
  if (!s_.can_change(*o, *doc)) return refuse(403, "this document is read-only for you");

  std::string name = doc->name;
  if (const auto it = body->find("name"); it != body->end()) {
    if (!it->is_string() || it->get<std::string>().empty())
      return refuse(400, "name must be a text");
    // The old extension is appended to the new name: for "plan.pdf", "draft" gives "draft.pdf" and
    // "draft.txt" gives "draft.txt.pdf". A client therefore sends the name without its extension.
    name = it->get<std::string>() + split_extension(doc->name).second;
  }
  const MoveTarget target = move_target(*body, "folderId");
  if (target.bad) return refuse(400, "folderId must be a text or null");
  std::optional<FakeKind> parent_kind = doc->parent_kind;
  std::string parent_id = doc->parent_id;
  if (target.given) {
    parent_kind = target.folder ? std::optional(FakeKind::Folder) : std::nullopt;
    parent_id = target.folder.value_or("");
    if (target.folder && State::find(*o, FakeKind::Folder, *target.folder) == nullptr) {
      return refuse(404, "no such folder");
    }
    // Naming the present parent is no move and needs no permission to write there.
    if (!State::same_parent(*doc, parent_kind, parent_id) &&
        !s_.can_write_in(*o, parent_kind, parent_id)) {
      return refuse(403, "the target folder is read-only for you");
    }
  }
  if (auto refused = place(*o, *doc, name, parent_kind, parent_id)) return *refused;
  json data = {{"fileName", doc->name}};
  if (const auto parent = parent_folder_id(*doc)) data["folderId"] = *parent;
  return ok({{"data", data}});
}

std::optional<FakeService::Http::Answer> FakeService::Http::place(
    Org& o, FakeItem& item, const std::string& name, std::optional<FakeKind> parent_kind,
    const std::string& parent_id) {
  const FakeItem* clash = s_.sibling_named(o, parent_kind, parent_id, name, false);
  if (clash != nullptr && clash != &item) {
    return refuse(409, "an item named " + name + " exists there");
  }
  item.name = name;
  item.parent_kind = parent_kind;
  item.parent_id = parent_id;
  item.modified_at = s_.tick();
  // Must come before `record`, which copies the path. Items below a moved folder get new paths
  // too, but the feed gets one entry, for the folder itself.
  s_.refresh_paths(o);
  s_.record(o, item, false);
  return std::nullopt;
}

FakeService::Http::Answer FakeService::Http::patch_folder(Call& call) {
  const httplib::Request& req = call.req;
  const std::optional<json>& body = call.body;
  Org* o = call.org;
  FakeItem* folder = State::find(*o, FakeKind::Folder, req.matches[2].str());
  if (folder == nullptr) return refuse(404, "no such folder");
  if (!s_.can_change(*o, *folder)) return refuse(403, "this folder is read-only for you");

  std::string name = folder->name;
  if (const auto it = body->find("name"); it != body->end()) {
    if (!it->is_string() || it->get<std::string>().empty())
      return refuse(400, "name must be a text");
    name = it->get<std::string>();
  }
  const MoveTarget target = move_target(*body, "parentFolderId");
  if (target.bad) return refuse(400, "parentFolderId must be a text or null");
  std::optional<FakeKind> parent_kind = folder->parent_kind;
  std::string parent_id = folder->parent_id;
  if (target.given) {
    parent_kind = target.folder ? std::optional(FakeKind::Folder) : std::nullopt;
    parent_id = target.folder.value_or("");
    if (target.folder) {
      const FakeItem* parent = State::find(*o, FakeKind::Folder, *target.folder);
      if (parent == nullptr) return refuse(404, "no such folder");
      // A folder put below itself would close a loop of parents, and `path_of` and `is_below`
      // would not come to an end.
      if (parent == folder || s_.is_below(*o, *parent, FakeKind::Folder, folder->id)) {
        return refuse(409, "a folder cannot move into itself");
      }
    }
    if (!State::same_parent(*folder, parent_kind, parent_id) &&
        !s_.can_write_in(*o, parent_kind, parent_id)) {
      return refuse(403, "the target folder is read-only for you");
    }
  }
  if (auto refused = place(*o, *folder, name, parent_kind, parent_id)) return *refused;
  return ok({{"data", State::folder_row(*folder)}});
}

FakeService::Http::Answer FakeService::Http::delete_document(Call& call) {
  const httplib::Request& req = call.req;
  Org* o = call.org;
  const FakeItem* doc = State::find(*o, FakeKind::Document, req.matches[2].str());
  if (doc == nullptr) return refuse(404, "no such document");
  if (!s_.can_change(*o, *doc)) return refuse(403, "this document is read-only for you");
  s_.remove_tree(*o, FakeKind::Document, doc->id);
  return no_content();
}

FakeService::Http::Answer FakeService::Http::delete_folder(Call& call) {
  const httplib::Request& req = call.req;
  Org* o = call.org;
  const FakeItem* folder = State::find(*o, FakeKind::Folder, req.matches[2].str());
  if (folder == nullptr) return refuse(404, "no such folder");
  if (!s_.can_change(*o, *folder)) return refuse(403, "this folder is read-only for you");
  // The check above asks about the named folder; what lies below goes with it. `folder` points
  // into the items and is dead afterwards.
  s_.remove_tree(*o, FakeKind::Folder, folder->id);
  return no_content();
}

FakeService::Http::Answer FakeService::Http::create_folder(Call& call) {
  const httplib::Request& req = call.req;
  std::optional<Answer> refusal;
  const auto body = json_body(req, refusal);
  if (!body) return *refusal;
  const auto name = body->find("name");
  if (name == body->end() || !name->is_string() || name->get<std::string>().empty()) {
    return refuse(400, "name must be a text");
  }
  std::lock_guard lock(s_.mu);
  Org* o = drive_org(req, refusal);
  if (o == nullptr) return *refusal;
  const std::string parent = req.matches[2].str();
  std::optional<FakeKind> parent_kind;
  std::string parent_id;
  // The word "root" in place of an id means the top of the organisation and leaves the parent
  // unset.
  if (parent != "root") {
    if (State::find(*o, FakeKind::Folder, parent) == nullptr) return refuse(404, "no such folder");
    parent_kind = FakeKind::Folder;
    parent_id = parent;
  }
  if (!s_.can_write_in(*o, parent_kind, parent_id)) {
    return refuse(403, "this folder is read-only for you");
  }
  FakeItem folder;
  folder.kind = FakeKind::Folder;
  folder.id = s_.next_id("fld-");
  folder.parent_kind = parent_kind;
  folder.parent_id = parent_id;
  folder.name = s_.unique_name(*o, parent_kind, parent_id, name->get<std::string>());
  const FakeItem& made = s_.insert(*o, std::move(folder));
  json data = {{"id", made.id}, {"name", made.name}, {"path", made.path}};
  if (const auto p = parent_folder_id(made)) data["parentFolderId"] = *p;
  return ok({{"data", data}}, 201);
}

// Asked at the start of an upload and again at its completion, since the document may be removed,
// locked or made read-only in between. The order decides the status when several reasons apply:
// 404, then 403, then 409.
std::optional<FakeService::Http::Answer> FakeService::Http::revision_refusal(
    Org& o, const std::string& doc_id) {
  const FakeItem* doc = State::find(o, FakeKind::Document, doc_id);
  if (doc == nullptr) return refuse(404, "no such document");
  if (!s_.can_change(o, *doc)) return refuse(403, "this document is read-only for you");
  if (doc->locked) return refuse(409, "the document is open for editing in the browser");
  return std::nullopt;
}

std::optional<FakeService::Http::Answer> FakeService::Http::create_refusal(
    Org& o, const std::optional<std::string>& folder_id) {
  if (folder_id && State::find(o, FakeKind::Folder, *folder_id) == nullptr) {
    return refuse(404, "no such folder");
  }
  const auto parent_kind = folder_id ? std::optional(FakeKind::Folder) : std::nullopt;
  if (!s_.can_write_in(o, parent_kind, folder_id.value_or(""))) {
    return refuse(403, "this folder is read-only for you");
  }
  return std::nullopt;
}

FakeService::Http::Answer FakeService::Http::apply_revision(Org& o, const std::string& doc_id,
                                                            std::string bytes,
                                                            const std::string& content_type) {
  // Expects that `revision_refusal` has passed; a missing document would throw here. Bytes,
  // version and time change before `record`, so an observer sees the finished item.
  FakeItem& doc = State::find_or_throw(o, FakeKind::Document, doc_id);
  s_.set_bytes(doc, std::move(bytes));
  if (!content_type.empty()) doc.content_type = content_type;
  ++doc.version;
  doc.modified_at = s_.tick();
  s_.record(o, doc, false);
  return ok({{"documentId", doc.id},
             {"storageKey", doc.storage_key},
             {"version", doc.version},
             {"contentLength", static_cast<std::uint64_t>(doc.content.size())},
             {"checksum", checksum_of(doc.content)}});
}

FakeService::Http::Answer FakeService::Http::apply_create(
    Org& o, const std::optional<std::string>& folder_id, const std::string& name, std::string bytes,
    const std::string& content_type) {
  FakeItem doc;
  doc.kind = FakeKind::Document;
  doc.id = s_.next_id("doc-");
  if (folder_id) {
    doc.parent_kind = FakeKind::Folder;
    doc.parent_id = *folder_id;
  }
  doc.name = s_.unique_name(o, doc.parent_kind, doc.parent_id, name);
  doc.content_type = content_type.empty() ? type_for_name(name) : content_type;
  doc.version = 1;
  s_.set_bytes(doc, std::move(bytes));
  // `insert` sets the time and path, and `doc` has been moved from, so the answer is built from
  // the stored item.
  const FakeItem& made = s_.insert(o, std::move(doc));
  json answer = {{"documentId", made.id},
                 {"name", made.name},
                 {"contentLength", static_cast<std::uint64_t>(made.content.size())},
                 {"checksum", checksum_of(made.content)},
                 {"version", made.version}};
  if (folder_id) answer["folderId"] = *folder_id;
  return ok(answer);
}

FakeService::Http::Answer FakeService::Http::apply_drop(Org& o, const std::string& project_id,
                                                        const std::string& name, std::string bytes,
                                                        const std::string& content_type) {
  FakeItem doc;
  doc.kind = FakeKind::ProjectDocument;
  doc.id = s_.next_id("pdoc-");
  // The inbox goes by the project's id, which is why one id serves here as project and as parent.
  // As a project document the file is refused by `can_change` afterwards.
  doc.project_id = project_id;
  doc.parent_kind = FakeKind::ProjectInbox;
  doc.parent_id = project_id;
  doc.name = s_.unique_name(o, doc.parent_kind, doc.parent_id, name);
  doc.content_type = content_type.empty() ? type_for_name(name) : content_type;
  doc.version = 1;
  s_.set_bytes(doc, std::move(bytes));
  const FakeItem& made = s_.insert(o, std::move(doc));
  return ok({{"documentId", made.id},
             {"projectId", project_id},
             {"name", made.name},
             {"path", made.path},
             {"contentLength", static_cast<std::uint64_t>(made.content.size())}});
}

FakeService::Http::Answer FakeService::Http::drive_write(Call& call) {
  const httplib::Request& req = call.req;
  if (auto refusal = needs_type(req, "application/octet-stream")) return *refusal;
  const std::string content_type = req.get_param_value("contentType");
  if (content_type.empty()) return refuse(400, "contentType is required");
  std::lock_guard lock(s_.mu);
  std::optional<Answer> refusal;
  Org* o = drive_org(req, refusal);
  if (o == nullptr) return *refusal;
  const std::string doc_id = req.matches[2].str();
  if (auto r = revision_refusal(*o, doc_id)) return *r;
  return apply_revision(*o, doc_id, req.body, content_type);
}

FakeService::Http::Answer FakeService::Http::drive_create(Call& call) {
  const httplib::Request& req = call.req;
  if (auto refusal = needs_type(req, "application/octet-stream")) return *refusal;
  const std::string name = req.get_param_value("name");
  const std::string content_type = req.get_param_value("contentType");
  if (name.empty() || content_type.empty()) return refuse(400, "name and contentType are required");
  std::optional<std::string> folder;
  // An absent parameter means the top of the organisation; one that is present but empty is looked
  // up as a folder id and not found.
  if (req.has_param("folderId")) folder = req.get_param_value("folderId");
  std::lock_guard lock(s_.mu);
  std::optional<Answer> refusal;
  Org* o = drive_org(req, refusal);
  if (o == nullptr) return *refusal;
  if (auto r = create_refusal(*o, folder)) return *r;
  return apply_create(*o, folder, name, req.body, content_type);
}

FakeService::Http::Answer FakeService::Http::inbox_drop(Call& call) {
  const httplib::Request& req = call.req;
  if (auto refusal = needs_type(req, "application/octet-stream")) return *refusal;
  const std::string name = req.get_param_value("name");
  const std::string content_type = req.get_param_value("contentType");
  if (name.empty() || content_type.empty()) return refuse(400, "name and contentType are required");
  std::lock_guard lock(s_.mu);
  std::optional<Answer> refusal;
  Org* o = drive_org(req, refusal);
  if (o == nullptr) return *refusal;
  const std::string project = req.matches[2].str();
  if (State::find(*o, FakeKind::ProjectInbox, project) == nullptr)
    return refuse(404, "no such inbox");
  return apply_drop(*o, project, name, req.body, content_type);
}

// Opens an upload for a revision, a new document or a drop. It stores what the completion must
// match (kind, organisation, target, folder, and with `named` the file name and type) and gives
// one signed URL per part. Nothing in the drive changes yet.
FakeService::Http::Answer FakeService::Http::start_session(
    Org& o, const json& body, const std::string& kind, const std::string& target,
    const std::optional<std::string>& folder_id, bool named) {
  const auto number = [&](const char* key) -> std::optional<std::uint64_t> {
    const auto it = body.find(key);
    // Accepts whole numbers from 0 up; a negative number, a fraction or digits in quotes count as
    // missing.
    if (it == body.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  const auto length = number("contentLength");
  const auto count = number("partCount");
  const auto size = number("partSize");
  if (!length || !count || !size || *count == 0 || *count > kMaxParts) {
    return refuse(400, "contentLength, partCount (1 to 10000) and partSize are required");
  }
  State::Session session;
  FakeUploadSession& pub = session.pub;
  if (named) {
    const auto file = body.find("fileName");
    const auto type = body.find("contentType");
    if (file == body.end() || !file->is_string() || type == body.end() || !type->is_string()) {
      return refuse(400, "fileName and contentType are required");
    }
    pub.file_name = file->get<std::string>();
    pub.content_type = type->get<std::string>();
  }
  pub.upload_id = s_.next_id("up-");
  pub.storage_key = s_.next_id("sk-");
  pub.kind = kind;
  pub.organisation = o.id;
  pub.target = target;
  pub.folder_id = folder_id;
  pub.content_length = *length;
  pub.part_size = *size;
  pub.part_count = static_cast<std::uint32_t>(*count);
  session.signature = hex(sha256(pub.upload_id + pub.storage_key)).substr(0, 24);
  json parts = json::array();
  for (std::uint32_t n = 1; n <= pub.part_count; ++n) {
    parts.push_back({{"partNumber", n},
                     {"presignedUrl", s_.base_url + "/storage/" + pub.upload_id + "/" +
                                          std::to_string(n) + "?signature=" + session.signature}});
  }
  json answer = {{"uploadId", pub.upload_id},
                 {"storageKey", pub.storage_key},
                 {"partSize", pub.part_size},
                 {"parts", parts}};
  // Comes after the answer is built, as `pub` refers into the session moved here.
  s_.sessions[pub.upload_id] = std::move(session);
  return ok(answer);
}

FakeService::Http::Answer FakeService::Http::start_revision(Call& call) {
  const httplib::Request& req = call.req;
  const std::optional<json>& body = call.body;
  Org* o = call.org;
  const std::string doc_id = req.matches[2].str();
  if (auto r = revision_refusal(*o, doc_id)) return *r;
  return start_session(*o, *body, "revision", doc_id, std::nullopt, false);
}

FakeService::Http::Answer FakeService::Http::start_create(Call& call) {
  const httplib::Request& req = call.req;
  std::optional<Answer> refusal;
  const auto body = json_body(req, refusal);
  if (!body) return *refusal;
  std::optional<std::string> folder;
  if (req.has_param("folderId")) folder = req.get_param_value("folderId");
  std::lock_guard lock(s_.mu);
  Org* o = drive_org(req, refusal);
  if (o == nullptr) return *refusal;
  if (auto r = create_refusal(*o, folder)) return *r;
  return start_session(*o, *body, "create", "", folder, true);
}

FakeService::Http::Answer FakeService::Http::start_drop(Call& call) {
  const httplib::Request& req = call.req;
  const std::optional<json>& body = call.body;
  Org* o = call.org;
  const std::string project = req.matches[2].str();
  if (State::find(*o, FakeKind::ProjectInbox, project) == nullptr)
    return refuse(404, "no such inbox");
  return start_session(*o, *body, "drop", project, std::nullopt, true);
}

// Checks the shape of the body, then the session and its place, the fields that must repeat the
// start, the parts, and last the length and checksum. A refusal leaves the session in the map, so
// the client can correct its request and complete again; on success the caller erases it. Expects
// `mu` held, as `session` points into the map.
std::optional<FakeService::Http::Answer> FakeService::Http::assemble(
    Org& o, const json& body, const std::string& kind, const std::string& target,
    const std::optional<std::string>& folder_id, bool named, bool needs_checksum,
    std::string& bytes, State::Session*& session) {
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto upload_id = text("uploadId");
  const auto storage_key = text("storageKey");
  const auto length = body.find("contentLength");
  const auto parts = body.find("parts");
  if (!upload_id || !storage_key || length == body.end() || !length->is_number_unsigned() ||
      parts == body.end() || !parts->is_array()) {
    return refuse(400, "uploadId, storageKey, contentLength and parts are required");
  }
  const auto found = s_.sessions.find(*upload_id);
  if (found == s_.sessions.end() || found->second.pub.expired) return refuse(404, "no such upload");
  FakeUploadSession& pub = found->second.pub;
  if (pub.kind != kind || pub.organisation != o.id || pub.target != target) {
    return refuse(404, "no such upload here");
  }
  if (pub.storage_key != *storage_key) return refuse(400, "storageKey does not match the upload");
  if (pub.folder_id != folder_id) return refuse(400, "the upload was started for another folder");
  if (named && (text("fileName") != pub.file_name || text("contentType") != pub.content_type)) {
    return refuse(400, "fileName and contentType must be those of the start");
  }

  bytes.clear();
  std::int64_t previous = 0;
  for (const auto& part : *parts) {
    if (!part.is_object() || !part.contains("partNumber") ||
        !part["partNumber"].is_number_unsigned() || !part.contains("etag") ||
        !part["etag"].is_string()) {
      return refuse(400, "each part needs partNumber and etag");
    }
    const auto number = part["partNumber"].get<std::uint64_t>();
    // Starting from 0, this refuses part number 0 and a repeated number as well as a falling one:
    // 1, 3, 2 fails at 2. A number too large for the signed type turns negative and fails here
    // too.
    if (static_cast<std::int64_t>(number) <= previous) {
      return refuse(400, "the parts must be listed in ascending order");
    }
    previous = static_cast<std::int64_t>(number);
    const auto stored = pub.parts.find(static_cast<std::uint32_t>(number));
    // The cast above cuts 4294967297 down to 1, which may be a stored part; the bound refuses such
    // a number all the same.
    if (number > kMaxParts || stored == pub.parts.end() ||
        stored->second.etag != part["etag"].get<std::string>()) {
      return refuse(400, "part " + std::to_string(number) + " was not uploaded with that ETag");
    }
    bytes += stored->second.bytes;
  }
  // These parts were stored without bytes, so there is nothing to compare length and checksum
  // with; the ETag check is the last one in this mode.
  if (s_.storage_sink) {
    session = &found->second;
    return std::nullopt;
  }
  // Also catches a part left out of the list, which the ascending order lets pass: parts 1 and 3
  // of three hold fewer bytes than the full length the client states.
  if (bytes.size() != length->get<std::uint64_t>()) {
    return refuse(400, "the parts hold " + std::to_string(bytes.size()) + " bytes");
  }
  const auto checksum = text("checksum");
  // A drop may leave the checksum out; one that is given is compared in any case.
  if (needs_checksum && !checksum) return refuse(400, "checksum is required");
  if (checksum && *checksum != checksum_of(bytes))
    return refuse(400, "the checksum does not match");
  session = &found->second;
  return std::nullopt;
}

FakeService::Http::Answer FakeService::Http::complete_revision(Call& call) {
  const httplib::Request& req = call.req;
  const std::optional<json>& body = call.body;
  Org* o = call.org;
  const std::string doc_id = req.matches[2].str();
  std::string bytes;
  State::Session* session = nullptr;
  if (auto r = assemble(*o, *body, "revision", doc_id, std::nullopt, false, true, bytes, session)) {
    return *r;
  }
  // Asked before the session is erased: a refusal here, say for a document locked since the start,
  // leaves the upload open for another try.
  if (auto r = revision_refusal(*o, doc_id)) return *r;
  const std::string type = State::find_or_throw(*o, FakeKind::Document, doc_id).content_type;
  s_.sessions.erase(session->pub.upload_id);
  return apply_revision(*o, doc_id, std::move(bytes), type);
}

FakeService::Http::Answer FakeService::Http::complete_create(Call& call) {
  const httplib::Request& req = call.req;
  std::optional<Answer> refusal;
  const auto body = json_body(req, refusal);
  if (!body) return *refusal;
  std::optional<std::string> folder;
  if (req.has_param("folderId")) folder = req.get_param_value("folderId");
  std::lock_guard lock(s_.mu);
  Org* o = drive_org(req, refusal);
  if (o == nullptr) return *refusal;
  std::string bytes;
  State::Session* session = nullptr;
  if (auto r = assemble(*o, *body, "create", "", folder, true, true, bytes, session)) return *r;
  if (auto r = create_refusal(*o, folder)) return *r;
  // A copy, as erasing the session leaves the pointer dangling. Its name and type come from the
  // start of the upload, and `assemble` has compared them with the completion.
  const FakeUploadSession pub = session->pub;
  s_.sessions.erase(pub.upload_id);
  return apply_create(*o, folder, pub.file_name, std::move(bytes), pub.content_type);
}

FakeService::Http::Answer FakeService::Http::complete_drop(Call& call) {
  const httplib::Request& req = call.req;
  const std::optional<json>& body = call.body;
  Org* o = call.org;
  const std::string project = req.matches[2].str();
  std::string bytes;
  State::Session* session = nullptr;
  if (auto r = assemble(*o, *body, "drop", project, std::nullopt, true, false, bytes, session)) {
    return *r;
  }
  if (State::find(*o, FakeKind::ProjectInbox, project) == nullptr)
    return refuse(404, "no such inbox");
  const FakeUploadSession pub = session->pub;
  s_.sessions.erase(pub.upload_id);
  return apply_drop(*o, project, pub.file_name, std::move(bytes), pub.content_type);
}

// Stores one part of an upload. The signature in the URL takes the place of a bearer token, so
// `authorise` is not asked, and errors are XML as an object store gives them. Sending a part
// number again replaces the part stored before.
FakeService::Http::Answer FakeService::Http::storage_put(Call& call) {
  const httplib::Request& req = call.req;
  std::lock_guard lock(s_.mu);
  const auto found = s_.sessions.find(req.matches[1].str());
  if (found == s_.sessions.end() || found->second.pub.expired) {
    return plain(404, "<Error><Code>NoSuchUpload</Code></Error>", "application/xml");
  }
  if (req.get_param_value("signature") != found->second.signature) {
    return plain(403, "<Error><Code>SignatureDoesNotMatch</Code></Error>", "application/xml");
  }
  const auto number = parse_u64(req.matches[2].str());
  FakeUploadSession& pub = found->second.pub;
  if (!number || *number == 0 || *number > pub.part_count) {
    return plain(400, "<Error><Code>InvalidArgument</Code></Error>", "application/xml");
  }
  // In sink mode the route has hashed the body already and left `req.body` empty; otherwise the
  // ETag is made here from the held bytes.
  FakeUploadedPart part{
      !t_sunk_etag.empty() ? t_sunk_etag : "\"" + hex(sha256(req.body)).substr(0, 32) + "\"",
      s_.storage_sink ? std::string() : req.body};
  Answer a = plain(200, "");
  // Copied before the move below, which empties `part`.
  a.headers.emplace_back("ETag", part.etag);
  pub.parts[static_cast<std::uint32_t>(*number)] = std::move(part);
  return a;
}

// Serves the bytes of a grant, whole or as one range. The token in the path is the permit, so no
// bearer token is asked for. The lock covers just the look at the grant; the shared pointer then
// lets downloads run side by side without copying.
FakeService::Http::Answer FakeService::Http::content_get(Call& call) {
  const httplib::Request& req = call.req;
  std::shared_ptr<const std::string> bytes;
  std::string type;
  {
    std::lock_guard lock(s_.mu);
    const auto found = s_.grants.find(req.matches[1].str());
    if (found == s_.grants.end()) return plain(404, "no such object");
    if (found->second.revoked) return plain(403, "the grant has expired");
    bytes = found->second.bytes;
    type = found->second.content_type;
  }
  const std::uint64_t size = bytes->size();
  const auto slice = [&](int status, std::uint64_t from, std::uint64_t length) {
    Answer a = plain(status, "", type);
    a.shared = bytes;
    a.shared_offset = static_cast<std::size_t>(from);
    a.shared_length = static_cast<std::size_t>(length);
    return a;
  };
  if (!req.has_header("Range")) return slice(200, 0, size);

  const auto unsatisfiable = [&] {
    Answer a = plain(416, "");
    a.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return a;
  };
  const std::string range = req.get_header_value("Range");
  constexpr std::string_view kUnit = "bytes=";
  if (range.rfind(kUnit, 0) != 0 || range.find(',') != std::string::npos) return unsatisfiable();
  const std::string spec = range.substr(kUnit.size());
  const auto dash = spec.find('-');
  if (dash == std::string::npos) return unsatisfiable();
  const std::string first = spec.substr(0, dash);
  const std::string last = spec.substr(dash + 1);
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  // A suffix range asks for the last bytes: with a size of 10, "bytes=-3" gives 7 to 9, and
  // "bytes=-50" is lowered to the whole, 0 to 9.
  if (first.empty()) {
    const auto suffix = parse_u64(last);
    if (!suffix || *suffix == 0 || size == 0) return unsatisfiable();
    from = size - std::min(*suffix, size);
    to = size - 1;
  } else {
    const auto a = parse_u64(first);
    // An open end means the last byte: "bytes=8-" of 10 gives 8 to 9. For empty content `size - 1`
    // wraps round, but no start is below a size of 0, so the next test refuses the request before
    // the value is used as an end.
    const auto b = last.empty() ? std::optional<std::uint64_t>(size - 1) : parse_u64(last);
    if (!a || !b || *a >= size || *b < *a) return unsatisfiable();
    from = *a;
    // An end past the content is lowered, so "bytes=4-99" of 10 gives 4 to 9. Both ends are
    // inclusive, hence the `+ 1` in the length below: 6 bytes, announced as "bytes 4-9/10".
    to = std::min(*b, size - 1);
  }
  Answer a = slice(206, from, to - from + 1);
  a.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                              std::to_string(to) + "/" + std::to_string(size));
  return a;
}

FakeService::Http::Answer FakeService::Http::unknown_route(Call&) {
  return refuse(404, "no such route");
}

// ---------------------------------------------------------------------------------------------

FakeService::FakeService() : state_(std::make_unique<State>()) {
  // A dropped connection must not kill the test program when a write meets it.
  ::signal(SIGPIPE, SIG_IGN);
  http_ = std::make_unique<Http>(*state_);
  std::lock_guard lock(state_->mu);
  // The port is known once the server is up, so the base for grant and upload URLs is filled in
  // afterwards, under the lock because request threads exist by now. `base_url` itself takes no
  // lock.
  state_->base_url = base_url();
}

FakeService::~FakeService() {
  // The server goes first: its threads work on the state until they are joined.
  http_.reset();
}

std::string FakeService::base_url() const {
  return "http://127.0.0.1:" + std::to_string(http_->port());
}

std::uint16_t FakeService::port() const {
  return http_->port();
}

void FakeService::add_organisation(const std::string& id, const std::string& name,
                                   bool drive_enabled) {
  std::lock_guard lock(state_->mu);
  if (state_->org(id) != nullptr) throw std::invalid_argument("duplicate organisation " + id);
  State::Org o;
  o.id = id;
  o.name = name;
  o.drive_enabled = drive_enabled;
  state_->orgs.push_back(std::move(o));
}

void FakeService::remove_organisation(const std::string& id) {
  std::lock_guard lock(state_->mu);
  auto& orgs = state_->orgs;
  // An unknown id is no error. Items and feed go with the organisation, while tokens, grants and
  // upload sessions are kept apart and stay.
  orgs.erase(std::remove_if(orgs.begin(), orgs.end(), [&](const auto& o) { return o.id == id; }),
             orgs.end());
}

void FakeService::set_drive_enabled(const std::string& org, bool enabled) {
  std::lock_guard lock(state_->mu);
  state_->org_or_throw(org).drive_enabled = enabled;
}

void FakeService::set_withdrawal(const std::string& org, std::optional<std::string> code) {
  std::lock_guard lock(state_->mu);
  state_->org_or_throw(org).withdrawal = std::move(code);
}

void FakeService::set_organisation_writable(const std::string& org, std::optional<bool> writable) {
  std::lock_guard lock(state_->mu);
  // Makes no entry in the feed: clients learn of it from `organisationWritable` in the next delta
  // page, which leaves the member out when the value is unset.
  state_->org_or_throw(org).writable = writable;
}

void FakeService::set_access_key(const std::string& org, std::optional<std::string> key) {
  std::lock_guard lock(state_->mu);
  state_->org_or_throw(org).access_key = std::move(key);
}

std::string FakeService::add_folder(const std::string& org, FolderSpec spec) {
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  State::Org& o = s.org_or_throw(org);
  FakeItem folder;
  folder.kind = FakeKind::Folder;
  folder.id = spec.id.empty() ? s.next_id("fld-") : spec.id;
  folder.name = spec.name;
  folder.project_id = spec.project_id;
  folder.read_only = spec.read_only;
  folder.writable = spec.writable;
  if (spec.parent_id) {
    const FakeItem& parent = State::find_or_throw(o, FakeKind::Folder, *spec.parent_id);
    // Both sides must name the same project or both none; otherwise the folder would claim one
    // tree and sit in another.
    if (parent.project_id != spec.project_id) throw std::invalid_argument("parent in another tree");
    folder.parent_kind = FakeKind::Folder;
    folder.parent_id = *spec.parent_id;
  } else if (spec.project_id) {
    State::find_or_throw(o, FakeKind::ProjectRoot, *spec.project_id);
    folder.parent_kind = FakeKind::ProjectRoot;
    folder.parent_id = *spec.project_id;
  }
  // The name is stored as given, without `unique_name` or the stored-name rule, so a test can
  // plant names the HTTP routes would not make. A missing id is made up above, and the caller
  // learns it from the return value.
  return s.insert(o, std::move(folder)).id;
}

std::string FakeService::add_document(const std::string& org, DocumentSpec spec) {
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  State::Org& o = s.org_or_throw(org);
  FakeItem doc;
  doc.kind = FakeKind::Document;
  doc.id = spec.id.empty() ? s.next_id("doc-") : spec.id;
  doc.name = spec.name;
  doc.content_type = spec.content_type.empty() ? type_for_name(spec.name) : spec.content_type;
  doc.version = 1;
  doc.read_only = spec.read_only;
  doc.writable = spec.writable;
  doc.locked = spec.locked;
  s.set_bytes(doc, std::move(spec.content));
  if (spec.parent_id) {
    const FakeItem& parent = State::find_or_throw(o, FakeKind::Folder, *spec.parent_id);
    if (parent.project_id) throw std::invalid_argument("use add_project_document in projects");
    doc.parent_kind = FakeKind::Folder;
    doc.parent_id = *spec.parent_id;
  }
  return s.insert(o, std::move(doc)).id;
}

std::string FakeService::add_project(const std::string& org, ProjectSpec spec) {
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  State::Org& o = s.org_or_throw(org);
  FakeItem root;
  root.kind = FakeKind::ProjectRoot;
  root.id = spec.id.empty() ? s.next_id("prj-") : spec.id;
  root.project_id = root.id;
  root.name = spec.folder_name.empty() ? spec.name : spec.folder_name;
  // The root goes in first, because the inbox's path is built from it. The id is copied out, as
  // inserting the inbox may move the items and leave a reference dangling.
  const std::string id = s.insert(o, std::move(root)).id;
  o.project_names[id] = spec.name;
  FakeItem inbox;
  inbox.kind = FakeKind::ProjectInbox;
  inbox.id = id;
  inbox.project_id = id;
  inbox.parent_kind = FakeKind::ProjectRoot;
  inbox.parent_id = id;
  inbox.name = spec.inbox_name;
  s.insert(o, std::move(inbox));
  return id;
}

std::string FakeService::add_project_document(const std::string& org, const std::string& project_id,
                                              ProjectDocumentSpec spec) {
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  State::Org& o = s.org_or_throw(org);
  State::find_or_throw(o, FakeKind::ProjectRoot, project_id);
  FakeItem doc;
  doc.kind = FakeKind::ProjectDocument;
  doc.id = spec.id.empty() ? s.next_id("pdoc-") : spec.id;
  doc.project_id = project_id;
  doc.name = spec.name;
  doc.content_type = spec.content_type.empty() ? type_for_name(spec.name) : spec.content_type;
  doc.version = 1;
  doc.read_only = spec.read_only;
  doc.register_columns = std::move(spec.register_columns);
  s.set_bytes(doc, std::move(spec.content));
  // `in_inbox` wins over a folder id given as well; with neither, the document lies directly under
  // the project's root.
  if (spec.in_inbox) {
    doc.parent_kind = FakeKind::ProjectInbox;
    doc.parent_id = project_id;
  } else if (spec.folder_id) {
    const FakeItem& folder = State::find_or_throw(o, FakeKind::Folder, *spec.folder_id);
    if (folder.project_id != project_id) throw std::invalid_argument("folder of another tree");
    doc.parent_kind = FakeKind::Folder;
    doc.parent_id = *spec.folder_id;
  } else {
    doc.parent_kind = FakeKind::ProjectRoot;
    doc.parent_id = project_id;
  }
  return s.insert(o, std::move(doc)).id;
}

void FakeService::set_content(const std::string& org, FakeKind kind, const std::string& id,
                              std::string content) {
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  State::Org& o = s.org_or_throw(org);
  FakeItem& item = State::find_or_throw(o, kind, id);
  if (!item.is_document()) throw std::invalid_argument("only documents have content");
  // Acts as a change made elsewhere: locks and read-only flags are not asked, while storage key,
  // version, time and feed move on as for an upload.
  s.set_bytes(item, std::move(content));
  ++item.version;
  item.modified_at = s.tick();
  s.record(o, item, false);
}

void FakeService::rename(const std::string& org, FakeKind kind, const std::string& id,
                         std::string name) {
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  State::Org& o = s.org_or_throw(org);
  FakeItem& item = State::find_or_throw(o, kind, id);
  // Takes the whole name, extension included, and looks for no clash, unlike a rename over HTTP.
  item.name = std::move(name);
  item.modified_at = s.tick();
  s.refresh_paths(o);
  s.record(o, item, false);
}

void FakeService::move(const std::string& org, FakeKind kind, const std::string& id,
                       std::optional<std::string> folder_id) {
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  State::Org& o = s.org_or_throw(org);
  FakeItem& item = State::find_or_throw(o, kind, id);
  if (kind != FakeKind::Folder && kind != FakeKind::Document) {
    throw std::invalid_argument("only organisation items move");
  }
  if (folder_id) {
    const FakeItem& parent = State::find_or_throw(o, FakeKind::Folder, *folder_id);
    if (&parent == &item || s.is_below(o, parent, kind, id)) {
      throw std::invalid_argument("a folder cannot move into itself");
    }
  }
  item.parent_kind = folder_id ? std::optional(FakeKind::Folder) : std::nullopt;
  item.parent_id = folder_id.value_or("");
  item.modified_at = s.tick();
  s.refresh_paths(o);
  s.record(o, item, false);
}

void FakeService::remove(const std::string& org, FakeKind kind, const std::string& id) {
  std::lock_guard lock(state_->mu);
  state_->remove_tree(state_->org_or_throw(org), kind, id);
}

void FakeService::modify(const std::string& org, FakeKind kind, const std::string& id,
                         const std::function<void(FakeItem&)>& change) {
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  State::Org& o = s.org_or_throw(org);
  FakeItem& item = State::find_or_throw(o, kind, id);
  // Runs with `mu` held, so the function must not call the service. Time and version change only
  // if the function changes them.
  change(item);
  item.kind = kind;  // the key of the item stays what it was
  item.id = id;
  // Replaces whatever the function wrote to `path` with what the names and parents give.
  s.refresh_paths(o);
  s.record(o, item, false);
}

std::optional<FakeItem> FakeService::item(const std::string& org, FakeKind kind,
                                          const std::string& id) const {
  std::lock_guard lock(state_->mu);
  State::Org* o = state_->org(org);
  if (o == nullptr) return std::nullopt;
  const FakeItem* it = State::find(*o, kind, id);
  return it == nullptr ? std::nullopt : std::optional(*it);
}

std::optional<FakeItem> FakeService::item_at(const std::string& org,
                                             const std::string& path) const {
  std::lock_guard lock(state_->mu);
  State::Org* o = state_->org(org);
  if (o == nullptr) return std::nullopt;
  for (const auto& it : o->items) {
    if (it.path == path) return it;
  }
  return std::nullopt;
}

std::vector<FakeItem> FakeService::items(const std::string& org) const {
  std::lock_guard lock(state_->mu);
  State::Org* o = state_->org(org);
  return o == nullptr ? std::vector<FakeItem>{} : o->items;
}

void FakeService::set_stored_name_rule(std::function<std::string(const std::string&)> rule) {
  std::lock_guard lock(state_->mu);
  state_->name_rule = std::move(rule);
}

void FakeService::number_ids_above(std::uint64_t n) {
  std::lock_guard lock(state_->mu);
  // Does not go back, as ids already handed out would come up again: with the serial at 7, a call
  // with 100 makes the next id end in 101, and one with 3 changes nothing.
  state_->serial = std::max(state_->serial, n);
}

void FakeService::set_change_observer(std::function<void(const FakeItem&, bool)> observer) {
  std::lock_guard lock(state_->mu);
  // The observer is called from `record` with `mu` held, so a call from it into a locking method
  // of the service would block for good.
  state_->change_observer = std::move(observer);
}

std::string FakeService::current_cursor(const std::string& org) const {
  std::lock_guard lock(state_->mu);
  return "d" + std::to_string(state_->org_or_throw(org).feed.size());
}

void FakeService::force_resync(const std::string& org) {
  std::lock_guard lock(state_->mu);
  // Stays set until a delta call that brings a cursor; a call without one does not use it up.
  state_->org_or_throw(org).resync_pending = true;
}

void FakeService::set_page_cap(std::size_t cap) {
  std::lock_guard lock(state_->mu);
  state_->page_cap = cap;
}

std::string FakeService::issue_refresh_token(const std::string& client_id) {
  std::lock_guard lock(state_->mu);
  const std::string token = state_->next_id("rt-");
  state_->refresh_tokens[token] = client_id;
  state_->last_refresh = token;
  return token;
}

bool FakeService::refresh_token_live(const std::string& token) const {
  std::lock_guard lock(state_->mu);
  return state_->refresh_tokens.count(token) > 0;
}

std::string FakeService::last_refresh_token() const {
  std::lock_guard lock(state_->mu);
  return state_->last_refresh;
}

std::string FakeService::last_access_token() const {
  std::lock_guard lock(state_->mu);
  return state_->last_access;
}

void FakeService::set_token_lifetime(std::uint64_t seconds) {
  std::lock_guard lock(state_->mu);
  state_->token_lifetime = seconds;
}

void FakeService::revoke_access_tokens() {
  std::lock_guard lock(state_->mu);
  // Clients find out by a 401 on their next call; the refresh tokens stay, so they can get a new
  // pair.
  state_->access_tokens.clear();
}

void FakeService::revoke_refresh_tokens() {
  std::lock_guard lock(state_->mu);
  state_->refresh_tokens.clear();
}

void FakeService::set_require_auth(bool required) {
  std::lock_guard lock(state_->mu);
  state_->require_auth = required;
}

void FakeService::set_grant_lifetime(std::optional<std::uint64_t> seconds) {
  std::lock_guard lock(state_->mu);
  state_->grant_lifetime = seconds;
}

void FakeService::revoke_read_grants() {
  std::lock_guard lock(state_->mu);
  // Marks the grants that exist now, which then answer 403; later ones are good. Marking instead
  // of erasing keeps an expired grant apart from an unknown one, which gives 404.
  for (auto& [token, grant] : state_->grants) grant.revoked = true;
}

std::vector<FakeUploadSession> FakeService::upload_sessions() const {
  std::lock_guard lock(state_->mu);
  // Copies the public half of the sessions still open, expired ones included; completed uploads
  // have been erased. The order is that of the upload ids as text, so "up-10" comes before "up-2".
  std::vector<FakeUploadSession> out;
  for (const auto& [id, session] : state_->sessions) out.push_back(session.pub);
  return out;
}

void FakeService::expire_upload_sessions() {
  std::lock_guard lock(state_->mu);
  for (auto& [id, session] : state_->sessions) session.pub.expired = true;
}

void FakeService::inject(const std::string& method, const std::string& path_pattern,
                         FakeFault fault, int times) {
  std::lock_guard lock(state_->mu);
  // Rules are tried in the order they were added, and a spent one is kept but skipped. `times` is
  // the number of requests to hit, a negative value meaning no limit, and the method "*" matches
  // any.
  state_->faults.push_back({method, std::regex(path_pattern), std::move(fault), times});
}

std::size_t FakeService::held_requests() const {
  std::lock_guard lock(state_->mu);
  return state_->held;
}

void FakeService::release_held() {
  {
    std::lock_guard lock(state_->mu);
    // Raised under the lock, so that a request between its test and its wait cannot miss it.
    // Requests held later see the new count and wait for the next release.
    ++state_->releases;
  }
  state_->stop_cv.notify_all();
}

void FakeService::set_reachable(bool reachable) {
  // Must be called without `mu`: stopping waits for the request threads, which need that lock to
  // finish.
  http_->set_listening(reachable);
}

void FakeService::clear_faults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
}

void FakeService::replace_faults(const std::string& method, const std::string& path_pattern,
                                 FakeFault fault, int times) {
  // Compiled first, so a malformed pattern throws while the old rules still stand. Clearing and
  // adding under one lock leaves no moment in which a request meets neither the old rules nor the
  // new one.
  std::regex pattern(path_pattern);
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
  state_->faults.push_back({method, std::move(pattern), std::move(fault), times});
}

void FakeService::set_fault_rate(double rate, std::vector<FakeFault> faults, std::uint64_t seed) {
  std::lock_guard lock(state_->mu);
  state_->fault_rate = rate;
  state_->rate_faults = std::move(faults);
  // Reseeding lets a test repeat a run of faults. The count of faults met so far is not reset.
  state_->fault_draws.seed(seed);
}

void FakeService::spare_from_rate(const std::string& method, const std::string& path_pattern) {
  std::lock_guard lock(state_->mu);
  state_->spared_from_rate.emplace_back(method, std::regex(path_pattern));
}

std::size_t FakeService::rate_faults_met() const {
  std::lock_guard lock(state_->mu);
  return state_->rate_faults_met;
}

void FakeService::rewrite_answers(const std::string& method, const std::string& path_pattern,
                                  std::function<void(nlohmann::json&)> rewrite) {
  std::lock_guard lock(state_->mu);
  state_->rewrites.push_back({method, std::regex(path_pattern), std::move(rewrite)});
}

void FakeService::set_storage_sink(bool sink) {
  std::lock_guard lock(state_->mu);
  state_->storage_sink = sink;
}

void FakeService::clear_rewrites() {
  std::lock_guard lock(state_->mu);
  state_->rewrites.clear();
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

std::vector<RecordedRequest> FakeService::requests_to(const std::string& method,
                                                      const std::string& path_pattern) const {
  const std::regex pattern(path_pattern);
  std::lock_guard lock(state_->mu);
  std::vector<RecordedRequest> out;
  std::copy_if(state_->log.begin(), state_->log.end(), std::back_inserter(out),
               [&](const RecordedRequest& r) {
                 // The pattern has to match the whole path, query left out: "/content/.*" finds
                 // downloads, while "/content" finds none of them.
                 return (method == "*" || r.method == method) && std::regex_match(r.path, pattern);
               });
  return out;
}

std::size_t FakeService::request_count(const std::string& method,
                                       const std::string& path_pattern) const {
  return requests_to(method, path_pattern).size();
}

std::size_t FakeService::max_concurrent_content_requests() const {
  // Read without the lock, as the counter is atomic. It is the highest count since the service was
  // made; `clear_log` does not reset it.
  return state_->content_most.load();
}

std::size_t FakeService::connection_count() const {
  // Counts connections taken up, not requests: ten requests on one kept-alive connection add one.
  return state_->connections.load();
}

void FakeService::clear_log() {
  std::lock_guard lock(state_->mu);
  state_->log.clear();
}

std::string FakeService::checksum_of(std::string_view bytes) {
  // Base64 of the raw digest, not of its hex form, which gives 44 characters. The answers and the
  // check in `assemble` both use this function, so they agree.
  return base64(sha256(bytes));
}

}  // namespace yavorn::test
