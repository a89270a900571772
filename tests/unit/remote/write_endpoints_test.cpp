// The write endpoints against the fake service: renames, moves, deletions, new folders, the
// one-request uploads, the multipart sessions of the three upload kinds, and when a failed
// completion forgets its session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote_fixture.h"

namespace yavorn::test {
namespace {

using ::testing::ElementsAre;

// Sends the client's write calls to the fake service and looks at three things: the answer as
// decoded, the request as the service recorded it, and the state the service holds afterwards.
// One-request uploads pass their bytes as a shared string; multipart uploads take an UploadKit,
// whose journal and source record how the client went through the session. The failure cases look
// at the error kind, and for completions also at whether the journal still holds its session. The
// two cases at the end need no fake service.
std::shared_ptr<const std::string> bytes_of(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// Seeds one folder, one document and one project under org1 with fixed ids, so that paths and
// bodies can be compared as literal text.
class WriteEndpoints : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    folder = service.add_folder("org1", {.name = "Plans", .id = "fold"});
    doc = service.add_document("org1", {.name = "Report.pdf", .content = "v1", .id = "doc"});
    project = service.add_project("org1", {.name = "Tower", .id = "P1"});
  }

  // Gives the latest recorded request for the pattern, or a blank one when there is none, since
  // back() on an empty list is undefined. A later request to the same path hides an earlier one,
  // so look at it before sending the next.
  RecordedRequest last(const std::string& pattern) const {
    const auto sent = requests_to(pattern);
    return sent.empty() ? RecordedRequest{} : sent.back();
  }

