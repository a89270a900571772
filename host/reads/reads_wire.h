#pragma once
// The messages between an agent and the reads service, over a SOCK_SEQPACKET socket: one
// fixed-size record per packet, with at most one descriptor riding along (SCM_RIGHTS). A
// batch of marks is the one exception: many descriptors one way, one status each the other.
// Files and folders are named by descriptors only, never by paths.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace yavorn::host::reads_wire {

// Where the service listens unless YAVORN_READS_SOCKET names another socket.
inline constexpr const char* kDefaultSocket = "/run/yavorn-reads/reads.sock";
inline constexpr const char* kSocketVariable = "YAVORN_READS_SOCKET";
// Where the service keeps its marks unless --state-dir names a folder.
inline constexpr const char* kStateVariable = "YAVORN_READS_STATE_DIR";

enum class Type : std::uint32_t {
  // agent -> service
  Register = 1,    // fd: the roots folder (O_PATH); reply count = marks held for it
  Mark = 2,        // fd: the file (O_PATH)
  Unmark = 3,      // fd: the file
  Answer = 4,      // id: the event; status: 0 allows, an errno denies (fd: see kDropMark)
  Progress = 5,    // id: the event
  Marks = 6,       // fds: the files (O_PATH), `count` of them, at most kMostMarks
  Unregister = 7,  // fd: the roots folder (O_PATH); drops its marks and the service's record
  Reopen = 8,      // a file moved out of the drive, named by its handle: see send_reopen
  // service -> agent
  Reply = 16,  // id: the request's; status: 0 or an errno
  Event = 17,  // fd: the file as the reader opened it; offset/count: the range (count 0: all)
  // id: the Marks request's; count: how many statuses follow the record, one per file in the
  // order they were sent (0 or an errno); offset: the marks held for the uid
  Marked = 18,
};

// The most descriptors one message carries (the kernel's SCM_MAX_FD).
inline constexpr std::size_t kMostMarks = 253;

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
// In the flags of the reply to Register: the service takes a batch of marks (Marks). A service
// without it cuts off a client that sends one; such a service is asked file by file.
inline constexpr std::uint32_t kTakesMarks = 2;
// In the flags of the reply to Register: the service keeps its group in a descriptor store, so
// a restart of the service loses no mark. Without it a lost service takes every mark with it.
inline constexpr std::uint32_t kHasDescriptorStore = 4;
// In the flags of the reply to Register: the service takes Unregister.
inline constexpr std::uint32_t kTakesUnregister = 8;
// In the flags of the reply to Register: the service takes Reopen.
inline constexpr std::uint32_t kTakesReopen = 16;

// In the reply to a Reopen, with EPERM: the file is there, but the service holds no mark of it
// (it was never marked, or the service lost its marks), so it is not handed out. Not gone:
// whatever depends on the file being gone waits. A service without it answers ENOENT.
inline constexpr std::uint32_t kNotHanded = 1;

// The longest file handle a Reopen carries (the kernel's MAX_HANDLE_SZ).
inline constexpr std::size_t kMostHandleBytes = 128;

// Sends one message (with `fd` when >= 0). Never blocks: false when the peer's queue is full
// or the peer is gone.
bool send(int socket, const Message& message, int fd = -1);

enum class Received { Ok, Again, Closed, Malformed };

// Reads one message; `fd` receives the descriptor that came with it (close-on-exec), or -1.
// A packet of another size, a truncated one, more than one descriptor or anything but
// descriptors alongside is Malformed (and its descriptors are closed).
Received receive(int socket, Message& message, int& fd);

// One packet of any kind: a record with its descriptors (close-on-exec) and, for Marked, its
// statuses.
struct Packet {
  Message message;
  std::vector<int> fds;
  std::vector<std::int32_t> statuses;
  // A Reopen's handle bytes, `count` of them.
  std::vector<std::uint8_t> handle;
};

// Sends `message` with `fds` riding along and `statuses` after the record. Never blocks.
bool send_packet(int socket, const Message& message, std::span<const int> fds,
                 std::span<const std::int32_t> statuses = {});

// Sends a Reopen: a file named by the handle it had when it was marked. `count` handle bytes
// follow the record, zero-padded to whole four-byte words; `offset` holds the handle type. On
// a connection registered or not: the service looks among the marks of the roots folders of
// the connection's uid. The reply's status is 0 with the file (O_PATH) riding along, ENOENT
// when it is gone or no mark of it is held, EPERM when it is no longer a regular file of the
// uid with one link. False for an empty handle or one over kMostHandleBytes. Never blocks.
bool send_reopen(int socket, Message message, std::span<const std::uint8_t> handle);

// Reads one packet. Malformed (every descriptor closed) unless it is a record of a known shape:
// Marks with exactly `count` descriptors (1 to kMostMarks), Marked with exactly `count`
// statuses, Reopen with `count` handle bytes (1 to kMostHandleBytes, zero-padded to four
// bytes) and no descriptor, anything else with at most one descriptor and nothing after the
// record.
Received receive_packet(int socket, Packet& packet);

// The peer's credentials, from the kernel.
struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
std::optional<Peer> peer_of(int socket);

// The socket path this process uses.
std::string socket_path();

// A connection to the service listening at `path`; -1 with `why` set otherwise. A socket not
// served by root is refused before anything is sent on it.
int connect_service(const std::string& path, std::string& why);

// The time slice the threads that pass a reader's access on ask for: the least the kernel
// grants.
inline constexpr std::uint64_t kShortSliceNs = 100'000;

// Asks the scheduler for a time slice of kShortSliceNs for the calling thread. A reader waits
// in the kernel through every wake-up between the service and the agent, and the work done
// at each is a few system calls: woken on a busy processor, such a thread should run at once
// rather than after the slice of whatever runs there. Its share of the processor is
// unchanged. Nothing happens on a kernel without custom slices.
void ask_short_slice();

}  // namespace yavorn::host::reads_wire
