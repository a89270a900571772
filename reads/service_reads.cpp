// Reads: the group's events, each allowed, denied or handed to its agent within the budget of
// reads in flight, and the agents' answers and progress.
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>

#include "host/reads/reads_wire.h"
#include "reads/service_shared.h"

namespace yavorn::reads {

void Service::respond(int fd, std::uint32_t response) {
  struct fanotify_response answer {};
  answer.fd = fd;
  answer.response = response;
  if (::write(group_, &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer) &&
      response != kAllow) {
    // A kernel without errors in denials: a plain deny still gives no bytes.
    answer.response = FAN_DENY;
    if (::write(group_, &answer, sizeof answer) < 0) {
      // The reader is gone already.
    }
  }
  ::close(fd);
}

// Denies every event handed to `c`, and forgets it.
void Service::drop(Connection* c) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.agent == c) {
      --in_flight_[it->second.reader];
      respond(it->second.fd, kDenyEio);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  Root* root = c->root;
  if (root != nullptr && root->agent == c) root->agent = nullptr;
  ::close(c->fd);
  connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                    [&](const auto& p) { return p.get() == c; }),
                     connections_.end());
  last_agent_ = Clock::now();
  forget_if_unused(root);
}

void Service::do_answer(Connection& c, const wire::Message& m, int fd) {
  // The mark goes first: the reader, once let through, reads on without another event.
  if (fd >= 0) {
    static_cast<void>(unmark(c, fd));
    ::close(fd);
  }
  auto it = pending_.find(m.id);
  // Already denied by its deadline: nothing to do.
  if (it == pending_.end() || it->second.agent != &c) return;
  if (m.type == wire::Type::Progress) {
    it->second.progressed = Clock::now();
    return;
  }
  --in_flight_[it->second.reader];
  respond(it->second.fd, m.status == 0 ? kAllow : kDenyEio);
  pending_.erase(it);
}

namespace detail {

namespace {

// What the kernel tells of a live process through its pidfd (Linux 6.13 and later): the first
// 64 bytes of its answer, the size every such kernel fills.
struct PidfdInfo {
  std::uint64_t mask = 0;
  std::uint64_t cgroupid = 0;
  std::uint32_t pid = 0;
  std::uint32_t tgid = 0;
  std::uint32_t ppid = 0;
  std::uint32_t ruid = 0;
  std::uint32_t rgid = 0;
  std::uint32_t euid = 0;
  std::uint32_t egid = 0;
  std::uint32_t suid = 0;
  std::uint32_t sgid = 0;
  std::uint32_t fsuid = 0;
  std::uint32_t fsgid = 0;
  std::uint32_t spare = 0;
};
static_assert(sizeof(PidfdInfo) == 64);

constexpr std::uint64_t kPidfdInfoPid = 1;
constexpr std::uint64_t kPidfdInfoCreds = 2;
// _IOWR(0xFF, 11, struct of 64 bytes).
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);

}  // namespace

std::optional<uid_t> fs_uid_of_pidfd(int pidfd, pid_t pid) {
  PidfdInfo info;
  info.mask = kPidfdInfoPid | kPidfdInfoCreds;
  if (::ioctl(pidfd, kPidfdGetInfo, &info) != 0) {
    if (errno == ESRCH) return kUnknownReader;
    return std::nullopt;
  }
  if ((info.mask & kPidfdInfoCreds) == 0 || static_cast<pid_t>(info.pid) != pid) {
    return kUnknownReader;
  }
  return static_cast<uid_t>(info.fsuid);
}

uid_t fs_uid_of_status(pid_t pid, int pidfd) {
  if (pid <= 0) return kUnknownReader;
  std::istringstream status(read_whole("/proc/" + std::to_string(pid) + "/status").value_or(""));
  std::string line;
  std::optional<uid_t> fs_uid;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    unsigned long real = 0, effective = 0, saved = 0, fs = 0;
    if (fields >> real >> effective >> saved >> fs) fs_uid = static_cast<uid_t>(fs);
    break;
  }
  if (!fs_uid) return kUnknownReader;
  if (pidfd >= 0) {
    std::istringstream info(read_whole("/proc/self/fdinfo/" + std::to_string(pidfd)).value_or(""));
    bool alive = false;
    while (std::getline(info, line)) {
      if (line.starts_with("Pid:")) {
        alive = std::strtol(line.c_str() + 4, nullptr, 10) == pid;
        break;
      }
    }
    if (!alive) return kUnknownReader;
  }
  return *fs_uid;
}

}  // namespace detail

