// The drive projected by the running agent: the first enumeration (its exact requests, the
// placeholders, the rows, nothing downloaded, one status event) and the service's later
// changes arriving through the change feed on `sync.now`.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/agent_fixture.h"
#include "host/cloud/placeholders.h"
#include "state/store.h"
#include "support/fake_service.h"

namespace yavorn::test {
namespace {

namespace fs = std::filesystem;

// `cat` reads the file as any program would; its bytes come through the agent when they are
// not on disk.
std::string file_text(const fs::path& path) {
  // out[0] is the read end and out[1] the write end. O_CLOEXEC closes both originals when cat
  // starts; the copy that dup2 puts on its standard output does not carry the flag and stays open.
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  // The child leaves through _exit if cat cannot be started, so the test's exit handlers and
  // buffered output do not run a second time.
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execl("/bin/cat", "cat", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[65536];
  // The end of the text is seen when no write end is left open, which is why the parent closed its
  // own copy first; with it open, this loop would wait for ever.
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // The child is waited for after the pipe is drained: with more text than the pipe holds, cat
  // would block on writing while the parent blocked here. The status is not looked at, so a failed
  // cat shows as missing text.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

// Moves on by one character after a match, so overlapping matches count: "aa" is found twice in
// "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++found;
  }
  return found;
}

class ProjectionE2E : public AgentTest {};

TEST_F(ProjectionE2E, TheFirstEnumerationPlacesTheDriveOnlineOnly) {
  service.add_organisation("o1", "Acme");
  const std::string plans = service.add_folder("o1", {.name = "Plans"});
  // The lengths matter below: "hello" is the 5 of the record and the row, "12345678" the 8 of the
  // file size.
  const std::string a =
      service.add_document("o1", {.name = "a.txt", .content = "hello", .parent_id = plans});
  const std::string top = service.add_document("o1", {.name = "top.txt", .content = "12345678"});
  auto agent = start();
  sign_in(*agent);
  // The status event marks the end of a pass, so the requests, files and rows of the first one are
  // complete from here on. Reading it also takes it out of the agent's remaining output.
  const auto status = next_event(*agent, "status");
  ASSERT_FALSE(status.is_null());

  // The first pass's requests: a later pass (a second wake) begins with the list again.
  std::vector<std::string> asked;
  for (const RecordedRequest& request : service.requests()) {
    if (!request.path.starts_with("/api/") || request.method != "GET") continue;
    if (!asked.empty() && request.path == "/api/desktop/sync-engine/organisations") break;
    asked.push_back(request.path + (request.query.empty() ? "" : "?" + request.query));
  }
  // The order is part of the check: the list, the feed without a cursor, the tree, then the feed
  // from a cursor, which can bring in changes made while the tree was being listed.
  ASSERT_EQ(asked.size(), 4u) << ::testing::PrintToString(asked);
  EXPECT_EQ(asked[0], "/api/desktop/sync-engine/organisations");
  EXPECT_EQ(asked[1], "/api/o1/drive/delta?limit=500");
  EXPECT_EQ(asked[2], "/api/o1/drive/tree?limit=500");
  // The cursor's value is not fixed by the test, so just the text around it is compared.
  EXPECT_TRUE(asked[3].starts_with("/api/o1/drive/delta?cursor=")) << asked[3];
  EXPECT_TRUE(asked[3].ends_with("&limit=500")) << asked[3];

  const fs::path root = roots / "Acme";
  const auto file = host::read_record((root / "Organisation/Plans/a.txt").string());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->kind, host::RecordKind::Placeholder);
  // An online-only file: it reports its full length of 5 bytes while none of them are on disk.
  EXPECT_FALSE(file->full);
  EXPECT_EQ(file->on_disk_size, 0u);
  EXPECT_EQ(file->logical_size, 5u);
  const auto identity = host::read_identity((root / "Organisation/Plans/a.txt").string());
  ASSERT_TRUE(identity);
  // The identity ties the file to the service by id, not by name. Its parts are split by "|", and
  // the third is empty for this document.
  EXPECT_EQ(std::string(identity->begin(), identity->end()), "yavorn1|o1||" + a);
  EXPECT_EQ(fs::file_size(root / "Organisation/top.txt"), 8u);
  // The folder is there although the test adds no project.
  EXPECT_TRUE(fs::is_directory(root / "Projects"));

