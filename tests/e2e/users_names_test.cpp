// Names users give files in the running agent's drive: characters shells, URLs and other
// systems treat specially, names as long as the file system takes, names in other scripts and
// forms. Each reaches the service as it is, one document per file, and comes back the same
// file; a name the service does not take is left where it is and never sent. Root only
// (fanotify pre-content events).
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "e2e/agent_fixture.h"
#include "e2e/user_programs.h"
#include "e2e/users_fixture.h"
#include "support/fake_service.h"

namespace yavorn::test {
namespace {

namespace fs = std::filesystem;

class NamesE2E : public UsersE2E {};

// Every name here is one Linux and the service both take; the bytes of each file are its name.
std::vector<std::string> names_taken() {
  return {
      "angle <b>.txt",
      "pipe|bar.txt",
      "quote\"d.txt",
      " leading blank.txt",
      "trailing blank.txt ",
      "trailing dot.",
      "two  blanks.txt",
      "tab\there.txt",
      "new\nline.txt",
      "percent %41 %2F %.txt",
      "hash #1 & plus+ = ;.txt",
      "query ?.txt",
      "\xC3\xBCn\xC3\xAF c\xC3\xB6"
      "d\xC3\xA9.txt",  // composed accents
      "e\xCC\x81t\xCC\x81"
      "e\xCC\x81.txt",  // combining accents
      "\xF0\x9F\x98\x80 smile.txt",
      "-dash.txt",
      ".hidden",
      "con.txt",
      "..dots",
      std::string(251, 'n') + ".txt",  // 255 bytes
      [] {
        std::string name;
        for (int i = 0; i < 83; ++i) name += "\xE2\x82\xAC";  // 249 bytes of euro signs
        return name + ".txt";
      }(),
  };
}

TEST_F(NamesE2E, NamesWithSpecialCharactersReachTheServiceAsTheyAre) {
  service.add_document("o1", {.name = "a.txt", .content = "a\n"});
  auto agent = start_signed_in();
  ASSERT_TRUE(eventually([&] { return placeholder(org() / "a.txt"); })) << describe();

  std::vector<std::string> names;
  for (const std::string& name : names_taken()) {
    // '?' is one the service refuses: a name holding it stays out of this table's files.
    if (name.find('?') != std::string::npos) continue;
    names.push_back(name);
  }
  fs::create_directories(org() / "Q&A [draft] {1} 'x'");
  write_file(org() / "Q&A [draft] {1} 'x'" / "inside #2.txt", "inside\n");
  for (const std::string& name : names) write_file(org() / name, name);

  ASSERT_TRUE(drive_until(*agent, [&] { return settled(); })) << describe();
  // Another pass changes nothing: each name comes back as the file it was.
  sync_now(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());
  EXPECT_TRUE(settled()) << describe();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto item = service.item_at("o1", "Organisation/" + name);
    ASSERT_TRUE(item) << describe();
    EXPECT_EQ(item->content, name);
    EXPECT_EQ(read_file(org() / name), name);
  }
  const auto ids = document_ids();
  EXPECT_EQ(ids.size(), names.size() + 2) << describe();
  for (const std::string& id : ids) EXPECT_EQ(ids.count(id), 1u) << id;
  EXPECT_EQ(end(*agent).exit_code, 0);
}

// The service's own documents with such names are projected under them, and read as the
// service's bytes.
TEST_F(NamesE2E, ServiceDocumentsWithSpecialNamesAreProjectedUnderThem) {
  std::vector<std::string> names;
  for (const std::string& name : names_taken()) {
    if (name.find('?') != std::string::npos) continue;
    service.add_document("o1", {.name = name, .content = "service: " + name});
    names.push_back(name);
  }
  auto agent = start_signed_in();
  ASSERT_TRUE(drive_until(*agent, [&] { return settled(); })) << describe();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(placeholder(org() / name));
    EXPECT_EQ(read_file(org() / name), "service: " + name);
  }
  EXPECT_TRUE(settled()) << describe();
  EXPECT_EQ(end(*agent).exit_code, 0);
}

// Names holding a character the service does not take (a folder's included, with what it
// holds): each is told once, stays where it is and is never sent; a file made after them goes.
TEST_F(NamesE2E, NamesTheServiceDoesNotTakeStayAndAreNeverSent) {
  service.add_document("o1", {.name = "a.txt", .content = "a\n"});
  auto agent = start_signed_in();
  ASSERT_TRUE(eventually([&] { return placeholder(org() / "a.txt"); })) << describe();
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"colon: here.txt", ":"}, {"back\\slash.txt", "\\"}, {"Folder: two", ":"}};
  write_file(org() / "colon: here.txt", "colon");
  write_file(org() / "back\\slash.txt", "backslash");
  write_file(org() / "Folder: two" / "inside.txt", "inside");
  write_file(org() / "after.txt", "after");
  ASSERT_TRUE(drive_until(*agent, [&] {
    const auto item = service.item_at("o1", "Organisation/after.txt");
    return item && item->content == "after" && queued().empty();
  })) << describe();
  sync_now(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());
  for (const auto& [name, character] : refused) {
    SCOPED_TRACE(name);
    // The log writes a backslash doubled.
    const auto logged_as = [](const std::string& text) {
      std::string out;
      for (const char c : text) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
      return out;
    };
    const std::string told =
        " INFO yavorn_sync::writeback: not synced: the name holds a character the service does "
        "not take path=\"Organisation/" +
        logged_as(name) + "\" character=\"" + logged_as(character) + "\"";
    EXPECT_TRUE(log_shows([&](const std::string& line) { return line == told; })) << describe();
    const auto lines = log_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), told), 1) << describe();
    EXPECT_TRUE(fs::exists(org() / name));
  }
  EXPECT_EQ(read_file(org() / "Folder: two" / "inside.txt"), "inside");
  EXPECT_EQ(service_files(),
            (UserFiles{{"Organisation/a.txt", "a\n"}, {"Organisation/after.txt", "after"}}))
      << describe();
  EXPECT_EQ(end(*agent).exit_code, 0);
}

}  // namespace
}  // namespace yavorn::test
