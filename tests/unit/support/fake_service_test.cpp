/*
 * Checks the fake drive service over real HTTP on the loopback address, so that other tests can
 * rely on its answers. A test fills the fake's model directly, sends requests through an httplib
 * client, and compares the answers with the model and the request log. Drive requests need the
 * bearer token that signing in puts on the client, while content and part URLs are used by a
 * second client without one. Multipart tests build on the same fixture and go through start, part
 * uploads and completion in that order.
 */
#include "support/fake_service.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace yavorn::test {
namespace {

using json = nlohmann::json;

constexpr char kOrg[] = "org-1";
// SHA-256 of "hello", base64.
constexpr char kHelloChecksum[] = "LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=";

// The grant type is a parameter so that a refusal test can send a wrong one with an otherwise
// valid token.
std::string token_body(const std::string& client, const std::string& refresh,
                       const std::string& grant = "refresh_token") {
  return json{{"client_id", client}, {"grant_type", grant}, {"refresh_token", refresh}}.dump();
}

// Does not throw: a request without an answer gives null, and a body that is not JSON gives a
// discarded value, which the fault tests check for with is_discarded().
json body_of(const httplib::Result& res) {
  return res ? json::parse(res->body, nullptr, false) : json();
}

class FakeServiceTest : public ::testing::Test {
 protected:
  // The port is read from fake_ while client_ is being built, so fake_ has to be declared first;
  // members are built in order of declaration.
  FakeServiceTest() : client_("127.0.0.1", fake_.port()) {
    fake_.add_organisation(kOrg, "Acme");
    // Paths go out exactly as written, so a test decides on its own escapes, such as "+" or %2F in
    // a query. A second encoding would turn %2F into %252F.
    client_.set_url_encode(false);
    client_.set_keep_alive(true);
    // The body of a request follows its head at once, as it does from the agent's client.
    client_.set_tcp_nodelay(true);
  }

  // Gets an access token the way the agent does and sends it with every later request.
  void sign_in() {
    // The refresh token is issued straight from the fake, then exchanged over HTTP like any other.
    // Signing in therefore adds one POST to the request log, which tests that count requests must
    // allow for or clear.
    const auto res =
        client_.Post("/oauth/token", token_body("desktop", fake_.issue_refresh_token("desktop")),
                     "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    client_.set_bearer_token_auth(body_of(res)["access_token"].get<std::string>());
  }

  // Takes what follows "/drive", query included, for the one organisation the fixture creates.
  std::string drive(const std::string& rest) const {
    return std::string("/api/") + kOrg + "/drive" + rest;
  }

  // The path of one of the fake's own URLs.
  std::string local(const std::string& url) const { return url.substr(fake_.base_url().size()); }

  httplib::Result post_json(const std::string& path, const json& body) {
    return client_.Post(path, body.dump(), "application/json");
  }
  httplib::Result post_bytes(const std::string& path, const std::string& bytes) {
    return client_.Post(path, bytes, "application/octet-stream");
  }

  // Declared before client_, which needs its port, and so destroyed after it: the client closes
  // its connection while the fake still exists.
  FakeService fake_;
  httplib::Client client_;
};

// --- tokens -------------------------------------------------------------------------------

TEST_F(FakeServiceTest, RefreshRotatesTheRefreshToken) {
  // A lifetime set here has to come back as expires_in, which tells a configured value from a
  // fixed one.
  fake_.set_token_lifetime(120);
  const std::string first = fake_.issue_refresh_token("desktop");

  const auto granted =
      client_.Post("/oauth/token", token_body("desktop", first), "application/json");
  ASSERT_TRUE(granted);
  ASSERT_EQ(granted->status, 200);
  const json answer = body_of(granted);
  const std::string second = answer["refresh_token"];
  EXPECT_NE(second, first);
  EXPECT_EQ(answer["expires_in"], 120);
  EXPECT_EQ(answer["access_token"], fake_.last_access_token());
  EXPECT_FALSE(fake_.refresh_token_live(first));
  EXPECT_TRUE(fake_.refresh_token_live(second));
  EXPECT_EQ(fake_.last_refresh_token(), second);

  // The old token is spent; the rotated one works once.
  const auto replay =
      client_.Post("/oauth/token", token_body("desktop", first), "application/json");
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->status, 400);
  EXPECT_EQ(body_of(replay)["error"], "invalid_grant");
  const auto again =
      client_.Post("/oauth/token", token_body("desktop", second), "application/json");
  // Using the second token spends it in turn, so a chain of refreshes leaves one live token at its
  // end.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_FALSE(fake_.refresh_token_live(second));
}

// All five refusals share status 400, so the error name is what tells them apart.
TEST_F(FakeServiceTest, RefusedGrantsNameTheirError) {
  const std::string live = fake_.issue_refresh_token("desktop");
  struct Case {
    std::string body;
    std::string type;
    std::string error;
  };
  // Each case breaks one thing: the client, the token, the grant type, a missing field, or the
  // body format. The last one carries correct fields but is form-encoded, and the fake takes JSON.
  const std::vector<Case> cases = {
      {token_body("other-client", live), "application/json", "invalid_grant"},
      {token_body("desktop", "rt-unknown"), "application/json", "invalid_grant"},
      {token_body("desktop", live, "password"), "application/json", "unsupported_grant_type"},
      {json{{"client_id", "desktop"}, {"grant_type", "refresh_token"}}.dump(), "application/json",
       "invalid_request"},
      {"client_id=desktop&grant_type=refresh_token&refresh_token=" + live,
       "application/x-www-form-urlencoded", "invalid_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto res = client_.Post("/oauth/token", c.body, c.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(body_of(res)["error"], c.error);
  }
  // None of the refusals spent the live token.
  EXPECT_TRUE(fake_.refresh_token_live(live));
}

TEST_F(FakeServiceTest, ApiRequestsNeedALiveAccessToken) {
  // Sent before sign_in(), so the client has no Authorization header yet.
  const auto anonymous = client_.Get("/api/desktop/sync-engine/organisations");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);

  sign_in();
  const auto listed = client_.Get("/api/desktop/sync-engine/organisations");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200);
  EXPECT_EQ(body_of(listed),
            json::parse(
                R"({"organisations":[{"id":"org-1","name":"Acme","desktopDriveEnabled":true}]})"));

  // The client goes on sending the same bearer token, so the 401 that follows comes from the fake
  // having dropped it and not from a missing header.
  fake_.revoke_access_tokens();
  const auto revoked = client_.Get("/api/desktop/sync-engine/organisations");
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->status, 401);
}

// --- tree and change feed -------------------------------------------------------------------

