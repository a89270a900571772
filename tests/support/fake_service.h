#pragma once
// A stand-in for the document service on 127.0.0.1, for the tests of every layer that talks to
// it. It serves the service's HTTP API from an in-memory model, the presigned storage URLs of
// multipart uploads and the download URLs of read grants, records every request, and injects
// faults per route.
//
// The model (all of it behind one mutex; every public member is safe from any thread):
// - Organisations, in the order added: id, name, `desktopDriveEnabled`, an optional withdrawal
//   code (while set, every "/api/{org}/drive/..." request is answered 403 with that `code`),
//   an optional `organisationWritable` (false also refuses writes in the organisation's
//   folders with a plain 403) and an optional `accessKey`. The two optional facts are left out
//   of delta pages while unset.
// - Items of a drive, in the order added: folders and documents under "Organisation/", project
//   roots ("Projects/{folderName}"), each with its inbox (entity id = the project id, as the
//   service lists it) and project documents. Paths are derived from the parents and kept
//   current through renames and moves. `parentFolderId` is the parent's id when the parent is a
//   folder or an inbox, and absent under an organisation's top or directly under a project root.
//   Documents carry their bytes, content type, version (1 when created, +1 per new revision),
//   checksum (base64 of the SHA-256 of the bytes) and modification time; names are unique
//   among siblings (byte for byte).
// - The change feed: every change to the model, whatever made it, appends one change per item
//   (an upsert, or a delete for the item and each item below it, deepest first). A rename or
//   move of a folder records only the folder. Cursors are "d{n}", n the number of changes seen.
//   A delta request without a cursor answers the current cursor and no changes. A cursor that
//   does not parse or lies beyond the feed, and the first cursor request after force_resync,
//   is answered with `resync` true and the current cursor. A page holds at most `limit`
//   changes; `hasMore` says whether more follow.
// - Tree pages list the items in the order added; the cursor is "t{offset}" and is present
//   only when another page follows.
// - Tokens: refresh tokens are issued by the test; POST /oauth/token with the refresh-token
//   grant rotates (the presented token dies, a new one is issued) and hands out an access token
//   that stays valid until revoke_access_tokens. Refused grants answer 400 with the OAuth
//   `error` "invalid_grant" ("unsupported_grant_type" or "invalid_request" for other faults).
//   "/api/" requests without a live "Bearer" token are answered 401.
// - Read grants (drive-read, and the project checkout without "metadata=1") hand out
//   "{base}/content/{grant}", which serves the document's bytes as they were when the grant
//   was made: 200 without Range; for "bytes=a-b", "bytes=a-" or "bytes=-n" 206 with
//   `Content-Range`, the end cut to the size; any other Range (a start at or beyond the size,
//   an end before the start, several ranges, a header that does not read) 416 with
//   `Content-Range` "bytes */{size}". revoke_read_grants makes earlier grant URLs answer 403.
// - Writes apply to the model: a new revision (409 while the document is locked), a new
//   document, an inbox drop, a new folder ("{parent}" or "root"), rename or move (PATCH;
//   a document's `name` is its stem, the extension is kept), delete (204; a folder with all
//   below it). New documents, drops and folders whose name is taken get "stem (n).ext"; a
//   rename or move onto a taken name answers 409. Writes into read-only items (`readOnly`,
//   `writable` false, the project tree outside an inbox) answer a plain 403.
// - Multipart sessions: start answers one presigned URL per part
//   ("{base}/storage/{uploadId}/{n}?signature=..."); a PUT there stores the part and answers
//   200 with an `ETag` (quoted hex); complete checks that the parts are listed in ascending
//   order with the ETags storage gave, that the bytes add up to `contentLength` and match
//   `checksum` when the body has one (400 otherwise), then applies the write and ends the
//   session. expire_upload_sessions makes PUTs and completes of open sessions answer 404.
// - Bodies must carry the right Content-Type: "application/json" on JSON endpoints and
//   "application/octet-stream" on one-request uploads (415 otherwise). Storage and content
//   URLs need neither a token nor any header.
// - Error answers are JSON objects with `message` (and `code` for a withdrawal), except the
//   HTML of the server-error fault and the storage answers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace yavorn::test {

