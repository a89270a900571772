// Every service endpoint against each error kind an answer can bring. One status table serves
// them all, so an endpoint that reads its answer some other way (or not at all) shows up here;
// the operations whose success carries nothing must not read a 2xx body.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "remote_fixture.h"

namespace yavorn::test {
namespace {

using remote::RemoteClient;
using Kind = EngineError::Kind;

// Drops the value and keeps only success or the error, so that calls with different result types
// fit the one signature in Endpoint::call.
template <class T>
Result<void> outcome(const Result<T>& result) {
  if (!result) return fail(result.error());
  return {};
}

// Overload resolution prefers this non-template for Result<void>, so the table can wrap every call
// in outcome() whatever it returns.
Result<void> outcome(const Result<void>& result) {
  return result;
}

// One row of the table: a client call together with the request on which a test puts its fault.
// The method and route must name a request the call really sends, or the fault would never be met.
struct Endpoint {
  std::string name;
  std::string method;
  // The decoded path the fault is put on; for a multipart upload, its start or complete step.
  std::string route;
  // False for the operations whose 2xx answer is success whatever its body.
  bool reads_record;
  // Run many times by the tests, with and without faults, so a call must not depend on state left
  // in its own captures by an earlier run.
  std::function<Result<void>(RemoteClient&)> call;
};

// A fresh 40-byte upload in 16-byte parts for each call.
template <class Call>
auto with_upload(Call call) {
  // Wraps a multipart call as an Endpoint::call. The 40 bytes make parts of 16, 16 and 8, so the
  // last one is short. The kit is a local of the inner lambda: it outlives the call that borrows
  // its upload, and the next run starts with a new one.
  return [call](RemoteClient& client) {
    UploadKit kit(std::string(40, 'u'), 16);
    return outcome(call(client, kit.upload));
  };
}

// The ids in the calls and routes are the ones EndpointErrors::SetUp creates, and have to change
// together with them. Method and route together pick the request: PATCH and POST on folders/fold
// are patch_folder and create_folder. Two rows may share both, as document_metadata and
// project_checkout do; they differ in how the client reads the answer.
std::vector<Endpoint> endpoints() {
  // Shared ownership, because the lambdas that capture it live on in the returned table after this
  // function ends.
  const auto bytes = std::make_shared<const std::string>("bytes");
  const std::optional<std::string> folder = "fold";
  // Each multipart lambda serves two rows, one with the fault on the start request and one with it
  // on the complete request; the call itself is the same.
  const auto drive_write = [](RemoteClient& c, remote::MultipartUpload& u) {
    return c.drive_write_multipart("org1", "doc", u);
  };
  const auto drive_create = [](RemoteClient& c, remote::MultipartUpload& u) {
    return c.drive_create_multipart("org1", std::string("fold"), "big.bin", "x/y", u);
  };
  const auto inbox_drop = [](RemoteClient& c, remote::MultipartUpload& u) {
    return c.inbox_drop_multipart("org1", "P1", "scan.pdf", "application/pdf", u);
  };
  return {
      {"organisations", "GET", "/api/desktop/sync-engine/organisations", true,
       [](RemoteClient& c) { return outcome(c.organisations()); }},
      {"delta", "GET", "/api/org1/drive/delta", true,
       [](RemoteClient& c) { return outcome(c.delta("org1", std::string("d0"), 500)); }},
      {"tree", "GET", "/api/org1/drive/tree", true,
       [](RemoteClient& c) { return outcome(c.tree("org1", std::nullopt, 500)); }},
      {"projects", "GET", "/api/org1/drive/projects", true,
       [](RemoteClient& c) { return outcome(c.projects("org1")); }},
      {"document", "GET", "/api/org1/drive/documents/doc", true,
       [](RemoteClient& c) { return outcome(c.document("org1", "doc")); }},
      {"document_metadata", "GET", "/api/org1/drive/projects/P1/documents/pd", true,
       [](RemoteClient& c) { return outcome(c.document_metadata("org1", "P1", "pd")); }},
      {"project_checkout", "GET", "/api/org1/drive/projects/P1/documents/pd", true,
       [](RemoteClient& c) { return outcome(c.project_checkout("org1", "P1", "pd")); }},
      {"drive_read", "GET", "/api/org1/drive/documents/doc/drive-read", true,
       [](RemoteClient& c) { return outcome(c.drive_read("org1", "doc")); }},
      {"folder", "GET", "/api/org1/drive/folders/fold", true,
       [](RemoteClient& c) { return outcome(c.folder("org1", "fold")); }},
      {"patch_document", "PATCH", "/api/org1/drive/documents/doc", true,
       [](RemoteClient& c) {
         return outcome(c.patch_document("org1", "doc", std::string("Renamed"), std::nullopt));
       }},
      {"patch_folder", "PATCH", "/api/org1/drive/folders/fold", false,
       [](RemoteClient& c) {
         return outcome(c.patch_folder("org1", "fold", std::string("Drawings"), std::nullopt));
       }},
      {"create_folder", "POST", "/api/org1/drive/folders/fold", true,
       [folder](RemoteClient& c) { return outcome(c.create_folder("org1", folder, "New")); }},
      {"drive_write", "POST", "/api/org1/drive/documents/doc/drive-write", true,
       [bytes](RemoteClient& c) {
         return outcome(c.drive_write("org1", "doc", "application/pdf", bytes));
       }},
      {"drive_create", "POST", "/api/org1/drive/drive-create", true,
       [bytes, folder](RemoteClient& c) {
         return outcome(c.drive_create("org1", folder, "n.txt", "text/plain", bytes));
       }},
      {"inbox_drop", "POST", "/api/org1/drive/projects/P1/inbox", true,
       [bytes](RemoteClient& c) {
         return outcome(c.inbox_drop("org1", "P1", "d.dwg", "application/acad", bytes));
       }},
      {"drive_write_multipart start", "POST", "/api/org1/drive/documents/doc/drive-write/start",
       true, with_upload(drive_write)},
      {"drive_write_multipart complete", "POST",
       "/api/org1/drive/documents/doc/drive-write/complete", true, with_upload(drive_write)},
      {"drive_create_multipart start", "POST", "/api/org1/drive/drive-create/start", true,
       with_upload(drive_create)},
      {"drive_create_multipart complete", "POST", "/api/org1/drive/drive-create/complete", true,
       with_upload(drive_create)},
      {"inbox_drop_multipart start", "POST", "/api/org1/drive/projects/P1/inbox/start", true,
       with_upload(inbox_drop)},
      {"inbox_drop_multipart complete", "POST", "/api/org1/drive/projects/P1/inbox/complete", true,
       with_upload(inbox_drop)},
      // Last: without a fault they take the document and the folder away.
      {"delete_document", "DELETE", "/api/org1/drive/documents/doc", false,
       [](RemoteClient& c) { return outcome(c.delete_document("org1", "doc")); }},
      {"delete_folder", "DELETE", "/api/org1/drive/folders/fold", false,
       [](RemoteClient& c) { return outcome(c.delete_folder("org1", "fold")); }},
  };
}

// Gives every row of endpoints() something to act on, under fixed ids instead of ones handed out
// by the service.
class EndpointErrors : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    service.add_folder("org1", {.name = "Plans", .id = "fold"});
    service.add_document("org1", {.name = "Report.pdf", .content = "v1", .id = "doc"});
    service.add_project("org1", {.name = "Tower", .id = "P1"});
    service.add_project_document("org1", "P1", {.name = "spec.pdf", .content = "pdf", .id = "pd"});
  }
};