TEST_F(FakeServiceTest, TreePagesListEveryItemWithItsKeys) {
  sign_in();
  const std::string plans = fake_.add_folder(kOrg, {.name = "Plans"});
  const std::string doc =
      fake_.add_document(kOrg, {.name = "a.pdf", .content = "hello", .parent_id = plans});
  const std::string project = fake_.add_project(kOrg, {.name = "Tower", .folder_name = "P-001"});
  // Only two register columns are filled; the answer checked at the end must contain those two and
  // leave out the unset ones.
  FakeRegister reg;
  reg.document_number = "D-7";
  reg.revision = "B";
  const std::string pdoc = fake_.add_project_document(
      kOrg, project, {.name = "spec.pdf", .content = "spec", .register_columns = reg});
  // The cap wins over the limit of 500 in the query: five entries come as pages of 2, 2 and 1. The
  // first two pages carry a cursor and the last has none, hence two cursors below.
  fake_.set_page_cap(2);

  std::vector<json> entries;
  std::set<std::string> cursors;
  std::string query = "?limit=500";
  // The bound of ten ends the test if the fake kept handing out cursors; three pages are enough
  // here.
  for (int pages = 0; pages < 10; ++pages) {
    const auto res = client_.Get(drive("/tree") + query);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const json page = body_of(res);
    EXPECT_LE(page["entries"].size(), 2u);
    for (const auto& e : page["entries"]) entries.push_back(e);
    if (!page.contains("cursor")) break;
    cursors.insert(page["cursor"].get<std::string>());
    query = "?cursor=" + page["cursor"].get<std::string>() + "&limit=500";
  }
  ASSERT_EQ(entries.size(), 5u);  // folder, document, project root, its inbox, project document
  // A set drops repeats, so a page that returned the cursor it was asked with would make this
  // count fall short.
  EXPECT_EQ(cursors.size(), 2u);

  // Looks up by type and id together, because a project's root and its inbox share one id. The
  // result is null when nothing matches.
  auto find = [&](const std::string& type, const std::string& id) {
    for (const auto& e : entries) {
      if (e["entityType"] == type && e["entityId"] == id) return e;
    }
    return json();
  };
  // Compares the whole entry, so an extra or missing key fails as well. Size 5 and the checksum
  // both belong to the content "hello", while the modification time is taken from the model
  // because it is not fixed here.
  EXPECT_EQ(
      find("document", doc),
      json::parse(R"({"entityType":"document","entityId":")" + doc + R"(","parentFolderId":")" +
                  plans +
                  R"(","path":"Organisation/Plans/a.pdf","name":"a.pdf",
        "size":5,"contentType":"application/pdf","modifiedAt":")" +
                  fake_.item(kOrg, FakeKind::Document, doc)->modified_at + R"(","checksum":")" +
                  kHelloChecksum + R"(","version":1,"readOnly":false})"));
  const json root = find("project-root", project);
  EXPECT_EQ(root["path"], "Projects/P-001");
  EXPECT_FALSE(root.contains("parentFolderId"));
  // The service lists a project's inbox under the project's own id.
  const json inbox = find("project-inbox", project);
  EXPECT_EQ(inbox["path"], "Projects/P-001/Inbox");
  EXPECT_EQ(inbox["projectId"], project);
  const json register_doc = find("project-document", pdoc);
  EXPECT_EQ(register_doc["path"], "Projects/P-001/spec.pdf");
  EXPECT_EQ(register_doc["readOnly"], true);
  EXPECT_EQ(register_doc["register"], json::parse(R"({"documentNumber":"D-7","revision":"B"})"));

  const auto projects = client_.Get(drive("/projects"));
  ASSERT_TRUE(projects);
  EXPECT_EQ(body_of(projects), json::parse(R"({"projects":[{"id":")" + project +
                                           R"(","name":"Tower","folderName":"P-001"}]})"));
}

TEST_F(FakeServiceTest, DeltaReportsTheChangesAfterACursor) {
  sign_in();
  // These items are made before the opening cursor is taken, so their creation must not show up in
  // the changes read later.
  const std::string old_folder = fake_.add_folder(kOrg, {.name = "Old"});
  const std::string inside =
      fake_.add_document(kOrg, {.name = "x.txt", .content = "x", .parent_id = old_folder});
  const std::string doc = fake_.add_document(kOrg, {.name = "a.pdf", .content = "a"});

  // Without a cursor: the current position and nothing else.
  const auto opening = client_.Get(drive("/delta?limit=500"));
  ASSERT_TRUE(opening);
  const json first = body_of(opening);
  EXPECT_EQ(first["changes"], json::array());
  EXPECT_EQ(first["cursor"], fake_.current_cursor(kOrg));
  EXPECT_FALSE(first.contains("organisationWritable"));
  EXPECT_FALSE(first.contains("accessKey"));

  // Two of these four calls change items and two change settings. The settings come back as fields
  // of the page, not as entries in its changes.
  fake_.rename(kOrg, FakeKind::Document, doc, "b.pdf");
  fake_.remove(kOrg, FakeKind::Folder, old_folder);
  fake_.set_organisation_writable(kOrg, false);
  fake_.set_access_key(kOrg, "key-2");

  const auto res =
      client_.Get(drive("/delta?cursor=" + first["cursor"].get<std::string>() + "&limit=500"));
  ASSERT_TRUE(res);
  const json page = body_of(res);
  // Three entries follow from two item changes: the rename, then the folder's content, then the
  // folder itself. A child is reported before its parent, and still under its old path, so a
  // client can delete in the order received. parentFolderId appears only for the item that had a
  // parent.
  const json expected = json::parse(R"([
      {"entityType":"document","entityId":")" +
                                    doc + R"(","changeType":"upsert","name":"b.pdf",
       "path":"Organisation/b.pdf"},
      {"entityType":"document","entityId":")" +
                                    inside + R"(","changeType":"delete","name":"x.txt",
       "path":"Organisation/Old/x.txt","parentFolderId":")" +
                                    old_folder + R"("},
      {"entityType":"folder","entityId":")" +
                                    old_folder + R"(","changeType":"delete","name":"Old",
       "path":"Organisation/Old"}])");
  EXPECT_EQ(page["changes"], expected);
  EXPECT_EQ(page["hasMore"], false);
  EXPECT_EQ(page["resync"], false);
  EXPECT_EQ(page["cursor"], fake_.current_cursor(kOrg));
  EXPECT_EQ(page["organisationWritable"], false);
  EXPECT_EQ(page["accessKey"], "key-2");

  // With a limit of one the same changes come one page at a time.
  std::string cursor = first["cursor"];
  json seen = json::array();
  // Each answer's cursor feeds the next request. With three changes hasMore reads true, true,
  // false, and the pages joined together must equal the single large page, so nothing is skipped
  // or repeated at a page border.
  for (int i = 0; i < 3; ++i) {
    const json one = body_of(client_.Get(drive("/delta?cursor=" + cursor + "&limit=1")));
    ASSERT_EQ(one["changes"].size(), 1u);
    seen.push_back(one["changes"][0]);
    EXPECT_EQ(one["hasMore"], i < 2);
    cursor = one["cursor"];
  }
  EXPECT_EQ(seen, expected);
}