// The uid a reader's access is charged to: its file-system uid, read while its access is held
// (see fs_uid_of_pidfd, and fs_uid_of_status where the kernel cannot tell it).
uid_t Service::reader_of(pid_t pid, int pidfd) const {
  if (pid <= 0) return kUnknownReader;
  if (pidfd >= 0) {
    if (const std::optional<uid_t> told = fs_uid_of_pidfd(pidfd, pid)) return *told;
  }
  return fs_uid_of_status(pid, pidfd);
}

void Service::on_event(int fd, pid_t pid, int pidfd, std::uint64_t offset, std::uint64_t count) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return respond(fd, kDenyEio);
  const InodeKey key = key_of(st);
  const auto held = marked_.find(key);
  if (held == marked_.end()) return respond(fd, unmarked_.contains(key) ? kAllow : kDenyEio);
  Root& root = *held->second;
  // The file must still be one this agent may serve: its owner's, not linked elsewhere,
  // inside its roots folder. The agent's own access goes on outside it too: it fills a file
  // that left the folder before letting it go.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (root.uid != 0 && st.st_uid != root.uid)) {
    return respond(fd, kDenyEio);
  }
  Connection* agent = root.agent;
  if (agent == nullptr) return respond(fd, kDenyEio);
  if (pid == agent->peer.pid) return respond(fd, kAllow);
  if (!beneath(name_of(fd), name_of(root.fd))) return respond(fd, kDenyEio);
  // Each reader uses up its own budget: another user's readers of the owner's files never
  // take the owner's. Of all reads the service may hold, a quarter is kept for owners
  // reading their own files.
  const uid_t reader = reader_of(pid, pidfd);
  const std::size_t most = share::reads(usable_descriptors());
  const std::size_t for_others = most - most / 4;
  if (in_flight_[reader] >= options_.max_events_per_uid || pending_.size() >= most ||
      (reader != root.uid && pending_.size() >= for_others)) {
    return respond(fd, kDenyEio);
  }
  wire::Message m;
  m.type = wire::Type::Event;
  m.id = next_event_++;
  m.offset = offset;
  m.count = count;
  if (!wire::send(agent->fd, m, fd)) return respond(fd, kDenyEio);
  ++in_flight_[reader];
  const auto now = Clock::now();
  pending_.emplace(m.id, Pending{fd, agent, reader, now, now});
}

void Service::drain_group() {
  // The kernel gives each event read a descriptor and a pidfd, which its spare descriptors
  // must hold: a few events per read, each answered or held before the next read.
  alignas(struct fanotify_event_metadata) char
      buffer[kEventsPerRead * sizeof(struct fanotify_event_metadata)];
  for (int round = 0; round < 128; ++round) {
    const ssize_t n = ::read(group_, buffer, sizeof buffer);
    if (n <= 0) return;
    auto* meta = reinterpret_cast<struct fanotify_event_metadata*>(buffer);
    ssize_t left = n;
    for (; FAN_EVENT_OK(meta, left); meta = FAN_EVENT_NEXT(meta, left)) {
      std::uint64_t offset = 0;
      std::uint64_t count = 0;
      int pidfd = -1;
      const char* info = reinterpret_cast<const char*>(meta) + meta->metadata_len;
      const char* end = reinterpret_cast<const char*>(meta) + meta->event_len;
      while (info + sizeof(struct fanotify_event_info_header) <= end) {
        struct fanotify_event_info_header header {};
        std::memcpy(&header, info, sizeof header);
        if (header.len == 0 || info + header.len > end) break;
        if (header.info_type == kInfoTypeRange && header.len >= 24) {
          std::memcpy(&offset, info + 8, sizeof offset);
          std::memcpy(&count, info + 16, sizeof count);
        } else if (header.info_type == kInfoTypePidfd && header.len >= 8) {
          std::memcpy(&pidfd, info + 4, sizeof pidfd);
        }
        info += header.len;
      }
      if (meta->vers != FANOTIFY_METADATA_VERSION || meta->fd < 0) {
        if (pidfd >= 0) ::close(pidfd);
        continue;
      }
      if ((meta->mask & kPreAccess) == 0) {
        respond(meta->fd, kAllow);
      } else {
        on_event(meta->fd, meta->pid, pidfd, offset, count);
      }
      if (pidfd >= 0) ::close(pidfd);
    }
  }
}

void Service::expire(Clock::time_point now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    const Pending& p = it->second;
    if (now - p.progressed >= options_.progress_timeout ||
        now - p.started >= options_.total_timeout) {
      --in_flight_[p.reader];
      respond(p.fd, kDenyEio);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace yavorn::reads