TEST_F(EndpointErrors, EachEndpointSucceedsAgainstTheModel) {
  // The baseline for the table below: without a fault every call goes through, so each
  // failure there is the fault's doing.
  for (const Endpoint& e : endpoints()) {
    SCOPED_TRACE(e.name);
    auto done = e.call(*client);
    EXPECT_TRUE(done) << done.error().display();
    // Shows that the row's method and route match what the call sends. At least one, not exactly
    // one, because the log runs on across rows and two rows share a route.
    EXPECT_GE(service.requests_to(e.method, e.route).size(), 1u);
  }
}

// Runs every endpoint against every fault, 23 by 9 pairs. The last two faults carry a 2xx status,
// so they turn into a Decode error only where the body is read; the three rows with reads_record
// false must succeed on them.
TEST_F(EndpointErrors, EachErrorKindComesBackFromEveryEndpoint) {
  // Where display is given, it also pins the text built from the answer: the 400 row's "bad
  // request" comes out of the message field of the JSON body.
  const struct {
    std::string what;
    FakeFault fault;
    // None: success.
    std::optional<Kind> kind;
    // Only the operations that read their answer as a record fail on this fault.
    bool only_records = false;
    std::string display;  // empty: not compared
  } faults[] = {
      {"403 with a withdrawal code", FakeFault::forbidden("no_drive_permission"),
       Kind::AccessWithdrawn, false,
       "access withdrawn (no_drive_permission): access to this drive was withdrawn"},
      {"plain 403", FakeFault::forbidden(), Kind::Forbidden, false, "forbidden: forbidden"},
      {"404", FakeFault::not_found(), Kind::NotFound, false, "not found"},
      {"409", FakeFault::conflict("locked by Ann"), Kind::Conflict, false,
       "conflict: locked by Ann"},
      {"500 with HTML", FakeFault::server_error(500), Kind::Server, false, ""},
      {"400", FakeFault::answer(400, R"({"message":"bad request"})"), Kind::Server, false,
       "server answered 400: bad request"},
      {"closed connection", FakeFault::drop(), Kind::Http, false, ""},
      {"200 with HTML", FakeFault::not_json(), Kind::Decode, true, ""},
      {"204 without a body", FakeFault::answer(204, ""), Kind::Decode, true, ""},
  };
  for (const Endpoint& e : endpoints()) {
    for (const auto& f : faults) {
      SCOPED_TRACE(e.name + " / " + f.what);
      // The fault of the previous pair would otherwise still be in place, and a failure could come
      // from the wrong one.
      service.clear_faults();
      service.inject(e.method, e.route, f.fault);
      auto done = e.call(*client);
      // A 2xx is the whole answer for these operations, so HTML or an empty body must not turn it
      // into a failure.
      if (f.only_records && !e.reads_record) {
        EXPECT_TRUE(done) << done.error().display();
        continue;
      }
      // Fatal, because the lines below read done.error(), which exists only on failure.
      ASSERT_FALSE(done);
      // Every row above names a kind, and this dereference relies on it.
      EXPECT_EQ(done.error().kind(), *f.kind) << done.error().display();
      if (!f.display.empty()) {
        EXPECT_EQ(done.error().display(), f.display);
      }
      // A Server error covers several statuses, here 500 and 400, so the number itself has to
      // reach the caller.
      if (f.kind == Kind::Server) {
        EXPECT_EQ(done.error().status(), f.fault.status);
      }
      // A connection the service closes is an Http error, yet it must not count as the service
      // being unreachable.
      if (f.kind == Kind::Http) {
        EXPECT_FALSE(client->is_unreachable(done.error())) << done.error().display();
      }
    }
  }
  service.clear_faults();
}