TEST_F(FakeServiceTest, DeltaAsksForAResyncWhenTheCursorCannotBeServed) {
  sign_in();
  fake_.add_folder(kOrg, {.name = "A"});
  const std::string current = fake_.current_cursor(kOrg);
  // Three cursors the fake cannot continue from get the same answer: no changes, the resync flag
  // and the present position to go on from.
  for (const std::string cursor : {"bogus", "d999", "t0"}) {
    SCOPED_TRACE(cursor);
    const json page = body_of(client_.Get(drive("/delta?cursor=" + cursor + "&limit=5")));
    EXPECT_EQ(page["resync"], true);
    EXPECT_EQ(page["changes"], json::array());
    EXPECT_EQ(page["cursor"], current);
  }

  // The cursor used here is still current, so the flag can only come from this call.
  fake_.force_resync(kOrg);
  EXPECT_EQ(body_of(client_.Get(drive("/delta?cursor=" + current + "&limit=5")))["resync"], true);
  // Once only.
  EXPECT_EQ(body_of(client_.Get(drive("/delta?cursor=" + current + "&limit=5")))["resync"], false);
}

// --- read grants ----------------------------------------------------------------------------

TEST_F(FakeServiceTest, ReadGrantUrlServesRanges) {
  sign_in();
  // Ten bytes whose values equal their offsets, so the expected range bodies can be checked by
  // eye.
  const std::string doc = fake_.add_document(kOrg, {.name = "n.txt", .content = "0123456789"});
  const json grant = body_of(client_.Get(drive("/documents/" + doc + "/drive-read")));
  EXPECT_EQ(grant["contentLength"], 10);
  EXPECT_EQ(grant["checksum"], FakeService::checksum_of("0123456789"));
  EXPECT_EQ(grant["expiresInSeconds"], 3600);
  // Reduced to its path because the clients below are already bound to the fake's host and port.
  const std::string url = local(grant["url"]);

  // Storage serves the bytes as they were when the grant was made.
  fake_.set_content(kOrg, FakeKind::Document, doc, "changed");

  struct Case {
    std::string range;  // empty: no Range header
    int status;
    std::string body;
    std::string content_range;
  };
  // Both ends of a range count: 0-3 is four bytes. An end past the content is cut back, so 8-20
  // gives offsets 8 and 9, and -3 means the last three bytes. A start at 10 lies just past the end
  // and is refused, as are a reversed range and a list of two ranges; those answers name the
  // length alone.
  const std::vector<Case> cases = {
      {"", 200, "0123456789", ""},
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=4-", 206, "456789", "bytes 4-9/10"},
      {"bytes=8-20", 206, "89", "bytes 8-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=10-12", 416, "", "bytes */10"},
      {"bytes=5-2", 416, "", "bytes */10"},
      {"bytes=0-1,4-5", 416, "", "bytes */10"},
  };
  httplib::Client storage("127.0.0.1", fake_.port());  // no token: grant URLs need none
  // Drops the sign-in and the grant request, so that the count after the loop covers this table's
  // requests.
  fake_.clear_log();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    httplib::Headers headers;
    if (!c.range.empty()) headers.emplace("Range", c.range);
    const auto res = storage.Get(url, headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range);
  }
  // Every one of them reached the content route and was recorded, whatever its range.
  EXPECT_EQ(fake_.request_count("GET", "/content/.*"), cases.size());

  // Revoking ends URLs already handed out but not the right to ask again: the next grant works
  // and, being made after the edit, carries the new bytes.
  fake_.revoke_read_grants();
  const auto revoked = storage.Get(url);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->status, 403);
  const json fresh = body_of(client_.Get(drive("/documents/" + doc + "/drive-read")));
  EXPECT_EQ(storage.Get(local(fresh["url"]))->body, "changed");
}

TEST_F(FakeServiceTest, ProjectCheckoutGrantsOnlyWithoutMetadata) {
  sign_in();
  const std::string project = fake_.add_project(kOrg, {.name = "P"});
  const std::string pdoc =
      fake_.add_project_document(kOrg, project, {.name = "r.pdf", .content = "hello"});
  // Without a lifetime the grant leaves out expiresInSeconds altogether, instead of sending null
  // or zero.
  fake_.set_grant_lifetime(std::nullopt);
  const std::string path = drive("/projects/" + project + "/documents/" + pdoc);

  // The same route serves two purposes: with metadata=1 it describes the document and hands out no
  // URL, without it the answer includes one.
  const json metadata = body_of(client_.Get(path + "?metadata=1"));
  EXPECT_EQ(metadata["documentId"], pdoc);
  EXPECT_EQ(metadata["checksum"], kHelloChecksum);
  EXPECT_FALSE(metadata.contains("url"));

  const json checkout = body_of(client_.Get(path));
  ASSERT_TRUE(checkout.contains("url"));
  EXPECT_FALSE(checkout.contains("expiresInSeconds"));
  EXPECT_EQ(client_.Get(local(checkout["url"]))->body, "hello");

  // The document exists, but not under this project, so the pair of ids has to match and not just
  // the document's.
  const auto other_project = client_.Get(drive("/projects/nope/documents/" + pdoc));
  ASSERT_TRUE(other_project);
  EXPECT_EQ(other_project->status, 404);
}

// --- writes ---------------------------------------------------------------------------------

TEST_F(FakeServiceTest, OneRequestUploadsApplyToTheModel) {
  sign_in();
  const std::string plans = fake_.add_folder(kOrg, {.name = "Plans"});
  const std::string doc =
      fake_.add_document(kOrg, {.name = "a.pdf", .content = "old", .parent_id = plans});
  const std::string project = fake_.add_project(kOrg, {.name = "P", .folder_name = "P-1"});

  // The content type travels in the query, escaped, while the body is sent as raw bytes. The fake
  // must store the decoded "text/plain" in place of the type it had before.
  const auto written =
      post_bytes(drive("/documents/" + doc + "/drive-write?contentType=text%2Fplain"), "hello");
  ASSERT_TRUE(written);
  ASSERT_EQ(written->status, 200) << written->body;
  const FakeItem after = *fake_.item(kOrg, FakeKind::Document, doc);
  // Version 2 follows from the document having been added at version 1. The storage key is read
  // from the model after the write, so the answer must name the key now in force.
  EXPECT_EQ(body_of(written), json::parse(R"({"documentId":")" + doc + R"(","storageKey":")" +
                                          after.storage_key + R"(","version":2,"contentLength":5,
          "checksum":")" + kHelloChecksum +
                                          R"("})"));
  EXPECT_EQ(after.content, "hello");
  EXPECT_EQ(after.content_type, "text/plain");

  // A taken name gets the service's " (n)" suffix.
  const auto created = post_bytes(
      drive("/drive-create?name=a.pdf&folderId=" + plans + "&contentType=application%2Fpdf"),
      "new");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  const json made = body_of(created);
  // The number goes before the extension: "a.pdf" becomes "a (1).pdf". This is a new document, so
  // its version starts again at 1.
  EXPECT_EQ(made["name"], "a (1).pdf");
  EXPECT_EQ(made["folderId"], plans);
  EXPECT_EQ(made["version"], 1);
  EXPECT_EQ(fake_.item_at(kOrg, "Organisation/Plans/a (1).pdf")->content, "new");

  const auto dropped = post_bytes(
      drive("/projects/" + project + "/inbox?name=m+1.pdf&contentType=application%2Fpdf"), "m");
  ASSERT_TRUE(dropped);
  ASSERT_EQ(dropped->status, 200) << dropped->body;
  const json drop = body_of(dropped);
  EXPECT_EQ(drop["projectId"], project);
  // A plus sign in a query stands for a space, so "m+1.pdf" arrives as "m 1.pdf".
  EXPECT_EQ(drop["name"], "m 1.pdf");
  EXPECT_EQ(drop["path"], "Projects/P-1/Inbox/m 1.pdf");
  EXPECT_EQ(drop["contentLength"], 1);
  // A dropped file becomes a project document whose parent is the project itself, in line with the
  // inbox having the project's id.
  EXPECT_EQ(
      fake_.item(kOrg, FakeKind::ProjectDocument, drop["documentId"].get<std::string>())->parent_id,
      project);
}

