// Multipart uploads above the single-request limit: the start, the parts and the complete
// against the fake's storage, a session carried on by a later try, and when it may not be.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <thread>

#include "executor_fixture.h"
#include "writeback/resumable.h"

namespace yavorn::writeback::testing {
namespace {

using yavorn::test::FakeFault;
using yavorn::test::FakeKind;

constexpr std::uint64_t kBig = Writeback::kSingleRequestLimit + 1;  // four parts

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 12345;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

class ResumableTest : public ExecutorTest {
 protected:
  void SetUp() override {
    ExecutorTest::SetUp();
    content = pattern(kBig);
    doc = service.add_document("o1", {.name = "big.bin", .content = "old"});
    record_document(doc, "Organisation/big.bin", "old");
    item = write_local("Organisation/big.bin", content);
  }

  std::string content;
  std::string doc;
  platform::LocalItem item;
};

TEST_F(ResumableTest, RevisionInParts) {
  const auto id = enqueue(WriteOp::Upload{doc, item.path, item.size, item.mtime_ms});
  auto drained = drain();
  ASSERT_TRUE(drained) << drained.error().display();
  EXPECT_EQ(*drained, 1u);
  const std::string base = "/api/o1/drive/documents/" + doc + "/drive-write";
  const auto starts = service.requests_to("POST", base + "/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].body, R"({"contentLength":52428801,"partCount":4,"partSize":16777216})");
  const auto puts = service.requests_to("PUT", "/storage/.*");
  ASSERT_EQ(puts.size(), 4u);
  EXPECT_EQ(puts[0].body.size(), Writeback::kPartSize);
  EXPECT_EQ(puts[3].body.size(), kBig - 3 * Writeback::kPartSize);
  const auto completes = service.requests_to("POST", base + "/complete");
  ASSERT_EQ(completes.size(), 1u);
  const auto body = nlohmann::json::parse(completes[0].body);
  EXPECT_EQ(body["checksum"], yavorn::test::FakeService::checksum_of(content));
  EXPECT_EQ(body["contentLength"], kBig);
  EXPECT_EQ(body["parts"].size(), 4u);
  EXPECT_EQ(body["parts"][0]["partNumber"], 1);
  EXPECT_EQ(service.item("o1", FakeKind::Document, doc)->content, content);
  EXPECT_EQ(entry(doc)->version, 2);
  EXPECT_FALSE(row_state(id).exists);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM upload_session"), 0);
  EXPECT_TRUE(writeback->transfers().empty());
}

TEST_F(ResumableTest, AnInterruptedUploadIsCarriedOn) {
  service.inject("PUT", "/storage/.*/3", FakeFault::server_error(500), 1);
  const auto id = enqueue(WriteOp::Upload{doc, item.path, item.size, item.mtime_ms});
  ASSERT_TRUE(drain());
  EXPECT_EQ(row_state(id).attempts, 1);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM upload_part WHERE op_id = " + std::to_string(id)), 2);
  EXPECT_TRUE(writeback->transfers().empty());
  service.clear_log();
  now += 2;
  auto drained = drain();
  ASSERT_TRUE(drained) << drained.error().display();
  EXPECT_EQ(*drained, 1u);
  EXPECT_EQ(service.request_count("POST", ".*/start"), 0u);
  const auto puts = service.requests_to("PUT", "/storage/.*");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_TRUE(puts[0].path.ends_with("/3"));
  EXPECT_TRUE(puts[1].path.ends_with("/4"));
  EXPECT_EQ(service.request_count("POST", ".*/complete"), 1u);
  EXPECT_EQ(service.item("o1", FakeKind::Document, doc)->content, content);
}

// The bytes completed are the bytes checked: a save while the parts go out ends the upload as
// stale, with its session forgotten and nothing completed.
TEST_F(ResumableTest, FileChangedWhileThePartsGoOutIsNotCompleted) {
  const auto local = root.root / "Organisation/big.bin";
  service.rewrite_answers("POST", ".*/drive-write/start", [&](nlohmann::json&) {
    yavorn::test::write_file(local, content + "more");
  });
  const auto id = enqueue(WriteOp::Upload{doc, item.path, item.size, item.mtime_ms});
  ASSERT_TRUE(drain());
  EXPECT_FALSE(row_state(id).exists);
  EXPECT_EQ(service.request_count("POST", ".*/complete"), 0u);
  std::uint64_t sent = 0;
  for (const auto& put : service.requests_to("PUT", "/storage/.*")) sent += put.body.size();
  EXPECT_EQ(sent, kBig);  // no more than announced
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM upload_session"), 0);
  EXPECT_EQ(service.item("o1", FakeKind::Document, doc)->content, "old");
}

// Whether an earlier session is carried on, as one table of cases.
TEST_F(ResumableTest, SessionIsCarriedOnOnlyWithTheSameBytesAndYoung) {
  auto plan = remote::UploadPlan::create(kBig, Writeback::kPartSize, "sum");
  ASSERT_TRUE(plan);
  struct Case {
    const char* name;
    std::uint64_t size;
    std::int64_t mtime;
    std::string checksum;
    std::uint64_t part_size;
    std::size_t urls;
    std::int64_t age;
    bool carried;
  };
  const Case cases[] = {
      {"same and young", kBig, 7, "sum", Writeback::kPartSize, 4, 82799, true},
      {"too old", kBig, 7, "sum", Writeback::kPartSize, 4, 82800, false},
      {"from the future", kBig, 7, "sum", Writeback::kPartSize, 4, -5, false},
      {"other size", kBig + 1, 7, "sum", Writeback::kPartSize, 4, 10, false},
      {"other time", kBig, 8, "sum", Writeback::kPartSize, 4, 10, false},
      {"other bytes", kBig, 7, "other", Writeback::kPartSize, 4, 10, false},
      {"other part size", kBig, 7, "sum", 8 * 1024 * 1024, 4, 10, false},
      {"other part count", kBig, 7, "sum", Writeback::kPartSize, 3, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto op = enqueue(WriteOp::Delete{c.name});
    state::UploadSession session;
    session.op_id = op;
    session.local_size = c.size;
    session.local_mtime = c.mtime;
    session.local_checksum = c.checksum;
    session.part_size = c.part_size;
    session.upload_id = "u";
    session.storage_key = "k";
    for (std::uint32_t n = 1; n <= c.urls; ++n)
      session.part_urls.push_back({n, "http://x/" + std::to_string(n)});
    session.started_at = now - c.age;
    ASSERT_TRUE(store->save_upload_session(session));
    ASSERT_TRUE(store->upsert_upload_part(op, {1, "\"e1\""}));
    ASSERT_TRUE(store->upsert_upload_part(op, {2, "\"e2\""}));
    {
      auto decided = writeback->resumable_session(op, root, "Organisation/big.bin", *plan, 7);
      ASSERT_TRUE(decided);
      EXPECT_EQ(decided->first.has_value(), c.carried);
      const auto transfers = writeback->transfers();
      ASSERT_EQ(transfers.size(), 1u);
      EXPECT_EQ(transfers[0].sent, c.carried ? 2 * Writeback::kPartSize : 0);
      EXPECT_EQ(transfers[0].total, kBig);
      auto stored = store->upload_session(op);
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->has_value(), c.carried);
    }
    EXPECT_TRUE(writeback->transfers().empty());  // the guard ended the entry
  }
}

// Each part is read from the file as it goes out, never past its planned end.
TEST_F(ResumableTest, PartSourceReadsOnlyThePlannedBytesOfAPart) {
  constexpr std::uint64_t kPart = Writeback::kPartSize;
  auto plan = remote::UploadPlan::create(kBig, kPart, "sum");
  ASSERT_TRUE(plan);
  const auto local = root.root / "Organisation/big.bin";
  yavorn::test::write_file(local, content + "grown");
  FilePartSource source("Organisation/big.bin", platform, root, *plan);
  // Room for more than a part: the part's end, not the buffer, ends the read.
  std::vector<std::uint8_t> buffer(kPart + 100);
  const struct {
    std::uint32_t part;
    std::uint64_t offset;
    std::uint64_t from;  // in the file
    std::uint64_t length;
  } cases[] = {
      {1, 0, 0, kPart},
      {2, 0, kPart, kPart},
      {2, kPart - 10, 2 * kPart - 10, 10},
      {4, 0, 3 * kPart, kBig - 3 * kPart},  // the last part: the bytes the file gained stay
      {4, kBig - 3 * kPart, 0, 0},          // at its end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.part) + "@" + std::to_string(c.offset));
    auto read = source.read_part(c.part, c.offset, buffer);
    ASSERT_TRUE(read) << read.error().display();
    ASSERT_EQ(*read, c.length);
    EXPECT_EQ(std::memcmp(buffer.data(), content.data() + c.from, c.length), 0);
  }
  EXPECT_FALSE(source.read_part(0, 0, buffer));  // parts count from 1

  // Shrunk to 40 MiB: part 3 has half its bytes, part 4 none.
  yavorn::test::write_file(local, content.substr(0, 40 << 20));
  auto third = source.read_part(3, 0, buffer);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, (40u << 20) - 2 * kPart);
  auto fourth = source.read_part(4, 0, buffer);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(*fourth, 0u);

  // A link in the file's place is never read through.
  std::filesystem::remove(local);
  yavorn::test::write_file(dir / "outside.bin", content);
  std::filesystem::create_symlink(dir / "outside.bin", local);
  auto linked = source.read_part(1, 0, buffer);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), EngineError::Kind::Io);
}