enum class FakeKind { Folder, Document, ProjectRoot, ProjectInbox, ProjectDocument };

// "folder", "document", "project-root", "project-inbox", "project-document".
std::string_view wire_text(FakeKind kind);

struct FakeRegister {
  std::optional<std::string> document_number{};
  std::optional<std::string> title{};
  std::optional<std::string> revision{};
  std::optional<std::string> status{};
  std::optional<std::string> revision_date{};
};

// One item of a drive as the fake holds it; item() and items() hand out copies.
struct FakeItem {
  FakeKind kind = FakeKind::Document;
  std::string id{};
  std::string name{};
  std::optional<std::string> project_id{};
  // The item that holds this one: none at the top of "Organisation/" and for project roots.
  std::optional<FakeKind> parent_kind{};
  std::string parent_id{};
  std::string path{};
  std::string content{};
  std::string content_type{};
  std::int64_t version = 0;
  std::string modified_at{};  // RFC 3339, UTC
  std::string storage_key{};
  bool read_only = false;
  std::optional<bool> writable{};
  bool locked = false;  // open in the web editor: new revisions are answered 409
  std::optional<FakeRegister> register_columns{};

  bool is_document() const {
    return kind == FakeKind::Document || kind == FakeKind::ProjectDocument;
  }
};

struct FolderSpec {
  std::string name{};
  std::optional<std::string> parent_id{};   // a folder id; none for the top
  std::optional<std::string> project_id{};  // a folder of a project tree (under its root)
  std::string id{};                         // empty: generated
  bool read_only = false;
  std::optional<bool> writable{};
};

struct DocumentSpec {
  std::string name{};
  std::string content{};
  std::optional<std::string> parent_id{};  // a folder id; none for the top of "Organisation/"
  std::string id{};                        // empty: generated
  std::string content_type{};              // empty: from the name's extension
  bool read_only = false;
  std::optional<bool> writable{};
  bool locked = false;
};

struct ProjectSpec {
  std::string name{};
  std::string folder_name{};  // empty: the name
  std::string id{};           // empty: generated
  std::string inbox_name = "Inbox";
};

struct ProjectDocumentSpec {
  std::string name{};
  std::string content{};
  std::optional<std::string> folder_id{};  // a folder of the project tree; none for its root
  bool in_inbox = false;                   // put it into the project's inbox instead
  std::string id{};                        // empty: generated
  std::string content_type{};              // empty: from the name's extension
  bool read_only = true;                   // the register is read-only to this computer
  std::optional<FakeRegister> register_columns{};
};

struct FakeUploadedPart {
  std::string etag;  // with its quotes, as the PUT answered it
  std::string bytes;
};

struct FakeUploadSession {
  std::string upload_id;
  std::string storage_key;
  std::string kind;  // "revision", "create" or "drop"
  std::string organisation;
  std::string target;  // the document (revision) or the project (drop)
  std::optional<std::string> folder_id;
  std::string file_name;
  std::string content_type;
  std::uint64_t content_length = 0;
  std::uint64_t part_size = 0;
  std::uint32_t part_count = 0;
  std::map<std::uint32_t, FakeUploadedPart> parts;
  bool expired = false;
};

// One request as the fake received it.
struct RecordedRequest {
  std::string method;
  std::string path;    // percent-decoded, as routes and fault patterns match it
  std::string target;  // exactly as sent: encoded path and query
  std::string query;   // the encoded text after "?", empty without one
  std::multimap<std::string, std::string> params;  // decoded query pairs
  // Names as sent; the order is the HTTP library's (by name), not the wire's: see RawServer.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int status = 0;  // the status answered; 0 when the connection was dropped
  // When the service took the request, and when its answer was made (or the connection
  // dropped): for profiles of a client's requests.
  std::chrono::steady_clock::time_point received{};
  std::chrono::steady_clock::time_point answered{};

  bool has_header(std::string_view name) const;  // names compare without regard to case
  std::string header(std::string_view name) const;
  std::optional<std::string> param(std::string_view name) const;
};