TEST_F(FakeServiceTest, RenamesMovesFoldersAndDeletes) {
  sign_in();
  const std::string plans = fake_.add_folder(kOrg, {.name = "Plans"});
  const std::string archive = fake_.add_folder(kOrg, {.name = "Archive"});
  const std::string doc =
      fake_.add_document(kOrg, {.name = "a.pdf", .content = "a", .parent_id = plans});

  // A document's new name is its stem: the service keeps the extension.
  const auto renamed =
      client_.Patch(drive("/documents/" + doc), json{{"name", "b"}}.dump(), "application/json");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(body_of(renamed),
            json::parse(R"({"data":{"fileName":"b.pdf","folderId":")" + plans + R"("}})"));
  // An explicit null moves the document to the top. That differs from leaving the key out, as the
  // rename above did, which kept the folder. The answer then has no folderId at all.
  const auto to_top =
      client_.Patch(drive("/documents/" + doc), R"({"folderId":null})", "application/json");
  ASSERT_TRUE(to_top);
  EXPECT_EQ(body_of(to_top), json::parse(R"({"data":{"fileName":"b.pdf"}})"));
  EXPECT_EQ(fake_.item(kOrg, FakeKind::Document, doc)->path, "Organisation/b.pdf");

  // Moving a folder carries what is inside it.
  fake_.add_document(kOrg, {.name = "c.txt", .content = "c", .parent_id = plans});
  // Renames and moves in one request. The path of c.txt must change with it, from
  // Organisation/Plans/c.txt to Organisation/Archive/Plans 2/c.txt.
  const auto moved = client_.Patch(drive("/folders/" + plans),
                                   json{{"name", "Plans 2"}, {"parentFolderId", archive}}.dump(),
                                   "application/json");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 200);
  EXPECT_TRUE(fake_.item_at(kOrg, "Organisation/Archive/Plans 2/c.txt"));

  // New folders: "root" is the top; a taken name gets " (n)".
  for (const std::string expected : {"New", "New (1)"}) {
    // The same request is sent twice: the first creates "New", the second finds that name taken
    // and gets "New (1)".
    const auto res = post_json(drive("/folders/root"), {{"name", "New"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 201);
    const json data = body_of(res)["data"];
    EXPECT_EQ(data["name"], expected);
    EXPECT_EQ(data["path"], "Organisation/" + expected);
    EXPECT_FALSE(data.contains("parentFolderId"));
  }

  // Deleting takes the whole subtree, so "Plans 2" and c.txt go with "Archive". The document moved
  // to the top earlier must survive, which the last check confirms.
  const auto deleted = client_.Delete(drive("/folders/" + archive));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 204);
  for (const auto& item : fake_.items(kOrg)) {
    // rfind with position 0 matches only at the start of the path, so this tests for a prefix and
    // not for the text anywhere in it.
    EXPECT_EQ(item.path.rfind("Organisation/Archive", 0), std::string::npos) << item.path;
  }
  EXPECT_TRUE(fake_.item(kOrg, FakeKind::Document, doc));
}

TEST_F(FakeServiceTest, RefusedWritesLeaveTheModelAlone) {
  sign_in();
  const std::string plans = fake_.add_folder(kOrg, {.name = "Plans"});
  const std::string locked_folder = fake_.add_folder(kOrg, {.name = "View", .writable = false});
  const std::string doc =
      fake_.add_document(kOrg, {.name = "a.pdf", .content = "a", .parent_id = plans});
  fake_.add_document(kOrg, {.name = "b.pdf", .content = "b", .parent_id = plans});
  const std::string locked =
      fake_.add_document(kOrg, {.name = "l.docx", .content = "l", .locked = true});
  const std::string viewed =
      fake_.add_document(kOrg, {.name = "v.pdf", .content = "v", .read_only = true});
  const std::string project = fake_.add_project(kOrg, {.name = "P"});
  // A folder inside a project's tree, needed to show that folders cannot be created there through
  // the ordinary folder route.
  const std::string project_folder =
      fake_.add_folder(kOrg, {.name = "Drawings", .project_id = project});
  const std::string sub = fake_.add_folder(kOrg, {.name = "Sub", .parent_id = plans});

  struct Case {
    std::string what;
    std::string method;
    std::string path;
    std::string body;
    std::string type;
    int status;
  };
  const std::string json_type = "application/json";
  const std::string bytes = "application/octet-stream";
  // The status tells the reason: 409 for a lock, a name clash or a folder moved into its own
  // child, 403 for missing write rights, 404 for an unknown id, 400 for a bad request and 415 for
  // the wrong body type. The rename sends the stem "b"; the kept extension makes it "b.pdf", which
  // is taken.
  const std::vector<Case> cases = {
      {"revision of a locked document", "POST",
       "/documents/" + locked + "/drive-write?contentType=x", "1", bytes, 409},
      {"revision of a read-only document", "POST",
       "/documents/" + viewed + "/drive-write?contentType=x", "1", bytes, 403},
      {"revision without a content type", "POST", "/documents/" + doc + "/drive-write", "1", bytes,
       400},
      {"revision sent as JSON", "POST", "/documents/" + doc + "/drive-write?contentType=x", "1",
       json_type, 415},
      {"revision of an unknown document", "POST", "/documents/nope/drive-write?contentType=x", "1",
       bytes, 404},
      {"rename onto a taken name", "PATCH", "/documents/" + doc, R"({"name":"b"})", json_type, 409},
      {"rename with a number", "PATCH", "/documents/" + doc, R"({"name":5})", json_type, 400},
      {"move into a view-only folder", "PATCH", "/documents/" + doc,
       R"({"folderId":")" + locked_folder + R"("})", json_type, 403},
      {"folder into its own child", "PATCH", "/folders/" + plans,
       R"({"parentFolderId":")" + sub + R"("})", json_type, 409},
      {"delete of an unknown folder", "DELETE", "/folders/nope", "", "", 404},
      {"delete of a read-only document", "DELETE", "/documents/" + viewed, "", "", 403},
      {"new document in a view-only folder", "POST",
       "/drive-create?name=n.pdf&folderId=" + locked_folder + "&contentType=x", "1", bytes, 403},
      {"new folder in a project tree", "POST", "/folders/" + project_folder, R"({"name":"N"})",
       json_type, 403},
      {"new folder without a name", "POST", "/folders/root", "{}", json_type, 400},
      {"drop into an unknown project", "POST", "/projects/nope/inbox?name=n.pdf&contentType=x", "1",
       bytes, 404},
      {"start with no part count", "POST", "/documents/" + doc + "/drive-write/start",
       R"({"contentLength":1,"partSize":1})", json_type, 400},
  };
  // Taken after the setup, since adding items moves the cursor. If it still has this value after
  // the loop, none of the refused requests left a change behind.
  const std::string before = fake_.current_cursor(kOrg);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The DELETE cases have an empty body and type because this call sends neither.
    httplib::Result res = c.method == "POST"    ? client_.Post(drive(c.path), c.body, c.type)
                          : c.method == "PATCH" ? client_.Patch(drive(c.path), c.body, c.type)
                                                : client_.Delete(drive(c.path));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_TRUE(body_of(res).contains("message")) << res->body;
  }
  EXPECT_EQ(fake_.current_cursor(kOrg), before);
  EXPECT_TRUE(fake_.upload_sessions().empty());

  // A drive this computer may only view refuses writes at its top; a withdrawn one answers
  // every drive request with its code.
  fake_.set_organisation_writable(kOrg, false);
  // No folderId means the top of the drive, which is where the organisation's own write right
  // applies.
  EXPECT_EQ(post_bytes(drive("/drive-create?name=t.pdf&contentType=x"), "t")->status, 403);
  // From here on even a read is refused, and the code in the body is what lets a client tell a
  // withdrawn drive from a plain 403.
  fake_.set_withdrawal(kOrg, "not_a_member");
  const auto withdrawn = client_.Get(drive("/tree"));
  ASSERT_TRUE(withdrawn);
  EXPECT_EQ(withdrawn->status, 403);
  EXPECT_EQ(body_of(withdrawn)["code"], "not_a_member");
}

