// The write-back's record as the engine and the control channel use it: its events through a
// weak handle on the outgoing queue, the organisations it walks, its reports and the upload
// progress text.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "unit/engine/engine_fixture.h"
#include "writeback/writeback.h"

namespace yavorn::writeback {
namespace {

// Runs one statement on a connection of its own, as another program would.
void raw_update(const std::filesystem::path& db, const char* sql) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  sqlite3_close(raw);
}

using engine::testing::EngineTest;

TEST_F(EngineTest, EventsBeforeASenderIsSetGoNowhere) {
  auto [sender, receiver] = make_event_queue();
  engine->writeback->emit({{"event", "x"}});
  sender.release();
  EXPECT_FALSE(receiver.pop());
}

TEST_F(EngineTest, EventsGoThroughTheLatestSenderWhileTheQueueIsOpen) {
  auto [first, first_receiver] = make_event_queue();
  auto [second, second_receiver] = make_event_queue();
  engine->writeback->set_event_sender(first);
  engine->writeback->emit({{"event", "one"}});
  engine->writeback->set_event_sender(second);
  engine->writeback->emit({{"event", "two"}});
  first.release();
  second.release();
  // The weak handle did not keep the second queue open: it closed with its last sender.
  engine->writeback->emit({{"event", "three"}});

  EXPECT_EQ(first_receiver.pop()->dump(), R"({"event":"one"})");
  EXPECT_FALSE(first_receiver.pop());
  EXPECT_EQ(second_receiver.pop()->dump(), R"({"event":"two"})");
  EXPECT_FALSE(second_receiver.pop());
}

TEST_F(EngineTest, ReportsAreEmptyAndPublishedWithANullMessage) {
  auto [sender, receiver] = make_event_queue();
  engine->writeback->set_event_sender(sender);
  engine->writeback->publish_transfers();
  engine->writeback->publish_refused_uploads(std::nullopt);
  engine->writeback->publish_refused_uploads("plan.pdf was not uploaded to Yavorn.");
  // Forgetting what is not remembered sends nothing.
  engine->writeback->forget_organisation("o1");
  engine->writeback->forget_under("o1", {"Projects/P"});
  sender.release();
  EXPECT_EQ(receiver.pop()->dump(), R"({"event":"transfers","message":null,"transfers":[]})");
  EXPECT_EQ(receiver.pop()->dump(),
            R"({"event":"refused-uploads","message":null,"refusedUploads":[]})");
  EXPECT_EQ(receiver.pop()->dump(),
            R"({"event":"refused-uploads","message":"plan.pdf was not uploaded to Yavorn.",)"
            R"("refusedUploads":[]})");
  EXPECT_FALSE(receiver.pop());
  EXPECT_TRUE(engine->writeback->transfers().empty());
  EXPECT_TRUE(engine->writeback->refused_uploads().empty());
  EXPECT_TRUE(engine->writeback->take_inbox_recheck_orgs().empty());
}

TEST_F(EngineTest, TheDrainNeedsAClientAndReadsTheAttachedOrganisations) {
  ASSERT_TRUE(store->upsert_organisation("o1", "Acme", true));
  ASSERT_TRUE(store->set_root("o1", (dir / "r").string(), std::nullopt));
  ASSERT_TRUE(store->set_cursor("o1", "d1"));
  // A row the strict reader refuses: the organisations cannot be read.
  raw_update(dir / "data" / "sync.db", "UPDATE organisation SET enabled = 'x' WHERE id = 'o1'");
  // Without a client nothing is read: nothing can be sent.
  auto idle = engine->writeback->drain({});
  ASSERT_TRUE(idle) << idle.error().display();
  EXPECT_EQ(*idle, 0u);
  slot->set(client_for("http://127.0.0.1:9/api/"));
  auto failed = engine->writeback->drain({"o1"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::Store);
}

TEST_F(EngineTest, AttachedOrganisationsAreEnabledWithARootAndACursor) {
  ASSERT_TRUE(store->upsert_organisation("d", "D disabled", false));
  ASSERT_TRUE(store->set_root("d", "/r/d", std::nullopt));
  ASSERT_TRUE(store->set_cursor("d", "c"));
  ASSERT_TRUE(store->upsert_organisation("n", "N no root", true));
  ASSERT_TRUE(store->set_cursor("n", "c"));
  ASSERT_TRUE(store->upsert_organisation("c", "C no cursor", true));
  ASSERT_TRUE(store->set_root("c", "/r/c", std::nullopt));
  ASSERT_TRUE(store->upsert_organisation("b", "B", true));
  ASSERT_TRUE(store->set_root("b", "/r/b", std::nullopt));
  ASSERT_TRUE(store->set_cursor("b", "c"));
  ASSERT_TRUE(store->upsert_organisation("a", "A", true));
  ASSERT_TRUE(store->set_root("a", "/r/a", "id"));
  ASSERT_TRUE(store->set_cursor("a", "c"));

  const auto attached = engine->writeback->attached_organisations();
  ASSERT_TRUE(attached) << attached.error().display();
  EXPECT_EQ(*attached, (std::vector<platform::DriveRoot>{{"a", "A", "/r/a"}, {"b", "B", "/r/b"}}));
  // The intake takes what was handed for the organisations it walks; nothing has settled
  // after one look, so nothing is queued. An organisation it does not walk keeps its paths.
  platform->hand_to_writeback("a", "x.txt");
  platform->hand_to_writeback("c", "y.txt");
  EXPECT_EQ(engine->writeback->scan_local_changes(), 0u);
  EXPECT_TRUE(platform->take_handed_paths("a").empty());
  EXPECT_EQ(platform->take_handed_paths("c"), std::vector<std::string>{"y.txt"});
}

Transfer transfer(std::string name, std::uint64_t sent, std::uint64_t total) {
  return {"o", "dir/" + name, std::move(name), sent, total};
}

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t GiB = 1024 * MiB;

struct ProgressCase {
  std::vector<Transfer> transfers;
  std::optional<std::string> text;
};

class TransfersMessage : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(TransfersMessage, SummarisesTheUploads) {
  EXPECT_EQ(transfers_message(GetParam().transfers), GetParam().text);
}

const std::string k60(60, 'n');
const std::string k61(61, 'n');
// 61 characters, one of them outside ASCII.
const std::string k61Wide = std::string(58, 'w') + "\xc3\xa9" + "xy";

INSTANTIATE_TEST_SUITE_P(
    Lists, TransfersMessage,
    ::testing::Values(ProgressCase{{}, std::nullopt},
                      ProgressCase{{transfer("site-model.ifc", 16 * MiB, 70 * MiB)},
                                   "Uploading site-model.ifc, 16 of 70 MB"},
                      ProgressCase{{transfer("a", MiB / 2, GiB - 1)}, "Uploading a, 1 of 1024 MB"},
                      ProgressCase{{transfer("a", MiB / 2 - 1, MiB)}, "Uploading a, 0 of 1 MB"},
                      ProgressCase{{transfer("a", 0, GiB)}, "Uploading a, 0.0 of 1.0 GB"},
                      ProgressCase{{transfer("a", GiB / 4, GiB), transfer("b", GiB / 4, GiB)},
                                   "Uploading 2 files, 0.5 of 2.0 GB"},
                      ProgressCase{{transfer("a", 5 * MiB, 5 * MiB), transfer("b", 0, 60 * MiB)},
                                   "Uploading 2 files, 5 of 65 MB"},
                      ProgressCase{{transfer(k60, 0, MiB)}, "Uploading " + k60 + ", 0 of 1 MB"},
                      ProgressCase{{transfer(k61, 0, MiB)},
                                   "Uploading " + std::string(59, 'n') + "\u2026, 0 of 1 MB"},
                      ProgressCase{
                          {transfer(k61Wide, 0, MiB)},
                          "Uploading " + std::string(58, 'w') + "\xc3\xa9\u2026, 0 of 1 MB"}));

}  // namespace
}  // namespace yavorn::writeback
