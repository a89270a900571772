// The host's rules for a user without privileges, for whom mode bits are real: an online-only
// file refuses other programs until its bytes are all on disk, while the host itself still
// keeps its records on the file, fills it and empties it again. Run as root, the test plays
// that user in a child process that gives up root first.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/cloud/placeholders.h"
#include "host/common/codes.h"
#include "host/files/fs.h"
#include "host/user/sync_roots.h"
#include "support/temp_dir.h"

namespace yavorn::host {
namespace {

// The unprivileged user a root run plays.
constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNoGroup = 65534;
// 2024-01-02 03:04:05 UTC as FILETIME.
constexpr std::int64_t kModified = 1704164645LL * 10'000'000LL + 116444736000000000LL;

std::vector<std::uint8_t> patterned(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 29 + 3) & 0xFF);
  return out;
}

// What an ordinary program gets from open(2): 0, or the errno.
int program_open(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

std::string program_read(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

struct stat stat_path(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st;
}

bool same_mtime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Each step that does not hold ends the child with its own code, named in the failure.
enum Step : int {
  kOk = 0,
  kRegister = 10,
  kCreate,
  kCreatedWithheld,
  kProgramOpenedOnlineOnly,
  kRecordUnreadable,
  kFirstTransfer,
  kPartialOpened,
  kLastTransfer,
  kModeNotGivenBack,
  kContentWrong,
  kMtimeChanged,
  kNotFullInSync,
  kOplockOpen,
  kDehydrate,
  kDehydratedReadable,
  kDehydratedMtime,
  kPresentReadOpenedIt,
  kReadOnlyState,
  kDropPrivileges = 90,
};

const char* name_of(int code) {
  switch (code) {
    case kOk:
      return "ok";
    case kRegister:
      return "the root could not be registered";
    case kCreate:
      return "the placeholder could not be created";
    case kCreatedWithheld:
      return "a new online-only file carries permission bits";
    case kProgramOpenedOnlineOnly:
      return "a program opened an online-only file";
    case kRecordUnreadable:
      return "the host could not read its own record or identity";
    case kFirstTransfer:
      return "the first transfer failed";
    case kPartialOpened:
      return "a program opened a file with bytes still missing";
    case kLastTransfer:
      return "the last transfer failed";
    case kModeNotGivenBack:
      return "the complete file did not get its permission back";
    case kContentWrong:
      return "a program read other bytes than were transferred";
    case kMtimeChanged:
      return "hydration changed the last-write time";
    case kNotFullInSync:
      return "the hydrated file is not full and in sync";
    case kOplockOpen:
      return "the exclusive open for dehydration failed";
    case kDehydrate:
      return "dehydration failed";
    case kDehydratedReadable:
      return "a program opened a dehydrated file";
    case kDehydratedMtime:
      return "dehydration changed the last-write time";
    case kPresentReadOpenedIt:
      return "reading the present bytes opened an incomplete file";
    case kReadOnlyState:
      return "the state of a read-only file was lost or refused";
    case kDropPrivileges:
      return "could not give up root";
    default:
      return "the child ended abnormally";
  }
}

int scenario(const std::string& home) {
  ::umask(022);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
  const std::string root = home + "/root";
  std::error_code ec;
  std::filesystem::create_directories(root, ec);

  sync_roots::SyncRootRecord record;
  record.id = "Unprivileged!S-1-22-1-" + std::to_string(::geteuid()) + "!org";
  record.path = root;
  if (sync_roots::register_root(record) != S_OK) return kRegister;

  const auto content = patterned(10000);
  // An identity too big for the file's own attribute block.
  std::vector<std::uint8_t> identity(4096, 'i');
  PlaceholderCreateInfo entry;
  entry.relative_file_name = "doc.bin";
  entry.fs_metadata.creation_time = kModified;
  entry.fs_metadata.last_access_time = kModified;
  entry.fs_metadata.last_write_time = kModified;
  entry.fs_metadata.file_attributes = fs::FILE_ATTRIBUTE_NORMAL;
  entry.fs_metadata.file_size = static_cast<std::int64_t>(content.size());
  entry.file_identity = identity;
  entry.flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
  std::uint32_t processed = 0;
  if (cf_create_placeholders(root, std::span(&entry, 1), CF_CREATE_FLAG_STOP_ON_ERROR,
                             &processed) != S_OK ||
      entry.result != S_OK) {
    return kCreate;
  }
  const std::string file = root + "/doc.bin";
  const struct stat created = stat_path(file);
  if ((created.st_mode & 07777) != 0) return kCreatedWithheld;
  if (program_open(file, O_RDONLY) != EACCES || program_open(file, O_WRONLY) != EACCES)
    return kProgramOpenedOnlineOnly;
  const auto state = read_record(file);
  if (!state || state->kind != RecordKind::Placeholder || state->full || !state->in_sync ||
      read_identity(file).value_or(std::vector<std::uint8_t>{}) != identity) {
    return kRecordUnreadable;
  }

  if (write_transfer(file, 0, std::span(content).first(4096)) != S_OK) return kFirstTransfer;
  if (program_open(file, O_RDONLY) != EACCES) return kPartialOpened;
  // The host's own read of the bytes there lends nothing either: it is refused.
  std::vector<std::uint8_t> buffer(100);
  const auto present = read_present(file, 0, buffer);
  if (present || present.error() != E_ACCESSDENIED || (stat_path(file).st_mode & 07777) != 0)
    return kPresentReadOpenedIt;
  if (write_transfer(file, 4096, std::span(content).subspan(4096)) != S_OK) return kLastTransfer;
  const struct stat hydrated = stat_path(file);
  if ((hydrated.st_mode & 07777) != 0644) return kModeNotGivenBack;
  if (program_read(file) != std::string(content.begin(), content.end())) return kContentWrong;
  if (!same_mtime(created, hydrated)) return kMtimeChanged;
  const auto full = read_record(file);
  if (!full || !full->full || !full->in_sync) return kNotFullInSync;

  // A read-only file keeps its state readable and writable, its mode untouched.
  const auto attributes = fs::get_attributes(file);
  if (!attributes || !fs::set_attributes(file, *attributes | fs::FILE_ATTRIBUTE_READONLY) ||
      (stat_path(file).st_mode & 07777) != 0444 ||
      !fs::set_attributes(file, fs::FILE_ATTRIBUTE_READONLY | fs::FILE_ATTRIBUTE_PINNED) ||
      read_record(file).value_or(PlaceholderRecord{}).pin != CF_PIN_STATE_PINNED ||
      (stat_path(file).st_mode & 07777) != 0444 ||
      !fs::set_attributes(file, fs::FILE_ATTRIBUTE_NORMAL) ||
      (stat_path(file).st_mode & 07777) != 0644 ||
      read_record(file).value_or(PlaceholderRecord{}).pin != CF_PIN_STATE_UNSPECIFIED ||
      read_identity(file).value_or(std::vector<std::uint8_t>{}) != identity) {
    return kReadOnlyState;
  }

  auto handle = fs::open_with_oplock(
      file, fs::CF_OPEN_FILE_FLAG_EXCLUSIVE | fs::CF_OPEN_FILE_FLAG_WRITE_ACCESS);
  if (!handle) return kOplockOpen;
  if (cf_dehydrate_placeholder(*handle, 0, -1, 0) != S_OK) return kDehydrate;
  (void)handle->close();
  if (program_open(file, O_RDONLY) != EACCES) return kDehydratedReadable;
  if (!same_mtime(created, stat_path(file))) return kDehydratedMtime;
  return kOk;
}

// Runs the scenario over a home of its own in a child process, as the unprivileged user when
// this run is root; the child's exit code.
int run_unprivileged(const test::TempDir& dir, int (*play)(const std::string& home)) {
  const bool as_root = ::geteuid() == 0;
  const std::string home = (dir.path() / "home").string();
  std::filesystem::create_directories(home);
  if (as_root) {
    // The played user owns its home and can reach it through the test's folder.
    EXPECT_EQ(::chown(home.c_str(), kNobodyUid, kNoGroup), 0);
    EXPECT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  }
  const pid_t pid = ::fork();
  EXPECT_GE(pid, 0);
  if (pid < 0) return -1;
  if (pid == 0) {
    if (as_root && (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 ||
                    ::setuid(kNobodyUid) != 0 || ::geteuid() == 0)) {
      ::_exit(kDropPrivileges);
    }
    ::_exit(play(home));
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Unprivileged, OnlineOnlyFilesRefuseProgramsWhileTheHostKeepsItsRecords) {
  test::TempDir dir;
  const int code = run_unprivileged(dir, scenario);
  EXPECT_EQ(code, kOk) << name_of(code);
}

// The host's own state reads and transfers, raced by another reader of the same user that
// opens the file over and over: it never gets in before the last byte is there, and a host
// killed in the middle of its reads never leaves the file readable.
enum RaceStep : int {
  kRaceOk = 0,
  kRaceSetUp = 20,
  kRaceRecord,
  kRaceReaderGotIn,
  kRaceTransfer,
  kRaceNotReadableAfter,
  kRaceKilledLeftReadable,
  kRaceChild,
};

int racing_scenario(const std::string& home) {
  ::umask(022);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
  const std::string root = home + "/root";
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  sync_roots::SyncRootRecord record;
  record.id = "Race!S-1-22-1-" + std::to_string(::geteuid()) + "!org";
  record.path = root;
  if (sync_roots::register_root(record) != S_OK) return kRaceSetUp;
  const auto content = patterned(5 * 4096 + 7);
  PlaceholderCreateInfo entry;
  entry.relative_file_name = "raced.bin";
  entry.fs_metadata.last_write_time = kModified;
  entry.fs_metadata.file_attributes = fs::FILE_ATTRIBUTE_NORMAL;
  entry.fs_metadata.file_size = static_cast<std::int64_t>(content.size());
  entry.file_identity = {'i', 'd'};
  std::uint32_t processed = 0;
  if (cf_create_placeholders(root, std::span(&entry, 1), 0, &processed) != S_OK ||
      entry.result != S_OK) {
    return kRaceSetUp;
  }
  const std::string file = root + "/raced.bin";

  std::atomic<bool> stop{false};
  std::atomic<int> got_in{0};
  std::thread reader([&] {
    while (!stop) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      // Readable only once every byte is there: what it reads is the content.
      std::string seen;
      char buffer[4096];
      ssize_t n = 0;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        seen.append(buffer, static_cast<std::size_t>(n));
      ::close(fd);
      if (seen != std::string(content.begin(), content.end())) ++got_in;
      stop = true;
    }
  });
  int step = kRaceOk;
  for (int round = 0; round < 200 && step == kRaceOk; ++round) {
    const auto state = read_record(file);
    if (!state || state->kind != RecordKind::Placeholder || state->full || !read_identity(file) ||
        !present_ranges(file) || !fs::get_attributes(file)) {
      step = kRaceRecord;
    }
    // Partial transfers, block by block, the last block left out.
    const std::uint64_t at = static_cast<std::uint64_t>(round % 5) * 4096;
    if (step == kRaceOk && at < 4 * 4096 &&
        write_transfer(file, at, std::span(content).subspan(at, 4096)) != S_OK) {
      step = kRaceTransfer;
    }
  }
  if (step == kRaceOk && got_in == 0 && !stop &&
      write_transfer(file, 4 * 4096, std::span(content).subspan(4 * 4096)) != S_OK) {
    step = kRaceTransfer;
  }
  // The reader gets in now that the file is complete.
  reader.join();
  if (step != kRaceOk) return step;
  if (got_in != 0) return kRaceReaderGotIn;
  if (program_read(file) != std::string(content.begin(), content.end()))
    return kRaceNotReadableAfter;

  // A host killed while it reads the state of an online-only file leaves it closed.
  entry.relative_file_name = "killed.bin";
  if (cf_create_placeholders(root, std::span(&entry, 1), 0, &processed) != S_OK ||
      entry.result != S_OK) {
    return kRaceSetUp;
  }
  const std::string killed = root + "/killed.bin";
  for (int round = 0; round < 20; ++round) {
    int ready[2];
    if (::pipe(ready) != 0) return kRaceChild;
    const pid_t child = ::fork();
    if (child < 0) return kRaceChild;
    if (child == 0) {
      ::close(ready[0]);
      for (long n = 0;; ++n) {
        (void)read_record(killed);
        (void)fs::get_attributes(killed);
        if (n == 50 && ::write(ready[1], "x", 1) != 1) ::_exit(1);
      }
    }
    ::close(ready[1]);
    char c = 0;
    const bool started = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    if (!started) return kRaceChild;
    if ((stat_path(killed).st_mode & 07777) != 0 || program_open(killed, O_RDONLY) != EACCES)
      return kRaceKilledLeftReadable;
  }
  return kRaceOk;
}

TEST(Unprivileged, AnotherReaderNeverGetsInWhileTheHostReadsAndFillsTheFile) {
  test::TempDir dir;
  EXPECT_EQ(run_unprivileged(dir, racing_scenario), kRaceOk)
      << "20 set up, 21 a state read failed, 22 the other reader opened the file before its "
         "last byte, 23 a transfer failed, 24 the complete file did not read back, 25 a killed "
         "host left the file readable, 26 the child could not run";
}

// A folder without its owner's write permission refuses the removal of its entries to the
// owner too, until the host grants the owner the right to delete them.
int delete_child_scenario(const std::string& home) {
  ::umask(022);
  const std::string folder = home + "/locked";
  const std::string file = folder + "/a.txt";
  if (!fs::create_directory(folder)) return 1;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 2;
  ::close(fd);
  if (::chmod(folder.c_str(), 0555) != 0) return 3;
  const auto refused = fs::delete_file(file);
  if (refused || refused.error().code != ERROR_ACCESS_DENIED) return 4;
  const auto granted = fs::grant_delete_child(folder);
  if (!granted || !*granted) return 5;
  if (!fs::delete_file(file) || fs::exists(file)) return 6;
  if (!fs::remove_directory(folder)) return 7;
  return kOk;
}

TEST(Unprivileged, AFolderWithoutWritePermissionKeepsItsEntriesUntilGranted) {
  test::TempDir dir;
  EXPECT_EQ(run_unprivileged(dir, delete_child_scenario), kOk)
      << "1-3 setting up, 4 the delete was not refused, 5 nothing granted, 6 the delete still "
         "failed, 7 the folder stayed";
}

}  // namespace
}  // namespace yavorn::host
