// Sending the parts of a multipart upload to storage: starting or carrying on a session, which
// parts are sent and recorded, the refusal of sessions that cannot complete the file, and
// storage's answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "remote_fixture.h"
#include "support/raw_server.h"

namespace yavorn::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// With parts of 16 bytes, part 1 is bytes 0 to 15, part 2 is 16 to 31 and part 3 is the 4 bytes
// "tail". Parts 1 and 2 differ in the case of their letters, so swapping them would change the
// stored content.
const std::string kContent = "0123456789abcdef0123456789ABCDEFtail";  // 36 bytes: 3 parts of 16

class Multipart : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    // The content starts as "old", so reading it back tells a completed upload from one that was
    // refused.
    doc = service.add_document("org1", {.name = "Big.bin", .content = "old", .id = "doc"});
  }

  // Both counters cover all requests the service has seen in the test, so a test with two uploads
  // has to take the difference.
  std::size_t part_puts() const { return service.request_count("PUT", "/storage/.*"); }
  std::size_t completes() const { return service.request_count("POST", ".*/complete"); }

  // The numbers come out in the order the journal was called, which shows the order parts were
  // recorded in rather than a sorted list.
  std::vector<std::uint32_t> recorded_part_numbers(const RecordingJournal& journal) const {
    std::vector<std::uint32_t> out;
    for (const auto& call : journal.calls) {
      if (call.kind == JournalCall::Kind::RecordPart) out.push_back(call.part.part_number);
    }
    return out;
  }

  std::string doc;
};

TEST_F(Multipart, ResumingSendsOnlyTheMissingParts) {
  // The fault applies to one request only, so part 3 fails in the first upload and goes through in
  // the second. Parts 1 and 2 are accepted before it.
  service.inject("PUT", "/storage/.*/3", FakeFault::server_error(500), 1);
  UploadKit first(kContent, 16);
  auto failed = client->drive_write_multipart("org1", doc, first.upload);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::Other);
  EXPECT_EQ(failed.error().display(), "storage answered 500 Internal Server Error for part 3");
  EXPECT_EQ(first.journal->count(JournalCall::Kind::ForgetSession), 0u);
  ASSERT_TRUE(first.journal->session.has_value());
  EXPECT_EQ(completes(), 0u);

  // A later try hands the recorded session back.
  UploadKit second(kContent, 16);
  // The second kit has a fresh source and journal, so its reads and calls belong to the second try
  // alone. The session and the accepted parts from the first journal are what lets it skip parts 1
  // and 2.
  second.upload.resume = remote::ResumedSession{*first.journal->session, first.journal->parts};
  const std::size_t puts_before = part_puts();
  auto written = client->drive_write_multipart("org1", doc, second.upload);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(service.item("org1", FakeKind::Document, doc)->content, kContent);

  EXPECT_EQ(part_puts() - puts_before, 1u);
  EXPECT_THAT(second.source->reads, ElementsAre(3u));
  // A resumed session is already on record and isn't recorded again, which leaves the record of
  // part 3 as the journal's single call.
  EXPECT_EQ(second.journal->count(JournalCall::Kind::RecordSession), 0u);
  ASSERT_EQ(second.journal->calls.size(), 1u);
  EXPECT_EQ(second.journal->calls[0].part.part_number, 3u);
  EXPECT_EQ(second.journal->calls[0].bytes_sent, 36u);  // 16 + 16 counted from before, 4 new
  // One start request over both tries: the second one carried on the old session and didn't open
  // another.
  EXPECT_EQ(service.request_count("POST", ".*/drive-write/start"), 1u);
}

TEST_F(Multipart, CarriedOverPartsTheSessionNoLongerListsAreDropped) {
  UploadKit first(kContent, 16);
  service.inject("PUT", "/storage/.*/2", FakeFault::server_error(503), 1);
  ASSERT_FALSE(client->drive_write_multipart("org1", doc, first.upload));
  // Part 1 was accepted, part 2 failed and the upload stopped there, so part 3 was not sent and
  // only one part is recorded.
  ASSERT_EQ(first.journal->parts.size(), 1u);

  UploadKit second(kContent, 16);
  auto accepted = first.journal->parts;
  // The session has parts 1 to 3. A carried-over part 5 must not reach the returned list, nor add
  // to the bytes counted as sent.
  accepted.push_back({5, "\"stale\""});
  second.upload.resume = remote::ResumedSession{*first.journal->session, accepted};
  // Calling upload_parts directly gives access to the merged list of parts: part 1 carried over,
  // parts 2 and 3 newly sent.
  auto session = client->upload_parts(Url::parse(service.base_url()).value(), "{}", second.upload);
  ASSERT_TRUE(session) << session.error().display();
  std::vector<std::uint32_t> numbers;
  for (const auto& p : session->parts) numbers.push_back(p.part_number);
  EXPECT_THAT(numbers, ElementsAre(1u, 2u, 3u));
  EXPECT_THAT(second.source->reads, ElementsAre(2u, 3u));
  // 16 bytes carried over for part 1 plus the 16 of part 2 just sent.
  EXPECT_EQ(second.journal->calls.front().bytes_sent, 32u);  // part 5 not counted
}

