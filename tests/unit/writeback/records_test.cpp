// The write-back's memory: the marks, the refused uploads and their event, the upload progress
// entries, the name helpers, and how one path settles look by look.
#include <gtest/gtest.h>

#include "unit/writeback/writeback_fixture.h"
#include "writeback/item_names.h"

namespace yavorn::writeback {
namespace {

using testing::WritebackTest;

TEST_F(WritebackTest, MarksTellWhetherTheyAreNew) {
  EXPECT_TRUE(writeback->note_waiting("o1", "a", true));
  EXPECT_FALSE(writeback->note_waiting("o1", "a", true));
  EXPECT_TRUE(writeback->note_waiting("o2", "a", true));
  EXPECT_TRUE(writeback->note_waiting("o1", "a", false));
  EXPECT_TRUE(writeback->note_waiting("o1", "a", false));
  EXPECT_TRUE(writeback->note_waiting("o1", "a", true));

  EXPECT_FALSE(writeback->note_unreachable("o1", false));
  EXPECT_TRUE(writeback->note_unreachable("o1", true));
  EXPECT_FALSE(writeback->note_unreachable("o1", true));
  EXPECT_TRUE(writeback->note_unreachable("o1", false));

  EXPECT_TRUE(writeback->note_inbox_miss(7));
  EXPECT_FALSE(writeback->note_inbox_miss(7));
  EXPECT_TRUE(writeback->note_inbox_miss(8));

  writeback->note_web_editing("o1", "e", true);
  EXPECT_TRUE(writeback->is_web_editing("o1", "e"));
  EXPECT_FALSE(writeback->is_web_editing("o2", "e"));
  writeback->note_web_editing("o1", "e", false);
  EXPECT_FALSE(writeback->is_web_editing("o1", "e"));

  EXPECT_TRUE(writeback->note_refused("o1", "x", true));
  EXPECT_FALSE(writeback->note_refused("o1", "x", true));
  writeback->forget_under("o1", {"x"});
  EXPECT_TRUE(writeback->note_refused("o1", "x", true));

  writeback->note_inbox_recheck("o2");
  writeback->note_inbox_recheck("o1");
  EXPECT_EQ(writeback->take_inbox_recheck_orgs(), (std::vector<std::string>{"o1", "o2"}));
  EXPECT_TRUE(writeback->take_inbox_recheck_orgs().empty());
}

struct Notice {
  std::string kind;
  std::string name;
  std::string said;
  std::string text;
};

class RefusalMessage : public ::testing::TestWithParam<Notice> {};

TEST_P(RefusalMessage, HeadAndWhatTheServiceSaid) {
  EXPECT_EQ(refusal_message(GetParam().kind, GetParam().name, GetParam().said), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Notices, RefusalMessage,
    ::testing::Values(Notice{"upload", "plan.pdf", "File type not allowed",
                             "plan.pdf was not uploaded to Yavorn. File type not allowed."},
                      Notice{"create", "plan.pdf", "  Too large!\n",
                             "plan.pdf was not uploaded to Yavorn. Too large!"},
                      Notice{"drop", "a", "Why?", "a was not uploaded to Yavorn. Why?"},
                      Notice{"upload", "a", "Done.", "a was not uploaded to Yavorn. Done."},
                      Notice{"upload", "a", "(no body)", "a was not uploaded to Yavorn."},
                      Notice{"upload", "a", " \t ", "a was not uploaded to Yavorn."},
                      Notice{"upload", "a", "<html><body>502</body></html>",
                             "a was not uploaded to Yavorn."},
                      Notice{"mkdir", "Plans", "", "The folder Plans was not created in Yavorn."}));

TEST_F(WritebackTest, RefusalsAreRememberedUntilTheFileChanges) {
  writeback->record_refusal("o1", WriteOp::Upload{"e", "Organisation/plan.pdf", 10, 20},
                            "File type not allowed");
  writeback->record_refusal("o1", WriteOp::Mkdir{"Organisation/F", std::nullopt}, "No.");
  // Access withdrawn: remembered, never listed.
  writeback->record_refusal("o1", WriteOp::Drop{"Projects/P/_Inbox/x", "p", 3, 4}, std::nullopt);
  // Renames and deletes are never kept.
  writeback->record_refusal("o1", WriteOp::Rename{"e", "Organisation/q.pdf"}, "No");
  writeback->record_refusal("o1", WriteOp::Delete{"e"}, "No");

  EXPECT_TRUE(writeback->already_refused("o1", "Projects/P/_Inbox/x", 3, 4));
  EXPECT_TRUE(writeback->already_refused("o1", "Organisation/F", 0, 0));
  EXPECT_FALSE(writeback->already_refused("o1", "Organisation/q.pdf", 0, 0));
  EXPECT_FALSE(writeback->already_refused("o2", "Organisation/plan.pdf", 10, 20));
  EXPECT_TRUE(writeback->already_refused("o1", "Organisation/plan.pdf", 10, 20));
  ASSERT_EQ(writeback->refused_uploads().size(), 2u);
  EXPECT_EQ(writeback->refused_uploads()[1].serialize().dump(),
            R"({"at":1741478400,"message":"plan.pdf was not uploaded to Yavorn. File type not )"
            R"(allowed.","name":"plan.pdf","organisationId":"o1","path":"Organisation/plan.pdf"})");