  // Checked after the sizes and records were read, so looking at a placeholder must not fetch its
  // content either.
  EXPECT_EQ(service.request_count("GET", "/content/.*"), 0u) << "nothing was downloaded";
  EXPECT_EQ(service.request_count("GET", "/api/o1/drive/documents/.*"), 0u);

  const ProcessResult ended = stop(*agent);
  EXPECT_EQ(ended.exit_code, 0);
  // One status event per pass: none beyond the first but for a later pass.
  const std::size_t passes = service.request_count("GET", "/api/desktop/sync-engine/organisations");
  // The first event was already taken by next_event, hence one less than the passes: two passes
  // leave one event in the output.
  EXPECT_EQ(count(ended.out, R"("event":"status")"), passes - 1) << ended.out;

  state::Store store = open_store();
  auto rows = store.entries("o1");
  ASSERT_TRUE(rows);
  // The fixed folders Organisation and Projects have no rows. The order is not a plain sort by
  // path, which would put Plans/a.txt ahead of top.txt; a folder does come before what it holds.
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].path, "Organisation/Plans");
  EXPECT_EQ((*rows)[1].path, "Organisation/top.txt");
  EXPECT_EQ((*rows)[1].entity_id, top);
  EXPECT_EQ((*rows)[2].path, "Organisation/Plans/a.txt");
  EXPECT_EQ((*rows)[2].size, 5);
  const auto organisation = store.organisation("o1");
  ASSERT_TRUE(organisation && *organisation);
  EXPECT_EQ((*organisation)->root_path, root.string());
  // The stored cursor has caught up with the service, so the next pass can ask for changes alone.
  EXPECT_EQ((*organisation)->cursor, service.current_cursor("o1"));
  EXPECT_TRUE((*organisation)->last_enumerated_at.has_value());
  EXPECT_EQ((*organisation)->withdrawn, std::nullopt);
}

