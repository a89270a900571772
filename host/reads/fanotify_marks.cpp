// The marks asked of the service: the modes of incomplete files, refusals, a mark dropped, and
// the roots folder unregistered.
#include "host/reads/fanotify.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "host/files/read_marks.h"
#include "host/reads/fanotify_shared.h"
#include "host/reads/reads_wire.h"
#include "host/user/sync_roots.h"
#include "log/log.h"

namespace yavorn::host::fanotify {

namespace {

constexpr std::string_view kTarget = "yavorn_sync::host::fanotify";

}  // namespace

using namespace detail;

namespace {

// A refused mark (`status`) of the file open as `fd`: asked again at the next pass. A named
// file is told once, until its mark is taken; an unnamed one (being built) is told by its
// builder, which leaves it out.
void note_refused(Listener& l, int fd, int status, std::uint64_t held) {
  l.refusals_seen = true;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_nlink == 0) return;
  {
    std::lock_guard guard(l.mu);
    if (!l.refused_told.insert(InodeKey{st.st_dev, st.st_ino}).second) return;
  }
  const std::string shown = read_link(fd_path(fd));
  if (status == EDQUOT) {
    log::warn(kTarget,
              "the reads service holds as many marks as it allows; an online-only file stays "
              "unreadable, and root can read zeros from it, until its mark is taken",
              {log::text("path", shown), log::display("marks", held)});
  } else {
    log::warn(kTarget,
              "could not mark an online-only file; it stays unreadable, and root can read zeros "
              "from it, until its mark is taken",
              {log::text("path", shown), log::text("error", errno_text(status))});
  }
}

// A mark taken: a file told as refused before is told again should it be refused again.
void note_marked(Listener& l, int fd) {
  std::lock_guard guard(l.mu);
  if (l.refused_told.empty()) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0) l.refused_told.erase(InodeKey{st.st_dev, st.st_ino});
}

// What a refusal answers: no mode, and the reason.
std::uint32_t refusal(int status) {
  return read_marks::kRefused | (static_cast<std::uint32_t>(status > 0 ? status : EPERM) & 0xffffu);
}

// The modes of a batch's files as `reply` answers them (`modes` holds their complete modes):
// each marked file keeps its mode, each refused one gets its refusal; a reply that does not
// answer each file (or none, or no listener) answers none.
void answer_batch(Listener* l, const std::optional<Reply>& reply, std::span<const int> fds,
                  std::span<std::uint32_t> modes) {
  const std::size_t n = std::min(fds.size(), modes.size());
  if (l == nullptr || !reply || reply->statuses.size() != n) {
    std::fill(modes.begin(), modes.end(), 0u);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (reply->statuses[i] == 0) {
      note_marked(*l, fds[i]);
      continue;
    }
    note_refused(*l, fds[i], reply->statuses[i], reply->count);
    modes[i] = refusal(reply->statuses[i]);
  }
}

}  // namespace

std::uint32_t incomplete_mode_of(int fd, std::uint32_t mode) {
  const std::shared_ptr<Listener> lp = get_current();
  if (!lp) return 0;
  Listener& l = *lp;
  const std::optional<Reply> reply = ask(l, wire::Type::Mark, fd);
  if (!reply) return 0;
  if (reply->status != 0) {
    note_refused(l, fd, reply->status, reply->count);
    return refusal(reply->status);
  }
  note_marked(l, fd);
  // The bits a complete file of the document has: a write, like a read, waits for the bytes.
  return mode;
}

void incomplete_modes_of(std::span<const int> fds, std::span<std::uint32_t> modes) {
  const std::size_t count = std::min(fds.size(), modes.size());
  std::fill(modes.begin() + static_cast<std::ptrdiff_t>(count), modes.end(), 0u);
  const std::shared_ptr<Listener> lp = get_current();
  bool batches = false;
  if (lp) {
    std::lock_guard guard(lp->mu);
    batches = lp->takes_marks;
  }
  // A service that takes no batch (one from before them cuts off a client that sends one) is
  // asked file by file.
  if (lp && !batches) {
    for (std::size_t i = 0; i < count; ++i) modes[i] = incomplete_mode_of(fds[i], modes[i]);
    return;
  }
  for (std::size_t first = 0; first < count; first += wire::kMostMarks) {
    const std::size_t n = std::min(wire::kMostMarks, count - first);
    const std::span<std::uint32_t> these = modes.subspan(first, n);
    std::optional<Reply> reply;
    if (lp) {
      wire::Message m;
      m.type = wire::Type::Marks;
      m.count = n;
      reply = ask(*lp, m, fds.subspan(first, n));
    }
    answer_batch(lp.get(), reply, fds.subspan(first, n), these);
  }
}

