// Local files read, in whole, by range or into a buffer, and copied; an item carried out of
// the drive; the tree listed.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

#include "base/naming.h"
#include "base/utf8.h"
#include "host/cloud/placeholders.h"
#include "host/watch/watch.h"
#include "platform/local_ops.h"
#include "platform/local_ops_shared.h"

namespace yavorn::platform {

using namespace local_ops_detail;

namespace {

constexpr std::string_view kOrganisation = "Organisation";
constexpr std::string_view kProjects = "Projects";
constexpr std::size_t kCopyBuffer = 1 << 20;
// How often a carry-out looks for another free name when the one it chose was taken meanwhile.
constexpr int kCarryOutAttempts = 100;

tl::expected<host::fs::Handle, host::IoError> open_for_reading(const std::string& full) {
  return host::fs::create_file(full, host::fs::GENERIC_READ, host::fs::FILE_SHARE_ALL,
                               host::fs::OPEN_EXISTING, 0);
}

// Whether the opened file is the item at the path itself. The open refuses a link in the
// item's place; this also refuses a folder on the way that was replaced by a link, which
// would lead to a file outside the drive.
bool opened_at(const host::fs::Handle& handle, const DriveRoot& root, std::string_view path) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::canonical(root.root, error);
  if (error) return false;
  std::array<char, PATH_MAX> target{};
  const ssize_t n = ::readlink(handle.fd_path().c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return false;
  return std::string_view(target.data(), static_cast<std::size_t>(n)) ==
         (base / std::filesystem::path(std::string(path))).string();
}

}  // namespace

Result<std::vector<std::uint8_t>> read_file(const DriveRoot& root, std::string_view path) {
  auto full = resolve(root, path);
  if (!full) return fail(full.error());
  auto handle = open_for_reading(*full);
  if (!handle) return fail(EngineError::io(handle.error()));
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, 64 * 1024> buffer{};
  while (true) {
    auto read = host::fs::read(*handle, bytes.size(), buffer);
    if (!read) return fail(EngineError::io(read.error()));
    if (*read == 0) break;
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read));
  }
  return bytes;
}

Result<std::vector<std::uint8_t>> read_range(const DriveRoot& root, std::string_view path,
                                             std::uint64_t offset, std::uint64_t length) {
  auto full = resolve(root, path);
  if (!full) return fail(full.error());
  auto handle = open_for_reading(*full);
  if (!handle) return fail(EngineError::io(handle.error()));
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(length, kCopyBuffer)));
  while (bytes.size() < length) {
    const std::uint64_t want = std::min<std::uint64_t>(length - bytes.size(), buffer.size());
    // An offset past what a file can hold reads as the end.
    if (offset > UINT64_MAX - bytes.size()) break;
    auto read = host::fs::read(*handle, offset + bytes.size(),
                               std::span(buffer.data(), static_cast<std::size_t>(want)));
    if (!read) return fail(EngineError::io(read.error()));
    if (*read == 0) break;
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read));
  }
  return bytes;
}

Result<std::size_t> read_into(const DriveRoot& root, std::string_view path, std::uint64_t offset,
                              std::span<std::uint8_t> buffer) {
  auto full = resolve(root, path);
  if (!full) return fail(full.error());
  auto handle = open_for_reading(*full);
  if (!handle) return fail(EngineError::io(handle.error()));
  if (!opened_at(*handle, root, path)) {
    return fail(EngineError::io(host::IoError::from_errno(ELOOP)));
  }
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    // An offset past what a file can hold reads as the end.
    if (offset > static_cast<std::uint64_t>(INT64_MAX) - filled) break;
    auto read = host::fs::read(*handle, offset + filled, buffer.subspan(filled));
    if (!read) return fail(EngineError::io(read.error()));
    if (*read == 0) break;
    filled += *read;
  }
  return filled;
}

Result<void> copy_file(const DriveRoot& root, std::string_view from, std::string_view to) {
  auto source_path = resolve(root, from);
  if (!source_path) return fail(source_path.error());
  auto target_path = resolve(root, to);
  if (!target_path) return fail(target_path.error());
  auto source = open_for_reading(*source_path);
  if (!source) return fail(EngineError::io(source.error()));
  // Always a new file: an existing one is never overwritten (80), so a caller looking for a
  // free name goes on to the next one.
  auto target = host::fs::create_file(*target_path, host::fs::GENERIC_WRITE,
                                      host::fs::FILE_SHARE_ALL, host::fs::CREATE_NEW, 0);
  if (!target) return fail(EngineError::io(target.error()));
  const auto copied = [&]() -> tl::expected<void, host::IoError> {
    std::vector<std::uint8_t> buffer(kCopyBuffer);
    std::uint64_t offset = 0;
    while (true) {
      auto read = host::fs::read(*source, offset, buffer);
      if (!read) return tl::unexpected(read.error());
      if (*read == 0) return {};
      std::size_t written = 0;
      while (written < *read) {
        auto wrote = host::fs::write(*target, offset + written,
                                     std::span(buffer.data() + written, *read - written));
        if (!wrote) return tl::unexpected(wrote.error());
        written += *wrote;
      }
      offset += *read;
    }
  }();
  auto closed = target->close();
  if (!copied || !closed) {
    // A half copy is nobody's file.
    (void)host::fs::delete_file(*target_path);
    return fail(EngineError::io(copied ? closed.error() : copied.error()));
  }
  return {};
}

Result<std::filesystem::path> carry_out(const DriveRoot& root, std::string_view path,
                                        const std::filesystem::path& destination) {
  auto full = resolve(root, path);
  if (!full) return fail(full.error());
  const auto current = cfapi::placeholder::state(*full);
  if (current && current->is_placeholder) {
    if (auto reverted = cfapi::placeholder::revert(*full); !reverted) {
      return fail(platform_error(reverted.error()));
    }
  } else {
    (void)cfapi::placeholder::set_read_only(*full, false);
  }
  for (int attempt = 0;; ++attempt) {
    const std::filesystem::path target = naming::free_name(destination);
    if (const auto parent = target.parent_path(); !parent.empty()) {
      if (auto made = host::fs::create_directories(parent.string()); !made) {
        return fail(EngineError::io(made.error()));
      }
    }
    // Never over an item that appeared meanwhile: the next free name is taken instead.
    auto moved = host::fs::move(*full, target.string(), false);
    if (moved) return target;
    if (moved.error().code != host::ERROR_ALREADY_EXISTS || attempt + 1 >= kCarryOutAttempts) {
      return fail(EngineError::io(moved.error()));
    }
  }
}

std::vector<std::string> list_tree(const DriveRoot& root) {
  std::vector<std::string> list;
  for (const std::string_view name : {kOrganisation, kProjects}) {
    collect_tree((root.root / name).string(), std::string(name), list);
  }
  return list;
}

void collect_tree(const std::string& folder, const std::string& prefix,
                  std::vector<std::string>& list) {
  // Names and folders are all a walk needs: no item's attributes are read.
  (void)host::fs::walk_names(
      folder, [&](const std::string& relative, const host::fs::NamedEntry& entry) {
        // Still under the hidden name it was built under (its building was cut short by a
        // stop): no item of the drive; its row makes it again at its own name.
        if (host::is_building_name(entry.name)) return false;
        list.push_back(fmt::format("{}/{}", prefix, utf8::to_lossy(relative)));
        return true;
      });
}

}  // namespace yavorn::platform