  std::string folder, doc, project;
};

TEST_F(WriteEndpoints, RenameAndMoveDocument) {
  auto renamed = client->patch_document("org1", doc, std::string("Summary"), std::nullopt);
  ASSERT_TRUE(renamed) << renamed.error().display();
  // The name is sent without its ending and the answer carries Summary.pdf, so the ending stays
  // with the document.
  EXPECT_EQ(renamed->file_name, "Summary.pdf");
  EXPECT_EQ(last("/api/org1/drive/documents/doc").body, R"({"name":"Summary"})");
  EXPECT_EQ(last("/api/org1/drive/documents/doc").method, "PATCH");

  auto moved = client->patch_document("org1", doc, std::nullopt, wire::MoveTarget{folder});
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(moved->folder_id, folder);
  EXPECT_EQ(service.item("org1", FakeKind::Document, doc)->path, "Organisation/Plans/Summary.pdf");

  // An empty MoveTarget is not the same as no target: std::nullopt leaves folderId out of the
  // body, as the rename above shows, while MoveTarget{} sends it as null, which moves the document
  // to the top.
  auto to_top = client->patch_document("org1", doc, std::nullopt, wire::MoveTarget{});
  ASSERT_TRUE(to_top) << to_top.error().display();
  EXPECT_EQ(last("/api/org1/drive/documents/doc").body, R"({"folderId":null})");
  EXPECT_EQ(to_top->folder_id, std::nullopt);
}

TEST_F(WriteEndpoints, DocumentPatchAnswerWithoutDataIsADecodeFailure) {
  // The fault answers 200 with well-formed JSON, so neither status nor syntax is the trouble; the
  // fields sit at the top level, without the data the client expects around them.
  service.inject("PATCH", "/api/org1/drive/documents/doc",
                 FakeFault::answer(200, R"({"fileName":"x.pdf"})"), 1);
  auto patched = client->patch_document("org1", doc, std::string("x"), std::nullopt);
  ASSERT_FALSE(patched);
  EXPECT_EQ(patched.error().kind(), EngineError::Kind::Decode);
}

TEST_F(WriteEndpoints, RenameMoveAndDeleteFolder) {
  const std::string other = service.add_folder("org1", {.name = "Other"});
  ASSERT_TRUE(client->patch_folder("org1", folder, std::string("Drawings"), std::nullopt));
  EXPECT_EQ(last("/api/org1/drive/folders/fold").body, R"({"name":"Drawings"})");
  ASSERT_TRUE(client->patch_folder("org1", folder, std::nullopt, wire::MoveTarget{other}));
  EXPECT_EQ(service.item("org1", FakeKind::Folder, folder)->path, "Organisation/Other/Drawings");

  // An answer of 204 counts as success here, whereas a document patch has to decode its answer.
  service.inject("PATCH", "/api/org1/drive/folders/fold", FakeFault::answer(204, ""), 1);
  EXPECT_TRUE(client->patch_folder("org1", folder, std::string("x"), std::nullopt));

  auto refused = client->patch_folder("org1", "no-such", std::string("x"), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::NotFound);

  // The move above put the folder below other, so deleting other has to take it along.
  ASSERT_TRUE(client->delete_folder("org1", other));
  EXPECT_EQ(service.item("org1", FakeKind::Folder, folder), std::nullopt);  // below it
  EXPECT_EQ(last("/api/org1/drive/folders/.*").method, "DELETE");
}

TEST_F(WriteEndpoints, CreateFolderAtTheTopAndInsideAFolder) {
  // With no parent the last path segment is the literal root; with a parent it is that folder's
  // id.
  auto top = client->create_folder("org1", std::nullopt, "New");
  ASSERT_TRUE(top) << top.error().display();
  EXPECT_EQ(last("/api/org1/drive/folders/.*").target, "/api/org1/drive/folders/root");
  EXPECT_EQ(last("/api/org1/drive/folders/.*").body, R"({"name":"New"})");
  EXPECT_EQ(top->name, "New");
  EXPECT_EQ(top->parent_folder_id, std::nullopt);

  auto inside = client->create_folder("org1", folder, "Sub");
  ASSERT_TRUE(inside) << inside.error().display();
  EXPECT_EQ(last("/api/org1/drive/folders/.*").target, "/api/org1/drive/folders/fold");
  EXPECT_EQ(inside->parent_folder_id, folder);
  EXPECT_TRUE(service.item("org1", FakeKind::Folder, inside->id).has_value());
}

TEST_F(WriteEndpoints, OneRequestUploads) {
  auto written = client->drive_write("org1", doc, "application/pdf", bytes_of("v2"));
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(written->document_id, doc);
  EXPECT_EQ(written->version, 2);
  EXPECT_EQ(written->checksum, FakeService::checksum_of("v2"));
  EXPECT_EQ(last(".*/drive-write").target,
            "/api/org1/drive/documents/doc/drive-write?contentType=application%2Fpdf");

  auto created =
      client->drive_create("org1", std::nullopt, "a b&c.txt", "text/plain", bytes_of("new"));
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->name, "a b&c.txt");
  // Form encoding: the space becomes + and the & becomes %26, as a bare & would end the name
  // early. With no folder, folderId is left out altogether.
  EXPECT_EQ(last(".*/drive-create").query, "name=a+b%26c.txt&contentType=text%2Fplain");

  auto in_folder = client->drive_create("org1", folder, "n.txt", "text/plain", bytes_of("n"));
  ASSERT_TRUE(in_folder) << in_folder.error().display();
  EXPECT_EQ(in_folder->folder_id, folder);
  EXPECT_EQ(last(".*/drive-create").query, "name=n.txt&folderId=fold&contentType=text%2Fplain");
  EXPECT_EQ(service.item("org1", FakeKind::Document, in_folder->document_id)->content, "n");

