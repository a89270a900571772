// The wire form of replies and events: one compact line each, keys in byte order, optional
// values as null.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "engine/records.h"
#include "ipc/messages.h"

namespace yavorn::ipc {
namespace {

// The id keeps its JSON type: 7 stays a number and "abc" a string. An absent id still gives an id
// member, so a reader finds the key in each of the three replies.
TEST(Replies, SuccessEchoesTheIdOrNull) {
  EXPECT_EQ(to_line(success_reply(nlohmann::json(7), {{"woken", true}})),
            "{\"id\":7,\"ok\":true,\"result\":{\"woken\":true}}\n");
  EXPECT_EQ(to_line(success_reply(std::nullopt, {{"shuttingDown", true}})),
            "{\"id\":null,\"ok\":true,\"result\":{\"shuttingDown\":true}}\n");
  EXPECT_EQ(to_line(success_reply(nlohmann::json("abc"), {{"signedIn", false}})),
            "{\"id\":\"abc\",\"ok\":true,\"result\":{\"signedIn\":false}}\n");
}

// The error text takes the place of a result, and its key sorts ahead of id, so the member order
// differs from that of a success.
TEST(Replies, FailureCarriesTheErrorsDisplayText) {
  EXPECT_EQ(to_line(failure_reply(nlohmann::json(3), EngineError::not_found())),
            "{\"error\":\"not found\",\"id\":3,\"ok\":false}\n");
  EXPECT_EQ(to_line(failure_reply(std::nullopt, EngineError::other("api base: empty host"))),
            "{\"error\":\"api base: empty host\",\"id\":null,\"ok\":false}\n");
}

// The helper takes only the fault's text, puts "bad request: " before it and writes a null id.
TEST(Replies, BadRequestHasNoId) {
  EXPECT_EQ(to_line(bad_request_reply("missing field `cmd` at line 1 column 2")),
            "{\"error\":\"bad request: missing field `cmd` at line 1 column 2\",\"id\":null,"
            "\"ok\":false}\n");
}

TEST(Lines, EscapeControlCharactersAndKeepOtherTextAsUtf8) {
  const nlohmann::json value = {{"t", "q\"b\\ \b\f\n\r\t \x01\x1f \x7f \xc3\xa9 \xe2\x80\xa6 /"}};
  EXPECT_EQ(to_line(value),
            "{\"t\":\"q\\\"b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f \x7f \xc3\xa9 \xe2\x80\xa6 /\"}\n");
}

// B (0x42) precedes a (0x61) and b (0x62), and the letter starting with 0xc3 comes last. An order
// that ignores case would fail here.
TEST(Lines, SortKeysByBytesAtEveryDepth) {
  nlohmann::json inner = nlohmann::json::object();
  inner["b"] = 1;
  inner["B"] = 2;
  inner["\xc3\xa9"] = 3;
  inner["a"] = 4;
  nlohmann::json outer = nlohmann::json::object();
  outer["z"] = inner;
  outer["Z"] = nullptr;
  EXPECT_EQ(to_line(outer), "{\"Z\":null,\"z\":{\"B\":2,\"a\":4,\"b\":1,\"\xc3\xa9\":3}}\n");
}

// The values are positional: restored, refused, changes, time, message. They all differ, so two
// swapped members show up in the expected line.
engine::LaunchSummary summary() {
  return {1, 0, 3, 1700000000, "m"};
}

engine::Withdrawal drive_withdrawal() {
  return {"org-1", std::nullopt, "Acme", "/home/u/Yavorn Drive/Acme", 0, 1700000001, "gone"};
}

// Replies carry ok and events carry event instead, which is how a reader tells them apart on one
// stream.
TEST(Events, HaveTheirKindAndNeverAnOk) {
  EXPECT_EQ(to_line(signed_out_event()), "{\"event\":\"signed-out\"}\n");
  EXPECT_EQ(to_line(error_event("server answered 500: boom")),
            "{\"event\":\"error\",\"message\":\"server answered 500: boom\"}\n");
  EXPECT_EQ(to_line(launch_summary_event(summary())),
            "{\"event\":\"launch-summary\",\"summary\":{\"at\":1700000000,\"changes\":3,"
            "\"message\":\"m\",\"refused\":0,\"restored\":1}}\n");
  EXPECT_EQ(to_line(access_withdrawn_event(drive_withdrawal())),
            "{\"event\":\"access-withdrawn\",\"withdrawal\":{\"at\":1700000001,\"kept\":0,"
            "\"message\":\"gone\",\"name\":\"Acme\",\"organisationId\":\"org-1\",\"path\":"
            "\"/home/u/Yavorn Drive/Acme\",\"projectId\":null}}\n");
}

TEST(Events, StatusCarriesTheWholeReport) {
  engine::StatusReport report;
  report.api_base = "https://api.example/";
  // Only withdrawn is true here. Empty lists in the report are written as [], not null or left
  // out.
  report.organisations.push_back({"o1", "A", false, std::nullopt, std::nullopt, false, true, {}});
  EXPECT_EQ(to_line(status_event(report)),
            "{\"event\":\"status\",\"status\":{\"apiBase\":\"https://api.example/\","
            "\"lastError\":null,\"launchSummary\":null,\"organisations\":[{\"enabled\":false,"
            "\"excludedProjects\":[],\"hasCursor\":false,\"id\":\"o1\",\"lastEnumeratedAt\":null,"
            "\"name\":\"A\",\"rootPath\":null,\"withdrawn\":true}],\"refusedUploads\":[],"
            "\"signedIn\":false,\"syncing\":false,\"transfers\":[],\"withdrawals\":[]}}\n");
}

}  // namespace
}  // namespace yavorn::ipc
