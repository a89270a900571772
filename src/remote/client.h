#pragma once
// The service client: one per installed credential, shared by reference. It keeps the access
// token fresh (renewed 60 seconds before it expires, on the monotonic clock; one refresh serves
// every caller waiting for it; each rotated refresh token saved back through the credential
// store), sends authorised requests with one resend after a 401, maps every answer status to
// an EngineError kind, and offers one operation per endpoint.
//
// Every operation may be called from any thread. Each takes a stop token: a stop ends a
// request in flight promptly with an EngineError::Http whose text is kCancelledText, and
// callers that asked for the stop treat that as a silent end.
//
// Ids from the service or the store go into URL paths as they are; an id that could name
// another resource than itself (empty, ".", "..", or holding "/", "\" or a control character,
// also once percent-decoded) is refused with EngineError::Other naming it, before any request.
// Folder ids sent in a query pair or a body are judged the same way: an empty one would read
// as the top level there.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "base/stored_credential.h"
#include "base/url.h"
#include "remote/http.h"
#include "remote/upload.h"
#include "wire/change_feed.h"
#include "wire/document_records.h"
#include "wire/multipart.h"
#include "wire/organisation.h"
#include "wire/read_grant.h"
#include "wire/record_reader.h"
#include "wire/upload_answer.h"

namespace yavorn {
class CredentialStore;
}

namespace yavorn::remote {

// The API base with its path replaced by `path` (through the URL Standard's path setter) and
// its query removed.
Url api_url(const Url& base, std::string_view path);

// Refuses an id that would not stay one path segment naming itself.
Result<void> check_id(std::string_view id);

// The answer read as record T for a 2xx status, else the status's error kind.
template <class T>
Result<T> read_json(const HttpAnswer& answer);
// Success for a 2xx status (the body is not looked at), else the status's error kind.
Result<void> expect_success(const HttpAnswer& answer);
// The error kind of a non-2xx answer: 401 SignedOut, 403 AccessWithdrawn or Forbidden, 404
// NotFound, 409 Conflict, any other Server.
EngineError status_error(std::uint16_t status, std::string_view body);

// Project inboxes share their id with their project root; they are recorded as "{id}:inbox".
void mark_inbox_changes(wire::DeltaPage& page);
void mark_inbox_entries(wire::TreePage& page);

// The content type announced with a new revision: the recorded one, else by the name.
std::string upload_content_type(const std::optional<std::string>& known, std::string_view name);

class RemoteClient {
 public:
  using Clock = std::chrono::steady_clock;

  // For tests: a clock to move the token's expiry against, a shorter time limit.
  struct Options {
    std::function<Clock::time_point()> now;
    std::chrono::milliseconds time_limit = std::chrono::seconds(120);
    // Storage URLs on this machine or its network are refused as for a service elsewhere,
    // although the API base is on one.
    bool api_base_counts_as_public = false;
  };

  // Parses the credential's apiBase ("api base: {}" on failure) and builds the HTTP client.
  // Sends nothing: the first request obtains the first access token.
  static Result<std::shared_ptr<RemoteClient>> create(std::shared_ptr<CredentialStore> credentials,
                                                      StoredCredential credential);
  static Result<std::shared_ptr<RemoteClient>> create(std::shared_ptr<CredentialStore> credentials,
                                                      StoredCredential credential, Options options);

  RemoteClient(const RemoteClient&) = delete;
  RemoteClient& operator=(const RemoteClient&) = delete;

  // The parsed API base every service URL is derived from.
  const Url& api_base() const { return api_base_; }
  // The shared HTTP client, for the content downloads of the hydration (which add no service
  // header).
  const HttpClient& http() const { return *http_; }

  // --- Request building: `Authorization`, `X-Yavorn-Native`, `Accept`, then `Content-Type`.
  HttpRequest request(std::string_view method, const Url& url, std::string_view token) const;
  // `body` is the compact JSON text.
  HttpRequest json_request(std::string_view method, const Url& url, std::string_view token,
                           std::string_view body) const;
  HttpRequest bytes_request(std::string_view method, const Url& url, std::string_view token,
                            SharedBytes body) const;

  // True when a request to the service's own scheme, host and port failed to connect.
  bool is_unreachable(const EngineError& error) const;

  // --- Access token.
  // A usable token: the cached one while its expiry lies more than 60 seconds ahead, else a
  // fresh one from the refresh-token grant. Callers queue behind one refresh.
  Result<std::string> access_token(std::stop_token stop = {});
  // Drops the cached token (after a refresh in progress ends).
  void forget_token();

