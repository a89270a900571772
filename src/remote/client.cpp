/*
 * Talks to the service's HTTP API on behalf of one stored credential and uploads file content,
 * whole or in parts. An endpoint method that takes ids checks them first, then builds a URL from
 * the API base and sends the request with a bearer token. That token is renewed on demand from a
 * refresh token that changes with each renewal, so a one-holder permit keeps callers in turn and
 * the credential store is updated along the way. A multipart upload starts or resumes a session,
 * puts the parts still lacking to presigned storage URLs, and then completes the session. A
 * journal records the session and its accepted parts, which is what lets a later try go on from
 * there.
 */
#include "remote/client.h"

#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/content_type.h"
#include "base/credential_store.h"
#include "base/utf8.h"
#include "remote/listing.h"
#include "wire/error_answer.h"
#include "wire/token.h"

namespace yavorn::remote {

namespace {

// A token with 60 seconds or less to live counts as expired, so that it does not run out while a
// request is under way. The comparison is strict: 61 seconds left is used, exactly 60 is renewed.
constexpr auto kRenewalMargin = std::chrono::seconds(60);

// Cancellation has no kind of its own here: it is an HTTP error with a fixed text.
EngineError cancelled() {
  return EngineError::http(std::string(kCancelledText));
}

// A text as an error message shows it: control characters as "\xNN".
std::string shown_id(std::string_view id) {
  std::string out;
  for (const char c : id) {
    // Plain char may be signed. Without the cast a UTF-8 byte such as 0xC3 would be negative,
    // compare below 0x20 and be escaped, breaking up readable non-ASCII text.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\x{:02X}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

// Gives -1 for anything but a hex digit, which percent_decode tests before it combines two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: in "%2F" (size 3) i + 2 is 2 and passes, while a
    // trailing "%2" is copied as it stands, like "%zz". The text is decoded in a single pass, so
    // "%252F" gives "%2F" and not "/".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        // Together with the loop's own increment this steps over all three characters of the
        // escape.
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Why an id cannot stand as one path segment naming itself; none when it can.
std::optional<std::string_view> id_fault(std::string_view id) {
  // The views returned here point at string literals, so they stay valid after the id, or a
  // decoded copy of it, is gone.
  if (id.empty()) return "it is empty";
  // URL parsing resolves dot segments: ".." as the organisation in "/api/../drive/tree" would
  // leave "/drive/tree", a different endpoint.
  if (id == "." || id == "..") return "it is a dot segment";
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto byte = static_cast<unsigned char>(id[i]);
    // A slash would split the id into two segments and so address another path. A backslash is
    // refused as well because URL parsers treat it as a slash for http and https.
    if (byte == '/') return "it holds \"/\"";
    if (byte == '\\') return "it holds \"\\\"";
    if (byte < 0x20 || byte == 0x7F) return "it holds a control character";
    // U+0080 to U+009F, the C1 controls, in UTF-8.
    if (byte == 0xC2 && i + 1 < id.size()) {
      const auto next = static_cast<unsigned char>(id[i + 1]);
      // The bytes C2 85 (next line) are refused, whereas C2 A0 (no-break space) passes.
      if (next >= 0x80 && next <= 0x9F) return "it holds a control character";
    }
  }
  return std::nullopt;
}

// Takes the URL by value, so the caller's own stays unchanged, and replaces the whole query
// instead of adding a pair to it.
Url with_query_text(Url url, std::string_view query) {
  url.set_query(query);
  return url;
}

}  // namespace

// Keeps the scheme, host and port of the base but replaces its path and drops its query. A path
// prefix in the configured base is therefore not carried into requests, and callers pass the full
// path from the leading slash.
Url api_url(const Url& base, std::string_view path) {
  Url url = base;
  url.set_path(path);
  url.set_query(std::nullopt);
  return url;
}

// Judges the id as given and, if that passes, its percent-decoded form. "%2E%2E" holds nothing
// forbidden as written but decodes to "..", so it is refused as a dot segment "once
// percent-decoded". The message shows the id as the caller gave it, with control characters
// escaped.
Result<void> check_id(std::string_view id) {
  auto fault = id_fault(id);
  std::string why;
  if (fault) {
    why = *fault;
  } else {
    // The path setter reads "%2e" as "." and the service decodes "%2F": judge the decoded
    // form too.
    const std::string decoded = percent_decode(id);
    if (auto decoded_fault = id_fault(decoded)) {
      why = fmt::format("{} once percent-decoded", *decoded_fault);
    }
  }
  if (why.empty()) return {};
  return fail(EngineError::other(
      fmt::format("refusing the id \"{}\" in a request: {}", shown_id(id), why)));
}

EngineError status_error(std::uint16_t status, std::string_view body) {
  // An error body can hold any bytes, so it is made into valid text before a message is read from
  // it.
  const std::string text = utf8::to_lossy(body);
  switch (status) {
    // A 401 and a 404 are told by their kind alone and the body is dropped; the other branches
    // pass the body on to be read for details.
    case 401:
      return EngineError::signed_out();
    case 403:
      return wire::forbidden_error(text);
    case 404:
      return EngineError::not_found();
    case 409:
      return EngineError::conflict(wire::error_body_message(text));
    default:
      return EngineError::server(status, wire::error_body_message(text));
  }
}

// Needed after a plain send, where an answer with an error status still counts as a successful
// send. Anything outside 200 to 299 fails, redirects included: a 302 becomes a server error with
// that status.
Result<void> expect_success(const HttpAnswer& answer) {
  if (answer.status >= 200 && answer.status <= 299) return {};
  return fail(status_error(answer.status, answer.body));
}

// Changes the ids in place, so "p1" becomes "p1:inbox". It must run once per page, since a second
// run would append the suffix again.
void mark_inbox_changes(wire::DeltaPage& page) {
  for (auto& change : page.changes) {
    if (change.entity_type == wire::EntityType::ProjectInbox) change.entity_id += ":inbox";
  }
}

// Has to use the same suffix as mark_inbox_changes, or an inbox met in the tree would not match
// the same inbox in a later delta.
void mark_inbox_entries(wire::TreePage& page) {
  for (auto& entry : page.entries) {
    if (entry.entity_type == wire::EntityType::ProjectInbox) entry.entity_id += ":inbox";
  }
}

// A known type wins even when it is an empty string; the name is looked at only when there is
// none.
std::string upload_content_type(const std::optional<std::string>& known, std::string_view name) {
  if (known) return *known;
  return std::string(content_type_for(name));
}

// --- Construction and request building ------------------------------------------------------

RemoteClient::RemoteClient(Url api_base, std::shared_ptr<HttpClient> http,
                           std::shared_ptr<CredentialStore> credentials,
                           StoredCredential credential, std::function<Clock::time_point()> now)
    : api_base_(std::move(api_base)),
      http_(std::move(http)),
      credentials_(std::move(credentials)),
      now_(std::move(now)) {
  // No access token is set here, so the first access_token() call has to refresh. The copy in
  // stored_ is what this client believes the store to hold, and later saves and clears are made
  // only if that is still true.
  token_.credential = std::move(credential);
  stored_ = token_.credential;
}

Result<std::shared_ptr<RemoteClient>> RemoteClient::create(
    std::shared_ptr<CredentialStore> credentials, StoredCredential credential) {
  return create(std::move(credentials), std::move(credential), Options{});
}

// The API base comes from the credential, so a stored base that does not parse or may not be
// fetched fails here, with the prefix "api base", and no client is made.
Result<std::shared_ptr<RemoteClient>> RemoteClient::create(
    std::shared_ptr<CredentialStore> credentials, StoredCredential credential, Options options) {
  auto base = Url::parse(credential.api_base);
  if (!base) return fail(EngineError::other(fmt::format("api base: {}", base.error())));
  if (auto fetchable = base->check_fetchable(); !fetchable) {
    return fail(EngineError::other(fmt::format("api base: {}", fetchable.error())));
  }
  auto http = HttpClient::create(
      options.time_limit, HttpClient::kMaxBufferedBody,
      StorageAddresses{base->host().value_or(""), options.api_base_counts_as_public});
  if (!http) return fail(http.error());
  // A caller can supply its own clock, on which the expiry of access tokens is then judged;
  // without one the real clock is used.
  auto now = options.now ? std::move(options.now) : [] { return Clock::now(); };
  return std::shared_ptr<RemoteClient>(new RemoteClient(std::move(*base), std::move(*http),
                                                        std::move(credentials),
                                                        std::move(credential), std::move(now)));
}

// The common start of requests to the service's endpoints; json_request and bytes_request add a
// type and a body to it. Requests to storage are built without it, because these headers include
// the bearer token.
HttpRequest RemoteClient::request(std::string_view method, const Url& url,
                                  std::string_view token) const {
  HttpRequest built{std::string(method), url, {}, nullptr};
  built.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
  built.headers.emplace_back("X-Yavorn-Native", "1");
  built.headers.emplace_back("Accept", "application/json");
  return built;
}

HttpRequest RemoteClient::json_request(std::string_view method, const Url& url,
                                       std::string_view token, std::string_view body) const {
  HttpRequest built = request(method, url, token);
  built.headers.emplace_back("Content-Type", "application/json");
  // Copies the text, because a string_view does not own it and the request has to keep its body
  // alive by itself.
  built.body = std::make_shared<const std::string>(body);
  return built;
}

HttpRequest RemoteClient::bytes_request(std::string_view method, const Url& url,
                                        std::string_view token, SharedBytes body) const {
  HttpRequest built = request(method, url, token);
  built.headers.emplace_back("Content-Type", "application/octet-stream");
  built.body = std::move(body);
  return built;
}

// True only when the connection itself failed and the URL was on the API's own origin. A failed
// connection to a storage host gives false, as does an error that carries no URL or one that does
// not parse.
bool RemoteClient::is_unreachable(const EngineError& error) const {
  if (error.kind() != EngineError::Kind::Http || !error.http_connect_failed()) return false;
  if (!error.http_url()) return false;
  auto url = Url::parse(*error.http_url());
  if (!url) return false;
  // Ports are compared with defaults filled in, so an https base without a port equals an error
  // URL that spells out 443.
  return url->scheme() == api_base_.scheme() && url->host() == api_base_.host() &&
         url->port_or_known_default() == api_base_.port_or_known_default();
}

// --- Access token ------------------------------------------------------------------------------

bool RemoteClient::take_token_permit(std::stop_token stop) {
  // The permit is a flag rather than a mutex held throughout, so that waiting for it can be
  // stopped and token_mutex_ stays free during a network call. If the permit is free it is taken
  // even when a stop was already requested, which is why refresh() tests the stop again before it
  // sends.
  std::unique_lock lock(token_mutex_);
  if (!token_released_.wait(lock, stop, [&] { return !token_taken_; })) return false;
  token_taken_ = true;
  return true;
}

void RemoteClient::release_token_permit() {
  {
    // The inner scope gives up the mutex before the notification, so that woken waiters do not at
    // once block on it.
    std::lock_guard lock(token_mutex_);
    token_taken_ = false;
  }
  // Every waiter wakes: one whose stop was requested leaves without taking the permit.
  token_released_.notify_all();
}

namespace {
// Runs the release when the scope ends, whichever return is taken. It must be built in place and
// not copied, since each copy would release once more.
template <class Release>
struct Releaser {
  Release release;
  ~Releaser() { release(); }
};
}  // namespace

// Callers take turns through the permit. When several find the token expired, the first one
// refreshes and the others, once let in, find the new token and return it without a request of
// their own. This matters because a refresh token is replaced on use.
Result<std::string> RemoteClient::access_token(std::stop_token stop) {
  if (!take_token_permit(stop)) return fail(cancelled());
  // Set up only after the permit was obtained: a caller that gave up waiting holds nothing and
  // must not release it for the actual holder.
  Releaser guard{[this] { release_token_permit(); }};
  if (token_.access_token && token_.expires_at && *token_.expires_at > now_() + kRenewalMargin) {
    // The returned copy is made before the guard's destructor gives the permit back, so no other
    // thread can reset the token meanwhile.
    return *token_.access_token;
  }
  if (auto refreshed = refresh(stop); !refreshed) return fail(refreshed.error());
  // A successful refresh() has set the access token, so this dereference holds.
  return *token_.access_token;
}

// Drops only the access token and keeps the refresh token, so the next access_token() call renews.
// It waits for the permit and would wait forever if its own caller held it; refresh(), which runs
// under the permit, therefore resets the fields itself.
void RemoteClient::forget_token() {
  // The result can be ignored: an empty stop token is never triggered, so the wait ends only with
  // the permit taken.
  take_token_permit({});
  token_.access_token.reset();
  token_.expires_at.reset();
  release_token_permit();
}

// Must run with the token permit held, because it reads and writes token_ and stored_ without any
// locking of its own. On success the access token and its expiry are set.
Result<void> RemoteClient::refresh(std::stop_token stop) {
  // Built by hand and not through request(), which would need the access token that this call is
  // there to obtain.
  HttpRequest grant{"POST", api_url(api_base_, "/oauth/token"), {}, nullptr};
  grant.headers.emplace_back("X-Yavorn-Native", "1");
  grant.headers.emplace_back("Content-Type", "application/json");
  grant.body = std::make_shared<const std::string>(
      wire::write_token_request_body(token_.credential.client_id, token_.credential.refresh_token));
  // Once sent, the grant is not abandoned: the service rotates the refresh token when it
  // answers, and an answer dropped unread would leave only a dead token stored.
  if (stop.stop_requested()) return fail(cancelled());
  auto answer = http_->send(grant);
  if (!answer) return fail(answer.error());

  if (answer->status >= 200 && answer->status <= 299) {
    auto granted = wire::read_answer<wire::TokenResponse>(answer->body);
    if (!granted) return fail(granted.error());
    // The new refresh token goes into memory before it is saved. If saving fails, this call fails
    // too, but the next refresh uses the new token and still compares the store with the unchanged
    // stored_.
    token_.credential.refresh_token = granted->refresh_token;
    // Only while the stored credential is still the one this client knows: a client that was
    // replaced by a new sign-in, or signed out, must not write over that.
    auto saved = credentials_->save_if_current(stored_, token_.credential);
    if (!saved) return fail(saved.error());
    // Moves on only when the write took place. Otherwise stored_ keeps the old value, so later
    // saves and clears go on leaving the newer credential alone, while this client continues with
    // its own token in memory.
    if (*saved) stored_ = token_.credential;
    const auto now = now_();
    // The number of whole seconds the clock can still represent from now. A lifetime of 3600
    // granted at 12:00 is far below it and gives an expiry of 13:00, so access_token() renews from
    // 12:59 on.
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
    // An expiry beyond the clock's range never falls due, rather than wrapping around.
    token_.expires_at = granted->expires_in >= static_cast<std::uint64_t>(room.count())
                            ? Clock::time_point::max()
                            : now + std::chrono::seconds(granted->expires_in);
    token_.access_token = std::move(granted->access_token);
    return {};
  }

  const std::string text = utf8::to_lossy(answer->body);
  // The body need not be an OAuth error document, so this may fail; the test below looks at the
  // code only if it was read.
  auto refused = wire::read_document<wire::OauthError>(text);
  // Only these answers mean that the refresh token itself is no longer accepted. Another 400, or a
  // 500, leaves the credential stored and in memory, so a later try can still succeed. The
  // clearing compares with stored_, so a newer sign-in is not removed.
  if (answer->status == 401 ||
      (answer->status == 400 && refused && refused->error == "invalid_grant")) {
    // A failure to clear changes nothing for the caller: the credential is dead either way.
    static_cast<void>(credentials_->clear_if_current(stored_));
    token_.access_token.reset();
    token_.expires_at.reset();
    return fail(EngineError::signed_out());
  }
  return fail(EngineError::server(answer->status, wire::error_body_message(text)));
}

// --- Authorised sending ------------------------------------------------------------------------

Result<HttpAnswer> RemoteClient::send(std::string_view method, const Url& url,
                                      std::stop_token stop) {
  // Hands over a function that builds the request and not a finished request, because the token is
  // known only at the time of sending.
  return send_authorised([&](const std::string& token) { return request(method, url, token); },
                         stop);
}

Result<HttpAnswer> RemoteClient::send_with_json_body(std::string_view method, const Url& url,
                                                     std::string_view body, std::stop_token stop) {
  return send_authorised(
      [&](const std::string& token) { return json_request(method, url, token, body); }, stop);
}

Result<HttpAnswer> RemoteClient::send_with_bytes_body(std::string_view method, const Url& url,
                                                      SharedBytes body, std::stop_token stop) {
  // The body is copied into the request and not moved, so the builder can be called again with
  // another token and still have it.
  return send_authorised(
      [&](const std::string& token) { return bytes_request(method, url, token, body); }, stop);
}

// --- Read endpoints ----------------------------------------------------------------------------

namespace {

// Checks the ids from left to right and stops at the first failure: once result holds an error,
// the remaining steps of the fold do nothing. With ("a", "..", "") the error is about "..", and
// the empty id is not looked at.
template <class... Ids>
Result<void> check_ids(const Ids&... ids) {
  Result<void> result;
  ((result ? static_cast<void>(result = check_id(ids)) : static_cast<void>(0)), ...);
  return result;
}

// A folder id outside the path (a query pair, a body member) is judged like one inside it.
Result<void> check_optional_id(const std::optional<std::string>& id) {
  // No id at all is fine, but an id that is present and empty is refused.
  if (id) return check_id(*id);
  return {};
}

Result<void> check_move_target(const std::optional<wire::MoveTarget>& target) {
  if (target) return check_optional_id(target->folder_id);
  return {};
}

void append_page_query(Url& url, const std::optional<std::string>& cursor, std::uint64_t limit) {
  // Without a cursor, as for a first page, the pair is left out altogether and not sent with an
  // empty value.
  if (cursor) url.append_query_pair("cursor", *cursor);
  url.append_query_pair("limit", std::to_string(limit));
}

}  // namespace

Result<wire::OrganisationsResponse> RemoteClient::organisations(std::stop_token stop) {
  return get_json<wire::OrganisationsResponse>(
      api_url(api_base_, "/api/desktop/sync-engine/organisations"), stop);
}

// The id is checked before it is formatted into the path, since afterwards a slash in it could not
// be told from the path's own. The other endpoints keep the same order.
Result<wire::DeltaPage> RemoteClient::delta(std::string_view organisation,
                                            const std::optional<std::string>& cursor,
                                            std::uint64_t limit, std::stop_token stop) {
  if (auto ok = check_ids(organisation); !ok) return fail(ok.error());
  Url url = api_url(api_base_, fmt::format("/api/{}/drive/delta", organisation));
  append_page_query(url, cursor, limit);
  auto page = get_json<wire::DeltaPage>(url, stop);
  // Done here so that callers see only marked ids, the same way as those from tree().
  if (page) mark_inbox_changes(*page);
  return page;
}

Result<wire::TreePage> RemoteClient::tree(std::string_view organisation,
                                          const std::optional<std::string>& cursor,
                                          std::uint64_t limit, std::stop_token stop) {
  if (auto ok = check_ids(organisation); !ok) return fail(ok.error());
  Url url = api_url(api_base_, fmt::format("/api/{}/drive/tree", organisation));
  append_page_query(url, cursor, limit);
  auto page = get_json<wire::TreePage>(url, stop);
  if (page) mark_inbox_entries(*page);
  return page;
}

Result<wire::DriveProjectsResponse> RemoteClient::projects(std::string_view organisation,
                                                           std::stop_token stop) {
  if (auto ok = check_ids(organisation); !ok) return fail(ok.error());
  return get_json<wire::DriveProjectsResponse>(
      api_url(api_base_, fmt::format("/api/{}/drive/projects", organisation)), stop);
}

Result<wire::DocumentRow> RemoteClient::document(std::string_view organisation,
                                                 std::string_view document, std::stop_token stop) {
  if (auto ok = check_ids(organisation, document); !ok) return fail(ok.error());
  auto answer = get_json<wire::ApiData<wire::DocumentRow>>(
      api_url(api_base_, fmt::format("/api/{}/drive/documents/{}", organisation, document)), stop);
  if (!answer) return fail(answer.error());
  // The payload sits in an envelope and is moved out of it; returning the member without std::move
  // would copy it.
  return std::move(answer->data);
}

// Asks the same path as project_checkout and reads the same answer type; the query "metadata=1" is
// the only difference between the two requests.
Result<wire::ProjectCheckout> RemoteClient::document_metadata(std::string_view organisation,
                                                              std::string_view project,
                                                              std::string_view document,
                                                              std::stop_token stop) {
  if (auto ok = check_ids(organisation, project, document); !ok) return fail(ok.error());
  const Url url = api_url(api_base_, fmt::format("/api/{}/drive/projects/{}/documents/{}",
                                                 organisation, project, document));
  return get_json<wire::ProjectCheckout>(with_query_text(url, "metadata=1"), stop);
}

Result<wire::ProjectCheckout> RemoteClient::project_checkout(std::string_view organisation,
                                                             std::string_view project,
                                                             std::string_view document,
                                                             std::stop_token stop) {
  if (auto ok = check_ids(organisation, project, document); !ok) return fail(ok.error());
  return get_json<wire::ProjectCheckout>(
      api_url(api_base_, fmt::format("/api/{}/drive/projects/{}/documents/{}", organisation,
                                     project, document)),
      stop);
}

Result<wire::DriveRead> RemoteClient::drive_read(std::string_view organisation,
                                                 std::string_view document, std::stop_token stop) {
  if (auto ok = check_ids(organisation, document); !ok) return fail(ok.error());
  return get_json<wire::DriveRead>(
      api_url(api_base_,
              fmt::format("/api/{}/drive/documents/{}/drive-read", organisation, document)),
      stop);
}

Result<wire::FolderRow> RemoteClient::folder(std::string_view organisation, std::string_view folder,
                                             std::stop_token stop) {
  if (auto ok = check_ids(organisation, folder); !ok) return fail(ok.error());
  auto answer = get_json<wire::ApiData<wire::FolderRow>>(
      api_url(api_base_, fmt::format("/api/{}/drive/folders/{}", organisation, folder)), stop);
  if (!answer) return fail(answer.error());
  return std::move(answer->data);
}

// --- Write endpoints ---------------------------------------------------------------------------

Result<wire::DocumentPatched> RemoteClient::patch_document(
    std::string_view organisation, std::string_view document,
    const std::optional<std::string>& name, const std::optional<wire::MoveTarget>& folder,
    std::stop_token stop) {
  // The ids for the path and the one for the body are both checked before anything is sent, so a
  // refused id leaves the document unchanged.
  if (auto ok = check_ids(organisation, document); !ok) return fail(ok.error());
  if (auto ok = check_move_target(folder); !ok) return fail(ok.error());
  auto answer = send_json<wire::ApiData<wire::DocumentPatched>>(
      "PATCH",
      api_url(api_base_, fmt::format("/api/{}/drive/documents/{}", organisation, document)),
      wire::write_document_patch_body(name, folder), stop);
  if (!answer) return fail(answer.error());
  return std::move(answer->data);
}

Result<void> RemoteClient::patch_folder(std::string_view organisation, std::string_view folder,
                                        const std::optional<std::string>& name,
                                        const std::optional<wire::MoveTarget>& parent,
                                        std::stop_token stop) {
  if (auto ok = check_ids(organisation, folder); !ok) return fail(ok.error());
  if (auto ok = check_move_target(parent); !ok) return fail(ok.error());
  auto answer = send_with_json_body(
      "PATCH", api_url(api_base_, fmt::format("/api/{}/drive/folders/{}", organisation, folder)),
      wire::write_folder_patch_body(name, parent), stop);
  if (!answer) return fail(answer.error());
  // The answer has no content that is needed here, so only its status is judged.
  return expect_success(*answer);
}

// A document that is already gone comes back as a not_found error and not as success, so a caller
// that repeats a delete has to allow for it.
Result<void> RemoteClient::delete_document(std::string_view organisation, std::string_view document,
                                           std::stop_token stop) {
  if (auto ok = check_ids(organisation, document); !ok) return fail(ok.error());
  auto answer = send(
      "DELETE",
      api_url(api_base_, fmt::format("/api/{}/drive/documents/{}", organisation, document)), stop);
  if (!answer) return fail(answer.error());
  return expect_success(*answer);
}

Result<void> RemoteClient::delete_folder(std::string_view organisation, std::string_view folder,
                                         std::stop_token stop) {
  if (auto ok = check_ids(organisation, folder); !ok) return fail(ok.error());
  auto answer =
      send("DELETE",
           api_url(api_base_, fmt::format("/api/{}/drive/folders/{}", organisation, folder)), stop);
  if (!answer) return fail(answer.error());
  return expect_success(*answer);
}

Result<wire::FolderCreated> RemoteClient::create_folder(std::string_view organisation,
                                                        const std::optional<std::string>& parent,
                                                        std::string_view name,
                                                        std::stop_token stop) {
  if (auto ok = check_ids(organisation); !ok) return fail(ok.error());
  if (auto ok = check_optional_id(parent); !ok) return fail(ok.error());
  // The parent stands in the path here, and a missing one becomes the literal segment "root".
  // drive_create instead leaves its folderId pair out.
  auto answer = send_json<wire::ApiData<wire::FolderCreated>>(
      "POST",
      api_url(api_base_, fmt::format("/api/{}/drive/folders/{}", organisation,
                                     parent ? std::string_view(*parent) : "root")),
      wire::write_new_folder_body(name), stop);
  if (!answer) return fail(answer.error());
  return std::move(answer->data);
}

// Sends the whole content in one request. drive_write_multipart works on the same path with
// "/start" and "/complete" added.
Result<wire::DriveWritten> RemoteClient::drive_write(std::string_view organisation,
                                                     std::string_view document,
                                                     std::string_view content_type,
                                                     SharedBytes bytes, std::stop_token stop) {
  if (auto ok = check_ids(organisation, document); !ok) return fail(ok.error());
  return send_bytes<wire::DriveWritten>(
      api_url(api_base_,
              fmt::format("/api/{}/drive/documents/{}/drive-write", organisation, document)),
      content_type, std::move(bytes), stop);
}

Result<wire::DriveCreated> RemoteClient::drive_create(std::string_view organisation,
                                                      const std::optional<std::string>& parent,
                                                      std::string_view name,
                                                      std::string_view content_type,
                                                      SharedBytes bytes, std::stop_token stop) {
  if (auto ok = check_ids(organisation); !ok) return fail(ok.error());
  if (auto ok = check_optional_id(parent); !ok) return fail(ok.error());
  Url url = api_url(api_base_, fmt::format("/api/{}/drive/drive-create", organisation));
  // The name is not checked as an id, because it travels as a query value and not as a path
  // segment.
  url.append_query_pair("name", name);
  if (parent) url.append_query_pair("folderId", *parent);
  return send_bytes<wire::DriveCreated>(std::move(url), content_type, std::move(bytes), stop);
}

Result<wire::InboxDropped> RemoteClient::inbox_drop(std::string_view organisation,
                                                    std::string_view project, std::string_view name,
                                                    std::string_view content_type,
                                                    SharedBytes bytes, std::stop_token stop) {
  if (auto ok = check_ids(organisation, project); !ok) return fail(ok.error());
  Url url =
      api_url(api_base_, fmt::format("/api/{}/drive/projects/{}/inbox", organisation, project));
  url.append_query_pair("name", name);
  return send_bytes<wire::InboxDropped>(std::move(url), content_type, std::move(bytes), stop);
}

// The phase goes into the path unchecked, so callers must pass a fixed word; here those are
// "start" and "complete". Unlike in drive_create, the name is not in the URL: the multipart bodies
// carry it.
Result<Url> RemoteClient::drive_create_url(std::string_view organisation,
                                           const std::optional<std::string>& parent,
                                           std::string_view phase) const {
  if (auto ok = check_ids(organisation); !ok) return fail(ok.error());
  if (auto ok = check_optional_id(parent); !ok) return fail(ok.error());
  Url url = api_url(api_base_, fmt::format("/api/{}/drive/drive-create/{}", organisation, phase));
  if (parent) url.append_query_pair("folderId", *parent);
  return url;
}

// The shared course of the three multipart uploads; they differ in URLs, file description and
// answer type T. The plan and the journal in upload must be set. The completion is sent only after
// upload_parts has an ETag for the parts, and it names the same file as the start body did.
template <class T>
Result<T> RemoteClient::multipart(const Url& start_url, const Url& complete_url,
                                  const wire::UploadBodyFile& file, MultipartUpload& upload,
                                  std::stop_token stop) {
  const UploadPlan& plan = *upload.plan;
  // The start body is built in any case but goes unsent when upload carries a session to resume.
  auto uploaded = upload_parts(
      start_url, wire::write_multipart_start_body(file, plan.part_count, plan.part_size), upload,
      stop);
  if (!uploaded) return fail(uploaded.error());
  const std::string complete_body =
      wire::write_multipart_complete_body(file, plan.checksum, uploaded->session.upload_id,
                                          uploaded->session.storage_key, uploaded->parts);
  return complete_upload<T>(complete_url, complete_body, *upload.journal, stop);
}

Result<wire::DriveWritten> RemoteClient::drive_write_multipart(std::string_view organisation,
                                                               std::string_view document,
                                                               MultipartUpload& upload,
                                                               std::stop_token stop) {
  if (auto ok = check_ids(organisation, document); !ok) return fail(ok.error());
  const std::string path =
      fmt::format("/api/{}/drive/documents/{}/drive-write", organisation, document);
  // Type and name stay empty for a new revision: the path already names the existing document.
  wire::UploadBodyFile file{wire::UploadKind::NewRevision, upload.plan->size, {}, {}};
  return multipart<wire::DriveWritten>(api_url(api_base_, path + "/start"),
                                       api_url(api_base_, path + "/complete"), file, upload, stop);
}

Result<wire::DriveCreated> RemoteClient::drive_create_multipart(
    std::string_view organisation, const std::optional<std::string>& parent, std::string_view name,
    std::string_view content_type, MultipartUpload& upload, std::stop_token stop) {
  // Both URLs are made from the same parent, so that start and completion name the same folder.
  auto start = drive_create_url(organisation, parent, "start");
  if (!start) return fail(start.error());
  auto complete = drive_create_url(organisation, parent, "complete");
  if (!complete) return fail(complete.error());
  wire::UploadBodyFile file{wire::UploadKind::NewDocument, upload.plan->size,
                            std::string(content_type), std::string(name)};
  return multipart<wire::DriveCreated>(*start, *complete, file, upload, stop);
}

Result<wire::InboxDropped> RemoteClient::inbox_drop_multipart(
    std::string_view organisation, std::string_view project, std::string_view name,
    std::string_view content_type, MultipartUpload& upload, std::stop_token stop) {
  if (auto ok = check_ids(organisation, project); !ok) return fail(ok.error());
  const std::string path = fmt::format("/api/{}/drive/projects/{}/inbox", organisation, project);
  wire::UploadBodyFile file{wire::UploadKind::InboxDrop, upload.plan->size,
                            std::string(content_type), std::string(name)};
  return multipart<wire::InboxDropped>(api_url(api_base_, path + "/start"),
                                       api_url(api_base_, path + "/complete"), file, upload, stop);
}

// --- Multipart upload to storage ---------------------------------------------------------------

namespace {

// With part 3, 100 read and 500 planned, the message says that part 3 ends after 100 of its 500
// bytes. Nothing read at all gets a wording of its own, which also serves a part planned with
// length 0.
EngineError shorter_than_planned(std::uint32_t part, std::uint64_t read, std::uint64_t planned) {
  if (read == 0) {
    return EngineError::other(
        fmt::format("the file is shorter than the upload planned for it: part {} is empty", part));
  }
  return EngineError::other(
      fmt::format("the file is shorter than the upload planned for it: part {} ends after {} of "
                  "its {} bytes",
                  part, read, planned));
}

// One entry per part number, where the first one stood, with the ETag of the last: a part
// accepted again replaces its ETag, and the completion must name each part once.
std::vector<wire::UploadPart> latest_of_each_part(std::vector<wire::UploadPart> parts) {
  std::map<std::uint32_t, std::size_t> kept;
  std::vector<wire::UploadPart> out;
  out.reserve(parts.size());
  for (wire::UploadPart& part : parts) {
    // The map holds each number's index in out; out.size() is the place the part will take if it
    // is new. Given 1 "a", 2 "b", 1 "c", the third finds index 0 and only replaces the ETag,
    // leaving 1 "c", 2 "b".
    const auto [at, added] = kept.try_emplace(part.part_number, out.size());
    if (added) {
      out.push_back(std::move(part));
    } else {
      out[at->second].etag = std::move(part.etag);
    }
  }
  return out;
}

}  // namespace

// Returns the session and its parts in number order, ready for the completion. Parts are sent one
// after another and each is journalled as soon as storage accepts it, so an error midway loses
// only the part under way.
Result<UploadedSession> RemoteClient::upload_parts(const Url& start_url,
                                                   std::string_view start_body,
                                                   MultipartUpload& upload, std::stop_token stop) {
  const UploadPlan& plan = *upload.plan;
  UploadJournal& journal = *upload.journal;
  UploadedSession result;
  // Takes the session out of upload, so a second call with the same object starts afresh and does
  // not resume the same session again.
  std::optional<ResumedSession> resume = std::exchange(upload.resume, std::nullopt);
  if (resume) {
    result.session = std::move(resume->session);
    // A recorded session that cannot complete the file is of no use to any later try.
    if (auto covered = check_part_coverage(result.session, plan.part_count); !covered) {
      journal.forget_session();
      return fail(covered.error());
    }
    // Repeated entries are merged before the sum below, or a part accepted twice would be counted
    // twice in sent.
    result.parts =
        latest_of_each_part(retain_listed_parts(std::move(resume->accepted), result.session.parts));
  } else {
    auto started = send_json<wire::MultipartStart>("POST", start_url, start_body, stop);
    if (!started) return fail(started.error());
    result.session = std::move(*started);
    // Checked before the session is recorded, so one that cannot cover the file does not reach the
    // journal.
    if (auto covered = check_part_coverage(result.session, plan.part_count); !covered) {
      return fail(covered.error());
    }
    // Recorded before the first part is sent, so that an interruption during any part leaves a
    // session to resume.
    journal.record_session(result.session);
  }

  // Counts bytes over the whole file, including parts from an earlier try. With parts of 8, 8 and
  // 4 bytes and the first already accepted, it starts at 8 and the journal then gets 16 and 20.
  std::uint64_t sent = 0;
  for (const auto& part : result.parts) {
    auto length = plan.part_length(part.part_number);
    if (!length) return fail(length.error());
    sent += *length;
  }

  // The search covers parts added during this loop too, so a number that the session lists twice
  // is sent only once.
  for (const wire::PartUrl& part : result.session.parts) {
    const bool accepted =
        std::any_of(result.parts.begin(), result.parts.end(),
                    [&](const wire::UploadPart& p) { return p.part_number == part.part_number; });
    if (accepted) continue;
    if (stop.stop_requested()) return fail(cancelled());
    auto length = plan.part_length(part.part_number);
    if (!length) return fail(length.error());
    const std::uint32_t number = part.part_number;
    // An empty part is refused here, before any request is made for it.
    if (*length == 0) return fail(shorter_than_planned(number, 0, 0));
    PartSource& source = *upload.source;
    // Exactly the planned bytes: a file that grew sends no more than was announced, one that
    // shrank ends the part instead of sending it short.
    const StreamedBody body{
        *length,
        [&source, number, planned = *length](
            std::uint64_t offset, std::span<std::uint8_t> buffer) -> Result<std::size_t> {
          auto read = source.read_part(number, offset, buffer);
          // A read of zero bytes means the file has ended too soon, and the offset tells how much
          // was read: at 300 of 500 the message gives both numbers, at 0 it calls the part empty.
          if (read && *read == 0) return fail(shorter_than_planned(number, offset, planned));
          return read;
        }};
    auto etag = put_part(part, body, journal, stop);
    if (!etag) return fail(etag.error());
    sent += *length;
    wire::UploadPart done{part.part_number, std::move(*etag)};
    // Comes after the ETag is known, so the journal lists only accepted parts, and before the
    // push_back, which moves the contents out of done. The total already includes this part.
    journal.record_part(done, sent);
    result.parts.push_back(std::move(done));
  }
  // Resumed parts come first in the list: with 1 and 3 accepted earlier and 2 sent now the order
  // is 1, 3, 2, and the completion should list 1, 2, 3.
  sort_parts_by_number(result.parts);
  return result;
}

Result<std::string> RemoteClient::put_part(const wire::PartUrl& part, SharedBytes bytes,
                                           UploadJournal& journal, std::stop_token stop) {
  // A presigned URL carries its own authorisation in the query, which is why no token has to go
  // with it.
  auto url = Url::parse(part.presigned_url);
  if (!url) {
    return fail(EngineError::http(
        fmt::format("the URL of part {} does not parse: {}", part.part_number, url.error())));
  }
  // Storage gets the bytes and nothing of the service: no token, no service header.
  const HttpRequest put{"PUT", std::move(*url), {}, std::move(bytes), true};
  return storage_etag(part, http_->send(put, stop), journal);
}

Result<std::string> RemoteClient::put_part(const wire::PartUrl& part, const StreamedBody& body,
                                           UploadJournal& journal, std::stop_token stop) {
  auto url = Url::parse(part.presigned_url);
  if (!url) {
    return fail(EngineError::http(
        fmt::format("the URL of part {} does not parse: {}", part.part_number, url.error())));
  }
  // The body is null because send_streamed takes the bytes from the StreamedBody, piece by piece.
  // As in the other overload, no headers are added.
  const HttpRequest put{"PUT", std::move(*url), {}, nullptr, true};
  return storage_etag(part, http_->send_streamed(put, body, stop), journal);
}

// The common end of both put_part overloads: turns storage's answer into the ETag that the
// completion has to name for this part.
Result<std::string> RemoteClient::storage_etag(const wire::PartUrl& part, Result<HttpAnswer> answer,
                                               UploadJournal& journal) {
  if (!answer) return fail(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    // These two are taken to mean that the session's URLs no longer work, so a later try starts a
    // new one. After another status, such as 500, the session stays in the journal and can be
    // resumed.
    if (answer->status == 403 || answer->status == 404) journal.forget_session();
    const auto reason = canonical_reason(answer->status);
    return fail(EngineError::other(fmt::format("storage answered {} {} for part {}", answer->status,
                                               reason ? *reason : "<unknown status code>",
                                               part.part_number)));
  }
  const std::string* etag = answer->header("ETag");
  // Accepts tab and printable ASCII only, since the value is later written into the completion
  // body as text.
  const auto usable = [](const std::string& value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
  };
  if (etag == nullptr || !usable(*etag)) {
    return fail(
        EngineError::other(fmt::format("R2 returned no ETag for part {}", part.part_number)));
  }
  // Copied as received, with any quotes around it; the pointer refers to a header inside answer,
  // which ends with this call.
  return *etag;
}

}  // namespace yavorn::remote