  auto dropped =
      client->inbox_drop("org1", project, "drop.dwg", "application/acad", bytes_of("dwg"));
  ASSERT_TRUE(dropped) << dropped.error().display();
  EXPECT_EQ(dropped->project_id, project);
  EXPECT_EQ(dropped->content_length, 3u);
  EXPECT_EQ(last(".*/inbox").query, "name=drop.dwg&contentType=application%2Facad");
  // The body goes out as plain bytes; the file's own type travels in the query.
  EXPECT_EQ(last(".*/inbox").header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(last(".*/inbox").body, "dwg");
}

TEST_F(WriteEndpoints, LockedDocumentRevisionIsAConflict) {
  service.modify("org1", FakeKind::Document, doc, [](FakeItem& item) { item.locked = true; });
  auto written = client->drive_write("org1", doc, "application/pdf", bytes_of("v2"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), EngineError::Kind::Conflict);
}

TEST_F(WriteEndpoints, MultipartNewRevision) {
  // These 38 bytes in parts of 16 make 16 + 16 + 6, hence partCount 3 in the start body.
  const std::string content = "0123456789abcdef0123456789ABCDEFtail!!";
  UploadKit kit(content, 16);
  auto written = client->drive_write_multipart("org1", doc, kit.upload);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(written->version, 2);
  EXPECT_EQ(service.item("org1", FakeKind::Document, doc)->content, content);

  const auto start = last(".*/drive-write/start");
  EXPECT_EQ(start.target, "/api/org1/drive/documents/doc/drive-write/start");
  EXPECT_EQ(start.body, R"({"contentLength":38,"partCount":3,"partSize":16})");
  const auto complete = last(".*/drive-write/complete");
  EXPECT_EQ(complete.target, "/api/org1/drive/documents/doc/drive-write/complete");
  EXPECT_NE(complete.body.find(R"("checksum":")" + FakeService::checksum_of(content)),
            std::string::npos);

  // The four calls are RecordSession and then a running total after each part: 16, 32, 38.
  // Recording comes before the bytes, so an interrupted upload has a session to return to.
  ASSERT_EQ(kit.journal->calls.size(), 4u);
  EXPECT_EQ(kit.journal->calls[0].kind, JournalCall::Kind::RecordSession);
  std::vector<std::uint64_t> progress;
  for (std::size_t i = 1; i < 4; ++i) progress.push_back(kit.journal->calls[i].bytes_sent);
  EXPECT_THAT(progress, ElementsAre(16u, 32u, 38u));
  EXPECT_THAT(kit.source->reads, ElementsAre(1u, 2u, 3u));
  EXPECT_FALSE(kit.upload.resume.has_value());
}

TEST_F(WriteEndpoints, MultipartNewDocumentCarriesFolderIdOnBothSteps) {
  const std::string content(40, 'z');
  UploadKit kit(content, 16);
  auto created =
      client->drive_create_multipart("org1", folder, "big file.bin", "application/zip", kit.upload);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->name, "big file.bin");
  EXPECT_EQ(created->folder_id, folder);
  // The folder goes in the query of both steps, while the name and type go in the start body.
  EXPECT_EQ(last(".*/drive-create/start").query, "folderId=fold");
  EXPECT_EQ(last(".*/drive-create/complete").query, "folderId=fold");
  EXPECT_EQ(last(".*/drive-create/start").body,
            R"({"contentLength":40,"contentType":"application/zip","fileName":"big file.bin",)"
            R"("partCount":3,"partSize":16})");
  EXPECT_EQ(service.item("org1", FakeKind::Document, created->document_id)->content, content);

  UploadKit top(content, 16);
  ASSERT_TRUE(client->drive_create_multipart("org1", std::nullopt, "top.bin", "x/y", top.upload));
  EXPECT_EQ(last(".*/drive-create/start").query, "");
  EXPECT_EQ(client->drive_create_url("org1", std::nullopt, "complete")->text(),
            service.base_url() + "/api/org1/drive/drive-create/complete");
}