// A file that changes between its parts, here while a failed part waits for the next try:
// a shorter file ends the part unsent and keeps the session; a longer one sends no more than
// was announced and is not completed. Either way the service keeps its old content.
TEST_F(ResumableTest, FileChangedBetweenPartsIsNeverSentShortOrLong) {
  const auto local = root.root / "Organisation/big.bin";
  const struct {
    const char* name;
    std::string now;
    const char* error;  // none: the drain ends the row as stale
  } cases[] = {
      {"shrunk", content.substr(0, 40 << 20),
       "the file is shorter than the upload planned for it: part 3 ends after 8388608 of its "
       "16777216 bytes"},
      {"shrunk before the part", content.substr(0, 2 * Writeback::kPartSize),
       "the file is shorter than the upload planned for it: part 3 is empty"},
      {"grown", content + "more", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    yavorn::test::write_file(local, content);
    const auto queued = platform->inspect(root, "Organisation/big.bin").value();
    service.clear_log();
    service.inject("PUT", "/storage/.*/3", FakeFault::server_error(500), 1);
    const auto id = enqueue(WriteOp::Upload{doc, queued.path, queued.size, queued.mtime_ms});
    ASSERT_TRUE(drain());
    ASSERT_EQ(count_rows("SELECT COUNT(*) FROM upload_part WHERE op_id = " + std::to_string(id)),
              2);

    yavorn::test::write_file(local, c.now);
    now += 2;
    const auto before = service.requests_to("PUT", "/storage/.*").size();
    // Called as a drain would with the queued values, past the queue's own stale test.
    auto sent = send_in_parts<wire::DriveWritten>(
        *writeback, *client, root, id, queued.path, queued.size, queued.mtime_ms,
        yavorn::test::FakeService::checksum_of(content),
        remote::api_url(client->api_base(),
                        "/api/o1/drive/documents/" + doc + "/drive-write/start"),
        remote::api_url(client->api_base(),
                        "/api/o1/drive/documents/" + doc + "/drive-write/complete"),
        wire::UploadBodyFile{wire::UploadKind::NewRevision, queued.size, {}, {}}, {});
    const auto puts = service.requests_to("PUT", "/storage/.*");
    if (c.error != nullptr) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().display(), c.error);
      // The session stays for a later try once the file is whole again.
      EXPECT_EQ(
          count_rows("SELECT COUNT(*) FROM upload_session WHERE op_id = " + std::to_string(id)), 1);
    } else {
      ASSERT_TRUE(sent) << sent.error().display();
      EXPECT_FALSE(sent->has_value());
      ASSERT_EQ(puts.size() - before, 2u);
      EXPECT_EQ(puts.back().body.size(), kBig - 3 * Writeback::kPartSize);
      EXPECT_EQ(
          count_rows("SELECT COUNT(*) FROM upload_session WHERE op_id = " + std::to_string(id)), 0);
    }
    // Storage holds no part of another length than planned, and nothing was completed.
    for (const auto& session : service.upload_sessions()) {
      for (const auto& [number, part] : session.parts) {
        EXPECT_EQ(part.bytes.size(),
                  number < 4 ? Writeback::kPartSize : kBig - 3 * Writeback::kPartSize)
            << "part " << number;
      }
    }
    EXPECT_EQ(service.request_count("POST", ".*/complete"), 0u);
    EXPECT_EQ(service.item("o1", FakeKind::Document, doc)->content, "old");
    ASSERT_TRUE(store->delete_pending_op(id));
  }
}