TEST_F(Multipart, CarriedOverPartNamedTwiceIsCountedAndCompletedOnceWithItsLatestETag) {
  UploadKit first(kContent, 16);
  service.inject("PUT", "/storage/.*/3", FakeFault::server_error(500), 1);
  ASSERT_FALSE(client->drive_write_multipart("org1", doc, first.upload));
  ASSERT_EQ(first.journal->parts.size(), 2u);

  UploadKit second(kContent, 16);
  // Part 1 now appears twice, first with an outdated ETag and then with the one from the journal.
  // The later entry has to win, because the completion request may name each part once only.
  std::vector<wire::UploadPart> accepted{{1, "\"superseded\""}};
  accepted.insert(accepted.end(), first.journal->parts.begin(), first.journal->parts.end());
  second.upload.resume = remote::ResumedSession{*first.journal->session, accepted};
  auto written = client->drive_write_multipart("org1", doc, second.upload);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(service.item("org1", FakeKind::Document, doc)->content, kContent);

  EXPECT_THAT(second.source->reads, ElementsAre(3u));
  ASSERT_EQ(second.journal->calls.size(), 1u);
  // Counting part 1 twice would give 16 + 16 + 16 + 4 = 52 instead of 36.
  EXPECT_EQ(second.journal->calls[0].bytes_sent, 36u);  // parts 1 and 2 counted once
  const auto complete = nlohmann::json::parse(requests_to(".*/complete").back().body);
  std::vector<std::pair<std::uint32_t, std::string>> listed;
  for (const auto& p : complete["parts"]) {
    listed.emplace_back(p["partNumber"].get<std::uint32_t>(), p["etag"].get<std::string>());
  }
  ASSERT_EQ(listed.size(), 3u);
  // The ETag must be the one recorded last, not the superseded one listed ahead of it.
  EXPECT_EQ(listed[0], (std::pair{1u, first.journal->parts[0].etag}));
}

TEST_F(Multipart, PartsGoInTheSessionsOrderAndComeBackByNumber) {
  service.rewrite_answers("POST", ".*/drive-write/start", [](nlohmann::json& answer) {
    auto& parts = answer["parts"];
    // The right-hand array is built in full before it replaces the old one, so the indexes still
    // refer to the original order. The session then lists parts 3, 1, 2.
    parts = nlohmann::json::array({parts[2], parts[0], parts[1]});
  });
  UploadKit kit(kContent, 16);
  auto written = client->drive_write_multipart("org1", doc, kit.upload);
  ASSERT_TRUE(written) << written.error().display();
  // Reading and recording follow the session's order. The completion request is sorted by part
  // number instead, whatever order the parts were sent in.
  EXPECT_THAT(kit.source->reads, ElementsAre(3u, 1u, 2u));
  EXPECT_THAT(recorded_part_numbers(*kit.journal), ElementsAre(3u, 1u, 2u));
  const auto complete = nlohmann::json::parse(requests_to(".*/complete").back().body);
  std::vector<std::uint32_t> listed;
  for (const auto& p : complete["parts"]) listed.push_back(p["partNumber"].get<std::uint32_t>());
  EXPECT_THAT(listed, ElementsAre(1u, 2u, 3u));
}