namespace {

// A batch's request sent and not answered yet: the listener that sent it and the reply's id.
struct SentMarks final : read_marks::Sent {
  std::shared_ptr<Listener> listener;
  std::uint64_t id = 0;
  bool awaited = false;
  ~SentMarks() override {
    if (!awaited) forget_reply(*listener, id);
  }
};

}  // namespace

std::unique_ptr<read_marks::Sent> send_marks(std::span<const int> fds) {
  if (fds.empty() || fds.size() > wire::kMostMarks) return nullptr;
  const std::shared_ptr<Listener> lp = get_current();
  if (!lp) return nullptr;
  {
    std::lock_guard guard(lp->mu);
    if (!lp->takes_marks) return nullptr;
  }
  wire::Message m;
  m.type = wire::Type::Marks;
  m.count = fds.size();
  const std::optional<std::uint64_t> id = send_request(*lp, m, fds);
  if (!id) return nullptr;
  auto sent = std::make_unique<SentMarks>();
  sent->listener = lp;
  sent->id = *id;
  return sent;
}

void await_marks(read_marks::Sent& sent, std::span<const int> fds,
                 std::span<std::uint32_t> modes) {
  auto& marks = static_cast<SentMarks&>(sent);
  marks.awaited = true;
  const std::optional<Reply> reply = await_reply(*marks.listener, marks.id);
  answer_batch(marks.listener.get(), reply, fds, modes);
}

std::optional<std::string> unregister(const std::string& roots_folder) {
  const auto folder = beneath::open_unrooted(roots_folder, O_PATH | O_DIRECTORY);
  // No folder, nothing the service could hold of it under this name.
  if (!folder) return std::nullopt;
  const std::string path = wire::socket_path();
  std::string why;
  const int sock = wire::connect_service(path, why);
  if (sock < 0) {
    // No socket at all: no service was ever run here.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
    return why;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{sock};
  const std::optional<Reply> registered = register_roots(sock, roots_folder, why);
  if (!registered) return why;
  if ((registered->flags & wire::kTakesUnregister) == 0) {
    return "the reads service cannot forget a roots folder (an older service)";
  }
  wire::Message m;
  m.type = wire::Type::Unregister;
  m.id = 1;
  if (!wire::send(sock, m, folder->get())) return "the reads service did not take the request";
  const auto limit = std::chrono::steady_clock::now() + kReplyDeadline;
  while (std::chrono::steady_clock::now() < limit) {
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, 1000) < 0 && errno != EINTR) break;
    wire::Message r;
    int got_fd = -1;
    const wire::Received got = wire::receive(sock, r, got_fd);
    if (got_fd >= 0) ::close(got_fd);
    if (got == wire::Received::Again) continue;
    if (got != wire::Received::Ok) break;
    if (r.type != wire::Type::Reply || r.id != m.id) continue;
    if (r.status != 0) return "the reads service refused to forget it: " + errno_text(r.status);
    return std::nullopt;
  }
  return std::string("the reads service did not answer");
}

void mark_refused_again() {
  const std::shared_ptr<Listener> lp = get_current();
  if (!lp || !lp->refusals_seen.exchange(false)) return;
  if (socket_of(*lp) < 0) {
    // Asked again once connected: the settle after a reconnection asks every file anyway.
    return;
  }
  auto roots = sync_roots::list();
  if (!roots) {
    lp->refusals_seen = true;
    return;
  }
  for (const sync_roots::SyncRootRecord& root : *roots) settle_open(root.path, &lp->halt_walks);
}

void drop_mark_of(int fd) {
  if (const std::shared_ptr<Listener> lp = get_current()) remark(*lp, fd, false);
}

}  // namespace yavorn::host::fanotify
