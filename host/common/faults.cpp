/*
 * Keeps a queue of armed failures per operation name in one process-wide table; inject appends,
 * take consumes from the front, and each access holds the same mutex.
 */
#include "host/common/faults.h"

#include <deque>
#include <map>
#include <mutex>

namespace yavorn::host::faults {

namespace {

struct Armed {
  std::int32_t code = 0;
  std::uint32_t count = 0;
};

std::mutex& lock() {
  static std::mutex m;
  return m;
}

// Use only with lock() held. The transparent std::less<> lets find take a string_view without
// building a string.
std::map<std::string, std::deque<Armed>, std::less<>>& table() {
  static std::map<std::string, std::deque<Armed>, std::less<>> t;
  return t;
}

}  // namespace

void inject(std::string operation, std::int32_t code, std::uint32_t count) {
  // A zero entry would wrap around to 4294967295 when take decrements it.
  if (count == 0) return;
  std::lock_guard guard(lock());
  table()[std::move(operation)].push_back(Armed{code, count});
}

std::optional<std::int32_t> take(std::string_view operation) {
  std::lock_guard guard(lock());
  auto& t = table();
  const auto it = t.find(operation);
  if (it == t.end() || it->second.empty()) return std::nullopt;
  Armed& front = it->second.front();
  // Copied out first, because the pop and the erase below destroy the entry.
  const std::int32_t code = front.code;
  if (--front.count == 0) it->second.pop_front();
  if (it->second.empty()) t.erase(it);
  return code;
}

std::uint32_t pending(std::string_view operation) {
  std::lock_guard guard(lock());
  const auto& t = table();
  const auto it = t.find(operation);
  if (it == t.end()) return 0;
  std::uint32_t total = 0;
  for (const Armed& armed : it->second) total += armed.count;
  return total;
}

void clear() {
  std::lock_guard guard(lock());
  table().clear();
}

}  // namespace yavorn::host::faults
