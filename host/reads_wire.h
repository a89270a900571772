#pragma once
// The messages between an agent and the reads service, over a SOCK_SEQPACKET socket: one
// fixed-size record per packet, with at most one descriptor riding along (SCM_RIGHTS).
// Files and folders are named by descriptors only, never by paths.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace yavorn::host::reads_wire {

// Where the service listens unless YAVORN_READS_SOCKET names another socket.
inline constexpr const char* kDefaultSocket = "/run/yavorn-reads/reads.sock";
inline constexpr const char* kSocketVariable = "YAVORN_READS_SOCKET";

enum class Type : std::uint32_t {
  // agent -> service
  Register = 1,  // fd: the roots folder (O_PATH); reply count = marks held for it
  Mark = 2,      // fd: the file (O_PATH)
  Unmark = 3,    // fd: the file
  Answer = 4,    // id: the event; status: 0 allows, an errno denies (fd: see kDropMark)
  Progress = 5,  // id: the event
  // service -> agent
  Reply = 16,  // id: the request's; status: 0 or an errno
  Event = 17,  // fd: the file as the reader opened it; offset/count: the range (count 0: all)
};

struct Message {
  std::uint32_t magic = kMagic;
  Type type = Type::Reply;
  std::uint64_t id = 0;
  std::uint64_t offset = 0;
  std::uint64_t count = 0;
  std::int32_t status = 0;
  std::uint32_t flags = 0;

  static constexpr std::uint32_t kMagic = 0x59524431;  // "YRD1"
};
static_assert(sizeof(Message) == 40);

// In an Answer's flags, with the file as its descriptor: the file is complete, and its mark
// goes before the access is let through, so that the reader's next access raises no event.
inline constexpr std::uint32_t kDropMark = 1;
// In the flags of the reply to Register: the service takes kDropMark. A service without it
// cuts off a client that sends a descriptor with an Answer.
inline constexpr std::uint32_t kTakesDropMark = 1;

// Sends one message (with `fd` when >= 0). Never blocks: false when the peer's queue is full
// or the peer is gone.
bool send(int socket, const Message& message, int fd = -1);

enum class Received { Ok, Again, Closed, Malformed };

// Reads one message; `fd` receives the descriptor that came with it (close-on-exec), or -1.
// A packet of another size, a truncated one, more than one descriptor or anything but
// descriptors alongside is Malformed (and its descriptors are closed).
Received receive(int socket, Message& message, int& fd);

// The peer's credentials, from the kernel.
struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
std::optional<Peer> peer_of(int socket);

// The socket path this process uses.
std::string socket_path();

}  // namespace yavorn::host::reads_wire