  // --- Authorised sending, with one resend after a 401.
  Result<HttpAnswer> send(std::string_view method, const Url& url, std::stop_token stop = {});
  Result<HttpAnswer> send_with_json_body(std::string_view method, const Url& url,
                                         std::string_view body, std::stop_token stop = {});
  Result<HttpAnswer> send_with_bytes_body(std::string_view method, const Url& url, SharedBytes body,
                                          std::stop_token stop = {});
  template <class T>
  Result<T> get_json(const Url& url, std::stop_token stop = {});
  template <class T>
  Result<T> send_json(std::string_view method, const Url& url, std::string_view body,
                      std::stop_token stop = {});
  // POSTs the bytes with the query pair `contentType` appended to `url`.
  template <class T>
  Result<T> send_bytes(Url url, std::string_view content_type, SharedBytes body,
                       std::stop_token stop = {});

  // --- Read endpoints.
  Result<wire::OrganisationsResponse> organisations(std::stop_token stop = {});
  Result<wire::DeltaPage> delta(std::string_view organisation,
                                const std::optional<std::string>& cursor, std::uint64_t limit,
                                std::stop_token stop = {});
  Result<wire::TreePage> tree(std::string_view organisation,
                              const std::optional<std::string>& cursor, std::uint64_t limit,
                              std::stop_token stop = {});
  Result<wire::DriveProjectsResponse> projects(std::string_view organisation,
                                               std::stop_token stop = {});
  Result<wire::DocumentRow> document(std::string_view organisation, std::string_view document,
                                     std::stop_token stop = {});
  Result<wire::ProjectCheckout> document_metadata(std::string_view organisation,
                                                  std::string_view project,
                                                  std::string_view document,
                                                  std::stop_token stop = {});
  Result<wire::ProjectCheckout> project_checkout(std::string_view organisation,
                                                 std::string_view project,
                                                 std::string_view document,
                                                 std::stop_token stop = {});
  Result<wire::DriveRead> drive_read(std::string_view organisation, std::string_view document,
                                     std::stop_token stop = {});
  Result<wire::FolderRow> folder(std::string_view organisation, std::string_view folder,
                                 std::stop_token stop = {});

  // --- Write endpoints.
  Result<wire::DocumentPatched> patch_document(std::string_view organisation,
                                               std::string_view document,
                                               const std::optional<std::string>& name,
                                               const std::optional<wire::MoveTarget>& folder,
                                               std::stop_token stop = {});
  Result<void> patch_folder(std::string_view organisation, std::string_view folder,
                            const std::optional<std::string>& name,
                            const std::optional<wire::MoveTarget>& parent,
                            std::stop_token stop = {});
  Result<void> delete_document(std::string_view organisation, std::string_view document,
                               std::stop_token stop = {});
  Result<void> delete_folder(std::string_view organisation, std::string_view folder,
                             std::stop_token stop = {});
  Result<wire::FolderCreated> create_folder(std::string_view organisation,
                                            const std::optional<std::string>& parent,
                                            std::string_view name, std::stop_token stop = {});
  Result<wire::DriveWritten> drive_write(std::string_view organisation, std::string_view document,
                                         std::string_view content_type, SharedBytes bytes,
                                         std::stop_token stop = {});
  Result<wire::DriveCreated> drive_create(std::string_view organisation,
                                          const std::optional<std::string>& parent,
                                          std::string_view name, std::string_view content_type,
                                          SharedBytes bytes, std::stop_token stop = {});
  Result<wire::InboxDropped> inbox_drop(std::string_view organisation, std::string_view project,
                                        std::string_view name, std::string_view content_type,
                                        SharedBytes bytes, std::stop_token stop = {});
  Result<wire::DriveWritten> drive_write_multipart(std::string_view organisation,
                                                   std::string_view document,
                                                   MultipartUpload& upload,
                                                   std::stop_token stop = {});
  Result<wire::DriveCreated> drive_create_multipart(std::string_view organisation,
                                                    const std::optional<std::string>& parent,
                                                    std::string_view name,
                                                    std::string_view content_type,
                                                    MultipartUpload& upload,
                                                    std::stop_token stop = {});
  Result<wire::InboxDropped> inbox_drop_multipart(std::string_view organisation,
                                                  std::string_view project, std::string_view name,
                                                  std::string_view content_type,
                                                  MultipartUpload& upload,
                                                  std::stop_token stop = {});
  // The URL of a new-document session step ("start" or "complete"), with `folderId` when a
  // parent folder is given.
  Result<Url> drive_create_url(std::string_view organisation,
                               const std::optional<std::string>& parent,
                               std::string_view phase) const;
  // The complete step of every session. The session stays recorded after SignedOut, Conflict
  // or an unreachable service (a later try carries it on); any other failure forgets it.
  template <class T>
  Result<T> complete_upload(const Url& url, std::string_view body, UploadJournal& journal,
                            std::stop_token stop = {});