TEST_F(ProjectionE2E, TheServicesChangesArriveThroughTheFeed) {
  if (::geteuid() != 0) GTEST_SKIP() << "reads by other programs need fanotify (root)";
  service.add_organisation("o1", "Acme");
  // A has a document and a subfolder with its own document, so that moving A into B later has to
  // carry two levels along.
  const std::string a = service.add_folder("o1", {.name = "A"});
  const std::string b = service.add_folder("o1", {.name = "B"});
  const std::string inner =
      service.add_document("o1", {.name = "in.txt", .content = "inner", .parent_id = a});
  const std::string deep = service.add_folder("o1", {.name = "Deep", .parent_id = a});
  service.add_document("o1", {.name = "deeper.txt", .content = "deeper", .parent_id = deep});
  const std::string renamed = service.add_document("o1", {.name = "old name.txt", .content = "r"});
  const std::string moved = service.add_document("o1", {.name = "moved.txt", .content = "m"});
  const std::string gone = service.add_document("o1", {.name = "gone.txt", .content = "g"});
  const std::string clean = service.add_document("o1", {.name = "clean.txt", .content = "v1"});
  const std::string edited = service.add_document("o1", {.name = "edited.txt", .content = "v1"});
  auto agent = start();
  sign_in(*agent);
  ASSERT_FALSE(next_event(*agent, "status").is_null());

  const fs::path folder = roots / "Acme" / "Organisation";
  // Reading brings the bytes of both files to disk. The service's later change then meets an
  // unedited full copy in clean.txt and, after the write below, a local edit in edited.txt.
  ASSERT_EQ(file_text(folder / "clean.txt"), "v1");
  ASSERT_EQ(file_text(folder / "edited.txt"), "v1");
  ASSERT_TRUE(host::read_record((folder / "clean.txt").string())->full);
  { std::ofstream(folder / "edited.txt", std::ios::trunc) << "edited on this computer"; }

  service.rename("o1", FakeKind::Document, renamed, "new name.txt");
  service.move("o1", FakeKind::Document, moved, b);
  service.remove("o1", FakeKind::Document, gone);
  service.move("o1", FakeKind::Folder, a, b);
  service.set_content("o1", FakeKind::Document, clean, "version two");
  service.set_content("o1", FakeKind::Document, edited, "the service's v2");
  // From here the request counts cover the feed pass alone, without the first enumeration and the
  // downloads above.
  service.clear_log();

  ASSERT_EQ(ask(*agent, R"({"id":"w","cmd":"sync.now"})"),
            R"({"id":"w","ok":true,"result":{"woken":true}})");
  // The reply to sync.now says just that the agent was woken. The files are looked at after this
  // event, as before it the changes may still be under way.
  ASSERT_FALSE(next_event(*agent, "status").is_null());

  EXPECT_TRUE(fs::exists(folder / "new name.txt"));
  EXPECT_FALSE(fs::exists(folder / "old name.txt"));
  EXPECT_TRUE(fs::exists(folder / "B/moved.txt"));
  EXPECT_FALSE(fs::exists(folder / "gone.txt"));
  EXPECT_TRUE(fs::exists(folder / "B/A/in.txt"));
  EXPECT_TRUE(fs::exists(folder / "B/A/Deep/deeper.txt"));
  EXPECT_FALSE(fs::exists(folder / "A"));

  // The unedited file lost its old bytes and reads the new ones; the edited one is untouched.
  const auto dehydrated = host::read_record((folder / "clean.txt").string());
  ASSERT_TRUE(dehydrated);
  EXPECT_FALSE(dehydrated->full);
  // "version two" has 11 bytes: the new length is already shown although the content has not been
  // fetched.
  EXPECT_EQ(dehydrated->logical_size, 11u);
  EXPECT_EQ(read_file(folder / "edited.txt"), "edited on this computer");

  // The moved folder's children were not asked for one by one.
  EXPECT_EQ(service.request_count("GET", "/api/o1/drive/folders/.*"), 1u);
  // Five documents changed but four are asked for: the renamed, the moved and the two with new
  // content. The removed one needs no details, and in.txt and deeper.txt follow their folder.
  EXPECT_EQ(service.request_count("GET", "/api/o1/drive/documents/.*"), 4u);
  EXPECT_EQ(service.request_count("GET", "/api/o1/drive/tree"), 0u);

  // This read fetches the new content, as the old bytes were dropped.
  EXPECT_EQ(file_text(folder / "clean.txt"), "version two");
  EXPECT_EQ(stop(*agent).exit_code, 0);
  EXPECT_TRUE(
      logged("the server's change waits: this computer changed the file too, and the "
             "write-back decides"))
      << ::testing::PrintToString(log_lines());
  // Both sides changed edited.txt, so neither version may silently replace the other.
  EXPECT_TRUE(logged("verdict=\"ConflictCopy\""));

  state::Store store = open_store();
  // Looks a row up by its service id, which stays the same through renames and moves. A missing
  // row fails here and gives an empty path, so the comparison fails too instead of reading an
  // absent row.
  const auto row_of = [&](const std::string& id) {
    auto row = store.entry("o1", id);
    EXPECT_TRUE(row && *row) << id;
    return row && *row ? (*row)->path : std::string();
  };
  // This document was not changed itself; its stored path had to be rewritten because folder A
  // moved.
  EXPECT_EQ(row_of(inner), "Organisation/B/A/in.txt");
  EXPECT_EQ(row_of(renamed), "Organisation/new name.txt");
  EXPECT_EQ(row_of(moved), "Organisation/B/moved.txt");
  auto gone_row = store.entry("o1", gone);
  // The lookup itself must succeed; the empty optional inside then means the row is gone.
  ASSERT_TRUE(gone_row);
  EXPECT_FALSE(*gone_row);
  auto edited_row = store.entry("o1", edited);
  ASSERT_TRUE(edited_row && *edited_row);
  // "the service's v2" has 16 bytes and the local text 23, so the row holds the service's size
  // while the disk keeps the local edit.
  EXPECT_EQ((*edited_row)->size, 16) << "the service's state is recorded";
}

}  // namespace
}  // namespace yavorn::test
