/*
 * Checks how a root comes to declare the five register columns and how a document's values are put
 * on its placeholder. The tests call the functions directly with a state made in SetUp and never
 * connect the root. Time is passed in as an argument, so the retry interval is crossed without
 * waiting, and injected faults make a registration fail on demand. A fault still present
 * afterwards proves that no registration was tried.
 */
#include <gtest/gtest.h>

#include "callbacks_fixture.h"
#include "host/cloud/placeholders.h"
#include "host/common/faults.h"
#include "platform/cloud_filter.h"
#include "platform/cloud_filter_state.h"
#include "platform/root_columns.h"

namespace yavorn::platform {
namespace {

using namespace std::chrono_literals;
using testing::Logs;
using Instant = RootColumns::Instant;

const Instant kT0 = Instant{} + 10000s;

TEST(RootColumns, RetryScheduleAndDeclaration) {
  RootColumns columns;
  EXPECT_TRUE(columns.needs_declaring("a", kT0));
  // True for a root's first failure and false for a repeat, which is how the caller can tell a new
  // problem from a lasting one.
  EXPECT_TRUE(columns.schedule("a", kT0, 900s));
  EXPECT_FALSE(columns.needs_declaring("a", kT0));
  EXPECT_FALSE(columns.needs_declaring("a", kT0 + 899s));
  // An instant equal to now is due.
  EXPECT_TRUE(columns.needs_declaring("a", kT0 + 900s));
  // The interval is counted from this second failure: due at 1800, so not yet at 1000.
  EXPECT_FALSE(columns.schedule("a", kT0 + 900s, 900s));
  EXPECT_FALSE(columns.needs_declaring("a", kT0 + 1000s));
  // Roots are kept apart by id, so the pending retry of one does not delay another.
  EXPECT_TRUE(columns.needs_declaring("b", kT0));

  // Ends the matter for this root: its pending retry is dropped, and no later instant makes it due
  // again.
  columns.mark_declared("a");
  EXPECT_FALSE(columns.needs_declaring("a", kT0 + 100000s));
  EXPECT_TRUE(columns.retry_at.empty());
  EXPECT_EQ(columns.declared, std::set<std::string>{"a"});
}

class Columns : public testing::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    make_state(1, 1, (dir.path() / "register-column.ico").string());
  }
  void TearDown() override {
    // Faults outlast a test, so one left unused is removed before the base class unregisters the
    // root and before the next test registers its own.
    host::faults::clear();
    PlatformTest::TearDown();
  }

  std::vector<std::int32_t> declared() {
    auto ids = cfapi::syncroot::declared_column_ids(root_id);
    EXPECT_TRUE(ids) << ids.error().display();
    return ids ? *ids : std::vector<std::int32_t>{};
  }

  // The registration of the root as it stood before the columns: `columns` only.
  void register_with(std::vector<cfapi::ColumnDefinition> columns) {
    // Uses the id of the root already registered, so it replaces that root's columns instead of
    // adding a second root.
    ASSERT_TRUE(cfapi::syncroot::register_root(registration(std::move(columns))));
  }
};

TEST_F(Columns, ARootThatDeclaresTheFiveColumnsIsLeftAlone) {
  Logs logs;
  // A registration failure would show if one were tried.
  host::faults::inject("StorageProviderSyncRootManager.Register",
                       static_cast<std::int32_t>(0x80070005u), 1);
  redeclare_columns(*state, root, root_id, registration(), kT0);
  EXPECT_TRUE(state->columns.value.declared.contains(root_id));
  EXPECT_TRUE(logs.lines_with("register").empty());
  // Taking the fault succeeds only if nothing has used it up, so the registration was not even
  // attempted.
  EXPECT_TRUE(host::faults::take("StorageProviderSyncRootManager.Register").has_value());
}

