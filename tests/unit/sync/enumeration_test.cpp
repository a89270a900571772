// The full listing of a drive: what it asks the service, what it places and records, and the
// listings that must not be applied or must end.
#include "sync/enumeration.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <span>
#include <thread>

#include <nlohmann/json.hpp>

#include "cfapi/identity.h"
#include "host/cloud/placeholders.h"
#include "host/files/read_marks.h"
#include "host/reads/reopen.h"

#include "unit/sync/creation_counting_platform.h"
#include "unit/sync/statement_count.h"
#include "unit/sync/sync_fixture.h"

namespace yavorn::sync {
namespace {

using test::FakeKind;
using testing::SyncTest;

TEST(Placeable, Cases) {
  struct Case {
    const char* what;
    std::string path;
    std::string name;
    std::string entity;
    std::optional<std::string> project;
    bool placeable;
  };
  const std::string long_id(4090, 'x');
  const Case cases[] = {
      {"a document", "Organisation/A/b.txt", "b.txt", "d1", std::nullopt, true},
      {"a project document", "Projects/P/r.pdf", "r.pdf", "d2", "p1", true},
      {"empty", "", "", "d1", std::nullopt, false},
      {"outside the fixed folders", "Other/b.txt", "b.txt", "d1", std::nullopt, false},
      {"the fixed folder alone", "Organisation", "Organisation", "d1", std::nullopt, false},
      {"a parent step", "Organisation/../b.txt", "b.txt", "d1", std::nullopt, false},
      {"a dot", "Organisation/./b.txt", "b.txt", "d1", std::nullopt, false},
      {"an empty component", "Organisation//b.txt", "b.txt", "d1", std::nullopt, false},
      {"a trailing slash", "Organisation/b.txt/", "b.txt", "d1", std::nullopt, false},
      {"a colon", "Organisation/a:b.txt", "a:b.txt", "d1", std::nullopt, false},
      {"a backslash", "Organisation/..\\b.txt", "..\\b.txt", "d1", std::nullopt, false},
      {"a NUL", std::string("Organisation/a\0b", 16), std::string("a\0b", 3), "d1", std::nullopt,
       false},
      {"a name that is not the last component", "Organisation/A/b.txt", "c.txt", "d1", std::nullopt,
       false},
      {"a bar in the id", "Organisation/b.txt", "b.txt", "d|1", std::nullopt, false},
      {"a bar in the project", "Projects/P/b.txt", "b.txt", "d1", "p|1", false},
      {"a slash in the id", "Organisation/b.txt", "b.txt", "a/b", std::nullopt, false},
      {"an id too long for the identity", "Organisation/b.txt", "b.txt", long_id, std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    state::EntryRow row;
    row.organisation_id = "o1";
    row.entity_type = c.project ? state::EntityType::ProjectDocument : state::EntityType::Document;
    row.entity_id = c.entity;
    row.project_id = c.project;
    row.path = c.path;
    row.name = c.name;
    EXPECT_EQ(placeable(row), c.placeable) << c.what;
  }
  state::EntryRow inbox;
  inbox.organisation_id = "o1";
  inbox.entity_type = state::EntityType::ProjectInbox;
  inbox.entity_id = "p1:inbox";
  inbox.project_id = "p1";
  inbox.path = "Projects/P/Inbox";
  inbox.name = "Inbox";
  EXPECT_TRUE(placeable(inbox)) << "an inbox's own suffix";
}

class Enumeration : public SyncTest {};

TEST_F(Enumeration, AFirstPassListsThePlacesAndRecordsWithoutDownloading) {
  organisation("o1", "Acme");
  const std::string folder = service.add_folder("o1", {.name = "Plans"});
  const std::string doc =
      service.add_document("o1", {.name = "a.txt", .content = "hello", .parent_id = folder});
  const std::string top = service.add_document("o1", {.name = "top.txt", .content = "12345678"});

  cfapi::test_support::LogCapture log;
  auto passed = pass("o1");
  ASSERT_TRUE(passed) << passed.error().display();
  EXPECT_TRUE(passed->enumerated);
  EXPECT_TRUE(passed->swept);
  EXPECT_EQ(passed->created, 3u);
  EXPECT_EQ(passed->failed, 0u);
  // The opening delta page, one tree page, one polled page.
  EXPECT_EQ(passed->pages, 3u);

  const auto requests = service.requests();
  std::vector<std::string> asked;
  for (const auto& request : requests) {
    if (request.path.starts_with("/api/o1/")) asked.push_back(request.path + "?" + request.query);
  }
  const std::string cursor = *(*store->organisation("o1"))->cursor;
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], "/api/o1/drive/delta?limit=500");
  EXPECT_EQ(asked[1], "/api/o1/drive/tree?limit=500");
  EXPECT_TRUE(asked[2].starts_with("/api/o1/drive/delta?cursor=")) << asked[2];