// What an injected fault does to a matching request.
struct FakeFault {
  enum class Kind { Answer, Delay, Drop, Hold, Cut };
  Kind kind = Kind::Answer;
  int status = 0;
  std::string body;
  std::string content_type;
  std::chrono::milliseconds delay{0};
  // The request is carried out first, then answered (or dropped) as the fault says.
  bool after_applying = false;

  // 401 {"error":"invalid_token",...}.
  static FakeFault unauthorized();
  // 403 with a withdrawal `code` ("drive_disabled", "not_a_member", "no_drive_permission"),
  // or a plain 403 without one.
  static FakeFault forbidden(std::optional<std::string> code = std::nullopt);
  static FakeFault not_found();
  static FakeFault conflict(std::string message = "the document is open for editing");
  // An HTML page, as a proxy in front of the service answers.
  static FakeFault server_error(int status = 502);
  // 200 with an HTML body where JSON belongs.
  static FakeFault not_json();
  // Waits, then answers as usual. The wait ends early when the fake stops.
  static FakeFault slow(std::chrono::milliseconds delay);
  // Closes the connection without an answer. libcurl resends once on its own when a reused
  // connection dies this way, so a test that must see the failure injects it at least twice.
  static FakeFault drop();
  // Waits until release_held (or the fake stops), then answers as usual: a request caught in
  // flight, for a test that acts on the client meanwhile. held_requests counts the waiting.
  static FakeFault hold();
  // Carries the request out and answers it, but the connection ends after half the body
  // (the length announced is the whole one): an answer reset or truncated mid-body.
  static FakeFault cut();
  // The same fault acting after the request was carried out: a write that took effect and
  // whose answer was lost or spoiled.
  static FakeFault after_applied(FakeFault fault);
  // Any answer.
  static FakeFault answer(int status, std::string body,
                          std::string content_type = "application/json");
};

class FakeService {
 public:
  static constexpr int kAlways = -1;

  // Listens on an ephemeral port of 127.0.0.1 until destroyed.
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:{port}"
  std::uint16_t port() const;

  // Organisations.
  void add_organisation(const std::string& id, const std::string& name, bool drive_enabled = true);
  void remove_organisation(const std::string& id);
  void set_drive_enabled(const std::string& org, bool enabled);
  void set_withdrawal(const std::string& org, std::optional<std::string> code);
  void set_organisation_writable(const std::string& org, std::optional<bool> writable);
  void set_access_key(const std::string& org, std::optional<std::string> key);

  // Items. Each call records its changes in the feed and returns the new item's id. Unknown
  // organisations, parents or items throw std::invalid_argument: a test set-up fault.
  std::string add_folder(const std::string& org, FolderSpec spec);
  std::string add_document(const std::string& org, DocumentSpec spec);
  std::string add_project(const std::string& org, ProjectSpec spec);
  std::string add_project_document(const std::string& org, const std::string& project_id,
                                   ProjectDocumentSpec spec);
  // A new revision: the bytes change and the version goes up.
  void set_content(const std::string& org, FakeKind kind, const std::string& id,
                   std::string content);
  void rename(const std::string& org, FakeKind kind, const std::string& id, std::string name);
  // To a folder of the organisation, or to its top.
  void move(const std::string& org, FakeKind kind, const std::string& id,
            std::optional<std::string> folder_id);
  void remove(const std::string& org, FakeKind kind, const std::string& id);
  // Any other change (flags, register, times); recorded as an upsert.
  void modify(const std::string& org, FakeKind kind, const std::string& id,
              const std::function<void(FakeItem&)>& change);
  std::optional<FakeItem> item(const std::string& org, FakeKind kind, const std::string& id) const;
  std::optional<FakeItem> item_at(const std::string& org, const std::string& path) const;
  std::vector<FakeItem> items(const std::string& org) const;
  // Names the service stores for new documents, drops and folders, before taken names get
  // their " (n)"; the default keeps the name sent.
  void set_stored_name_rule(std::function<std::string(const std::string&)> rule);
  // Ids made from now on end in a number above `n`: a drive put back with the ids an earlier
  // service made ("doc-12") gets none of them twice.
  void number_ids_above(std::uint64_t n);
  // Told of every change from now on, as it enters the change feed (the item as it stands
  // after the change; `deleted` for a removal). Called under the fake's lock: it must not call
  // the fake.
  void set_change_observer(std::function<void(const FakeItem& item, bool deleted)> observer);