// The injected 401 meets both the first request and its resend, which is what ends the call as
// SignedOut. The same client then goes on to the next row and has to send again, so being signed
// out by one call does not stop later ones.
TEST_F(EndpointErrors, A401AfterTheResendSignsOutOfEveryEndpoint) {
  for (const Endpoint& e : endpoints()) {
    SCOPED_TRACE(e.name);
    service.clear_faults();
    // The exact count below needs an empty log for each row; document_metadata and
    // project_checkout would otherwise add up on their shared route.
    service.clear_log();
    service.inject(e.method, e.route, FakeFault::unauthorized());
    auto done = e.call(*client);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), Kind::SignedOut);
    EXPECT_EQ(done.error().display(), "signed out - the credential was revoked or has expired");
    // Sent once, resent once with a new token, never a third time.
    const auto sent = service.requests_to(e.method, e.route);
    ASSERT_EQ(sent.size(), 2u);
    // Different headers show that the resend carried a new access token and did not just repeat
    // the refused one.
    EXPECT_NE(sent[0].header("Authorization"), sent[1].header("Authorization"));
    // The stored credential stays: only the token endpoint's refusal clears it.
    ASSERT_TRUE(store->stored().has_value());
    // Getting that new token must leave the store holding the refresh token the service knows as
    // its latest, not an older one.
    EXPECT_EQ(store->stored()->refresh_token, service.last_refresh_token());
  }
}

}  // namespace
}  // namespace yavorn::test