  const auto root = root_of("Acme");
  const auto a = root / "Organisation" / "Plans" / "a.txt";
  ASSERT_TRUE(std::filesystem::exists(a));
  EXPECT_EQ(std::filesystem::file_size(a), 5u);
  const auto a_state = placeholder_state(a);
  EXPECT_TRUE(a_state.is_placeholder);
  EXPECT_FALSE(a_state.full) << "nothing was downloaded";
  EXPECT_EQ(service.request_count("GET", "/api/o1/drive/documents/.*/read"), 0u);
  EXPECT_EQ(std::filesystem::file_size(root / "Organisation" / "top.txt"), 8u);

  const auto recorded = row("o1", doc);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->path, "Organisation/Plans/a.txt");
  EXPECT_EQ(recorded->size, 5);
  ASSERT_TRUE(row("o1", top));
  const auto org = *store->organisation("o1");
  EXPECT_EQ(org->root_path, root.string());
  EXPECT_TRUE(org->last_enumerated_at.has_value());
  EXPECT_EQ(log.lines_with("full enumeration").size(), 1u);
  (void)cursor;
}

// A listing can name an entity twice (moved on the service between two of its pages). Its
// second row is applied as that entity's move once its first is written: one placeholder, at
// its last place, never a second one beside the first.
TEST_F(Enumeration, AnEntityListedTwiceEndsAsOnePlaceholderAtItsLastPlace) {
  organisation("o1", "Acme");
  const std::string folder = service.add_folder("o1", {.name = "Plans"});
  const std::string doc =
      service.add_document("o1", {.name = "a.txt", .content = "hello", .parent_id = folder});
  service.add_document("o1", {.name = "b.txt", .content = "bee", .parent_id = folder});
  service.rewrite_answers("GET", "/api/o1/drive/tree", [&](nlohmann::json& page) {
    for (const nlohmann::json& entry : page["entries"]) {
      if (entry["entityId"] != doc) continue;
      nlohmann::json again = entry;
      std::string path = again["path"];
      path = path.substr(0, path.rfind('/') + 1) + "moved.txt";
      again["path"] = path;
      again["name"] = "moved.txt";
      page["entries"].push_back(again);
      return;
    }
  });

  auto passed = pass("o1");
  ASSERT_TRUE(passed) << passed.error().display();
  const auto plans = root_of("Acme") / "Organisation" / "Plans";
  EXPECT_FALSE(std::filesystem::exists(plans / "a.txt"));
  EXPECT_TRUE(std::filesystem::exists(plans / "moved.txt"));
  EXPECT_TRUE(std::filesystem::exists(plans / "b.txt"));
  const auto recorded = row("o1", doc);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->path, "Organisation/Plans/moved.txt");
}

