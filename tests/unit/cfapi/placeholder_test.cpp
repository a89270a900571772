// Placeholder operations of the binding, run against the host under a registered root: what
// each operation leaves on the item, the call each failure names, and the two rules that
// hold throughout (no operation hydrates by itself; a lifted read-only attribute comes back).
#include "cfapi/placeholder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cfapi/connection.h"
#include "cfapi/identity.h"
#include "host/beneath/by_folder.h"
#include "host/cloud/placeholders.h"
#include "host/common/codes.h"
#include "host/common/faults.h"
#include "host/files/fs.h"
#include "host/files/hydrate_hook.h"
#include "host/files/security.h"
#include "log_capture.h"
#include "support/sim.h"
#include "unit/host/root_fixture.h"

namespace yavorn::cfapi {
namespace {

namespace fs = host::fs;
using host::test_support::bytes_of;
using host::test_support::pattern;

// The Unix epoch in 100-nanosecond ticks since 1601, the unit of Windows file times. Seconds since
// 1970 times 10000000 plus this value give such a time.
constexpr std::int64_t kEpoch = 116444736000000000;
// 2023-11-14 22:13:20 UTC and a day before.
constexpr std::int64_t kModified = 1700000000LL * 10000000 + kEpoch;
constexpr std::int64_t kCreated = (1700000000LL - 86400) * 10000000 + kEpoch;

// An HRESULT is signed, so a failure code written as a hex literal has to be cast with its bits
// kept: 0x80070020 becomes -2147024864.
constexpr std::int32_t hr(std::uint32_t value) {
  return static_cast<std::int32_t>(value);
}

// The two times differ by a day, so a test that reads one of them back would notice if they were
// swapped. Tests that need another time or identity change the returned spec.
PlaceholderSpec file_spec(std::int64_t size, std::string_view identity = "yavorn1|o||e",
                          bool read_only = false) {
  PlaceholderSpec spec;
  spec.identity = bytes_of(identity);
  spec.size = size;
  spec.created = kCreated;
  spec.modified = kModified;
  spec.read_only = read_only;
  return spec;
}

PlaceholderSpec folder_spec(std::string_view identity = "yavorn1|o||f", bool read_only = false) {
  // A folder shares the file's times and has size 0; the directory flag is the one field set
  // differently.
  PlaceholderSpec spec = file_spec(0, identity, read_only);
  spec.is_directory = true;
  return spec;
}

// The outcome of an operation that returns a value, without the value.
template <class T>
CfResult<void> outcome(const CfResult<T>& result) {
  // The checkers below take a CfResult<void>, so results that carry a state, an item or a byte
  // count pass through here first. The error is handed on unchanged.
  if (!result) return tl::unexpected(result.error());
  return {};
}

// A failure of the named call with that HRESULT.
::testing::AssertionResult fails_with(const CfResult<void>& result, std::string_view operation,
                                      std::int32_t code) {
  // An unexpected success counts as a failed check. Kind, operation and code must match together,
  // so the right code from the wrong call does not pass, and the kind is tested first so that the
  // other two are read from a Call error alone.
  if (result) return ::testing::AssertionFailure() << "succeeded";
  const CfError& e = result.error();
  if (e.kind() != CfError::Kind::Call || e.operation() != operation || e.hresult() != code) {
    return ::testing::AssertionFailure() << e.display();
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult fails_with_message(const CfResult<void>& result, std::string_view text) {
  // For errors the binding raises itself, with a text and no platform call behind them. The whole
  // text must match, not a part of it.
  if (result) return ::testing::AssertionFailure() << "succeeded";
  if (result.error().kind() != CfError::Kind::Message || result.error().display() != text) {
    return ::testing::AssertionFailure() << result.error().display();
  }
  return ::testing::AssertionSuccess();
}

// A path whose attributes cannot be read gives 0, which looks like an item with no attributes set.
std::uint32_t attributes(const std::string& path) {
  return fs::get_attributes(path).value_or(0);
}

// Also false for a missing item, so a test that expects false has to know by other means that the
// item exists.
bool read_only(const std::string& path) {
  return (attributes(path) & fs::FILE_ATTRIBUTE_READONLY) != 0;
}

// Runs each test with no provider behind the host: the raiser that was installed before is taken
// out in SetUp and handed back in TearDown. A test that needs fetches answered or counted installs
// its own raiser with serve or count_fetches.
class PlaceholderTest : public host::test_support::RootFixture {
 protected:
  void SetUp() override {
    RootFixture::SetUp();
    // set_fetch_raiser returns the raiser it replaces, which is kept for TearDown. With an empty
    // one in place a fetch has nobody to answer it, and hydrate fails.
    filter_raiser_ = host::set_fetch_raiser({});
  }
  void TearDown() override {
    // The raisers of serve and count_fetches capture this fixture, so they must be out of the host
    // before the fixture is destroyed.
    host::set_fetch_raiser(std::move(filter_raiser_));
    RootFixture::TearDown();
  }

  // A placeholder file made by the binding.
  std::string file(const std::string& name, std::int64_t size,
                   std::string_view identity = "yavorn1|o||e", bool is_read_only = false) {
    // EXPECT and not ASSERT, because a gtest ASSERT cannot be used in a function that returns a
    // value. The path is returned even when the create failed.
    EXPECT_TRUE(placeholder::create(root_, name, file_spec(size, identity, is_read_only))) << name;
    return path(name);
  }
  // A placeholder file with all its bytes.
  std::string hydrated(const std::string& name, const std::vector<std::uint8_t>& content,
                       bool is_read_only = false) {
    // The placeholder gets exactly the size of the content, so one transfer from offset 0 covers
    // the whole file and leaves it full.
    const std::string p =
        file(name, static_cast<std::int64_t>(content.size()), "yavorn1|o||e", is_read_only);
    EXPECT_EQ(host::write_transfer(p, 0, content), 0);
    return p;
  }
  // A provider that answers every fetch with `content`, counting the fetches.
  void serve(std::vector<std::uint8_t> content) {
    // The requested range is ignored and the whole content is written from offset 0, so one fetch
    // fills a file of that size. The lambda owns the content, since the raiser outlives this call.
    host::set_fetch_raiser([this, content = std::move(content)](const std::string& p, std::uint64_t,
                                                                std::uint64_t,
                                                                std::uint32_t) -> std::int32_t {
      ++fetches_;
      return host::write_transfer(p, 0, content) == 0 ? 0 : host::STATUS_CLOUD_FILE_UNSUCCESSFUL;
    });
  }
  // Records fetches without answering them.
  void count_fetches() {
    // Failing the fetch as well as counting it means that an operation which hydrates by mistake
    // shows up twice: in the counter and in its own result.
    host::set_fetch_raiser([this](const std::string&, std::uint64_t, std::uint64_t, std::uint32_t) {
      ++fetches_;
      return host::STATUS_CLOUD_FILE_UNSUCCESSFUL;
    });
  }
  host::PlaceholderRecord record(const std::string& p) {
    // On a missing record the failure is noted and a default record returned, so the caller can go
    // on without reading an empty optional.
    auto r = host::read_record(p);
    EXPECT_TRUE(r) << p;
    return r ? *r : host::PlaceholderRecord{};
  }

  // Holds the raiser that SetUp took out. A test that puts it back into the host early must fill
  // this again before it ends, or TearDown would install a moved-from raiser.
  host::FetchRaiser filter_raiser_;
  // Atomic, so that a raiser called on another thread can count while the test reads.
  std::atomic<int> fetches_{0};
};

// Another program holding a file open: a descriptor of its own, outside the host's table.
class OtherProgram {
 public:
  explicit OtherProgram(const std::string& path) {
    // The mode is remembered because it is changed around the open: a file whose permission bits
    // deny reading could not be opened otherwise. POSIX checks permission at the open, so the
    // descriptor stays usable once the old mode is back.
    const struct stat st = [&] {
      struct stat s {};
      ::stat(path.c_str(), &s);
      return s;
    }();
    ::chmod(path.c_str(), 0600);
    // Read-only access is enough to count as a holder: the tests expect an exclusive open to be
    // refused while this descriptor lives.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::chmod(path.c_str(), st.st_mode & 07777);
    EXPECT_GE(fd_, 0) << path;
  }
  // The hold ends here, which is why tests put the object in a block of its own and look at the
  // file's state afterwards.
  ~OtherProgram() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;

 private:
  // -1 stands for no descriptor, so the destructor closes nothing after a failed open.
  int fd_ = -1;
};

TEST_F(PlaceholderTest, CreateBuildsTheItemFromTheSpec) {
  // Has to exist before the first create, since it installs the logger that the check at the end
  // reads from.
  test_support::LogCapture log;
  ASSERT_TRUE(placeholder::create(root_, "a.txt", file_spec(10000)));
  ASSERT_TRUE(placeholder::create(root_, "ro.txt", file_spec(5, "yavorn1|o||ro", true)));
  ASSERT_TRUE(placeholder::create(root_, "dir", folder_spec("yavorn1|o||dir", true)));

  const PlaceholderState a = placeholder::state(path("a.txt")).value();
  // Members left out of the designated initializer keep their defaults, so this comparison also
  // requires no read-only bit, no pin and no bytes partly on disk.
  EXPECT_EQ(a, (PlaceholderState{.is_placeholder = true, .in_sync = true, .full = false}));
  EXPECT_EQ(record(path("a.txt")).logical_size, 10000u);
  EXPECT_EQ(record(path("a.txt")).created, kCreated);
  // The same moment in another unit: kModified counts ticks from 1601, while the file's own time
  // counts nanoseconds from 1970, which leaves 1700000000 seconds times 1000000000.
  EXPECT_EQ(mtime_ns(path("a.txt")), 1700000000LL * 1000000000);

  const PlaceholderState ro = placeholder::state(path("ro.txt")).value();
  EXPECT_TRUE(ro.read_only);
  EXPECT_EQ(record(path("ro.txt")).logical_size, 5u);

  // A read-only folder carries no read-only attribute: the deny-create rule guards folders.
  const PlaceholderState dir = placeholder::state(path("dir")).value();
  // A folder has no content to fetch, so it is reported as full from the start.
  EXPECT_EQ(dir, (PlaceholderState{.is_placeholder = true, .in_sync = true, .full = true}));
  // The mask keeps both bits, and equality with the directory bit alone proves that the read-only
  // bit is clear.
  EXPECT_EQ(attributes(path("dir")) & (fs::FILE_ATTRIBUTE_DIRECTORY | fs::FILE_ATTRIBUTE_READONLY),
            fs::FILE_ATTRIBUTE_DIRECTORY);
  // The folder asked for as read-only still takes a child through the binding. This is also the
  // fourth create, which the log check below counts.
  EXPECT_TRUE(placeholder::create(path("dir"), "inside.txt", file_spec(1)));

  const PlaceholderInfo info = placeholder::info(path("a.txt")).value();
  EXPECT_EQ(info.identity, bytes_of("yavorn1|o||e"));
  EXPECT_TRUE(info.is_placeholder);
  EXPECT_EQ(info.on_disk_size, 0u);
  EXPECT_EQ(info.pin_state, 0u);

  // Reading the lines stops the logger, so this comes after the last create that should be
  // counted.
  const auto lines = log.lines_with("CfCreatePlaceholders");
  // Three creates under the root and one inside dir. ASSERT, because the checks below index into
  // the vector.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("DEBUG yavorn_cfapi::placeholder: CfCreatePlaceholders base=" + root_ +
                          " name=a.txt directory=false"),
            std::string::npos)
      << lines[0];
  // The third create is the folder, so its line must carry the directory flag.
  EXPECT_NE(lines[2].find("name=dir directory=true"), std::string::npos) << lines[2];
}

TEST_F(PlaceholderTest, CreateFailuresNameTheCallAndItsCode) {
  file("taken.txt", 1);
  // A refusal of the single item is reported under the call's name with "entry" added; the
  // failures further down, where the call as a whole is refused, carry the bare name.
  EXPECT_TRUE(fails_with(placeholder::create(root_, "taken.txt", file_spec(1)),
                         "CfCreatePlaceholders entry", hr(0x800700B7u)));
  // The name is taken whatever the kind: a folder cannot replace the file either.
  EXPECT_TRUE(fails_with(placeholder::create(root_, "taken.txt", folder_spec()),
                         "CfCreatePlaceholders entry", hr(0x800700B7u)));
  // This folder exists but lies beside the registered root, so the refusal is about the place and
  // not about a missing path.
  const std::string outside = (dir_.path() / "outside").string();
  std::filesystem::create_directories(outside);
  EXPECT_TRUE(fails_with(placeholder::create(outside, "x", file_spec(1)), "CfCreatePlaceholders",
                         hr(0xD000CF13u)));
  // Here the base folder itself is missing, though it would lie under the root, and the code
  // differs from the one for a folder outside.
  EXPECT_TRUE(fails_with(placeholder::create(path("none"), "x", file_spec(1)),
                         "CfCreatePlaceholders", hr(0x80070003u)));
  // inject makes the next call of that name fail with the given code and is used up by it. The
  // code must reach the caller unchanged, and no item may be left behind.
  host::faults::inject("CfCreatePlaceholders", hr(0x8007000Eu));
  EXPECT_TRUE(fails_with(placeholder::create(root_, "x", file_spec(1)), "CfCreatePlaceholders",
                         hr(0x8007000Eu)));
  EXPECT_FALSE(fs::exists(path("x")));
}

TEST_F(PlaceholderTest, AnIdentityOf4096BytesIsTakenAndALongerOneRefusedBeforeAnythingOpens) {
  std::vector<std::uint8_t> identity(4096, 'i');
  // A different last byte makes a cut or shifted identity visible when it is read back.
  identity.back() = 'z';
  PlaceholderSpec spec = file_spec(10);
  spec.identity = identity;
  ASSERT_TRUE(placeholder::create(root_, "big", spec));
  EXPECT_EQ(placeholder::info(path("big")).value().identity, identity);

  test::write_file(path("plain.txt"), "x");
  // convert goes through a different platform call than create, so the limit is tested on both
  // ways in.
  ASSERT_TRUE(placeholder::convert(path("plain.txt"), identity));
  EXPECT_EQ(placeholder::info(path("plain.txt")).value().identity, identity);

  // One byte more: refused before the filter is asked for anything.
  host::faults::inject("CfCreatePlaceholders", host::E_FAIL);
  // These faults act as tripwires: if either call were made, it would use up its fault and return
  // that error in place of the message. The pending counts below prove that neither happened.
  host::faults::inject("CfOpenFileWithOplock", host::E_FAIL);
  // Now 4097 bytes long. The spec holds its own identity, so the longer one is assigned again.
  identity.push_back('!');
  spec.identity = identity;
  EXPECT_TRUE(fails_with_message(placeholder::create(root_, "bigger", spec),
                                 "file identity exceeds the platform cap"));
  test::write_file(path("plain2.txt"), "x");
  EXPECT_TRUE(fails_with_message(placeholder::convert(path("plain2.txt"), identity),
                                 "file identity exceeds the platform cap"));
  EXPECT_EQ(host::faults::pending("CfCreatePlaceholders"), 1u);
  EXPECT_EQ(host::faults::pending("CfOpenFileWithOplock"), 1u);
  EXPECT_FALSE(fs::exists(path("bigger")));
  // Reading the state works with the open fault still waiting, because state opens nothing.
  EXPECT_FALSE(placeholder::state(path("plain2.txt")).value().is_placeholder);
}

TEST_F(PlaceholderTest, StateReadsTheItemWithoutOpeningIt) {
  // Both ways of opening an item are set to fail for the whole test. A state or info call that
  // used one would fail here, and the counts at the end would drop to 0.
  host::faults::inject("CreateFileW", host::E_FAIL);
  host::faults::inject("CfOpenFileWithOplock", host::E_FAIL);

  test::write_file(path("plain.txt"), "x");
  // An ordinary file holds its own bytes and so is full, but it is neither a placeholder nor in
  // sync.
  EXPECT_EQ(placeholder::state(path("plain.txt")).value(), (PlaceholderState{.full = true}));
  ASSERT_TRUE(fs::set_attributes(path("plain.txt"), fs::FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(placeholder::state(path("plain.txt")).value(),
            (PlaceholderState{.full = true, .read_only = true}));

  // Part of the bytes on disk.
  const std::string partial = file("partial.bin", 3 * 4096);
  // The file is three blocks of 4096 bytes and the middle one is filled, bytes 4096 to 8191. That
  // makes it partly on disk and not full.
  ASSERT_EQ(host::write_transfer(partial, 4096, pattern(4096)), 0);
  EXPECT_EQ(
      placeholder::state(partial).value(),
      (PlaceholderState{
          .is_placeholder = true, .in_sync = true, .full = false, .partially_on_disk = true}));

  // A missing item in an existing folder and an item in a missing folder give different codes, and
  // both name the lookup, not an open.
  EXPECT_TRUE(
      fails_with(outcome(placeholder::state(path("none"))), "FindFirstFileW", hr(0x80070002u)));
  EXPECT_TRUE(
      fails_with(outcome(placeholder::state(path("none/x"))), "FindFirstFileW", hr(0x80070003u)));

  // A record that does not parse.
  const std::string broken = file("broken.txt", 1);
  // With a second hard link to the file the host's record no longer reads as valid. The binding
  // must report that as an error and not fall back to calling the item ordinary.
  ASSERT_EQ(::link(broken.c_str(), path("second-link").c_str()), 0);
  EXPECT_TRUE(
      fails_with_message(outcome(placeholder::state(broken)), "placeholder state is invalid"));
  EXPECT_TRUE(
      fails_with_message(outcome(placeholder::info(broken)), "placeholder state is invalid"));

  // An ordinary item's information needs no open either.
  const PlaceholderInfo plain = placeholder::info(path("plain.txt")).value();
  // An ordinary item gives a successful result with an empty identity; callers tell it apart by
  // is_placeholder, not by an error.
  EXPECT_TRUE(plain.identity.empty());
  EXPECT_FALSE(plain.is_placeholder);
  EXPECT_TRUE(plain.full);
  EXPECT_EQ(plain.on_disk_size, 0u);

  EXPECT_EQ(host::faults::pending("CreateFileW"), 1u);
  EXPECT_EQ(host::faults::pending("CfOpenFileWithOplock"), 1u);
}

// A caller holding the item's find data gets what a fresh look would give, without one.
TEST_F(PlaceholderTest, StateAndInformationFromFindDataMatchAFreshLook) {
  test::write_file(path("plain.txt"), "x");
  const std::string partial = file("partial.bin", 3 * 4096);
  ASSERT_EQ(host::write_transfer(partial, 4096, pattern(4096)), 0);
  // An unpinned file without bytes gives the comparison a pin value other than 0.
  const std::string online = file("online.bin", 4096);
  ASSERT_TRUE(placeholder::set_pin_state(online, host::CF_PIN_STATE_UNPINNED, 0));
  const std::string broken = file("broken.txt", 1);
  ASSERT_EQ(::link(broken.c_str(), path("second-link").c_str()), 0);

  // The four items cover an ordinary file, a placeholder partly filled, one without bytes, and one
  // whose record is invalid.
  for (const std::string& item : {path("plain.txt"), partial, online, broken}) {
    SCOPED_TRACE(item);
    const auto found = fs::find_first(item);
    ASSERT_TRUE(found);
    // Set after find_first, so the lookup that fills the find data is not hit, and before the two
    // calls that must do without a second one.
    host::faults::inject("FindFirstFileW", host::E_FAIL);
    const auto state = placeholder::state(*found);
    const auto info = placeholder::info(item, *found);
    // Neither looked at the item again.
    EXPECT_EQ(host::faults::pending("FindFirstFileW"), 1u);
    // The unused fault has to go, or the fresh lookup on the next line would fail because of it.
    host::faults::clear();
    const auto fresh_state = placeholder::state(item);
    const auto fresh_info = placeholder::info(item);
    // The item with the invalid record must fail both ways, so success itself is compared before
    // the values.
    ASSERT_EQ(state.has_value(), fresh_state.has_value());
    ASSERT_EQ(info.has_value(), fresh_info.has_value());
    // Nothing more to compare when both failed. Dereferencing the empty results would be
    // undefined.
    if (!fresh_info) continue;
    EXPECT_EQ(*state, *fresh_state);
    EXPECT_EQ(info->identity, fresh_info->identity);
    EXPECT_EQ(info->is_placeholder, fresh_info->is_placeholder);
    EXPECT_EQ(info->in_sync, fresh_info->in_sync);
    EXPECT_EQ(info->full, fresh_info->full);
    EXPECT_EQ(info->partially_on_disk, fresh_info->partially_on_disk);
    EXPECT_EQ(info->on_disk_size, fresh_info->on_disk_size);
    EXPECT_EQ(info->pin_state, fresh_info->pin_state);
  }
}

TEST_F(PlaceholderTest, PinAndInSyncStates) {
  const std::string f = hydrated("p.txt", bytes_of("abc"));
  ASSERT_TRUE(placeholder::set_pin_state(f, host::CF_PIN_STATE_PINNED, 0));
  // The compact state and the full information use the same numbers here: 1 for pinned, 2 for
  // unpinned. They part for the excluded state below, where the first gives 0 and the second 3.
  EXPECT_EQ(placeholder::state(f).value().pin, 1u);
  EXPECT_EQ(placeholder::info(f).value().pin_state, 1u);
  ASSERT_TRUE(placeholder::set_pin_state(f, host::CF_PIN_STATE_UNPINNED, 0));
  EXPECT_EQ(placeholder::state(f).value().pin, 2u);
  ASSERT_TRUE(placeholder::set_pin_state(f, host::CF_PIN_STATE_EXCLUDED, 0));
  EXPECT_EQ(placeholder::state(f).value().pin, 0u) << "only pinned and unpinned show as attributes";
  EXPECT_EQ(placeholder::info(f).value().pin_state, 3u);

  ASSERT_TRUE(placeholder::create(root_, "folder", folder_spec()));
  ASSERT_TRUE(placeholder::create(path("folder"), "child.txt", file_spec(4)));
  // The child exists before the folder is pinned, so its pin can come from the recursion alone.
  ASSERT_TRUE(placeholder::set_pin_state(path("folder"), host::CF_PIN_STATE_PINNED,
                                         host::CF_SET_PIN_FLAG_RECURSE));
  EXPECT_EQ(placeholder::state(path("folder/child.txt")).value().pin, 1u);

  // A fresh placeholder is already in sync, so the mark is taken away first; setting it then shows
  // a change.
  ASSERT_TRUE(placeholder::set_in_sync(f, false));
  EXPECT_FALSE(placeholder::state(f).value().in_sync);
  ASSERT_TRUE(placeholder::set_in_sync(f, true));
  EXPECT_TRUE(placeholder::state(f).value().in_sync);

  test::write_file(path("plain.txt"), "x");
  // The open of an ordinary file succeeds and the cloud call refuses it, so the error names that
  // call. The missing file below already fails at the open.
  EXPECT_TRUE(fails_with(placeholder::set_pin_state(path("plain.txt"), 1, 0), "CfSetPinState",
                         hr(0x80070178u)));
  EXPECT_TRUE(fails_with(placeholder::set_in_sync(path("plain.txt"), true), "CfSetInSyncState",
                         hr(0x80070178u)));
  EXPECT_TRUE(
      fails_with(placeholder::set_pin_state(path("none"), 1, 0), "CreateFileW", hr(0x80070002u)));

  // A read-only file is pinned with its attribute lifted for the open and put back after.
  const std::string ro = hydrated("ro.txt", bytes_of("r"), true);
  // Afterwards both must hold: the read-only attribute is back, and putting it back did not wipe
  // out the new pin.
  ASSERT_TRUE(placeholder::set_pin_state(ro, host::CF_PIN_STATE_PINNED, 0));
  EXPECT_TRUE(read_only(ro));
  EXPECT_EQ(placeholder::state(ro).value().pin, 1u);
}

TEST_F(PlaceholderTest, OpensNeverHydrateAndPutALiftedAttributeBack) {
  count_fetches();
  // No bytes on disk and read-only, so an open that hydrated would raise a fetch, and one that
  // needs write access has to lift the attribute.
  const std::string online = file("online.bin", 9000, "yavorn1|o||e", true);
  {
    auto item = placeholder::open_no_recall(online);
    ASSERT_TRUE(item);
    // The item records how it was opened: cloud is false for this plain open and true for the
    // oplock opens below.
    EXPECT_FALSE(item->cloud);
    EXPECT_TRUE(item->handle.path_only());
    // lifted holds the path whose attribute was taken off, and close uses the item to put it back.
    // It is empty when nothing was lifted.
    EXPECT_EQ(item->lifted, online);
    EXPECT_FALSE(read_only(online)) << "lifted while open";
    EXPECT_FALSE(fs::is_in_use(online).value()) << "an open without recall is no open of the file";
    // Callers pair a successful open with this close. The file is writable for as long as the item
    // is open, so the span should stay short.
    placeholder::close(*item);
  }
  EXPECT_TRUE(read_only(online));
  {
    // The flags decide whether the attribute is lifted: exclusive alone leaves it, exclusive with
    // write access takes it off until the close.
    auto item = placeholder::open_with_oplock(online, fs::CF_OPEN_FILE_FLAG_EXCLUSIVE);
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->cloud);
    EXPECT_FALSE(item->lifted) << "exclusivity alone needs no write access";
    EXPECT_TRUE(read_only(online));
    placeholder::close(*item);
  }
  {
    auto item = placeholder::open_with_oplock(online, placeholder::kOplockExclusiveWrite);
    ASSERT_TRUE(item);
    EXPECT_FALSE(read_only(online));
    placeholder::close(*item);
  }
  EXPECT_TRUE(read_only(online));
  EXPECT_EQ(fetches_, 0);
  EXPECT_FALSE(placeholder::state(online).value().full);

  // A failed open puts the attribute straight back.
  host::faults::inject("CreateFileW", host::E_FAIL);
  EXPECT_TRUE(
      fails_with(outcome(placeholder::open_no_recall(online)), "CreateFileW", host::E_FAIL));
  // The caller got no item to close after the failure, so the open itself has to undo the lift.
  EXPECT_TRUE(read_only(online));
  host::faults::inject("CfOpenFileWithOplock", hr(0x80070020u));
  EXPECT_TRUE(
      fails_with(outcome(placeholder::open_with_oplock(online, placeholder::kOplockExclusiveWrite)),
                 "CfOpenFileWithOplock", hr(0x80070020u)));
  EXPECT_TRUE(read_only(online));

  // Nothing in this test was fetched, and nothing was left open.
  EXPECT_EQ(fetches_, 0);
  // A handle leaked on one of the failed opens would still show up here as use of the file.
  EXPECT_FALSE(fs::is_in_use(online).value());
}

TEST_F(PlaceholderTest, ConvertKeepsTheBytesAndAttributes) {
  test::write_file(path("doc.txt"), "content");
  // Read-only before the conversion, so the test sees that convert can work on such a file and
  // that the attribute survives.
  ASSERT_TRUE(fs::set_attributes(path("doc.txt"), fs::FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(placeholder::convert(path("doc.txt"), bytes_of("yavorn1|o||doc")));
  // A converted file is full and in sync at once, since its own bytes are taken as the content.
  EXPECT_EQ(
      placeholder::state(path("doc.txt")).value(),
      (PlaceholderState{.is_placeholder = true, .in_sync = true, .full = true, .read_only = true}));
  EXPECT_EQ(placeholder::info(path("doc.txt")).value().identity, bytes_of("yavorn1|o||doc"));
  EXPECT_EQ(test::read_file(path("doc.txt")), "content");

  std::filesystem::create_directories(path("folder/sub"));
  // The subfolder was made beforehand, so it would show if the conversion went down the tree.
  ASSERT_TRUE(placeholder::convert(path("folder"), projected_identity("folder")));
  EXPECT_EQ(placeholder::state(path("folder")).value(),
            (PlaceholderState{.is_placeholder = true, .in_sync = true, .full = true}));
  EXPECT_FALSE(placeholder::state(path("folder/sub")).value().is_placeholder)
      << "nothing below is converted";

  test::write_file(path("held.txt"), "x");
  ASSERT_TRUE(fs::set_attributes(path("held.txt"), fs::FILE_ATTRIBUTE_READONLY));
  {
    // convert opens the file exclusively, which fails while another program has it open. The
    // failure must leave an ordinary file with its read-only attribute back in place.
    OtherProgram program(path("held.txt"));
    EXPECT_TRUE(fails_with(placeholder::convert(path("held.txt"), bytes_of("yavorn1|o||h")),
                           "CfOpenFileWithOplock", hr(0x80070020u)));
  }
  EXPECT_TRUE(read_only(path("held.txt")));
  EXPECT_FALSE(placeholder::state(path("held.txt")).value().is_placeholder);

  const std::string outside = (dir_.path() / "outside.txt").string();
  test::write_file(outside, "x");
  // The open succeeds here and the conversion is what gets refused, because the file does not lie
  // under the registered root.
  EXPECT_TRUE(fails_with(placeholder::convert(outside, bytes_of("yavorn1|o||x")),
                         "CfConvertToPlaceholder", hr(0xD000CF13u)));
}

TEST_F(PlaceholderTest, UpdateMarksInSyncAndPutsThePinBack) {
  const std::string f = hydrated("u.txt", bytes_of("abcd"));
  ASSERT_TRUE(placeholder::set_pin_state(f, host::CF_PIN_STATE_PINNED, 0));
  // The mark is cleared first, otherwise the check after the update would pass even if the update
  // had left it alone.
  ASSERT_TRUE(placeholder::set_in_sync(f, false));

  PlaceholderSpec spec = file_spec(4, "yavorn1|o||v2");
  // 20000000 ticks of 100 nanoseconds are two seconds, which the file time below shows as
  // 1700000002 seconds in nanoseconds.
  spec.modified = kModified + 20000000;
  ASSERT_TRUE(placeholder::update(f, spec, false));
  const PlaceholderState s = placeholder::state(f).value();
  EXPECT_TRUE(s.in_sync);
  EXPECT_TRUE(s.full) << "no dehydration asked";
  // A caller can therefore update a pinned file without reading the pin first and setting it
  // again.
  EXPECT_EQ(s.pin, 1u) << "the update dropped the pin attribute; it was put back";
  EXPECT_EQ(placeholder::info(f).value().identity, bytes_of("yavorn1|o||v2"));
  EXPECT_EQ(mtime_ns(f), (1700000000LL + 2) * 1000000000);
  EXPECT_EQ(test::read_file(f), "abcd");

  // Asked for read-only, the update leaves the file read-only, though it ran with it lifted.
  spec.read_only = true;
  // Identity and content stay the same here. What is tested is that the attribute follows the spec
  // in both directions, on with this call and off with the next, while the pin is kept.
  ASSERT_TRUE(placeholder::update(f, spec, false));
  EXPECT_TRUE(read_only(f));
  EXPECT_EQ(placeholder::state(f).value().pin, 1u);
  spec.read_only = false;
  ASSERT_TRUE(placeholder::update(f, spec, false));
  EXPECT_FALSE(read_only(f));

  // A folder's read-only bit is never touched.
  ASSERT_TRUE(placeholder::create(root_, "dir", folder_spec()));
  // The spec asks for read-only and the folder does not get it, though the identity from the same
  // spec is taken over.
  ASSERT_TRUE(placeholder::update(path("dir"), folder_spec("yavorn1|o||d2", true), false));
  EXPECT_FALSE(read_only(path("dir")));
  EXPECT_EQ(placeholder::info(path("dir")).value().identity, bytes_of("yavorn1|o||d2"));

  test::write_file(path("plain.txt"), "x");
  // The target is no placeholder, so the update call itself refuses it; update does not convert an
  // ordinary file.
  EXPECT_TRUE(fails_with(placeholder::update(path("plain.txt"), spec, false), "CfUpdatePlaceholder",
                         hr(0x80070178u)));
  // A new size while the bytes are on disk is the platform's to refuse.
  EXPECT_TRUE(fails_with(placeholder::update(f, file_spec(99), false), "CfUpdatePlaceholder",
                         hr(0xD000CF0Bu)));
}

TEST_F(PlaceholderTest, UpdateWithDehydrationDropsTheBytesOfFilesOnly) {
  const auto content = pattern(8192);
  const std::string f = hydrated("d.bin", content);
  // The size grows from 8192 to 10000 bytes, which is possible because the old bytes are dropped
  // in the same update.
  PlaceholderSpec spec = file_spec(10000, "yavorn1|o||d2");
  ASSERT_TRUE(placeholder::update(f, spec, true));
  PlaceholderState s = placeholder::state(f).value();
  EXPECT_FALSE(s.full);
  EXPECT_FALSE(s.partially_on_disk);
  EXPECT_TRUE(s.in_sync);
  EXPECT_EQ(record(f).logical_size, 10000u);
  // Nothing of the old content may stay behind, since it does not belong to the new version.
  EXPECT_EQ(placeholder::info(f).value().on_disk_size, 0u);

  // Already without its bytes: no exclusive open, only the in-sync mark.
  ASSERT_TRUE(placeholder::set_in_sync(f, false));
  host::faults::inject("CfOpenFileWithOplock", host::E_FAIL);
  // A second update with nothing left to drop must not take the exclusive open. The fault set
  // before would make the update fail if it did.
  ASSERT_TRUE(placeholder::update(f, spec, true));
  EXPECT_TRUE(placeholder::state(f).value().in_sync);
  EXPECT_EQ(host::faults::pending("CfOpenFileWithOplock"), 1u);

  // A folder never dehydrates and needs no exclusive open either.
  ASSERT_TRUE(placeholder::create(root_, "dir", folder_spec()));
  ASSERT_TRUE(placeholder::update(path("dir"), folder_spec(), true));
  // Still the fault from the file above, now passed by the folder's update as well.
  EXPECT_EQ(host::faults::pending("CfOpenFileWithOplock"), 1u);
  // Cleared so that the next refusal comes from the program holding the file, not from the
  // leftover fault.
  host::faults::clear();

  // A file another program holds open cannot be taken exclusively.
  const std::string held = hydrated("held.bin", content);
  {
    OtherProgram program(held);
    // Dehydration needs the file to itself, so the update stops at the open.
    EXPECT_TRUE(fails_with(placeholder::update(held, file_spec(8192), true), "CfOpenFileWithOplock",
                           hr(0x80070020u)));
  }
  // The refused update has dropped nothing, so the file can still be read without a provider.
  EXPECT_TRUE(placeholder::state(held).value().full);

  // A pinned one is the platform's to refuse.
  ASSERT_TRUE(placeholder::set_pin_state(held, host::CF_PIN_STATE_PINNED, 0));
  // The other program is gone, so the open succeeds and the refusal now comes from the update call
  // because of the pin.
  EXPECT_TRUE(fails_with(placeholder::update(held, file_spec(8192), true), "CfUpdatePlaceholder",
                         hr(0xD000CF15u)));

  // A read-only file is dehydrated and stays read-only.
  const std::string ro = hydrated("ro.bin", content, true);
  // The spec has to ask for read-only again: an update with read_only false would take the
  // attribute off.
  ASSERT_TRUE(placeholder::update(ro, file_spec(8192, "yavorn1|o||e", true), true));
  EXPECT_FALSE(placeholder::state(ro).value().full);
  EXPECT_TRUE(read_only(ro));
}

TEST_F(PlaceholderTest, UpdateWithDehydrationDropsWhatAFileOnlyPartlyHereHolds) {
  const std::string partial = file("partial.bin", 3 * 4096);
  // One block out of three is present, so the file is not full and yet has bytes to lose.
  ASSERT_EQ(host::write_transfer(partial, 4096, pattern(4096)), 0);
  ASSERT_TRUE(placeholder::state(partial).value().partially_on_disk);
  // Whether there is something to drop cannot be decided by full alone. It is false both here and
  // for a file with no bytes, and skipping the dehydration here would leave a block of old content
  // under the new identity.
  ASSERT_TRUE(placeholder::update(partial, file_spec(3 * 4096, "yavorn1|o||v2"), true));
  const PlaceholderState s = placeholder::state(partial).value();
  EXPECT_FALSE(s.partially_on_disk) << "the old content's bytes are gone";
  EXPECT_TRUE(s.in_sync);
  EXPECT_EQ(placeholder::info(partial).value().on_disk_size, 0u);
  EXPECT_EQ(placeholder::info(partial).value().identity, bytes_of("yavorn1|o||v2"));
}

TEST_F(PlaceholderTest, HydrateAndDehydrate) {
  const auto content = pattern(10000);
  const std::string f = file("h.bin", 10000, "yavorn1|o||e", true);
  // Kept for comparison: neither bringing the bytes in nor dropping them may look like a change to
  // the file.
  const std::int64_t mtime = mtime_ns(f);
  // The fixture took the raiser out, so the request for the bytes fails and the error comes back
  // under the hydrate call.
  EXPECT_TRUE(fails_with(placeholder::hydrate(f), "CfHydratePlaceholder", hr(0xD000CF01u)))
      << "no provider";

  serve(content);
  host::faults::inject("SetFileAttributesW", host::E_FAIL);
  // The file is read-only, and the bytes arrive all the same without the attribute being written.
  // The fault would catch a lift.
  ASSERT_TRUE(placeholder::hydrate(f));
  EXPECT_EQ(host::faults::pending("SetFileAttributesW"), 1u)
      << "hydration leaves the read-only attribute alone";
  // The fault has served its purpose and must not reach the calls below, which may write
  // attributes.
  host::faults::clear();
  EXPECT_EQ(fetches_, 1);
  EXPECT_TRUE(placeholder::state(f).value().full);
  EXPECT_EQ(mtime_ns(f), mtime);
  EXPECT_EQ(test::read_file(f), std::string(content.begin(), content.end()));
  // Repeating the call on a full file succeeds and raises no second fetch, so callers need not
  // check the state first.
  ASSERT_TRUE(placeholder::hydrate(f));
  EXPECT_EQ(fetches_, 1) << "a full file needs nothing";

  // The file is still read-only, so this also shows that dehydration works on such a file and
  // leaves the attribute set.
  ASSERT_TRUE(placeholder::dehydrate(f));
  PlaceholderState s = placeholder::state(f).value();
  EXPECT_FALSE(s.full);
  EXPECT_TRUE(s.in_sync);
  EXPECT_TRUE(s.read_only);
  EXPECT_EQ(placeholder::info(f).value().on_disk_size, 0u);
  EXPECT_EQ(mtime_ns(f), mtime);

  // Pinned, changed by a program, or held open: refused, each with its own code.
  const std::string pinned = hydrated("pinned.bin", content);
  ASSERT_TRUE(placeholder::set_pin_state(pinned, host::CF_PIN_STATE_PINNED, 0));
  // The open succeeds in this case and the next, and the dehydrate call refuses; the codes tell a
  // pinned file from a changed one.
  EXPECT_TRUE(
      fails_with(placeholder::dehydrate(pinned), "CfDehydratePlaceholder", hr(0xD000CF15u)));
  const std::string changed = hydrated("changed.bin", content);
  // A write from outside makes the local bytes differ from what the provider has. Dropping them
  // would lose the edit, so the text is read back after the refusal.
  test::write_file(changed, "edited here");
  EXPECT_TRUE(
      fails_with(placeholder::dehydrate(changed), "CfDehydratePlaceholder", hr(0xD000CF08u)));
  EXPECT_EQ(test::read_file(changed), "edited here");
  const std::string held = hydrated("held.bin", content);
  {
    OtherProgram program(held);
    // In contrast to the two cases above, a file held open already fails at the exclusive open.
    EXPECT_TRUE(fails_with(placeholder::dehydrate(held), "CfOpenFileWithOplock", hr(0x80070020u)));
  }
  EXPECT_TRUE(placeholder::state(held).value().full);
}

TEST_F(PlaceholderTest, ReadPresentReadsWhatIsOnDiskAndNeverFetches) {
  const auto content = pattern(3 * 4096);
  const std::string f = file("present.bin", static_cast<std::int64_t>(content.size()));
  count_fetches();
  // Puts bytes 4096 to 8191 on disk and leaves the blocks before and after them missing.
  ASSERT_EQ(host::write_transfer(f, 4096, std::span(content).subspan(4096, 4096)), 0);
  std::vector<std::uint8_t> buffer(100);
  // The length of the buffer is the number of bytes asked for. 100 bytes from 4106 end at 4205,
  // well inside the block that is present.
  const auto read = placeholder::read_present(f, 4096 + 10, buffer);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, 100u);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(content.begin() + 4106, content.begin() + 4206));
  // Bytes 4000 to 4099 begin in the missing first block and end in the present one. The read fails
  // as a whole and does not return the part that is there.
  EXPECT_TRUE(
      fails_with(outcome(placeholder::read_present(f, 4000, buffer)), "ReadFile", hr(0x8007001Eu)))
      << "the range reaches into a missing block";
  EXPECT_EQ(fetches_, 0);
}

TEST_F(PlaceholderTest, RevertLeavesAnOrdinaryItemWithItsBytesAndAttribute) {
  const std::string f = hydrated("r.txt", bytes_of("hello"), true);
  ASSERT_TRUE(placeholder::revert(f));
  // The default members matter here: is_placeholder and in_sync must both be false again, while
  // the read-only attribute stays.
  EXPECT_EQ(placeholder::state(f).value(), (PlaceholderState{.full = true, .read_only = true}));
  EXPECT_EQ(test::read_file(f), "hello");

  const std::string held = hydrated("held.txt", bytes_of("x"), true);
  {
    OtherProgram program(held);
    // revert needs the exclusive open too. When refused, the file stays a placeholder, and the
    // attribute lifted for the open is back.
    EXPECT_TRUE(fails_with(placeholder::revert(held), "CfOpenFileWithOplock", hr(0x80070020u)));
  }
  EXPECT_TRUE(placeholder::state(held).value().is_placeholder);
  EXPECT_TRUE(read_only(held));

  ASSERT_TRUE(placeholder::create(root_, "dir", folder_spec()));
  // Folders can be reverted as well, without any bytes being involved.
  ASSERT_TRUE(placeholder::revert(path("dir")));
  EXPECT_FALSE(placeholder::state(path("dir")).value().is_placeholder);
}

TEST_F(PlaceholderTest, TheReadOnlyAttribute) {
  test::write_file(path("a.txt"), "x");
  ASSERT_TRUE(placeholder::set_read_only(path("a.txt"), true));
  EXPECT_TRUE(read_only(path("a.txt")));
  // Asking for what is already there writes nothing.
  host::faults::inject("SetFileAttributesW", host::E_FAIL);
  // Succeeds with the fault in place, so the current attribute is read first and the write is
  // skipped when nothing would change.
  EXPECT_TRUE(placeholder::set_read_only(path("a.txt"), true));
  EXPECT_EQ(host::faults::pending("SetFileAttributesW"), 1u);
  // A real change does write, so this call runs into the fault and uses it up. The same call on
  // the next statement then goes through.
  EXPECT_TRUE(fails_with(placeholder::set_read_only(path("a.txt"), false), "SetFileAttributesW",
                         host::E_FAIL));
  ASSERT_TRUE(placeholder::set_read_only(path("a.txt"), false));
  EXPECT_FALSE(read_only(path("a.txt")));

  // Other attributes stay: a pinned placeholder stays pinned.
  const std::string pinned = hydrated("p.txt", bytes_of("p"));
  ASSERT_TRUE(placeholder::set_pin_state(pinned, host::CF_PIN_STATE_PINNED, 0));
  // Attributes are written as one value, so the new one has to be built from the current bits;
  // setting the read-only bit by itself would drop the pin.
  ASSERT_TRUE(placeholder::set_read_only(pinned, true));
  EXPECT_EQ(placeholder::state(pinned).value().pin, 1u);
  EXPECT_TRUE(read_only(pinned));

  // The attributes are read before they are written, so a missing item fails at the read.
  EXPECT_TRUE(fails_with(placeholder::set_read_only(path("none"), true), "GetFileAttributesW",
                         hr(0x80070002u)));
}

TEST_F(PlaceholderTest, RemoveAndRenameGoThroughTheFileFunctions) {
  const std::string ro = hydrated("ro.txt", bytes_of("r"), true);
  // The flag says whether the path is a folder. A read-only file is removed without the caller
  // having to lift the attribute.
  ASSERT_TRUE(placeholder::remove_path(ro, false));
  EXPECT_FALSE(fs::exists(ro));

  std::filesystem::create_directories(path("full/x"));
  // The folder still holds x. Removal does not go down the tree, so the caller has to empty a
  // folder first.
  const auto not_empty = placeholder::remove_path(path("full"), true);
  ASSERT_FALSE(not_empty);
  // Removal and renaming report Io errors that hold a plain system code, not Call errors with an
  // operation and an HRESULT, so fails_with does not fit them.
  EXPECT_EQ(not_empty.error().kind(), CfError::Kind::Io);
  EXPECT_EQ(not_empty.error().io_error().code, host::ERROR_DIR_NOT_EMPTY);
  ASSERT_TRUE(placeholder::remove_path(path("full/x"), true));
  const auto missing = placeholder::remove_path(path("none.txt"), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io_error().code, host::ERROR_FILE_NOT_FOUND);

  // A rename makes the folders the target needs, never replaces an item there, and the
  // placeholder goes along with its state.
  const std::string moving = file("moving.bin", 100, "yavorn1|o||m");
  test::write_file(path("a/b/taken.bin"), "made here");
  // The target exists as an ordinary file. The rename must fail and leave both sides as they were,
  // so the text at the target and the source are checked afterwards.
  const auto taken = placeholder::rename_path(moving, path("a/b/taken.bin"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().io_error().code, host::ERROR_ALREADY_EXISTS);
  EXPECT_EQ(test::read_file(path("a/b/taken.bin")), "made here");
  EXPECT_TRUE(fs::exists(moving));
  // The same source moves to a free name in that folder, and its identity is still readable there.
  ASSERT_TRUE(placeholder::rename_path(moving, path("a/b/old.bin")));
  EXPECT_EQ(placeholder::info(path("a/b/old.bin")).value().identity, bytes_of("yavorn1|o||m"));
  // Neither c nor c/d exists yet, so the rename has to make both folders.
  ASSERT_TRUE(placeholder::rename_path(path("a/b/old.bin"), path("c/d/e.bin")));
  EXPECT_TRUE(placeholder::state(path("c/d/e.bin")).value().is_placeholder);
  const auto gone = placeholder::rename_path(path("none"), path("x"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), CfError::Kind::Io);
}

TEST_F(PlaceholderTest, AFileThatCannotBeRemovedKeepsItsReadOnlyAttribute) {
  const std::string ro = hydrated("held-ro.txt", bytes_of("r"), true);
  {
    // A program holds it open without sharing deletion.
    auto program = host::sim::Program::open(ro, fs::GENERIC_READ, fs::FILE_SHARE_READ);
    // The program must really hold the file, or the refusal expected next would not come.
    ASSERT_TRUE(program.has_value());
    // Removing a read-only file means lifting its attribute first, so a refused delete comes after
    // the lift and has to undo it.
    const auto refused = placeholder::remove_path(ro, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CfError::Kind::Io);
    EXPECT_EQ(refused.error().io_error().code, host::ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(read_only(ro)) << "the lifted attribute is put back after the failed delete";
  }
  // The program closed the file at the end of the block, and the same call now succeeds.
  ASSERT_TRUE(placeholder::remove_path(ro, false));
  EXPECT_FALSE(fs::exists(ro));

  // A writable file stays writable after a failed delete.
  const std::string rw = hydrated("held-rw.txt", bytes_of("w"));
  auto program = host::sim::Program::open(rw, fs::GENERIC_READ, fs::FILE_SHARE_READ);
  ASSERT_TRUE(program.has_value());
  ASSERT_FALSE(placeholder::remove_path(rw, false));
  // Putting the attribute back must depend on having lifted it; setting it without that check
  // would turn this file read-only.
  EXPECT_FALSE(read_only(rw));
}

// The whole way through the filter: a connected provider answers the fetch of a placeholder
// the binding made, and the bytes land with the placeholder's own time.
class Serving : public SyncCallbacks {
 public:
  // A provider that holds the whole content in memory and answers from it. The content must be at
  // least as long as the file, since pieces are cut from it by file offset.
  explicit Serving(std::vector<std::uint8_t> content) : content_(std::move(content)) {}
  void fetch_data(const FetchDataRequest& request, const TransferKeys& keys) override {
    ++fetches;
    // Counted apart from the total, so a test can tell the agent's own hydration from a read by a
    // program.
    explicit_fetches += request.explicit_hydration ? 1 : 0;
    const auto offset = request.required_offset;
    // A required range that runs past the end of the file is cut there, so the pieces below stay
    // within the content.
    const auto end = std::min<std::int64_t>(offset + request.required_length, keys.file_size);
    // Sends the range in pieces of 4096 bytes. For a file of 12365 bytes fetched whole, the pieces
    // start at 0, 4096, 8192 and 12288, and the last is 77 bytes long.
    for (std::int64_t at = offset; at < end; at += 4096) {
      const auto length = std::min<std::int64_t>(4096, end - at);
      // After a failed transfer the rest is not sent; the later pieces would go to a request that
      // has already gone wrong.
      if (!connection::transfer_data(
              keys, at,
              std::span(content_).subspan(static_cast<std::size_t>(at),
                                          static_cast<std::size_t>(length)))) {
        return;
      }
    }
  }
  // The transfers run inside fetch_data itself, so no background work is left for a cancel to
  // stop.
  void cancel_fetch_data(const CancelFetchRequest&) override {}
  std::optional<std::int32_t> notify_delete(const DeleteRequest&) override { return std::nullopt; }
  std::optional<std::int32_t> notify_rename(const RenameRequest&) override { return std::nullopt; }

  // Atomic, because the test reads the counters while the callbacks may run on another thread.
  std::atomic<int> fetches{0};
  std::atomic<int> explicit_fetches{0};

 private:
  std::vector<std::uint8_t> content_;
};

TEST_F(PlaceholderTest, AConnectedProviderFillsThePlaceholder) {
  // This test wants the real way through the filter, so the raiser that SetUp took out goes back
  // in before the provider connects.
  host::set_fetch_raiser(std::move(filter_raiser_));
  // 12365 bytes, not a multiple of 4096, so the short last piece is exercised too.
  const auto content = pattern(3 * 4096 + 77);
  const std::string f = file("served.bin", static_cast<std::int64_t>(content.size()));
  const std::int64_t mtime = mtime_ns(f);
  // Shared with the connection, while the test keeps its own reference to read the counters.
  auto handler = std::make_shared<Serving>(content);
  auto connection = SyncRootConnection::connect(root_, handler);
  ASSERT_TRUE(connection) << connection.error().display();

  // A program's read.
  auto program = host::sim::Program::open(f, fs::GENERIC_READ, fs::FILE_SHARE_READ);
  ASSERT_TRUE(program);
  // Ten bytes from offset 5000 are asked for, yet the checks below expect one fetch and a full
  // file.
  const auto read = program->read(5000, 10);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, std::vector<std::uint8_t>(content.begin() + 5000, content.begin() + 5010));
  // The program must let go of the file first, because dehydrate opens it exclusively.
  ASSERT_TRUE(program->close());
  EXPECT_EQ(handler->fetches, 1);
  EXPECT_TRUE(placeholder::state(f).value().full);
  EXPECT_EQ(mtime_ns(f), mtime);

  // Dehydrated, then hydrated again by the agent itself.
  ASSERT_TRUE(placeholder::dehydrate(f));
  EXPECT_FALSE(placeholder::state(f).value().full);
  ASSERT_TRUE(placeholder::hydrate(f));
  // Still 1 after two fetches in total: the program's read was not marked as explicit, the agent's
  // hydrate was.
  EXPECT_EQ(handler->explicit_fetches, 1);
  EXPECT_TRUE(placeholder::state(f).value().full);
  EXPECT_EQ(test::read_file(f), std::string(content.begin(), content.end()));
  EXPECT_EQ(mtime_ns(f), mtime);

  // Pinned, it stays.
  ASSERT_TRUE(placeholder::set_pin_state(f, host::CF_PIN_STATE_PINNED, 0));
  EXPECT_TRUE(fails_with(placeholder::dehydrate(f), "CfDehydratePlaceholder", hr(0xD000CF15u)));
  connection->disconnect();
  // Puts the fixture back as SetUp left it, with the host's raiser in the member, so TearDown has
  // something valid to restore.
  filter_raiser_ = host::set_fetch_raiser({});
}

// The names handed to the kernel to resolve, a level, while a walk goes down a chain of `depth`
// folders doing at each what a pass does there: make the folder below, look at it, restamp it,
// list the folder it is in. nullopt when a step failed.
std::optional<double> names_a_level(const std::string& top, int depth) {
  // The counter belongs to the host and keeps running, so the cost of the walk is the difference
  // between two readings.
  const std::uint64_t before = host::beneath::names_resolved();
  std::string folder = top;
  for (int level = 0; level < depth; ++level) {
    const std::string below = folder + "/c";
    // The steps run in this order and stop at the first that fails, since the later ones need the
    // folder made by the first.
    if (!placeholder::create(folder, "c", folder_spec()) || !placeholder::state(below) ||
        !fs::find_first(below) || !placeholder::info(below) ||
        !placeholder::update(below, folder_spec(), false) || !fs::list_names(folder) ||
        !fs::get_attributes(below)) {
      // Reported here with the level, because the caller sees no more than an empty optional.
      ADD_FAILURE() << "a step failed at level " << level;
      return std::nullopt;
    }
    // Each round starts from the folder just made, so the path grows by two characters a level.
    folder = below;
  }
  // An average over the whole walk, so depth must be greater than 0. The cast to double keeps the
  // fraction.
  return static_cast<double>(host::beneath::names_resolved() - before) / depth;
}

TEST_F(PlaceholderTest, AnItemCostsTheSameAtAnyDepth) {
  // Attached, as the agent attaches every root it syncs.
  ASSERT_EQ(host::beneath::attach_root(root_), 0);
  ASSERT_TRUE(placeholder::create(root_, "short", folder_spec()));
  ASSERT_TRUE(placeholder::create(root_, "long", folder_spec()));
  // Two separate chains, so the second walk finds none of its folders already made by the first.
  const auto at_500 = names_a_level(path("short"), 500);
  const auto at_1000 = names_a_level(path("long"), 1000);
  // Detached before the ASSERT, which leaves the test on failure and would otherwise leave the
  // root attached.
  host::beneath::detach_root(root_);
  ASSERT_TRUE(at_500 && at_1000);
  // If the counter did not move, both averages would be 0 and say nothing about the cost.
  EXPECT_GT(*at_500, 0.0);
  // Each name on the way resolved again for every item would make the deeper chain's items
  // cost twice as much.
  EXPECT_LT(*at_1000, *at_500 * 1.1)
      << "500 levels: " << *at_500 << " names a level, 1,000: " << *at_1000;
}

}  // namespace
}  // namespace yavorn::cfapi
