#pragma once
// The reads service as the tests run it: its own process on its own socket, stopped by pid,
// with a datagram socket standing in for systemd's notification socket (it tells when the
// service is ready and keeps the group the service stores there), and folders under the
// build directory (tmpfs takes no pre-content marks).

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace yavorn::test {

// A program of another process, running; its output read at the end.
struct Reader {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// What the program wrote and how it ended.
struct Read {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Starts `argv` (argv[0] a full path) as `uid` (0: as root), stdout and stderr kept.
Reader start_program(const std::vector<std::string>& argv, uid_t uid);
// `cat` of `path` as `uid`.
Reader start_cat(const std::filesystem::path& path, uid_t uid);
// Reads the program's output to its end and reaps it.
Read finish(Reader reader);
Read cat(const std::filesystem::path& path, uid_t uid);
// Failed with EIO and handed out nothing.
bool eio(const Read& r);

// A fresh folder under the build directory, removed at the end; mode 0755 so that other
// users reach what the test puts in it.
class BuildDir {
 public:
  BuildDir();
  ~BuildDir();
  BuildDir(const BuildDir&) = delete;
  BuildDir& operator=(const BuildDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The time slice the scheduler gives the thread whose `sched` file (under /proc) is named;
// none when the kernel does not tell it or takes no slice a thread asks for.
std::optional<std::uint64_t> scheduler_slice(const std::filesystem::path& sched);

// Why pre-content marks cannot be had here (not root, an old kernel, a file system without
// them), or nothing when they can.
std::optional<std::string> pre_content_unavailable(const std::filesystem::path& folder);

class ReadsService {
 public:
  struct Config {
    std::filesystem::path socket;
    std::filesystem::path state_dir;
    std::vector<std::string> extra_args;
  };

  explicit ReadsService(Config config);
  ~ReadsService();
  ReadsService(const ReadsService&) = delete;
  ReadsService& operator=(const ReadsService&) = delete;

  // Starts the service (handing it `group` as the stored descriptor when >= 0) and waits
  // until it says it is ready. False when it did not start.
  bool start(int group = -1);
  // Ends it with `signal` and reaps it.
  void stop(int signal = SIGTERM);
  pid_t pid() const { return pid_; }
  // Waits for the service to end by itself; its wait status, or none at the deadline.
  std::optional<int> wait_exit(std::chrono::seconds deadline);
  // The group the service stored, received on the notification socket; -1 when none came.
  int stored_group();
  // What the service wrote on stderr so far (for failure messages).
  std::string errors() const;

 private:
  Config config_;
  pid_t pid_ = -1;
  int notify_ = -1;
  int group_ = -1;
  std::filesystem::path notify_path_;
  std::filesystem::path err_path_;
};

// A connection to the service as uid `uid` (the credentials are the calling thread's at
// connect time, taken for that moment only). -1 when it cannot connect.
int connect_as(const std::filesystem::path& socket, uid_t uid);

// Runs `fn` on this thread with effective uid `uid`, then restores root.
template <typename Fn>
auto as_uid(uid_t uid, Fn fn);

// Sets the calling thread's effective uid and gid alone (the other threads keep theirs).
void set_thread_ids(uid_t uid);

template <typename Fn>
auto as_uid(uid_t uid, Fn fn) {
  set_thread_ids(uid);
  struct Back {
    ~Back() { set_thread_ids(0); }
  } back;
  return fn();
}

}  // namespace yavorn::test