// --- multipart ------------------------------------------------------------------------------

class MultipartTest : public FakeServiceTest {
 protected:
  // Replaces the empty base SetUp, so tests of this class are signed in from the start and must
  // not expect an empty request log.
  void SetUp() override {
    sign_in();
    doc_ = fake_.add_document(kOrg, {.name = "big.bin", .content = "old"});
  }

  // Length 9 and part size 4 stay fixed while the number of parts varies. Three parts fit as 4, 4
  // and 1 bytes; the two-part test sends 4 and 5 bytes, so it does not depend on the part size.
  json start(std::uint32_t parts) {
    const auto res = post_json(drive("/documents/" + doc_ + "/drive-write/start"),
                               {{"contentLength", 9}, {"partCount", parts}, {"partSize", 4}});
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    return body_of(res);
  }

  // PUTs the bytes to the part's URL; gives the ETag storage answered.
  std::string put(const json& part, const std::string& bytes) {
    // A separate client without a bearer token, because the signature in the part's URL is what
    // admits the upload.
    httplib::Client storage("127.0.0.1", fake_.port());
    const auto res = storage.Put(local(part["presignedUrl"]), bytes, "");
    EXPECT_TRUE(res);
    // EXPECT_TRUE records the failure but does not stop, so without this return the next line
    // would use an answer that is not there.
    if (!res) return {};
    EXPECT_EQ(res->status, 200);
    return res->get_header_value("ETag");
  }

  // Declares nine bytes whatever the session, so the uploaded parts must add up to nine. The parts
  // and the checksum are the caller's, which lets a test get either one wrong.
  httplib::Result complete(const json& session, const json& parts, const std::string& checksum) {
    return post_json(drive("/documents/" + doc_ + "/drive-write/complete"),
                     {{"checksum", checksum},
                      {"contentLength", 9},
                      {"parts", parts},
                      {"storageKey", session["storageKey"]},
                      {"uploadId", session["uploadId"]}});
  }

  std::string doc_;
};