// The new files and folders of a listing, of whichever folders, are made in one batched
// creation whose read marks go in one request, with what follows each creation as before: the
// same rows, summary, log lines and tree as a listing whose items are made one by one.
TEST_F(Enumeration, ThePagesNewFilesAreMadeTogetherWithTheSameEffectsAsOneByOne) {
  const auto project = [&](const std::string& org, const std::string& name,
                           bool batched) -> testing::CountedPass {
    organisation(org, name);
    const std::string plans = service.add_folder(org, {.name = "Plans"});
    const std::string sub = service.add_folder(org, {.name = "Sub", .parent_id = plans});
    const std::string other = service.add_folder(org, {.name = "Other"});
    for (int i = 0; i < 10; ++i) {
      service.add_document(org, {.name = "a" + std::to_string(i) + ".txt",
                                 .content = std::string(static_cast<std::size_t>(i + 1), 'x'),
                                 .parent_id = plans});
    }
    for (int i = 0; i < 3; ++i) {
      service.add_document(
          org, {.name = "s" + std::to_string(i) + ".txt", .content = "s", .parent_id = sub});
      service.add_document(
          org, {.name = "k" + std::to_string(i) + ".txt", .content = "kk", .parent_id = other});
    }
    service.add_document(org, {.name = "top.txt", .content = "top"});
    service.add_document(org, {.name = "empty.txt", .content = ""});

    return counted_pass(org, name, batched);
  };
  const testing::CountedPass batched = project("o1", "Acme", true);
  const testing::CountedPass one_by_one = project("o2", "Beta", false);

  EXPECT_EQ(batched.summary, one_by_one.summary);
  EXPECT_EQ(batched.summary.created, 21u);
  EXPECT_EQ(batched.summary.failed, 0u);
  EXPECT_EQ(batched.rows, one_by_one.rows);
  EXPECT_EQ(batched.lines, one_by_one.lines);
  EXPECT_EQ(batched.tree, one_by_one.tree);
  const auto reached = std::ranges::count_if(batched.lines, [](const std::string& line) {
    return line.find("the server's change reached the disk") != std::string::npos;
  });
  EXPECT_EQ(static_cast<std::uint64_t>(reached), batched.summary.created);

  // Batched: nothing made one by one; every new item of the listing in one call, and the marks
  // of its 17 incomplete files, of four folders, in one request.
  EXPECT_TRUE(batched.singles.empty());
  EXPECT_EQ(batched.batches, std::vector<std::size_t>{21});
  EXPECT_EQ(batched.mark_requests, std::vector<std::size_t>{17});
  // One by one: every item through its own creation, each file's mark its own request.
  EXPECT_TRUE(one_by_one.batches.empty());
  EXPECT_EQ(one_by_one.singles.size(), 21u);
  EXPECT_EQ(one_by_one.mark_requests, std::vector<std::size_t>(17, 1));
  for (const int i : {0, 9}) {
    const auto file =
        root_of("Acme") / "Organisation" / "Plans" / ("a" + std::to_string(i) + ".txt");
    EXPECT_EQ(read_as_program(file), std::string(static_cast<std::size_t>(i + 1), 'x'));
  }
}