  writeback->publish_new_refusals();
  // Saved again: the refusal goes and the shorter list is sent; a second ask stays false.
  EXPECT_FALSE(writeback->already_refused("o1", "Organisation/plan.pdf", 10, 21));
  EXPECT_FALSE(writeback->already_refused("o1", "Organisation/plan.pdf", 10, 20));
  // Gone from disk: an unreported entry goes without an event.
  writeback->forget_refusal("o1", "Projects/P/_Inbox/x");
  EXPECT_FALSE(writeback->already_refused("o1", "Projects/P/_Inbox/x", 3, 4));
  writeback->forget_refusal("o1", "Organisation/F");

  const auto sent = events();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0],
            R"({"event":"refused-uploads","message":"2 items were not uploaded to Yavorn. )"
            R"(Settings > Desktop says why.","refusedUploads":[{"at":1741478400,"message":"The )"
            R"(folder F was not created in Yavorn. No.","name":"F","organisationId":"o1","path":)"
            R"("Organisation/F"},{"at":1741478400,"message":"plan.pdf was not uploaded to )"
            R"(Yavorn. File type not allowed.","name":"plan.pdf","organisationId":"o1","path":)"
            R"("Organisation/plan.pdf"}]})");
  EXPECT_EQ(sent[1],
            R"({"event":"refused-uploads","message":null,"refusedUploads":[{"at":1741478400,)"
            R"("message":"The folder F was not created in Yavorn. No.","name":"F",)"
            R"("organisationId":"o1","path":"Organisation/F"}]})");
  EXPECT_EQ(sent[2], R"({"event":"refused-uploads","message":null,"refusedUploads":[]})");
}

TEST_F(WritebackTest, OnlyTheLatestRefusalOfAFileIsAnnounced) {
  writeback->record_refusal("o1", WriteOp::Create{"a.pdf", std::nullopt, 1, 1}, "First");
  now += 5;
  writeback->record_refusal("o1", WriteOp::Create{"a.pdf", std::nullopt, 1, 1}, "Second");
  writeback->record_refusal("o1", WriteOp::Create{"b.pdf", std::nullopt, 1, 1}, "Gone");
  writeback->forget_organisation("o1");
  writeback->publish_new_refusals();
  writeback->record_refusal("o1", WriteOp::Create{"c.pdf", std::nullopt, 1, 1}, "x");
  writeback->publish_new_refusals();
  writeback->publish_new_refusals();
  const auto sent = events();
  // The forget announced the emptied list; the first publish found nothing standing.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"({"event":"refused-uploads","message":null,"refusedUploads":[]})");
  EXPECT_EQ(sent[1],
            R"({"event":"refused-uploads","message":"c.pdf was not uploaded to Yavorn. x.",)"
            R"("refusedUploads":[{"at":1741478405,"message":"c.pdf was not uploaded to Yavorn. )"
            R"(x.","name":"c.pdf","organisationId":"o1","path":"c.pdf"}]})");
}