TEST_F(MultipartTest, StartPutCompleteWritesANewRevision) {
  const json session = start(3);
  EXPECT_EQ(session["partSize"], 4);
  ASSERT_EQ(session["parts"].size(), 3u);
  const std::vector<std::string> bytes = {"0123", "4567", "8"};
  json parts = json::array();
  for (std::size_t i = 0; i < 3; ++i) {
    // Part numbers start at 1 while the array starts at 0.
    EXPECT_EQ(session["parts"][i]["partNumber"], i + 1);
    const std::string etag = put(session["parts"][i], bytes[i]);
    // Ends the test before front() and back() are used on an empty string. The quotes belong to
    // the ETag and have to be sent back unchanged on completion.
    ASSERT_GE(etag.size(), 2u);
    EXPECT_EQ(etag.front(), '"');
    EXPECT_EQ(etag.back(), '"');
    parts.push_back({{"etag", etag}, {"partNumber", i + 1}});
  }
  const auto sessions = fake_.upload_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  // Parts are looked up by part number and not by position: 2 is the second part.
  EXPECT_EQ(sessions[0].parts.at(2).bytes, "4567");

  const auto res = complete(session, parts, FakeService::checksum_of("012345678"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json written = body_of(res);
  EXPECT_EQ(written["version"], 2);
  EXPECT_EQ(written["contentLength"], 9);
  EXPECT_EQ(fake_.item(kOrg, FakeKind::Document, doc_)->content, "012345678");
  // A successful completion closes the session, so its upload id cannot be completed twice.
  EXPECT_TRUE(fake_.upload_sessions().empty());
}

TEST_F(MultipartTest, CompleteRefusesPartsThatDoNotAddUp) {
  const json session = start(2);
  const std::string e1 = put(session["parts"][0], "0123");
  const std::string e2 = put(session["parts"][1], "45678");
  const std::string good = FakeService::checksum_of("012345678");
  const json p1 = {{"etag", e1}, {"partNumber", 1}};
  const json p2 = {{"etag", e2}, {"partNumber", 2}};
  struct Case {
    std::string what;
    json parts;
    std::string checksum;
  };
  // Each case differs from the correct completion in one respect. Removing the quotes takes the
  // characters from index 1 to just before the last, so the value is right and only its form is
  // wrong. With a part left out, the remaining 4 bytes cannot match the declared 9.
  const std::vector<Case> cases = {
      {"descending order", json::array({p2, p1}), good},
      {"a foreign ETag", json::array({p1, {{"etag", "\"nope\""}, {"partNumber", 2}}}), good},
      {"an ETag without its quotes",
       json::array({p1, {{"etag", e2.substr(1, e2.size() - 2)}, {"partNumber", 2}}}), good},
      {"a part left out", json::array({p1}), good},
      {"another checksum", json::array({p1, p2}), FakeService::checksum_of("other")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto res = complete(session, c.parts, c.checksum);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body;
  }
  EXPECT_EQ(fake_.item(kOrg, FakeKind::Document, doc_)->content, "old");
  // The five refusals leave the session and its parts in place, so the corrected request below can
  // still complete it without another upload.
  EXPECT_EQ(fake_.upload_sessions().size(), 1u);
  const auto done = complete(session, json::array({p1, p2}), good);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
}

TEST_F(MultipartTest, StoragePutNeedsALiveSessionAndItsSignature) {
  const json session = start(1);
  const std::string url = local(session["parts"][0]["presignedUrl"]);
  httplib::Client storage("127.0.0.1", fake_.port());
  // Keeps the URL up to its signature and replaces the rest. It is tried while the session is
  // live, so the 403 can only be due to the signature; the genuine URL then gets 404 once the
  // session has expired.
  const std::string forged = url.substr(0, url.find("signature=")) + "signature=forged";
  EXPECT_EQ(storage.Put(forged, "x", "")->status, 403);
  fake_.expire_upload_sessions();
  EXPECT_EQ(storage.Put(url, "x", "")->status, 404);
  // An expired session is still listed, which makes it possible to see that neither request stored
  // a part.
  EXPECT_TRUE(fake_.upload_sessions()[0].parts.empty());
}

// Sink mode (for benchmarks of large uploads) hashes each part as it arrives: the same ETag
// as a kept part, no bytes held, and the complete still checks the ETags.
TEST_F(MultipartTest, SinkModeHashesPartsAsTheyArriveAndKeepsNoBytes) {
  // Started before sink mode is switched on, this session gives the ETag of "4567" as kept bytes,
  // to compare with the one computed while streaming.
  const json kept = start(3);
  const std::string kept_etag = put(kept["parts"][1], "4567");
  fake_.set_storage_sink(true);
  const json session = start(3);
  const std::vector<std::string> bytes = {"0123", "4567", "8"};
  json parts = json::array();
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string etag = put(session["parts"][i], bytes[i]);
    // The second part is the one that has the same bytes as the reference.
    if (i == 1) {
      EXPECT_EQ(etag, kept_etag);
    }
    parts.push_back({{"etag", etag}, {"partNumber", i + 1}});
  }
  for (const auto& open : fake_.upload_sessions()) {
    // The first session is still open and does hold bytes, so it has to be left out of the check.
    if (open.upload_id != session["uploadId"]) continue;
    ASSERT_EQ(open.parts.size(), 3u);
    for (const auto& [number, part] : open.parts) EXPECT_EQ(part.bytes, "") << number;
  }
  // The request log is a second place where part bodies could pile up. The upload id in the path
  // picks out the requests made in sink mode.
  for (const auto& request : fake_.requests_to("PUT", "/storage/.*")) {
    if (request.path.find(session["uploadId"].get<std::string>()) != std::string::npos) {
      EXPECT_EQ(request.body, "");
    }
  }
  // The checksum is correct in both completions, so the wrong ETag alone causes the first refusal.
  // The session survives it and accepts the real list afterwards.
  const json wrong = json::array({parts[0], {{"etag", "\"nope\""}, {"partNumber", 2}}, parts[2]});
  const auto refused = complete(session, wrong, FakeService::checksum_of("012345678"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400) << refused->body;
  const auto done = complete(session, parts, FakeService::checksum_of("012345678"));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200) << done->body;
}

// A part whose body ends before its Content-Length (the client gave up) is never stored.
TEST_F(MultipartTest, APartCutShortIsNotStored) {
  // Both ways of receiving a part are covered, since streaming into a hash and collecting the
  // bytes could each treat a short body differently.
  for (const bool sink : {false, true}) {
    SCOPED_TRACE(sink ? "sink" : "kept");
    fake_.set_storage_sink(sink);
    const json session = start(3);
    const std::string target = local(session["parts"][0]["presignedUrl"]);
    // A raw socket, because an HTTP client would send a body as long as the length it declares.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(fake_.port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Declares four bytes but sends two, "01". Closing the sending side afterwards tells the
    // server that the other two will not come.
    const std::string request =
        "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\n01";
    // MSG_NOSIGNAL turns a connection closed by the peer into an error result; otherwise SIGPIPE
    // would end the whole test program.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    ::shutdown(fd, SHUT_WR);
    // The server has dealt with it once it closes its side.
    char answer[512];
    // Waits for the end of the stream before looking at the sessions. Without this the check could
    // run before the server has handled the request, and pass without proving anything.
    while (::recv(fd, answer, sizeof answer, 0) > 0) {
    }
    ::close(fd);
    for (const auto& open : fake_.upload_sessions()) {
      // The second round still finds the first round's session open, so the id picks the one this
      // round started.
      if (open.upload_id == session["uploadId"]) {
        EXPECT_TRUE(open.parts.empty());
      }
    }
  }
}

TEST_F(MultipartTest, NewDocumentSessionKeepsItsNameAndFolder) {
  const std::string folder = fake_.add_folder(kOrg, {.name = "F"});
  const auto started =
      post_json(drive("/drive-create/start?folderId=" + folder), {{"contentLength", 2},
                                                                  {"contentType", "text/plain"},
                                                                  {"fileName", "n.txt"},
                                                                  {"partCount", 1},
                                                                  {"partSize", 16}});
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  const json session = body_of(started);
  const std::string etag = put(session["parts"][0], "hi");
  // Kept in a variable because the same body is sent twice. The request without the folder is
  // refused and the one naming it succeeds, which also shows that the refusal did not use up the
  // session.
  json body = {{"checksum", FakeService::checksum_of("hi")},
               {"contentLength", 2},
               {"contentType", "text/plain"},
               {"fileName", "n.txt"},
               {"parts", json::array({{{"etag", etag}, {"partNumber", 1}}})},
               {"storageKey", session["storageKey"]},
               {"uploadId", session["uploadId"]}};
  // The complete step must name the folder the session was started for.
  EXPECT_EQ(post_json(drive("/drive-create/complete"), body)->status, 400);
  const auto done = post_json(drive("/drive-create/complete?folderId=" + folder), body);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, 200) << done->body;
  EXPECT_EQ(body_of(done)["name"], "n.txt");
  EXPECT_EQ(fake_.item_at(kOrg, "Organisation/F/n.txt")->content, "hi");
}

TEST_F(MultipartTest, InboxDropSessionNeedsNoChecksumAndTakesTheStoredName) {
  const std::string project = fake_.add_project(kOrg, {.name = "P", .folder_name = "P-1"});
  // Stands for a service that stores a file under another name than the one sent. "d.pdf" becomes
  // "IN-d.pdf" in the answer, the path and the model, so a client has to take the name from the
  // answer.
  fake_.set_stored_name_rule([](const std::string& name) { return "IN-" + name; });
  const std::string inbox = drive("/projects/" + project + "/inbox");
  const auto started = post_json(inbox + "/start", {{"contentLength", 3},
                                                    {"contentType", "application/pdf"},
                                                    {"fileName", "d.pdf"},
                                                    {"partCount", 1},
                                                    {"partSize", 16}});
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  const json session = body_of(started);
  // The extra pair of braces matters: it makes one object inside the array. With one pair fewer
  // the JSON library would build two small arrays, ["etag", ...] and ["partNumber", 1].
  const json parts = json::array({{{"etag", put(session["parts"][0], "pdf")}, {"partNumber", 1}}});
  const auto done = post_json(inbox + "/complete", {{"contentLength", 3},
                                                    {"contentType", "application/pdf"},
                                                    {"fileName", "d.pdf"},
                                                    {"parts", parts},
                                                    {"storageKey", session["storageKey"]},
                                                    {"uploadId", session["uploadId"]}});
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, 200) << done->body;
  const json dropped = body_of(done);
  EXPECT_EQ(dropped["name"], "IN-d.pdf");
  EXPECT_EQ(dropped["path"], "Projects/P-1/Inbox/IN-d.pdf");
  EXPECT_EQ(dropped["projectId"], project);
  EXPECT_EQ(fake_.item_at(kOrg, "Projects/P-1/Inbox/IN-d.pdf")->content, "pdf");
  EXPECT_TRUE(fake_.upload_sessions().empty());
}