TEST_F(Enumeration, WhatTheListingNoLongerHoldsGoesDeepestFirstAndRoutesStay) {
  organisation("o1", "Acme");
  const std::string a = service.add_folder("o1", {.name = "A"});
  const std::string b = service.add_folder("o1", {.name = "B", .parent_id = a});
  const std::string c =
      service.add_document("o1", {.name = "c.txt", .content = "c", .parent_id = b});
  const std::string gone =
      service.add_document("o1", {.name = "gone.txt", .content = "g", .parent_id = a});
  ASSERT_TRUE(pass("o1"));
  ASSERT_TRUE(std::filesystem::exists(root_of("Acme") / "Organisation/A/gone.txt"));

  // The service no longer lists A itself (only what is inside it) nor gone.txt.
  service.remove("o1", FakeKind::Document, gone);
  service.rewrite_answers("GET", "/api/o1/drive/tree", [a](nlohmann::json& body) {
    auto& entries = body["entries"];
    for (auto it = entries.begin(); it != entries.end();) {
      it = (*it)["entityId"] == a ? entries.erase(it) : it + 1;
    }
  });
  ASSERT_TRUE(store->set_cursor("o1", std::nullopt));
  cfapi::test_support::LogCapture log;
  auto passed = pass("o1");
  ASSERT_TRUE(passed) << passed.error().display();
  EXPECT_EQ(passed->deleted, 1u);
  EXPECT_FALSE(std::filesystem::exists(root_of("Acme") / "Organisation/A/gone.txt"));
  EXPECT_FALSE(row("o1", a)) << "only the route's row goes";
  EXPECT_TRUE(std::filesystem::exists(root_of("Acme") / "Organisation/A/B/c.txt"));
  EXPECT_TRUE(row("o1", c));
  EXPECT_EQ(log.lines_with("a folder this computer may now only pass through").size(), 1u);
}

TEST_F(Enumeration, ARepeatingTreeCursorFailsTheEnumerationWithNothingApplied) {
  organisation("o1", "Acme");
  const std::string doc = service.add_document("o1", {.name = "a.txt", .content = "a"});
  const nlohmann::json page = {{"entries",
                                {{{"entityType", "document"},
                                  {"entityId", doc},
                                  {"path", "Organisation/a.txt"},
                                  {"name", "a.txt"},
                                  {"size", 1},
                                  {"readOnly", false}}}},
                               {"cursor", "again"}};
  // Bounded, so a listing that never ends fails rather than hangs.
  service.inject("GET", "/api/o1/drive/tree", test::FakeFault::answer(200, page.dump()), 20);
  auto passed = pass("o1");
  ASSERT_FALSE(passed);
  EXPECT_NE(passed.error().display().find("repeats its page cursor"), std::string::npos)
      << passed.error().display();
  EXPECT_FALSE(std::filesystem::exists(root_of("Acme") / "Organisation/a.txt"));
  auto rows = store->entries("o1");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ((*store->organisation("o1"))->cursor, std::nullopt);
}

TEST_F(Enumeration, AnItemThatCannotBePlacedIsLeftOutWithOneWarning) {
  organisation("o1", "Acme");
  const std::string good = service.add_document("o1", {.name = "good.txt", .content = "g"});
  const std::string bad = service.add_document("o1", {.name = "bad.txt", .content = "b"});
  service.rewrite_answers("GET", "/api/o1/drive/tree", [bad](nlohmann::json& body) {
    for (auto& entry : body["entries"]) {
      if (entry["entityId"] == bad) entry["path"] = "Organisation/../../escape.txt";
    }
  });
  cfapi::test_support::LogCapture log;
  auto passed = pass("o1");
  ASSERT_TRUE(passed) << passed.error().display();
  EXPECT_EQ(passed->failed, 0u);
  EXPECT_TRUE(row("o1", good));
  EXPECT_FALSE(row("o1", bad));
  EXPECT_FALSE(std::filesystem::exists(dir / "escape.txt"));
  const auto warned =
      log.lines_with("the server listed an item that cannot be placed on this computer; left out");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find(bad), std::string::npos);
}