TEST_F(ResumableTest, NewDocumentAndDropInParts) {
  const std::string parent = service.add_folder("o1", {.name = "Plans"});
  record_folder(parent, "Organisation/Plans");
  const auto created = write_local("Organisation/Plans/new.bin", content);
  enqueue(WriteOp::Create{created.path, parent, created.size, created.mtime_ms});
  const std::string project = service.add_project("o1", {.name = "P"});
  std::filesystem::create_directories(root.root / "Projects/P/Inbox");
  const auto dropped = write_local("Projects/P/Inbox/drop.bin", content);
  enqueue(WriteOp::Drop{dropped.path, project, dropped.size, dropped.mtime_ms});
  auto drained = drain();
  ASSERT_TRUE(drained) << drained.error().display();
  EXPECT_EQ(*drained, 2u);

  const auto start = service.requests_to("POST", "/api/o1/drive/drive-create/start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].target, "/api/o1/drive/drive-create/start?folderId=" + parent);
  EXPECT_EQ(start[0].body, R"({"contentLength":52428801,"contentType":"application/octet-stream",)"
                           R"("fileName":"new.bin","partCount":4,"partSize":16777216})");
  const auto complete = service.requests_to("POST", "/api/o1/drive/drive-create/complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].target, "/api/o1/drive/drive-create/complete?folderId=" + parent);
  EXPECT_TRUE(nlohmann::json::parse(complete[0].body).contains("checksum"));
  const auto made = entry_at("Organisation/Plans/new.bin");
  ASSERT_TRUE(made);
  EXPECT_EQ(service.item("o1", FakeKind::Document, made->entity_id)->content, content);

  const std::string inbox = "/api/o1/drive/projects/" + project + "/inbox";
  ASSERT_EQ(service.request_count("POST", inbox + "/start"), 1u);
  const auto drop_complete = service.requests_to("POST", inbox + "/complete");
  ASSERT_EQ(drop_complete.size(), 1u);
  EXPECT_FALSE(nlohmann::json::parse(drop_complete[0].body).contains("checksum"));
  const auto drop_row = entry_at("Projects/P/Inbox/drop.bin");
  ASSERT_TRUE(drop_row);
  EXPECT_EQ(drop_row->entity_type, state::EntityType::ProjectDocument);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM upload_session"), 0);
}

// A stop (shutdown) ends the upload at once and leaves the row and its session as they were.
TEST_F(ResumableTest, AStopLeavesTheRowAndItsSession) {
  std::stop_source stop;
  // The stop comes once storage accepted the first part, as the desktop app sees it.
  std::thread watcher([&] {
    while (auto event = receiver->pop()) {
      if ((*event)["event"] == "transfers" && !(*event)["transfers"].empty() &&
          (*event)["transfers"][0]["sent"].get<std::uint64_t>() > 0) {
        stop.request_stop();
      }
    }
  });
  const auto id = enqueue(WriteOp::Upload{doc, item.path, item.size, item.mtime_ms});
  std::set<std::string, std::less<>> completed{"o1"};
  auto drained = writeback->drain(completed, stop.get_token());
  sender.reset();  // closes the queue: the watcher ends
  watcher.join();
  ASSERT_TRUE(drained) << drained.error().display();
  EXPECT_EQ(*drained, 0u);
  const RowState row = row_state(id);
  ASSERT_TRUE(row.exists);
  EXPECT_EQ(row.attempts, 0);
  EXPECT_EQ(row.last_error, "");
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM upload_session WHERE op_id = " + std::to_string(id)),
            1);
  EXPECT_TRUE(writeback->transfers().empty());
  EXPECT_EQ(service.request_count("POST", ".*/complete"), 0u);
}

}  // namespace
}  // namespace yavorn::writeback::testing