TEST_F(Columns, ARootWithOtherColumnsIsRegisteredAgain) {
  const auto five = register_column_definitions();
  // No columns, the first four only, and all five with the first two swapped. The last case shows
  // that the order counts, not just the set of ids.
  const std::vector<std::vector<cfapi::ColumnDefinition>> before = {
      {},
      {five[0], five[1], five[2], five[3]},
      {five[1], five[0], five[2], five[3], five[4]},
  };
  for (const auto& columns : before) {
    register_with(columns);
    // The previous pass recorded the root as declared. Without a fresh record the next call would
    // see nothing to do and leave the columns as they are.
    state->columns.value = RootColumns{};
    Logs logs;
    redeclare_columns(*state, root, root_id, registration(), kT0);
    EXPECT_EQ(declared(), (std::vector<std::int32_t>{2, 3, 4, 5, 6}));
    EXPECT_TRUE(state->columns.value.declared.contains(root_id));
    EXPECT_EQ(logs.lines_with("sync root registered again, to declare the register columns").size(),
              1u);
  }
}

TEST_F(Columns, AFailedRegistrationIsRetriedAfterNineHundredSeconds) {
  register_with({});
  const auto refuse = [] {
    // The fault, access denied, applies to one registration only, so each step that needs a
    // failure sets it anew.
    host::faults::inject("StorageProviderSyncRootManager.Register",
                         static_cast<std::int32_t>(0x80070005u), 1);
  };
  {
    Logs logs;
    refuse();
    redeclare_columns(*state, root, root_id, registration(), kT0);
    EXPECT_EQ(logs.lines_with("could not register the sync root again to declare the register "
                              "columns; tried again later")
                  .size(),
              1u);
  }
  {
    // Less than 900 seconds later nothing is tried: the fault stays unused.
    Logs logs;
    refuse();
    redeclare_columns(*state, root, root_id, registration(), kT0 + 899s);
    EXPECT_TRUE(logs.lines_with("register").empty());
    EXPECT_TRUE(host::faults::take("StorageProviderSyncRootManager.Register").has_value());
  }
  {
    Logs logs;
    refuse();
    // Exactly 900 seconds later the attempt is due and fails again. Being a repeat, it gets the
    // quieter debug line instead of the first message.
    redeclare_columns(*state, root, root_id, registration(), kT0 + 900s);
    EXPECT_TRUE(logs.lines_with("tried again later").empty());
    const auto debug = logs.lines_with("the register columns are still not declared");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_NE(debug[0].find("DEBUG"), std::string::npos);
  }
  EXPECT_TRUE(declared().empty());
  {
    Logs logs;
    // The second failure at 900 moved the next attempt to 1800. No fault is left by then, so this
    // one succeeds and clears the retry.
    redeclare_columns(*state, root, root_id, registration(), kT0 + 1800s);
    EXPECT_EQ(logs.lines_with("sync root registered again").size(), 1u);
    EXPECT_EQ(declared(), (std::vector<std::int32_t>{2, 3, 4, 5, 6}));
    EXPECT_TRUE(state->columns.value.retry_at.empty());
  }
}

class Stamping : public Columns {
 protected:
  void SetUp() override {
    Columns::SetUp();
    // Puts a file where the state expects the icon. The placeholder gets no row in the store,
    // because the tests build the entry by hand and pass it in.
    yavorn::test::write_file(state->column_icon, "icon");
    make_placeholder("Organisation/doc.pdf", 10,
                     cfapi::FileIdentity::new_identity(kOrg, "d1").encode());
  }

  std::vector<host::ItemProperty> properties() {
    auto props = host::item_properties(full("Organisation/doc.pdf"));
    EXPECT_TRUE(props.has_value());
    return props ? *props : std::vector<host::ItemProperty>{};
  }
};

TEST_F(Stamping, OnlyTheValuesGivenAreWritten) {
  auto entry = entry_for("d1", "Organisation/doc.pdf", 10);
  entry.register_columns = wire::RegisterColumns{
      .document_number = "A-100", .title = {}, .revision = {}, .status = {}, .revision_date = {}};
  ASSERT_TRUE(stamp_register_columns(*state, root, entry));
  // Only the document number was given, so one property with id 2 is written; the empty values
  // leave no property behind.
  EXPECT_EQ(properties(), (std::vector<host::ItemProperty>{{2, "A-100", state->column_icon}}));

  entry.register_columns = wire::RegisterColumns{.document_number = "A-100",
                                                 .title = "Plan",
                                                 .revision = "B",
                                                 .status = "Issued",
                                                 .revision_date = "2024-01-02"};
  ASSERT_TRUE(stamp_register_columns(*state, root, entry));
  const auto props = properties();
  ASSERT_EQ(props.size(), 5u);
  // The ids follow the order of the fields from 2 to 6, so the fifth property is the revision
  // date.
  EXPECT_EQ(props[4], (host::ItemProperty{6, "2024-01-02", state->column_icon}));
}