TEST_F(WritebackTest, RefusalsOfAFolderAreForgottenWithItsContentOnly) {
  for (const char* path : {"Projects/P", "Projects/P/a.pdf", "Projects/PX/b.pdf"}) {
    writeback->record_refusal("o1", WriteOp::Create{path, std::nullopt, 1, 1}, std::nullopt);
  }
  writeback->forget_under("o1", {"Projects/P"});
  EXPECT_FALSE(writeback->already_refused("o1", "Projects/P", 1, 1));
  EXPECT_FALSE(writeback->already_refused("o1", "Projects/P/a.pdf", 1, 1));
  EXPECT_TRUE(writeback->already_refused("o1", "Projects/PX/b.pdf", 1, 1));
  EXPECT_TRUE(events().empty());
}

TEST_F(WritebackTest, TransfersAreAnnouncedAtStartAdvanceAndEnd) {
  {
    TransferGuard guard =
        writeback->start_transfer(4, "o1", "plans/site-model.ifc", 70 * 1048576ull, 0);
    writeback->advance_transfer(4, 16 * 1048576ull);
    writeback->advance_transfer(9, 1);  // no entry: the unchanged list goes out
    EXPECT_EQ(writeback->transfers().at(0).sent, 16 * 1048576ull);
    writeback->advance_transfer(4, 1048576ull);  // smaller replaces too
    writeback->end_transfer(9);                  // no entry: nothing sent
  }
  writeback->end_transfer(4);  // the guard already ended it
  const auto sent = events();
  const std::string entry = R"({"name":"site-model.ifc","organisationId":"o1",)"
                            R"("path":"plans/site-model.ifc","sent":)";
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0], R"({"event":"transfers","message":"Uploading site-model.ifc, 0 of 70 MB",)"
                     R"("transfers":[)" +
                         entry + R"(0,"total":73400320}]})");
  EXPECT_EQ(sent[1], R"({"event":"transfers","message":"Uploading site-model.ifc, 16 of 70 MB",)"
                     R"("transfers":[)" +
                         entry + R"(16777216,"total":73400320}]})");
  EXPECT_EQ(sent[2], sent[1]);
  EXPECT_EQ(sent[3], R"({"event":"transfers","message":"Uploading site-model.ifc, 1 of 70 MB",)"
                     R"("transfers":[)" +
                         entry + R"(1048576,"total":73400320}]})");
  EXPECT_EQ(sent[4], R"({"event":"transfers","message":null,"transfers":[]})");
}

TEST(ItemNames, LastSegmentAndSibling) {
  EXPECT_EQ(file_name("Organisation/Plans/a.dwg"), "a.dwg");
  EXPECT_EQ(file_name("a.dwg"), "a.dwg");
  EXPECT_EQ(file_name("Organisation/Plans/"), "");
  EXPECT_EQ(sibling_path("Organisation/Plans/a.dwg", "a (1).dwg"), "Organisation/Plans/a (1).dwg");
  EXPECT_EQ(sibling_path("a.dwg", "b.dwg"), "b.dwg");
}

// Runs looks and gives the result of each as W (wait), A (act) or V (act on a vanished file).
std::string looks(PendingPath& p, const std::vector<LocalObservation>& seen) {
  std::string out;
  for (const auto& s : seen) {
    switch (p.look(s)) {
      case PendingPath::Look::Wait:
        out += 'W';
        break;
      case PendingPath::Look::Act:
        out += 'A';
        break;
      case PendingPath::Look::ActVanished:
        out += 'V';
        break;
    }
  }
  return out;
}

