// The read endpoints against the fake service: their URLs and queries, their records, the
// marking of project inboxes, and their failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote_fixture.h"

namespace yavorn::test {
namespace {

using ::testing::ElementsAre;
using wire::EntityType;

class ReadEndpoints : public RemoteTest {
 protected:
  // The target of the last request to a path matching `pattern`.
  std::string last_target(const std::string& pattern) const {
    const auto sent = requests_to(pattern);
    // With no matching request the result is an empty string, so a comparison fails with a
    // readable message instead of calling back() on an empty list.
    return sent.empty() ? std::string() : sent.back().target;
  }
};

TEST_F(ReadEndpoints, Organisations) {
  service.add_organisation("org2", "Second", false);
  auto listed = client->organisations();
  ASSERT_TRUE(listed) << listed.error().display();
  // org1 exists before the test begins; org2 is added after it and is listed after it.
  EXPECT_THAT(listed->organisations,
              ElementsAre(wire::Organisation{"org1", "Organisation One", true},
                          wire::Organisation{"org2", "Second", false}));
  EXPECT_EQ(last_target(".*organisations"), "/api/desktop/sync-engine/organisations");
}

TEST_F(ReadEndpoints, DeltaQueries) {
  // Without a cursor the parameter is left out altogether, which differs from the empty cursor
  // tried further down.
  ASSERT_TRUE(client->delta("org1", std::nullopt, 500));
  EXPECT_EQ(last_target(".*/delta"), "/api/org1/drive/delta?limit=500");

  ASSERT_TRUE(client->delta("org1", std::nullopt, 1));  // the access probe
  EXPECT_EQ(last_target(".*/delta"), "/api/org1/drive/delta?limit=1");

  // The cursor holds a space, "&" and "=", which become "+", "%26" and "%3D". Unescaped, the "&"
  // would end the cursor early and add a parameter named x, which the count of two parameters
  // below rules out.
  ASSERT_TRUE(client->delta("org1", std::string("d 1&x=y"), 500));
  EXPECT_EQ(last_target(".*/delta"), "/api/org1/drive/delta?cursor=d+1%26x%3Dy&limit=500");
  const auto sent = requests_to(".*/delta").back();
  EXPECT_EQ(sent.param("cursor"), "d 1&x=y");
  EXPECT_EQ(sent.params.size(), 2u);

  // An empty cursor is still a cursor and is sent as "cursor=". The limit is the largest unsigned
  // 64-bit value, 2^64 - 1, which would turn negative if it passed through a signed type.
  ASSERT_TRUE(client->delta("org1", std::string(), 18446744073709551615ull));
  EXPECT_EQ(last_target(".*/delta"), "/api/org1/drive/delta?cursor=&limit=18446744073709551615");
}

TEST_F(ReadEndpoints, DeltaPageWithItsInboxesMarked) {
  // This cursor is taken before the project exists, so the page read from it holds the project's
  // changes and nothing earlier.
  const std::string cursor = client->delta("org1", std::nullopt, 500).value().cursor;
  EXPECT_EQ(cursor, service.current_cursor("org1"));
  const std::string project = service.add_project("org1", {.name = "Tower", .id = "P1"});
  const std::string dropped = service.add_project_document(
      "org1", project, {.name = "drop.pdf", .content = "x", .in_inbox = true});

  auto page = client->delta("org1", cursor, 500);
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(page->cursor, service.current_cursor("org1"));
  std::vector<std::pair<EntityType, std::string>> seen;
  for (const auto& change : page->changes) {
    seen.emplace_back(change.entity_type, change.entity_id);
    if (change.entity_id == dropped) {
      // The document was dropped into the inbox, yet its parent is the project root's id and not
      // "P1:inbox".
      EXPECT_EQ(change.parent_folder_id, "P1");
    }
    // The inbox has an id of its own, but it must not appear as a project id: each change names
    // the real project or none.
    EXPECT_NE(change.project_id, "P1:inbox");
  }
  EXPECT_THAT(seen, ElementsAre(std::pair{EntityType::ProjectRoot, std::string("P1")},
                                std::pair{EntityType::ProjectInbox, std::string("P1:inbox")},
                                std::pair{EntityType::ProjectDocument, dropped}));

  // Deletions of an inbox are marked as well.
  const std::string before_removal = page->cursor;
  // The cursor was saved just before this removal, so the next page contains deletions only, which
  // the loop asserts for each change.
  service.remove("org1", FakeKind::ProjectRoot, project);
  auto removal = client->delta("org1", before_removal, 500);
  ASSERT_TRUE(removal);
  bool inbox_deleted = false;
  for (const auto& change : removal->changes) {
    ASSERT_EQ(change.change_type, wire::ChangeType::Delete);
    if (change.entity_type == EntityType::ProjectInbox) {
      EXPECT_EQ(change.entity_id, "P1:inbox");
      inbox_deleted = true;
    }
  }
  // The check inside the loop runs only for changes marked as an inbox. Without this flag the test
  // would also pass if no deletion had been marked.
  EXPECT_TRUE(inbox_deleted);
}

TEST_F(ReadEndpoints, TreePagesWithInboxesMarked) {
  // The cap of 2 is far below the requested limit of 500, so the listing can't fit into one page
  // and the cursor has to be followed.
  service.set_page_cap(2);
  const std::string folder = service.add_folder("org1", {.name = "Plans"});
  service.add_document("org1", {.name = "a.txt", .content = "a", .parent_id = folder});
  service.add_project("org1", {.name = "Tower", .id = "P1"});

  std::vector<wire::DriveEntry> entries;
  std::optional<std::string> cursor;
  int pages = 0;
  // The first request carries no cursor and each later one uses the cursor of the page before. A
  // page without a cursor is the last one.
  do {
    auto page = client->tree("org1", cursor, 500);
    ASSERT_TRUE(page) << page.error().display();
    entries.insert(entries.end(), page->entries.begin(), page->entries.end());
    cursor = page->cursor;
    // This bound ends the test at the tenth page if the cursors never run out, instead of looping
    // forever.
    ASSERT_LT(++pages, 10);
  } while (cursor);

  const auto sent = requests_to(".*/tree");
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/api/org1/drive/tree?limit=500");
  EXPECT_TRUE(sent[1].param("cursor").has_value());
  // The cursor is written ahead of the limit, in the same order as in the delta queries.
  EXPECT_TRUE(sent[1].query.starts_with("cursor=")) << sent[1].query;

  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.entity_id);
  // The check is for a superset because the document's id is in the list too, and the order across
  // pages is not what is tested here.
  EXPECT_THAT(ids, ::testing::IsSupersetOf({std::string("P1"), std::string("P1:inbox"), folder}));
  // These checks go from mark to id: no other entry may be marked as an inbox or a root. That the
  // two ids are listed at all is settled by the check above.
  for (const auto& e : entries) {
    if (e.entity_type == EntityType::ProjectInbox) {
      EXPECT_EQ(e.entity_id, "P1:inbox");
    }
    if (e.entity_type == EntityType::ProjectRoot) {
      EXPECT_EQ(e.entity_id, "P1");
    }
  }
}

TEST_F(ReadEndpoints, ProjectsDocumentsFoldersAndReadGrants) {
  // The ids of the folder and the document contain a space to show how path segments are escaped.
  const std::string folder = service.add_folder("org1", {.name = "Plans", .id = "f 1"});
  const std::string doc = service.add_document(
      "org1", {.name = "a b.txt", .content = "hello", .parent_id = folder, .id = "doc 1"});
  const std::string project = service.add_project("org1", {.name = "Tower", .id = "P1"});
  const std::string pdoc = service.add_project_document(
      "org1", project, {.name = "spec.pdf", .content = "pdf bytes", .id = "pd1"});

  auto projects = client->projects("org1");
  ASSERT_TRUE(projects) << projects.error().display();
  EXPECT_THAT(projects->projects, ElementsAre(wire::DriveProject{"P1", "Tower", "Tower"}));

  auto document = client->document("org1", doc);
  ASSERT_TRUE(document) << document.error().display();
  EXPECT_EQ(document->id, "doc 1");
  EXPECT_EQ(document->file_name, "a b.txt");
  EXPECT_EQ(document->folder_id, "f 1");
  // Requests are looked up by their decoded path, while the target keeps what was sent. In a path
  // the space becomes "%20", not the "+" used in a query.
  EXPECT_EQ(last_target("/api/org1/drive/documents/doc 1"), "/api/org1/drive/documents/doc%201");

  auto read_folder = client->folder("org1", folder);
  ASSERT_TRUE(read_folder) << read_folder.error().display();
  EXPECT_EQ(read_folder->id, "f 1");
  EXPECT_EQ(read_folder->name, "Plans");

  auto grant = client->drive_read("org1", doc);
  ASSERT_TRUE(grant) << grant.error().display();
  EXPECT_EQ(grant->document_id, "doc 1");
  // "hello" has 5 bytes.
  EXPECT_EQ(grant->content_length, 5u);
  EXPECT_TRUE(grant->url.starts_with(service.base_url() + "/content/")) << grant->url;
  EXPECT_EQ(last_target(".*/drive-read"), "/api/org1/drive/documents/doc%201/drive-read");

  auto checkout = client->project_checkout("org1", project, pdoc);
  ASSERT_TRUE(checkout) << checkout.error().display();
  EXPECT_EQ(checkout->document_id, "pd1");
  EXPECT_TRUE(checkout->url.has_value());
  auto metadata = client->document_metadata("org1", project, pdoc);
  ASSERT_TRUE(metadata) << metadata.error().display();
  EXPECT_EQ(metadata->document_id, "pd1");
  // Metadata is read for the same document as the checkout but comes without a URL, so only a
  // checkout can be used to fetch the content.
  EXPECT_EQ(metadata->url, std::nullopt);

  // The pattern matches the path without its query, so both calls are found, in the order they
  // were made. Only "metadata=1" tells them apart.
  const auto sent = requests_to("/api/org1/drive/projects/P1/documents/pd1");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/api/org1/drive/projects/P1/documents/pd1");
  EXPECT_EQ(sent[1].target, "/api/org1/drive/projects/P1/documents/pd1?metadata=1");
}

TEST_F(ReadEndpoints, FailuresComeBackUnchanged) {
  auto missing = client->document("org1", "no-such-doc");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), EngineError::Kind::NotFound);

  // The fault is used up by one request, so it can't spill over into the next case.
  service.inject("GET", "/api/org1/drive/delta", FakeFault::not_json(), 1);
  auto page = client->delta("org1", std::nullopt, 500);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind(), EngineError::Kind::Decode);

  // A page without its cursor is no page.
  service.inject("GET", "/api/org1/drive/delta",
                 FakeFault::answer(200, R"({"changes":[],"hasMore":false})"), 1);
  auto no_cursor = client->delta("org1", std::nullopt, 500);
  ASSERT_FALSE(no_cursor);
  // The body is valid JSON here, but a missing cursor is reported with the same kind as a body
  // that isn't JSON. Accepting such a page would leave a caller with no position to go on from.
  EXPECT_EQ(no_cursor.error().kind(), EngineError::Kind::Decode);
  EXPECT_NE(no_cursor.error().display().find("cursor"), std::string::npos);

  service.set_withdrawal("org1", "not_a_member");
  auto withdrawn = client->tree("org1", std::nullopt, 500);
  ASSERT_FALSE(withdrawn);
  EXPECT_EQ(withdrawn.error().kind(), EngineError::Kind::AccessWithdrawn);
  // The reason given by the service is passed on as the error's code, so callers can tell one
  // withdrawal from another.
  EXPECT_EQ(withdrawn.error().code(), "not_a_member");

  service.inject("GET", "/api/org1/drive/folders/.*", FakeFault::conflict("busy"), 1);
  auto busy = client->folder("org1", "f");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().display(), "conflict: busy");

  // The fault covers a single request, so a second attempt would have succeeded. Getting the 503
  // back shows that the call doesn't retry by itself.
  service.inject("GET", "/api/org1/drive/projects", FakeFault::server_error(503), 1);
  auto down = client->projects("org1");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind(), EngineError::Kind::Server);
  EXPECT_EQ(down.error().status(), 503);
}

}  // namespace
}  // namespace yavorn::test