  // Change feed and tree.
  std::string current_cursor(const std::string& org) const;
  void force_resync(const std::string& org);
  // The largest page handed out, whatever `limit` asks; 0 for no cap.
  void set_page_cap(std::size_t cap);

  // Tokens.
  std::string issue_refresh_token(const std::string& client_id);
  bool refresh_token_live(const std::string& token) const;
  std::string last_refresh_token() const;  // the latest one issued, by the test or a grant
  std::string last_access_token() const;
  void set_token_lifetime(std::uint64_t seconds);  // `expires_in`; 3600 by default
  void revoke_access_tokens();
  void revoke_refresh_tokens();
  void set_require_auth(bool required);

  // Read grants: `expiresInSeconds` (none leaves the key out; 3600 by default).
  void set_grant_lifetime(std::optional<std::uint64_t> seconds);
  void revoke_read_grants();

  // Storage in sink mode: each part is hashed for its ETag and dropped, and a complete checks
  // neither the bytes' total nor their checksum (for benchmarks of large uploads).
  void set_storage_sink(bool sink);

  // Multipart sessions, open ones only (a completed session is gone).
  std::vector<FakeUploadSession> upload_sessions() const;
  void expire_upload_sessions();

  // Faults: the first rule whose method ("*" for any) and path pattern (ECMAScript regex,
  // whole decoded path) match, with uses left, acts on the request. Rules apply to every route,
  // token, storage and content URLs included.
  void inject(const std::string& method, const std::string& path_pattern, FakeFault fault,
              int times = kAlways);
  void clear_faults();
  // The rules cleared and this one put in their place in one step: a request sent meanwhile by
  // an agent meets either the old rules or the new one, never neither.
  void replace_faults(const std::string& method, const std::string& path_pattern, FakeFault fault,
                      int times = kAlways);
  // Beside the rules above: each request not caught by one of them meets, with the chance
  // `rate` (0 turns it off), one of `faults` picked at random. The draws come from `seed`, so a
  // run can be replayed as far as the order of requests allows.
  void set_fault_rate(double rate, std::vector<FakeFault> faults, std::uint64_t seed);
  std::size_t rate_faults_met() const;
  // Requests matching this are never met by the faults at a rate (the rules above still apply).
  void spare_from_rate(const std::string& method, const std::string& path_pattern);
  // Requests waiting in a hold fault now; release_held lets every one of them go on.
  std::size_t held_requests() const;
  void release_held();
  // While false the fake does not listen: connections are refused, as by a host that is down,
  // and open ones end. True listens again on the same port. Release held requests first.
  void set_reachable(bool reachable);
  // Edits the JSON answers of matching routes before they are sent (for shapes the model does
  // not produce: a key left out, parts listed out of order).
  void rewrite_answers(const std::string& method, const std::string& path_pattern,
                       std::function<void(nlohmann::json&)> rewrite);
  void clear_rewrites();

  // Observation.
  std::vector<RecordedRequest> requests() const;
  // The requests whose method ("*" for any) and whole decoded path match, in order.
  std::vector<RecordedRequest> requests_to(const std::string& method,
                                           const std::string& path_pattern) const;
  std::size_t request_count(const std::string& method, const std::string& path_pattern) const;
  std::size_t connection_count() const;  // TCP connections accepted so far
  // The most content URL requests ("/content/...") served at the same time so far.
  std::size_t max_concurrent_content_requests() const;
  void clear_log();

  // The service's checksum of some bytes: base64 of their SHA-256.
  static std::string checksum_of(std::string_view bytes);

 private:
  struct State;
  class Http;
  std::unique_ptr<State> state_;
  std::unique_ptr<Http> http_;
};

}  // namespace yavorn::test