TEST_F(Enumeration, AFileReplacedInOnePageAtAPinnedPathKeepsThePin) {
  organisation("o1", "Acme");
  const std::string old_doc = service.add_document("o1", {.name = "plan.txt", .content = "one"});
  ASSERT_TRUE(pass("o1"));
  // Pinned as the user pins: the pin on disk and in the row, the bytes fetched on the pool.
  // Pinning only the row would race with the watcher, which records the disk's pin.
  ASSERT_TRUE(platform->set_pinned({"o1", "Acme", root_of("Acme")}, "Organisation/plan.txt", true));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto pinned = row("o1", old_doc);
    if (pinned && pinned->local_state == state::LocalState::Pinned) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the pinned file was never fetched";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  service.remove("o1", FakeKind::Document, old_doc);
  const std::string new_doc = service.add_document("o1", {.name = "plan.txt", .content = "two"});
  // One page of the feed holds both: the removal goes first, the new file keeps the pin.
  cfapi::test_support::LogCapture log;
  auto passed = pass("o1");
  ASSERT_TRUE(passed) << passed.error().display();
  const auto replaced = row("o1", new_doc);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->pinned);
  EXPECT_FALSE(row("o1", old_doc));
  EXPECT_EQ(log.lines_with("kept the pin on a file the server replaced").size(), 1u);
  EXPECT_EQ(placeholder_state(root_of("Acme") / "Organisation/plan.txt").pin,
            host::CF_PIN_STATE_PINNED);
}

TEST_F(Enumeration, FailedItemsAskForTheNextEnumerationOnlyAfterAWait) {
  organisation("o1", "Acme");
  service.add_document("o1", {.name = "a.txt", .content = "a"});
  // The placeholder of the one item cannot be made (an access failure of the disk).
  host::sim::inject_fault("CfCreatePlaceholders", static_cast<std::int32_t>(0x80070005u), 1);
  auto first = pass("o1");
  host::sim::clear_faults();
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->failed, 1u);
  const auto org = *store->organisation("o1");
  EXPECT_EQ(org->last_enumerated_at, std::nullopt);
  EXPECT_TRUE(org->cursor.has_value());

  // The next pass polls only; after the wait the enumeration runs again.
  auto second = pass("o1");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->enumerated);
  monotonic += std::chrono::seconds(300);
  auto third = pass("o1");
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->enumerated);
}

