// What the units of the placeholder functions share (placeholders.cpp: the record lock, content
// generations, modes and the dropping of bytes; placeholders_create.cpp: creation;
// placeholders_update.cpp: conversion, updates, reverts, hydration and states;
// placeholders_transfer.cpp: transfers and the ranges they expose; placeholders_access.cpp: plain
// reads of records and properties). Not for use outside host/cloud.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "host/cloud/placeholders.h"
#include "host/common/codes.h"
#include "host/files/fs.h"
#include "host/files/record.h"
#include "host/files/xattr.h"
#include "host/user/sync_roots.h"

namespace yavorn::host::placeholders_detail {

namespace stdfs = std::filesystem;
using record::CfRecord;
using record::Node;

constexpr std::uint64_t kBlock = 4096;
constexpr std::int64_t kUnixEpochAsFiletime = 116444736000000000;

inline const std::int32_t kNotPlaceholder = hresult_from_win32(ERROR_NOT_A_CLOUD_FILE);
inline const std::int32_t kNotUnderRoot = hresult_from_nt(STATUS_CLOUD_FILE_NOT_UNDER_SYNC_ROOT);
inline const std::int32_t kCorrupt = hresult_from_nt(STATUS_CLOUD_FILE_METADATA_CORRUPT);
inline const std::int32_t kPinned = hresult_from_nt(STATUS_CLOUD_FILE_PINNED);
inline const std::int32_t kNotInSync = hresult_from_nt(STATUS_CLOUD_FILE_NOT_IN_SYNC);
inline const std::int32_t kUnsuccessful = hresult_from_nt(STATUS_CLOUD_FILE_UNSUCCESSFUL);

// Serialises the read-modify-write of records within this process. Never held while a
// fetch is raised: the transfer that answers it takes the lock on another thread.
std::mutex& record_lock();

// Bumped (under the record lock) whenever a file's bytes are dropped, by dehydration or a new
// size: bytes a fetch still open wrote before that are no longer the file's, and exposing
// them would record ranges whose bytes are gone.
std::mutex& generation_lock();
std::map<std::pair<dev_t, ino_t>, std::uint64_t>& generations();
std::uint64_t generation_of(const struct stat& st);
void drop_generation(const struct stat& st);

std::int32_t hr_errno(int err);
std::int32_t hr_missing(int err, const std::string& path);

Node node_of(const fs::Handle& handle);
std::string current_path(const fs::Handle& handle);
// The registered root holding the handle's item: the kernel's name of it is resolved already.
std::optional<sync_roots::SyncRootRecord> root_of_handle(const fs::Handle& handle);
// The registered root holding an item (a folder, mostly) opened beneath its root: the kernel's
// name of the descriptor is resolved already, so no second walk of the path is needed.
std::optional<sync_roots::SyncRootRecord> root_of_folder(int fd, const std::string& path);

timespec timespec_of(std::int64_t filetime);
std::int64_t filetime_of(std::int64_t ns);
std::uint32_t default_file_mode(bool read_only);

// The load of a handle's item, with the codes of the Cf calls: 0x80070178 for an ordinary
// item, metadata-corrupt for an invalid record.
tl::expected<record::Loaded, std::int32_t> load_placeholder(const Node& node);
int open_for_write(const Node& node, int& fd);

std::vector<ByteRange> clip(const std::vector<ByteRange>& ranges, std::uint64_t size);
// Present ranges of a placeholder file, the whole file when full.
tl::expected<std::vector<ByteRange>, int> ranges_of(const Node& node, const CfRecord& r,
                                                    std::uint64_t size);
// As above for a placeholder just loaded: the list the load read is the one on the item.
tl::expected<std::vector<ByteRange>, int> ranges_of(const Node& node, const record::Loaded& loaded,
                                                    std::uint64_t size);
std::vector<ByteRange> subtract(const std::vector<ByteRange>& ranges, std::uint64_t start,
                                std::uint64_t end);
// Every part of `ranges` that none of `minus` covers.
std::vector<ByteRange> subtract_all(std::vector<ByteRange> ranges,
                                    const std::vector<ByteRange>& minus);
Node fd_node(int fd);

// A write lease held while a file's bytes are dropped: another program's open waits for its
// release, so nothing is written between the in-sync check and the punch. Its descriptor is
// the only one the punch may use: an open of our own would break the lease too.
class PunchLease {
 public:
  PunchLease() = default;
  PunchLease(const PunchLease&) = delete;
  PunchLease& operator=(const PunchLease&) = delete;
  ~PunchLease() {
    if (fd_ < 0) return;
    ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    ::close(fd_);
  }

  // S_OK; the in-use code (0xD000CF08) when another program has the file open.
  std::int32_t take(const Node& node) {
    fs::ignore_lease_breaks();
    const int err = xattr::with_owner_access(node.path, node.follow, [&] {
      fd_ = ::open(node.path.c_str(),
                   O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (node.follow ? 0 : O_NOFOLLOW));
      return fd_ < 0 ? errno : 0;
    });
    if (err == EWOULDBLOCK) return kNotInSync;
    if (err != 0) return hr_errno(err);
    if (::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0) return S_OK;
    const int lease_err = errno;
    if (lease_err != EAGAIN && lease_err != EBUSY) {
      // A file system without leases: the in-sync check alone, as before them.
      return S_OK;
    }
    ::close(fd_);
    fd_ = -1;
    return kNotInSync;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Punches [start, end) out of the file and keeps its times; through the leased descriptor
// when one is given.
int punch(const Node& node, const struct stat& st, std::uint64_t start, std::uint64_t end,
          int leased = -1);
// The mode an incomplete file may carry now: its complete mode once the reads listener has it
// marked, else none. Nothing is opened when nobody listens.
std::uint32_t incomplete_mode(const Node& node, std::uint32_t mode);
// Withholds the permission of a file whose bytes are no longer all on disk.
int withhold(const Node& node, CfRecord& r, const struct stat& st);
// Gives the permission back once every byte is on disk. `current`: the mode the file was
// just seen with, when known; a file that has it already is left alone.
int give_back(const Node& node, CfRecord& r, std::optional<mode_t> current = std::nullopt);
// Drops the bytes [start, end) of a placeholder file (aligned inward to 4 KiB except at
// the end of the file). The caller holds the record lock, and the lease when it took one.
std::int32_t dehydrate_range(const Node& node, record::Loaded& loaded, std::uint64_t start,
                             std::uint64_t end, const PunchLease* lease = nullptr);

std::int32_t set_identity(const Node& node, std::span<const std::uint8_t> identity);
// How property values are kept on an item.
std::string properties_text(const std::vector<ItemProperty>& values);

}  // namespace yavorn::host::placeholders_detail