TEST_F(MultipartTest, ExpiredSessionsRefuseTheirCompletion) {
  const json session = start(1);
  const std::string etag = put(session["parts"][0], "012345678");
  // The part was uploaded in time and its ETag and checksum are right, so expiry is the one reason
  // left for the refusal.
  fake_.expire_upload_sessions();
  const auto res = complete(session, json::array({{{"etag", etag}, {"partNumber", 1}}}),
                            FakeService::checksum_of("012345678"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(fake_.item(kOrg, FakeKind::Document, doc_)->content, "old");
}

TEST_F(FakeServiceTest, OrganisationListFollowsTheModel) {
  sign_in();
  fake_.add_organisation("org-2", "Beta", false);
  // Swaps the two flags, since the second organisation was added with its drive off, so the list
  // must reflect the present state and not the one at creation.
  fake_.set_drive_enabled(kOrg, false);
  fake_.set_drive_enabled("org-2", true);
  EXPECT_EQ(
      body_of(client_.Get("/api/desktop/sync-engine/organisations")),
      json::parse(R"({"organisations":[{"id":"org-1","name":"Acme","desktopDriveEnabled":false},
                                             {"id":"org-2","name":"Beta","desktopDriveEnabled":true}]})"));
  fake_.remove_organisation(kOrg);
  EXPECT_EQ(body_of(client_.Get("/api/desktop/sync-engine/organisations"))["organisations"].size(),
            1u);
  // A removed organisation is unknown, hence 404, unlike a withdrawn one, which answers 403 with a
  // code.
  const auto gone = client_.Get(drive("/delta?limit=1"));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
}

// --- faults and observation -----------------------------------------------------------------

TEST_F(FakeServiceTest, InjectedAnswersHitTheirRouteOnce) {
  sign_in();
  struct Case {
    std::string what;
    FakeFault fault;
    int status;
    std::string code;  // the 403's `code`; empty for none
    std::string type;
  };
  // Covers the two kinds of answers a client must handle: JSON errors, some with a code, and HTML
  // pages such as a proxy would send. The last case pairs HTML with status 200, so the status
  // alone does not show that the body is unusable.
  const std::vector<Case> cases = {
      {"401", FakeFault::unauthorized(), 401, "", "application/json"},
      {"drive_disabled", FakeFault::forbidden("drive_disabled"), 403, "drive_disabled",
       "application/json"},
      {"not_a_member", FakeFault::forbidden("not_a_member"), 403, "not_a_member",
       "application/json"},
      {"no_drive_permission", FakeFault::forbidden("no_drive_permission"), 403,
       "no_drive_permission", "application/json"},
      {"plain 403", FakeFault::forbidden(), 403, "", "application/json"},
      {"404", FakeFault::not_found(), 404, "", "application/json"},
      {"409", FakeFault::conflict("busy"), 409, "", "application/json"},
      {"502", FakeFault::server_error(), 502, "", "text/html"},
      {"503", FakeFault::server_error(503), 503, "", "text/html"},
      {"200 not JSON", FakeFault::not_json(), 200, "", "text/html"},
  };
  const std::string projects = drive("/projects");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without faults, so one that was not used up cannot answer for the next.
    fake_.clear_faults();
    fake_.inject("GET", "/api/[^/]+/drive/projects", c.fault, 1);
    // Another method on the same path is not touched.
    EXPECT_EQ(client_.Post(projects, "{}", "application/json")->status, 404);

    const auto faulted = client_.Get(projects);
    ASSERT_TRUE(faulted);
    EXPECT_EQ(faulted->status, c.status);
    EXPECT_EQ(faulted->get_header_value("Content-Type"), c.type);
    const json body = body_of(faulted);
    if (c.type == "text/html") {
      // An HTML page parses to a discarded value, so reading a key from it has to be avoided;
      // hence the separate branch for JSON bodies.
      EXPECT_TRUE(body.is_discarded());
      EXPECT_NE(faulted->body.find("<html>"), std::string::npos);
    } else {
      // Gives the empty string when the key is missing, which matches the cases that expect no
      // code.
      EXPECT_EQ(body.value("code", ""), c.code);
    }
    if (c.status == 409) {
      EXPECT_EQ(body["message"], "busy");
    }

    // The same request again gets the ordinary answer, so the fault was used up by a single match.
    // The list is empty because no project was added.
    const auto after = client_.Get(projects);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    EXPECT_EQ(body_of(after)["projects"], json::array());
  }
}

TEST_F(FakeServiceTest, AlwaysFaultsLastUntilCleared) {
  sign_in();
  // Without a count the fault stays in force, and "*" matches every method. It is set after
  // signing in, which itself needs this route.
  fake_.inject("*", "/oauth/token", FakeFault::server_error(500));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(client_.Post("/oauth/token", token_body("desktop", "x"), "application/json")->status,
              500);
  }
  EXPECT_EQ(fake_.request_count("POST", "/oauth/token"), 4u);  // the sign-in's included
  // The old fault must be gone and not merely joined by another, otherwise 500 could still be the
  // answer.
  fake_.replace_faults("POST", "/oauth/token", FakeFault::server_error(503));
  EXPECT_EQ(client_.Post("/oauth/token", token_body("desktop", "x"), "application/json")->status,
            503);
  fake_.clear_faults();
  // 400 is the normal answer to the unknown token "x", so it shows that the route works again.
  EXPECT_EQ(client_.Post("/oauth/token", token_body("desktop", "x"), "application/json")->status,
            400);
}

TEST_F(FakeServiceTest, FaultsAtARateSpareTheRequestsSetAside) {
  sign_in();
  // At a rate of 1.0 every request that is not spared meets the fault, so the results do not
  // depend on chance.
  fake_.set_fault_rate(1.0, {FakeFault::server_error(500)}, 7);
  fake_.spare_from_rate("POST", "/oauth/token");
  for (int i = 0; i < 3; ++i) {
    // Every other request meets a fault; the spared one is answered as usual.
    EXPECT_EQ(client_.Get(drive("/projects"))->status, 500);
    EXPECT_EQ(client_.Post("/oauth/token", token_body("desktop", "x"), "application/json")->status,
              400);
  }
  // Three GET requests met the fault; the three spared ones do not count.
  EXPECT_EQ(fake_.rate_faults_met(), 3u);
}