TEST_F(Stamping, NothingIsStampedWithoutARegisterOrAnIcon) {
  auto entry = entry_for("d1", "Organisation/doc.pdf", 10);
  // An entry without register columns counts as success: there is nothing to show, which is not an
  // error.
  EXPECT_TRUE(stamp_register_columns(*state, root, entry));
  EXPECT_TRUE(properties().empty());

  entry.register_columns = wire::RegisterColumns{
      .document_number = "A-100", .title = {}, .revision = {}, .status = {}, .revision_date = {}};
  // Shares the pools of the fixture's state, which TearDown shuts down, so this one is not shut
  // down itself.
  CloudFilterState bare(state->runtime, "", "", *store, hydrator);
  const auto stamped = stamp_register_columns(bare, root, entry);
  ASSERT_FALSE(stamped);
  EXPECT_EQ(stamped.error().display(), "the register columns have no icon, so nothing is stamped");
  EXPECT_TRUE(properties().empty());

  // A path that steps upwards is refused although values and icon are both present, so an entry
  // cannot direct the stamp to a file elsewhere.
  entry.path = "Organisation/../doc.pdf";
  const auto refused = stamp_register_columns(*state, root, entry);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "illegal engine path Organisation/../doc.pdf");
}

TEST_F(Stamping, OnlyRegisterDocumentsArePushed) {
  const wire::RegisterColumns reg{.document_number = "A-100",
                                  .title = "Plan",
                                  .revision = {},
                                  .status = {},
                                  .revision_date = {}};
  // An adapter with a state of its own, separate from the fixture's, so it is shut down at the end
  // of the test.
  auto adapter = CloudFilter::create(*store, hydrator, "", dir.path() / "data");
  auto folder = entry_for("d1", "Organisation/doc.pdf", 10, wire::EntityType::Folder);
  folder.register_columns = reg;
  // A folder is passed over even when it carries values, and so is the document without values
  // that follows.
  push_register_columns(*adapter, root, folder);
  auto plain = entry_for("d1", "Organisation/doc.pdf", 10);
  push_register_columns(*adapter, root, plain);
  EXPECT_TRUE(properties().empty());

  auto document = entry_for("d1", "Organisation/doc.pdf", 10, wire::EntityType::ProjectDocument);
  document.register_columns = reg;
  push_register_columns(*adapter, root, document);
  // Only the number and the title were given, hence two properties.
  EXPECT_EQ(properties().size(), 2u);
  adapter->shutdown();
}

TEST_F(Stamping, AFailedPushIsLoggedNotPassedOn) {
  // The icon cannot be written under a file, so the adapter has none.
  yavorn::test::write_file(dir.path() / "not-a-folder", "x");
  auto adapter = CloudFilter::create(*store, hydrator, "", dir.path() / "not-a-folder" / "data");
  // A plain document type is enough to get as far as stamping when it carries values, as the
  // logged failure shows.
  auto document = entry_for("d1", "Organisation/doc.pdf", 10);
  document.register_columns = wire::RegisterColumns{
      .document_number = "A-100", .title = {}, .revision = {}, .status = {}, .revision_date = {}};
  // Begins after the adapter is created, so what is logged while its icon fails to be written is
  // not mixed in.
  Logs logs;
  // Returns nothing, so the log line is the only trace of the failure. It has to name both the
  // reason and the entity.
  push_register_columns(*adapter, root, document);
  const auto lines = logs.lines_with(
      "could not show the register's columns on a file; the next change to them pushes them again");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("the register columns have no icon, so nothing is stamped"),
            std::string::npos);
  EXPECT_NE(lines[0].find("entity=\"d1\""), std::string::npos) << lines[0];
  EXPECT_TRUE(properties().empty());
  adapter->shutdown();
}

}  // namespace
}  // namespace yavorn::platform
