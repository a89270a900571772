#pragma once
// The demo service's drive: the sample it starts with, and the file that keeps it from one run
// to the next, so that what a user's agent sent in one run is still on the service in the
// next.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "support/fake_service.h"

namespace yavorn::demo {

inline constexpr const char* kOrganisation = "demo-org";
inline constexpr const char* kOrganisationName = "Acme Engineering";

// The sample drive, with fixed ids.
void add_sample_drive(test::FakeService& service);

// Writes the demo organisation's drive to `file`: a new file renamed over the old one, so a
// stop at any moment leaves one or the other whole. Throws std::runtime_error when it cannot.
void save_drive(const test::FakeService& service, const std::filesystem::path& file);

// Puts the drive kept in `file` into a service that has no organisation yet; false when there
// is no such file. A file that is not a kept drive throws std::runtime_error and leaves it as
// it is: it may be the only copy of a user's work.
bool load_drive(test::FakeService& service, const std::filesystem::path& file);

// Keeps `file` current while it lives: the drive is saved at once (a file that cannot be
// written throws std::runtime_error here, not after the first change), then after the changes
// the service takes in (on a thread of its own, as the service tells of them under its lock),
// and once more at the end when a change is still unsaved. Each change is also handed to
// `tell`.
class DriveKeeper {
 public:
  using Tell = std::function<void(const test::FakeItem& item, bool deleted)>;

  DriveKeeper(test::FakeService& service, std::filesystem::path file, Tell tell = {});
  ~DriveKeeper();
  DriveKeeper(const DriveKeeper&) = delete;
  DriveKeeper& operator=(const DriveKeeper&) = delete;

 private:
  void run();

  test::FakeService& service_;
  std::filesystem::path file_;
  Tell tell_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool unsaved_ = false;
  bool stopping_ = false;
  std::thread saver_;
};

}  // namespace yavorn::demo