const LocalObservation kGone{true, true, 0, 0};
LocalObservation file(std::uint64_t size, std::int64_t mtime, bool free = true) {
  return {false, free, size, mtime};
}

TEST(PendingPathLook, SettlesAfterTwoUnchangedLooks) {
  PendingPath p;
  EXPECT_EQ(looks(p, {file(1, 1), file(1, 1), file(1, 1), file(1, 1), file(1, 1)}), "WWAWW");
  PendingPath changing;
  EXPECT_EQ(looks(changing, {file(1, 1), file(2, 1), file(2, 2), file(3, 2)}), "WWWW");
}

TEST(PendingPathLook, WaitsFourLooksForAnOpenFile) {
  PendingPath held;
  EXPECT_EQ(looks(held, std::vector<LocalObservation>(8, file(1, 1, false))), "WWWWWWAW");
  PendingPath freed;
  EXPECT_EQ(
      looks(freed, {file(1, 1, false), file(1, 1, false), file(1, 1, false), file(1, 1, true)}),
      "WWWA");
}

TEST(PendingPathLook, ActsOnceOnAVanishedFileAndStartsOverWhenItComesBack) {
  PendingPath p;
  EXPECT_EQ(looks(p, {file(1, 1), kGone, kGone, kGone, file(1, 1), file(1, 1), file(1, 1)}),
            "WWVWWWA");
}

TEST(PendingPathLook, AResetDecidesTheSameBytesTwoLooksLater) {
  PendingPath p;
  EXPECT_EQ(looks(p, {file(1, 1), file(1, 1), file(1, 1)}), "WWA");
  p.reset();
  EXPECT_EQ(looks(p, {file(1, 1), file(1, 1)}), "WA");
  PendingPath gone;
  EXPECT_EQ(looks(gone, {kGone, kGone}), "WV");
  gone.reset();
  EXPECT_EQ(looks(gone, {kGone, kGone}), "WV");
}

TEST(PendingPathLook, AParkedPathIsDecidedAgainAtDoublingIntervals) {
  PendingPath p;
  EXPECT_EQ(looks(p, {file(1, 1), file(1, 1), file(1, 1)}), "WWA");
  std::vector<std::size_t> intervals;
  for (int decision = 0; decision < 7; ++decision) {
    ++p.parked_decisions;
    p.reset();
    std::size_t n = 0;
    while (p.look(file(1, 1)) != PendingPath::Look::Act) ++n;
    intervals.push_back(n + 1);
  }
  EXPECT_EQ(intervals, (std::vector<std::size_t>{2, 4, 8, 16, 32, 32, 32}));
}

// Released from any depth of its back-off, a parked path is decided at the next look that
// finds it as it was; one that changed meanwhile settles as any other.
TEST(PendingPathLook, AReleasedPathIsDecidedAtItsNextLook) {
  struct Case {
    const char* name;
    std::uint32_t parked;
    std::vector<LocalObservation> after;
    std::string expected;
  };
  const Case cases[] = {
      {"parked once", 1, {file(1, 1), file(1, 1)}, "AW"},
      {"parked five times", 5, {file(1, 1), file(1, 1)}, "AW"},
      {"changed while parked", 4, {file(2, 1), file(2, 1), file(2, 1)}, "WWA"},
      {"gone while parked", 3, {kGone, kGone}, "WV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingPath p;
    ASSERT_EQ(looks(p, {file(1, 1), file(1, 1), file(1, 1)}), "WWA");
    p.parked_decisions = c.parked;
    p.reset();
    ASSERT_EQ(looks(p, {file(1, 1)}), "W");
    p.release();
    EXPECT_EQ(looks(p, c.after), c.expected);
  }
  // Not parked: a release changes nothing of the settle rule.
  PendingPath fresh;
  fresh.release();
  EXPECT_EQ(looks(fresh, {file(1, 1), file(1, 1), file(1, 1)}), "WWA");
}

}  // namespace
}  // namespace yavorn::writeback