TEST_F(WriteEndpoints, MultipartInboxDrop) {
  const std::string content(33, 'i');
  UploadKit kit(content, 16);
  auto dropped =
      client->inbox_drop_multipart("org1", project, "scan.pdf", "application/pdf", kit.upload);
  ASSERT_TRUE(dropped) << dropped.error().display();
  EXPECT_EQ(dropped->content_length, 33u);
  EXPECT_EQ(last(".*/inbox/start").target, "/api/org1/drive/projects/P1/inbox/start");
  const auto complete = last(".*/inbox/complete");
  EXPECT_EQ(complete.target, "/api/org1/drive/projects/P1/inbox/complete");
  // Unlike the completion of a new revision, this one sends no checksum.
  EXPECT_EQ(complete.body.find("checksum"), std::string::npos);
}

TEST_F(WriteEndpoints, FailedCompletionForgetsTheSessionUnlessItCanBeCarriedOn) {
  // A failed completion keeps its session for two kinds, Conflict and SignedOut, where a later try
  // can carry on; the other kinds listed here drop it. An answer of 200 that cannot be decoded
  // counts as a failure too.
  const struct {
    FakeFault fault;
    EngineError::Kind kind;
    bool forgotten;
  } cases[] = {
      {FakeFault::conflict(), EngineError::Kind::Conflict, false},
      {FakeFault::unauthorized(), EngineError::Kind::SignedOut, false},
      {FakeFault::answer(400, R"({"message":"bad parts"})"), EngineError::Kind::Server, true},
      {FakeFault::server_error(500), EngineError::Kind::Server, true},
      {FakeFault::not_found(), EngineError::Kind::NotFound, true},
      {FakeFault::answer(200, "{}"), EngineError::Kind::Decode, true},
      // A connection lost after it was made is no unreachable service.
      {FakeFault::drop(), EngineError::Kind::Http, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // Faults of the previous round go first, so that this round's completion meets its own fault.
    service.clear_faults();
    service.inject("POST", ".*/drive-write/complete", c.fault);
    UploadKit kit("0123456789abcdef0123", 16);
    auto written = client->drive_write_multipart("org1", doc, kit.upload);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), c.kind);
    EXPECT_EQ(kit.journal->count(JournalCall::Kind::ForgetSession), c.forgotten ? 1u : 0u);
    EXPECT_EQ(kit.journal->session.has_value(), !c.forgotten);
  }
}

// Calls complete_upload directly, since without a service there would be no start to get past. The
// connection fails before the request is sent, so the session may still be good; in the drop case
// above the request may have arrived, and the session is forgotten.
TEST(CompleteUpload, UnreachableServiceKeepsTheSession) {
  auto store = std::make_shared<MemoryCredentialStore>(std::nullopt);
  // Port 1 on loopback: nothing listens there.
  const StoredCredential credential{"id", "rt", "http://127.0.0.1:1/"};
  auto client = remote::RemoteClient::create(store, credential).value();
  RecordingJournal journal;
  auto done = client->complete_upload<wire::DriveWritten>(
      remote::api_url(client->api_base(), "/api/o/drive/documents/d/drive-write/complete"), "{}",
      journal);
  ASSERT_FALSE(done);
  EXPECT_TRUE(client->is_unreachable(done.error())) << done.error().display();
  EXPECT_TRUE(journal.calls.empty());
}

// A recorded type wins over the name, even when it is an empty string; the name counts when
// nothing was recorded. Its ending is matched without regard to case, and an unknown ending falls
// back to application/octet-stream.
TEST(UploadContentType, RecordedTypeElseByName) {
  EXPECT_EQ(remote::upload_content_type(std::string("text/x-custom"), "a.pdf"), "text/x-custom");
  EXPECT_EQ(remote::upload_content_type(std::string(), "a.pdf"), "");
  EXPECT_EQ(remote::upload_content_type(std::nullopt, "REPORT.PDF"), "application/pdf");
  EXPECT_EQ(remote::upload_content_type(std::nullopt, "notes.unknown"), "application/octet-stream");
}

}  // namespace
}  // namespace yavorn::test