TEST_F(FakeServiceTest, DroppedConnectionGivesNoAnswer) {
  sign_in();
  fake_.inject("GET", "/api/.*/drive/projects", FakeFault::drop(), 1);
  const auto dropped = client_.Get(drive("/projects"));
  EXPECT_FALSE(dropped);
  const auto log = fake_.requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().path, drive("/projects"));
  // The request is logged even though it got no answer, and status 0 marks that. A test can thus
  // tell a dropped request from one that did not arrive.
  EXPECT_EQ(log.back().status, 0);

  // The client opens a new connection on its own, and the fault was good for one request.
  const auto next = client_.Get(drive("/projects"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(FakeServiceTest, SlowAnswerOutlastsAShortClientTimeout) {
  sign_in();
  fake_.inject("GET", "/api/.*/drive/projects", FakeFault::slow(std::chrono::seconds(30)), 1);
  // The second argument is in microseconds, so the client gives up after 0.3 seconds, well before
  // the 30-second delay ends.
  client_.set_read_timeout(0, 300000);
  const auto slow = client_.Get(drive("/projects"));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), httplib::Error::Read);
}

TEST_F(FakeServiceTest, HeldRequestWaitsUntilReleased) {
  sign_in();
  fake_.inject("GET", "/api/.*/drive/projects", FakeFault::hold(), 1);
  // Written by the other thread and read after join(), so it needs no lock. It stays 0 if the
  // request gets no answer.
  int status = 0;
  // The request blocks until it is released, so it runs on its own thread while this one waits for
  // the fake to report it as held. Releasing before that point could miss it and leave join()
  // waiting.
  std::thread asking([&] {
    const auto held = client_.Get(drive("/projects"));
    if (held) status = held->status;
  });
  while (fake_.held_requests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A request enters the log once it is answered, so a held one shows up in held_requests() and
  // not yet here.
  EXPECT_EQ(fake_.request_count("GET", drive("/projects")), 0u) << "not answered yet";
  fake_.release_held();
  asking.join();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(fake_.held_requests(), 0u);
  EXPECT_EQ(fake_.request_count("GET", drive("/projects")), 1u);
}

TEST_F(FakeServiceTest, UnreachableFakeRefusesConnectionsUntilItIsBack) {
  sign_in();
  // Leaves a kept-alive connection open, so the next request shows that an unreachable fake does
  // not go on serving over an old connection either.
  ASSERT_EQ(client_.Get(drive("/projects"))->status, 200);
  fake_.set_reachable(false);
  const auto refused = client_.Get(drive("/projects"));
  ASSERT_FALSE(refused);
  // A refused connection is a different error from the read error of a slow answer, and a client
  // may treat the two differently.
  EXPECT_EQ(refused.error(), httplib::Error::Connection);
  fake_.set_reachable(true);
  const auto back = client_.Get(drive("/projects"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200);
}

TEST_F(FakeServiceTest, ConnectionsAreCountedAndReused) {
  sign_in();
  // Taken after signing in, so the connection opened for that is already included.
  const std::size_t before = fake_.connection_count();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(client_.Get(drive("/projects"))->status, 200);
  EXPECT_EQ(fake_.connection_count(), before);  // the sign-in's connection served them all

  httplib::Client closing("127.0.0.1", fake_.port());
  closing.set_keep_alive(false);
  // This client has no token, but an answer is enough here whatever its status. Without keep-alive
  // the three requests open three connections.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(closing.Get("/api/desktop/sync-engine/organisations"));
  EXPECT_EQ(fake_.connection_count(), before + 3);
}

TEST_F(FakeServiceTest, LogKeepsWhatWasSent) {
  sign_in();
  const std::string project = fake_.add_project(kOrg, {.name = "P"});
  fake_.clear_log();
  const std::string path = drive("/projects/" + project + "/inbox");
  // The length is given for the body because the text starts with a zero byte, at which a plain C
  // string would end.
  ASSERT_TRUE(client_.Post(path + "?name=a+b%26c.pdf&contentType=application%2Fpdf",
                           httplib::Headers{{"X-Yavorn-Native", "1"}}, std::string("\0\1", 2),
                           "application/octet-stream"));
  const auto log = fake_.requests();
  ASSERT_EQ(log.size(), 1u);
  const RecordedRequest& r = log[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, path);
  // The log keeps the query as it was sent, while param() decodes it: "+" becomes a space and %26
  // an ampersand, which must not split the name in two.
  EXPECT_EQ(r.query, "name=a+b%26c.pdf&contentType=application%2Fpdf");
  EXPECT_EQ(r.param("name"), "a b&c.pdf");
  EXPECT_EQ(r.param("contentType"), "application/pdf");
  // Found under a lower-case name although it was sent in mixed case, as HTTP header names do not
  // depend on case.
  EXPECT_EQ(r.header("x-yavorn-native"), "1");
  EXPECT_EQ(r.header("Authorization"), "Bearer " + fake_.last_access_token());
  // The client did not send this one, so it has no place in a log of what was sent.
  EXPECT_FALSE(r.has_header("REMOTE_ADDR"));
  EXPECT_EQ(r.body, std::string("\0\1", 2));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(fake_.request_count("POST", "/api/[^/]+/drive/projects/[^/]+/inbox"), 1u);
  EXPECT_EQ(fake_.request_count("GET", "/api/[^/]+/drive/projects/[^/]+/inbox"), 0u);
}

TEST_F(FakeServiceTest, RewritesChangeOnlyMatchingAnswers) {
  sign_in();
  const std::string project = fake_.add_project(kOrg, {.name = "P"});
  const std::string pdoc =
      fake_.add_project_document(kOrg, project, {.name = "r.pdf", .content = "r"});
  const std::string doc = fake_.add_document(kOrg, {.name = "d.pdf", .content = "d"});
  // The pattern fits a project document's path but not the drive-read path of an ordinary
  // document, which therefore keeps its url. The change is made to the answer and not to the
  // model, so the url is back once the rewrites are cleared.
  fake_.rewrite_answers("GET", "/api/[^/]+/drive/projects/[^/]+/documents/[^/]+",
                        [](json& answer) { answer.erase("url"); });
  EXPECT_FALSE(
      body_of(client_.Get(drive("/projects/" + project + "/documents/" + pdoc))).contains("url"));
  EXPECT_TRUE(body_of(client_.Get(drive("/documents/" + doc + "/drive-read"))).contains("url"));
  fake_.clear_rewrites();
  EXPECT_TRUE(
      body_of(client_.Get(drive("/projects/" + project + "/documents/" + pdoc))).contains("url"));
}

}  // namespace
}  // namespace yavorn::test
