#pragma once
// The reads service: the one holder of the pre-content fanotify group. Agents connect over a
// path socket, register their roots folder and ask for marks on their online-only files; a
// program's access to a marked file is handed to the agent of that roots folder, and denied
// with EIO when that agent is not there, does not answer in time, or the file is no longer
// one the agent may serve.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace yavorn::reads {

struct Options {
  std::string socket_path;
  // Marks of every roots folder, kept as file handles across restarts of the machine.
  std::string state_dir = "/var/lib/yavorn-reads";
  // An event with no progress for this long, or open for `total_timeout`, is denied.
  std::chrono::milliseconds progress_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds total_timeout{std::chrono::minutes(10)};
  // Set when an agent started this service: it ends once no agent has been connected for
  // this long and it holds no marks.
  std::optional<std::chrono::milliseconds> idle_exit;
  std::size_t max_marks_per_uid = 1000000;
  std::size_t max_roots_per_uid = 32;
  // Reads in flight, charged to the reader's uid (its file-system uid).
  std::size_t max_events_per_uid = 256;
  std::size_t max_connections_per_uid = 16;
  // Tests only: a fifo the service reads a byte from before it removes each mark.
  std::string unmark_gate;
  // Tests only: "FILE=OTHER": FILE is taken to have OTHER's device and inode number, as if
  // the file system had given FILE the number of OTHER once OTHER was deleted.
  std::vector<std::string> same_key;
  // Tests only: a file in the format of /etc/passwd read for home folders instead of the
  // system's user database.
  std::string passwd_file;
  // Tests only: a file holding milliseconds the service adds to its clock for the timed sweep
  // of gone files.
  std::string clock_file;
};

// Runs the service until SIGTERM or SIGINT (or idle exit). Returns the exit status.
int run(const Options& options);

class Service;

// The service inside another program (a fuzzer of its requests): started as `run` starts it,
// then driven one round of its loop at a time.
class Instance {
 public:
  explicit Instance(const Options& options);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  // False when it cannot run here (no pre-content events, not root, no socket).
  bool start();
  // Waits up to `wait_ms` for something to do, then does it.
  void round(int wait_ms);
  // Takes an access as if the group had read it: `fd` (taken over) the file as the reader
  // opened it, `pid` the reader, `pidfd` (kept by the caller, -1 for none) the reader too.
  void access(int fd, pid_t pid, int pidfd, std::uint64_t offset, std::uint64_t count);

 private:
  std::unique_ptr<Service> service_;
  bool started_ = false;
};

// Parses the command line into `options`; an error text when it does not parse.
std::optional<std::string> parse_arguments(int argc, char** argv, Options& options);

}  // namespace yavorn::reads
