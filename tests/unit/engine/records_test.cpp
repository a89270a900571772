// The JSON form of the status records: every key present, in byte order, optional values as
// null, nested records written as on their own.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/records.h"

namespace yavorn::engine {
namespace {

// dump without arguments writes compact text, and nlohmann's default object type sorts its keys,
// so whole strings can be compared whatever order the fields were set in.
std::string text(const nlohmann::json& value) {
  return value.dump();
}

TEST(StatusRecords, OrganisationStatusWithEveryOptionalAbsentWritesNulls) {
  // An absent root path or time is written as null and its key stays, so a reader can count on the
  // same keys in each row. An empty list of exclusions, as in the second row, is [] and not null.
  const OrganisationStatus row{"id-1",       "Acme", true,  std::nullopt,
                               std::nullopt, false,  false, {"p1", "p2"}};
  EXPECT_EQ(text(row.serialize()),
            R"({"enabled":true,"excludedProjects":["p1","p2"],"hasCursor":false,"id":"id-1",)"
            R"("lastEnumeratedAt":null,"name":"Acme","rootPath":null,"withdrawn":false})");
  const OrganisationStatus full{"id-2", "B", false, "/r/B", 1700000000, true, true, {}};
  EXPECT_EQ(text(full.serialize()),
            R"({"enabled":false,"excludedProjects":[],"hasCursor":true,"id":"id-2",)"
            R"("lastEnumeratedAt":1700000000,"name":"B","rootPath":"/r/B","withdrawn":true})");
}

TEST(StatusRecords, WithdrawalOfAProjectNamesIt) {
  // The values follow the order organisation, project, name, path, kept, time, message. Kept is 2
  // and the time 5, so swapping the two would show in the text.
  const Withdrawal w{"o", "p-9", "Tower", "/k", 2, 5, "msg"};
  EXPECT_EQ(text(w.serialize()),
            R"({"at":5,"kept":2,"message":"msg","name":"Tower","organisationId":"o","path":"/k",)"
            R"("projectId":"p-9"})");
}

TEST(StatusRecords, TransfersAndRefusedUploadsHaveTheirKeys) {
  // Sent and total differ for the same reason: 16 of 70 can't be mistaken for each other.
  const writeback::Transfer t{"o", "a/b.ifc", "b.ifc", 16, 70};
  EXPECT_EQ(text(t.serialize()),
            R"({"name":"b.ifc","organisationId":"o","path":"a/b.ifc","sent":16,"total":70})");
  const writeback::RefusedUpload r{"o", "a/c.exe", "c.exe", 9, "c.exe was not uploaded."};
  EXPECT_EQ(text(r.serialize()),
            R"({"at":9,"message":"c.exe was not uploaded.","name":"c.exe","organisationId":"o",)"
            R"("path":"a/c.exe"})");
}

TEST(StatusRecords, ReportNestsItsRecords) {
  StatusReport report;
  report.signed_in = true;
  report.api_base = "https://api.example";
  report.syncing = true;
  report.last_error = "a; b";
  // The counts come first, as restored 0, refused 2 and changes 0, then the time 7 and the
  // message.
  report.launch_summary = LaunchSummary{0, 2, 0, 7, "two"};
  // A withdrawal without a project is that of a whole drive, and its projectId is written as null.
  report.withdrawals.push_back({"o", std::nullopt, "Acme", "/k", 0, 8, "w"});
  report.transfers.push_back({"o", "x", "x", 1, 2});
  report.refused_uploads.push_back({"o", "y", "y", 3, "r"});
  // organisations was never filled and still appears as an empty list, while each nested record
  // has the same form as when it is serialized alone.
  EXPECT_EQ(
      text(report.serialize()),
      R"({"apiBase":"https://api.example","lastError":"a; b","launchSummary":{"at":7,"changes":0,)"
      R"("message":"two","refused":2,"restored":0},"organisations":[],"refusedUploads":[)"
      R"({"at":3,"message":"r","name":"y","organisationId":"o","path":"y"}],"signedIn":true,)"
      R"("syncing":true,"transfers":[{"name":"x","organisationId":"o","path":"x","sent":1,)"
      R"("total":2}],"withdrawals":[{"at":8,"kept":0,"message":"w","name":"Acme",)"
      R"("organisationId":"o","path":"/k","projectId":null}]})");
}

TEST(StatusRecords, CommandResults) {
  EXPECT_EQ(text(RemoveReport{}.serialize()), R"({"removed":[]})");
  // The names keep the order they were given in, B before A: only object keys are sorted, not the
  // entries of a list.
  EXPECT_EQ(text(RemoveReport{{"B", "A"}}.serialize()), R"({"removed":["B","A"]})");
  // A default report is already complete, with false, an empty list and 0 in place of nulls.
  EXPECT_EQ(text(SelectiveReport{}.serialize()), R"({"excluded":false,"files":[],"queued":0})");
  EXPECT_EQ(text(SelectiveReport{false, {"a/x.docx", "b.txt"}, 2}.serialize()),
            R"({"excluded":false,"files":["a/x.docx","b.txt"],"queued":2})");
}

}  // namespace
}  // namespace yavorn::engine
