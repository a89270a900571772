#pragma once
// The seam between explicit hydration (cf_hydrate_placeholder, and reads of missing ranges
// through host/fs) and the cloud filter that raises FETCH_DATA to the connected provider.
// The cloud filter installs the raiser; the placeholder side calls it and blocks.

#include <cstdint>
#include <functional>
#include <string>

namespace yavorn::host {

// CF_CALLBACK_FETCH_DATA_FLAG_* as the raiser receives them.
inline constexpr std::uint32_t FETCH_FLAG_RECOVERY = 0x1;
inline constexpr std::uint32_t FETCH_FLAG_EXPLICIT_HYDRATION = 0x2;

// Raises FETCH_DATA for `path` (the POSIX path of a placeholder under a connected root) and
// blocks until the request has ended. `offset` and `length` are the bytes the requester
// needs (length may run past the end of the file: UINT64_MAX means "to the end"); the
// raiser widens them as the hydration policy says. Returns 0 when the bytes are on disk,
// else the NTSTATUS the request failed with (STATUS_CLOUD_FILE_PROVIDER_NOT_RUNNING when no
// provider is connected for the path).
using FetchRaiser = std::function<std::int32_t(const std::string& path, std::uint64_t offset,
                                               std::uint64_t length, std::uint32_t flags)>;

// Installs the raiser (an empty function removes it) and returns the one it replaced, so a
// caller that stands in for the filter for a while can put it back.
FetchRaiser set_fetch_raiser(FetchRaiser raiser);

// Calls the installed raiser (outside any host lock). Without one: 0xC000CF01.
std::int32_t raise_fetch(const std::string& path, std::uint64_t offset, std::uint64_t length,
                         std::uint32_t flags);

// While it lives, a fetch raised on this thread may write the file's bytes through `fd`: the
// descriptor of a read the reads service handed over, whose writes raise no access event of
// their own (writes through a descriptor of the agent's would each wait for the service to
// allow them). Used only when it is open for writing and on the very file being fetched.
class TransferDescriptorScope {
 public:
  explicit TransferDescriptorScope(int fd);
  ~TransferDescriptorScope();
  TransferDescriptorScope(const TransferDescriptorScope&) = delete;
  TransferDescriptorScope& operator=(const TransferDescriptorScope&) = delete;

 private:
  int before_;
};

// The descriptor of the innermost TransferDescriptorScope of this thread; -1 when none.
int offered_transfer_descriptor();

// While it lives, a fetch raised on this thread calls `answer` once, as soon as the bytes it
// asked for are durable and recorded as on disk, even while the provider's callback still runs
// on this thread: what the provider does after its last transfer (its own bookkeeping) is no
// reason for the reader to wait.
class EarlyAnswerScope {
 public:
  explicit EarlyAnswerScope(std::function<void()> answer);
  ~EarlyAnswerScope();
  EarlyAnswerScope(const EarlyAnswerScope&) = delete;
  EarlyAnswerScope& operator=(const EarlyAnswerScope&) = delete;

 private:
  std::function<void()> before_;
};

// Calls the answer of this thread's EarlyAnswerScope, once; nothing when there is none or it
// was called already. The filter calls it outside its locks.
void answer_early();

}  // namespace yavorn::host