// A listing's items are looked up a page at a time, with one question per page about the
// queued deletes: none queued, no item asks about its own; one queued, every new or changed
// item does, and the delete of a folder the service now has something new in is dropped and
// its path handed back, while an untouched item's delete stays.
TEST_F(Enumeration, APagesRowsAndQueuedDeletesAreAskedForOnceAPage) {
  struct Case {
    const char* what;
    bool queue_deletes;
  };
  const Case cases[] = {{"nothing queued", false}, {"deletes queued", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string org = "o" + std::to_string(++n);
    organisation(org, "Drive" + std::to_string(n));
    const std::string folder = service.add_folder(org, {.name = "A"});
    const std::string kept = service.add_document(org, {.name = "kept.txt", .content = "k"});
    ASSERT_TRUE(pass(org));
    if (c.queue_deletes) {
      for (const std::string& entity : {folder, kept}) {
        ASSERT_TRUE(store->enqueue_pending_op(
            org, "delete", nlohmann::json{{"kind", "delete"}, {"entity_id", entity}}.dump()));
      }
    }
    (void)platform->take_handed_paths(org);
    constexpr int kNew = 12;
    for (int i = 0; i < kNew; ++i) {
      service.add_document(
          org, {.name = "n" + std::to_string(i) + ".txt", .content = "new", .parent_id = folder});
    }
    ASSERT_TRUE(store->set_cursor(org, std::nullopt));
    // Two pages of the listing's rows, of five placed items each and the rest.
    context->settings.tree_page_size = 5;

    const testing::StatementCount count(
        *store, {std::string(state::ENTRY_SELECT) + " " + std::string(state::ENTRY_BY_ID_CLAUSE),
                 "AND entity_id IN (?2", "p.kind = 'delete' AND (e.entity_id = ?2",
                 "FROM pending_op WHERE organisation_id = ?1 AND kind = 'delete')"});
    auto passed = pass(org);
    ASSERT_TRUE(passed) << passed.error().display();
    EXPECT_EQ(passed->created, static_cast<std::uint64_t>(kNew));
    // The two known items and the twelve new ones: three pages of rows.
    const std::size_t pages = 3;
    EXPECT_EQ(count.of(0), 2u) << "only the rows that exist are read one by one";
    EXPECT_EQ(count.of(1), pages) << "the rows of a page are looked up together";
    EXPECT_EQ(count.of(3), pages) << "the queue is asked once a page";
    EXPECT_EQ(count.of(2), c.queue_deletes ? static_cast<std::size_t>(kNew) : 0u);

    auto queued = store->pending_ops(org);
    ASSERT_TRUE(queued);
    const auto handed = platform->take_handed_paths(org);
    if (c.queue_deletes) {
      ASSERT_EQ(queued->size(), 1u) << "the folder's delete went, the untouched file's stayed";
      EXPECT_NE(queued->front().payload.find(kept), std::string::npos);
      EXPECT_NE(std::ranges::find(handed, std::string("Organisation/A")), handed.end());
    } else {
      EXPECT_TRUE(queued->empty());
    }
    EXPECT_EQ(std::ranges::find(handed, std::string("Organisation/kept.txt")), handed.end());
    context->settings.tree_page_size = 500;
  }
}

// The handles of the files a page of rows marked are stored as the page ends, not held until
// the pass is over: a first projection does not hold one per file it made, and a pass stopped
// in its middle leaves the finished pages' files named in the store.
TEST_F(Enumeration, TheHandlesOfAPagesMarkedFilesAreStoredAsThePageEnds) {
  host::read_marks::install(+[](int, std::uint32_t mode) { return mode; });
  host::reopen::keep_handles();
  struct Uninstall {
    ~Uninstall() {
      host::read_marks::install_observer(nullptr);
      host::read_marks::install(nullptr);
      (void)host::reopen::take_unsaved();
    }
  } uninstall;
  organisation("o1", "Acme");
  const std::string later = service.add_document("o1", {.name = "z.txt", .content = "z"});
  ASSERT_TRUE(pass("o1"));
  std::vector<std::string> made;
  for (int i = 0; i < 6; ++i) {
    made.push_back(
        service.add_document("o1", {.name = "a" + std::to_string(i) + ".txt", .content = "a"}));
  }
  service.set_content("o1", FakeKind::Document, later, "z, changed");
  ASSERT_TRUE(store->set_cursor("o1", std::nullopt));
  // The new files fill the first page; the changed one is updated in the second.
  context->settings.tree_page_size = 5;
  std::optional<std::size_t> stored_before_update;
  context->before_update = [&](const state::EntryRow&) {
    std::size_t stored = 0;
    for (const std::string& id : made) {
      auto handle = store->marked_handle("o1", id);
      EXPECT_TRUE(handle);
      if (handle && *handle) ++stored;
    }
    stored_before_update = stored;
  };
  auto passed = pass("o1");
  context->before_update = nullptr;
  context->settings.tree_page_size = 500;
  ASSERT_TRUE(passed) << passed.error().display();
  EXPECT_EQ(passed->created, made.size());
  ASSERT_TRUE(stored_before_update) << "the changed file was not updated";
  EXPECT_EQ(*stored_before_update, 5u) << "the first page's handles were not stored as it ended";
  for (const std::string& id : made) {
    auto handle = store->marked_handle("o1", id);
    ASSERT_TRUE(handle);
    EXPECT_TRUE(*handle) << id;
    const auto identity = cfapi::FileIdentity::new_identity("o1", id).encode();
    EXPECT_FALSE(host::reopen::kept_handle(
        std::string_view(reinterpret_cast<const char*>(identity.data()), identity.size())))
        << "still in memory once stored";
  }
}

// The same listing applied in pages of any size, stretches of its items looked up together,
// gives the same rows, summary, log lines and tree: known items unchanged, changed and moved,
// new files and folders, an entity listed twice and an item that cannot be placed, whichever
// page or stretch each falls in.
TEST_F(Enumeration, APageMixingKnownAndNewItemsGivesTheSameEffectsInPagesOfAnySize) {
  struct Outcome {
    PassSummary summary;
    std::vector<state::EntryRow> rows;
    std::vector<std::string> lines;
    std::vector<std::string> tree;
  };
  const auto project = [&](const std::string& org, const std::string& name,
                           std::uint64_t page_size) {
    Outcome out;
    organisation(org, name);
    const std::string plans = service.add_folder(org, {.name = "Plans"});
    const std::string sub = service.add_folder(org, {.name = "Sub", .parent_id = plans});
    service.add_document(org, {.name = "same.txt", .content = "s", .parent_id = plans});
    const std::string changed =
        service.add_document(org, {.name = "changed.txt", .content = "c", .parent_id = plans});
    const std::string moved =
        service.add_document(org, {.name = "moved.txt", .content = "m", .parent_id = plans});
    EXPECT_TRUE(pass(org));

    service.set_content(org, FakeKind::Document, changed, "changed again");
    service.move(org, FakeKind::Document, moved, sub);
    const std::string fresh = service.add_folder(org, {.name = "Fresh", .parent_id = plans});
    for (int i = 0; i < 4; ++i) {
      service.add_document(org, {.name = "f" + std::to_string(i) + ".txt",
                                 .content = std::string(static_cast<std::size_t>(i + 1), 'f'),
                                 .parent_id = i % 2 == 0 ? fresh : sub});
    }
    const std::string twice =
        service.add_document(org, {.name = "twice.txt", .content = "t", .parent_id = fresh});
    const std::string bad = service.add_document(org, {.name = "bad.txt", .content = "b"});
    service.rewrite_answers("GET", "/api/" + org + "/drive/tree",
                            [twice, bad](nlohmann::json& page) {
                              nlohmann::json again;
                              for (nlohmann::json& entry : page["entries"]) {
                                if (entry["entityId"] == bad)
                                  entry["path"] = "Organisation/../bad.txt";
                                if (entry["entityId"] == twice) {
                                  again = entry;
                                  again["path"] = std::string(entry["path"]) + ".2";
                                  again["name"] = "twice.txt.2";
                                }
                              }
                              if (!again.is_null()) page["entries"].push_back(again);
                            });
    EXPECT_TRUE(store->set_cursor(org, std::nullopt));
    context->settings.tree_page_size = page_size;
    {
      cfapi::test_support::LogCapture log;
      auto passed = pass(org);
      EXPECT_TRUE(passed) << passed.error().display();
      if (passed) out.summary = *passed;
      out.lines = log.lines_with("yavorn_sync::sync");
    }
    context->settings.tree_page_size = 500;
    service.clear_rewrites();
    out.tree = testing::tree_of(root_of(name));
    auto rows = store->entries(org);
    EXPECT_TRUE(rows);
    if (rows) out.rows = *rows;
    testing::without_ids(out.rows, out.lines, {org, name, bad});
    out.summary.organisation.clear();
    // The listing's own pages differ with the page size, nothing else.
    out.summary.pages = 0;
    return out;
  };
  const Outcome whole = project("o1", "Acme", 500);
  EXPECT_EQ(whole.summary.created, 6u);
  // The changed file, and the moved one, whose time the move changed.
  EXPECT_EQ(whole.summary.updated, 2u);
  EXPECT_EQ(whole.summary.moved, 2u);
  EXPECT_EQ(whole.summary.failed, 0u);
  const std::uint64_t sizes[] = {1, 2, 3};
  int n = 1;
  for (const std::uint64_t size : sizes) {
    SCOPED_TRACE(size);
    ++n;
    const Outcome paged = project("o" + std::to_string(n), "Drive" + std::to_string(n), size);
    EXPECT_EQ(paged.summary, whole.summary);
    EXPECT_EQ(paged.rows, whole.rows);
    EXPECT_EQ(paged.lines, whole.lines);
    EXPECT_EQ(paged.tree, whole.tree);
  }
}

}  // namespace
}  // namespace yavorn::sync