TEST_F(Multipart, SessionThatDoesNotCoverThePlanIsRefusedBeforeAnyPart) {
  // The plan for 36 bytes needs parts 1, 2 and 3 once each. The first case loses part 2, as erase
  // takes an index from 0; the second lists part 1 twice; the third turns part 1 into a part 0
  // that the plan doesn't have.
  const struct {
    const char* what;
    std::function<void(nlohmann::json&)> rewrite;
  } cases[] = {
      {"a part missing", [](nlohmann::json& a) { a["parts"].erase(1); }},
      {"a part twice", [](nlohmann::json& a) { a["parts"].push_back(a["parts"][0]); }},
      {"part 0", [](nlohmann::json& a) { a["parts"][0]["partNumber"] = 0; }},
      {"no parts", [](nlohmann::json& a) { a["parts"] = nlohmann::json::array(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service.clear_rewrites();
    service.rewrite_answers("POST", ".*/drive-write/start", c.rewrite);
    UploadKit kit(kContent, 16);
    auto written = client->drive_write_multipart("org1", doc, kit.upload);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), EngineError::Kind::Other);
    EXPECT_NE(written.error().display().find("exactly once"), std::string::npos);
    // The check runs before the new session is recorded and before the file is read, so a refused
    // session leaves nothing behind to resume.
    EXPECT_THAT(kit.journal->calls, IsEmpty());
    EXPECT_THAT(kit.source->reads, IsEmpty());
  }
  EXPECT_EQ(part_puts(), 0u);
  EXPECT_EQ(completes(), 0u);
  EXPECT_EQ(service.item("org1", FakeKind::Document, doc)->content, "old");
}

TEST_F(Multipart, CarriedOnSessionThatDoesNotCoverThePlanIsForgotten) {
  UploadKit kit(kContent, 16);
  // The session lists part 1 only, while the 36 bytes need three parts, so part 2 is the first one
  // found missing.
  wire::MultipartStart session{"up", "key", 16, {{1, service.base_url() + "/storage/up/1"}}};
  kit.upload.resume = remote::ResumedSession{session, {}};
  auto written = client->drive_write_multipart("org1", doc, kit.upload);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().display().find("part 2 is missing"), std::string::npos);
  // The session came from an earlier try, so it has to be forgotten: handed back again, it would
  // be refused in the same way each time.
  EXPECT_EQ(kit.journal->count(JournalCall::Kind::ForgetSession), 1u);
  EXPECT_EQ(part_puts(), 0u);
  // The refusal needs no request at all, and no new session is started within the same call.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(Multipart, ShortFileOrUnreadablePartEndsTheUploadKeepingTheSession) {
  const struct {
    std::size_t kept;  // of the 36 planned bytes
    const char* display;
    std::size_t recorded;
  } cases[] = {
      {32, "the file is shorter than the upload planned for it: part 3 is empty", 2},
      // A part is never sent short, not even its last bytes.
      {35, "the file is shorter than the upload planned for it: part 3 ends after 3 of its 4 bytes",
       2},
      {20,
       "the file is shorter than the upload planned for it: part 2 ends after 4 of its 16 bytes",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    UploadKit shrunk(kContent, 16);
    // The upload was planned for 36 bytes and the source is cut afterwards, as if the file had
    // shrunk. With 20 bytes left, part 1 is whole and recorded, and part 2 finds only 4 of its 16
    // bytes.
    shrunk.source->content = kContent.substr(0, c.kept);
    auto written = client->drive_write_multipart("org1", doc, shrunk.upload);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), EngineError::Kind::Other);
    EXPECT_EQ(written.error().display(), c.display);
    // The fault lies with the file and not with the session, so the session and the parts recorded
    // so far are kept.
    EXPECT_EQ(shrunk.journal->count(JournalCall::Kind::ForgetSession), 0u);
    EXPECT_EQ(shrunk.journal->count(JournalCall::Kind::RecordPart), c.recorded);
  }

  UploadKit unreadable(kContent, 16);
  // An error from the source keeps its own kind, Io, while a file that is too short is reported as
  // Other.
  unreadable.source->failure = EngineError::io(host::IoError{});
  auto failed = client->drive_write_multipart("org1", doc, unreadable.upload);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::Io);
  EXPECT_EQ(unreadable.journal->count(JournalCall::Kind::ForgetSession), 0u);
  EXPECT_EQ(completes(), 0u);
  // Storage never accepted a short part.
  for (const auto& session : service.upload_sessions()) {
    // This covers the sessions of all four uploads. Parts 1 and 2 may only be stored with 16 bytes
    // and part 3 with 4, so a part sent short would show up here.
    for (const auto& [number, part] : session.parts)
      EXPECT_EQ(part.bytes.size(), number < 3 ? 16u : 4u);
  }
}

TEST_F(Multipart, StorageRefusalForgetsTheSessionOtherFailuresKeepIt) {
  const struct {
    FakeFault fault;
    const char* display;
    bool forgotten;
  } cases[] = {
      {FakeFault::answer(403, "<Error/>", "application/xml"),
       "storage answered 403 Forbidden for part 2", true},
      {FakeFault::answer(404, ""), "storage answered 404 Not Found for part 2", true},
      {FakeFault::answer(500, ""), "storage answered 500 Internal Server Error for part 2", false},
      {FakeFault::answer(599, ""), "storage answered 599 <unknown status code> for part 2", false},
      // Storage never gets a token: a 401 there is storage's refusal, not the service's.
      {FakeFault::answer(401, ""), "storage answered 401 Unauthorized for part 2", false},
  };
  // Getting a token first fixes the count at one. If a 401 from storage led to a token renewal,
  // the count after the loop would be higher.
  ASSERT_TRUE(client->access_token());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    service.clear_faults();
    // The fault hits part 2, so part 1 has been recorded by then in each case.
    service.inject("PUT", "/storage/.*/2", c.fault, 1);
    UploadKit kit(kContent, 16);
    auto written = client->drive_write_multipart("org1", doc, kit.upload);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), EngineError::Kind::Other);
    EXPECT_EQ(written.error().display(), c.display);
    ASSERT_FALSE(kit.journal->calls.empty());
    // The last call tells the outcomes apart: ForgetSession after a 403 or 404, otherwise still
    // the RecordPart of part 1. A 401 counts among the failures that keep the session.
    EXPECT_EQ(kit.journal->calls.back().kind,
              c.forgotten ? JournalCall::Kind::ForgetSession : JournalCall::Kind::RecordPart);
  }
  EXPECT_EQ(token_requests(), 1u);
  EXPECT_EQ(completes(), 0u);
}