  // --- Multipart upload to storage.
  // Starts the session (or carries on `upload.resume`), sends every listed part not yet
  // accepted, records each accepted part, and returns the session with all accepted parts.
  Result<UploadedSession> upload_parts(const Url& start_url, std::string_view start_body,
                                       MultipartUpload& upload, std::stop_token stop = {});
  // PUTs one part to its presigned URL, without any service header or token; returns the
  // ETag exactly as received.
  Result<std::string> put_part(const wire::PartUrl& part, SharedBytes bytes, UploadJournal& journal,
                               std::stop_token stop = {});
  // The same with the part's bytes read from `body` as they go out.
  Result<std::string> put_part(const wire::PartUrl& part, const StreamedBody& body,
                               UploadJournal& journal, std::stop_token stop = {});

 private:
  struct TokenState {
    StoredCredential credential;
    std::optional<std::string> access_token;
    std::optional<Clock::time_point> expires_at;
  };

  RemoteClient(Url api_base, std::shared_ptr<HttpClient> http,
               std::shared_ptr<CredentialStore> credentials, StoredCredential credential,
               std::function<Clock::time_point()> now);

  Result<void> refresh(std::stop_token stop);
  // A part's ETag from storage's answer; a 403 or 404 forgets the session.
  static Result<std::string> storage_etag(const wire::PartUrl& part, Result<HttpAnswer> answer,
                                          UploadJournal& journal);
  // Waits for the one permit of the token cache; false when stopped first.
  bool take_token_permit(std::stop_token stop);
  void release_token_permit();
  template <class Build>
  Result<HttpAnswer> send_authorised(const Build& build, std::stop_token stop);
  template <class T>
  Result<T> multipart(const Url& start_url, const Url& complete_url,
                      const wire::UploadBodyFile& file, MultipartUpload& upload,
                      std::stop_token stop);

  const Url api_base_;
  const std::shared_ptr<HttpClient> http_;
  const std::shared_ptr<CredentialStore> credentials_;
  const std::function<Clock::time_point()> now_;

  // The token cache is one permit held across a whole refresh and the credential save;
  // `token_mutex_` guards only the permit flag and is never held across a request.
  std::mutex token_mutex_;
  std::condition_variable_any token_released_;
  bool token_taken_ = false;
  // Both under the permit.
  TokenState token_;
  // The credential as this client last knew it stored: the one it was built from, then each
  // one it saved. Saves and clears go through only while the store still holds it.
  StoredCredential stored_;
};

// ---------------------------------------------------------------------------------------------

template <class T>
Result<T> read_json(const HttpAnswer& answer) {
  if (answer.status < 200 || answer.status > 299) {
    return fail(status_error(answer.status, answer.body));
  }
  return wire::read_answer<T>(answer.body);
}

template <class Build>
Result<HttpAnswer> RemoteClient::send_authorised(const Build& build, std::stop_token stop) {
  auto token = access_token(stop);
  if (!token) return fail(token.error());
  auto first = http_->send(build(*token), stop);
  if (!first || first->status != 401) return first;
  forget_token();
  token = access_token(stop);
  if (!token) return fail(token.error());
  return http_->send(build(*token), stop);
}

template <class T>
Result<T> RemoteClient::get_json(const Url& url, std::stop_token stop) {
  auto answer = send("GET", url, stop);
  if (!answer) return fail(answer.error());
  return read_json<T>(*answer);
}

template <class T>
Result<T> RemoteClient::send_json(std::string_view method, const Url& url, std::string_view body,
                                  std::stop_token stop) {
  auto answer = send_with_json_body(method, url, body, stop);
  if (!answer) return fail(answer.error());
  return read_json<T>(*answer);
}

template <class T>
Result<T> RemoteClient::send_bytes(Url url, std::string_view content_type, SharedBytes body,
                                   std::stop_token stop) {
  url.append_query_pair("contentType", content_type);
  auto answer = send_with_bytes_body("POST", url, std::move(body), stop);
  if (!answer) return fail(answer.error());
  return read_json<T>(*answer);
}

template <class T>
Result<T> RemoteClient::complete_upload(const Url& url, std::string_view body,
                                        UploadJournal& journal, std::stop_token stop) {
  auto done = send_json<T>("POST", url, body, stop);
  if (done) return done;
  const EngineError& error = done.error();
  const bool keep = error.kind() == EngineError::Kind::SignedOut ||
                    error.kind() == EngineError::Kind::Conflict || is_unreachable(error) ||
                    stop.stop_requested();
  if (!keep) journal.forget_session();
  return done;
}

}  // namespace yavorn::remote