TEST_F(Multipart, ExpiredSessionIsForgottenByStoragesNotFound) {
  UploadKit first(kContent, 16);
  service.inject("PUT", "/storage/.*/2", FakeFault::server_error(500), 1);
  ASSERT_FALSE(client->drive_write_multipart("org1", doc, first.upload));
  // Part 1 is carried over and not sent again, so the resumed upload first notices the expiry at
  // part 2, and the error names that part.
  service.expire_upload_sessions();

  UploadKit second(kContent, 16);
  second.upload.resume = remote::ResumedSession{*first.journal->session, first.journal->parts};
  auto written = client->drive_write_multipart("org1", doc, second.upload);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "storage answered 404 Not Found for part 2");
  EXPECT_EQ(second.journal->count(JournalCall::Kind::ForgetSession), 1u);
}

TEST_F(Multipart, StartFailureRecordsNothing) {
  // The start request itself fails, so there is no session yet to record or to forget.
  service.inject("POST", ".*/drive-write/start", FakeFault::forbidden(), 1);
  UploadKit kit(kContent, 16);
  auto written = client->drive_write_multipart("org1", doc, kit.upload);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), EngineError::Kind::Forbidden);
  EXPECT_THAT(kit.journal->calls, IsEmpty());
}

TEST_F(Multipart, PartUrlsOtherThanHttpOrHttpsAreNeverFetched) {
  for (const char* target : {"file:///etc/passwd", "ftp://127.0.0.1/part"}) {
    RecordingJournal journal;
    // The target is checked by put_part itself, so a URL handed out by the service can't make the
    // client read a local file or speak another protocol.
    auto put = client->put_part({1, target}, std::make_shared<const std::string>("x"), journal);
    ASSERT_FALSE(put) << target;
    EXPECT_EQ(put.error().kind(), EngineError::Kind::Http);
    EXPECT_NE(put.error().display().find("only http and https"), std::string::npos)
        << put.error().display();
    // No connection was attempted, so the error must not pass for a failed connection, even though
    // its kind is Http.
    EXPECT_FALSE(put.error().http_connect_failed());
  }
  RecordingJournal journal;
  auto unparsable =
      client->put_part({1, "not a url"}, std::make_shared<const std::string>("x"), journal);
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().kind(), EngineError::Kind::Http);
  EXPECT_TRUE(service.requests().empty());
}

TEST(StorageETag, TakenExactlyAsSentWhenUsable) {
  auto store = std::make_shared<MemoryCredentialStore>(std::nullopt);
  // Part URLs are absolute, so the requests below go to the raw server and not to the base address
  // given here.
  auto client = remote::RemoteClient::create(store, {"id", "rt", "http://127.0.0.1:1/"}).value();
  RawServer storage;
  const auto bytes = std::make_shared<const std::string>("part");
  // An empty ETag counts as present and is returned as such; only a missing header or one with
  // non-ASCII bytes is refused. Quotes, a weak prefix and an inner tab stay untouched, and of two
  // headers the first is taken.
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> etag;  // none: refused
  } cases[] = {
      {{{"ETag", "\"abc\""}}, "\"abc\""},
      {{{"etag", "W/\"weak\""}}, "W/\"weak\""},
      {{{"ETag", ""}}, ""},
      {{{"ETag", "tab\tinside"}}, "tab\tinside"},
      {{{"ETag", "\"first\""}, {"ETag", "\"second\""}}, "\"first\""},
      {{{"ETag", "caf\xC3\xA9"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    storage.set_response(RawServer::canned(200, "OK", c.headers));
    RecordingJournal journal;
    auto etag = client->put_part({4, storage.base_url() + "/p"}, bytes, journal);
    if (c.etag) {
      ASSERT_TRUE(etag) << etag.error().display();
      EXPECT_EQ(*etag, *c.etag);
    } else {
      ASSERT_FALSE(etag);
      EXPECT_EQ(etag.error().display(), "R2 returned no ETag for part 4");
    }
    // put_part leaves the journal alone even when it succeeds; the record of an accepted part is
    // made by the upload around it.
    EXPECT_TRUE(journal.calls.empty());
  }
}

}  // namespace
}  // namespace yavorn::test
