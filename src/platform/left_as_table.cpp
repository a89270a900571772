/*
 * Hash table with open addressing and linear probing in one vector, the low bits of the key
 * picking the first slot. Erasing only marks a slot, so a lookup runs on past it and stops at an
 * empty one. Inserting rebuilds the table before empty slots grow scarce, which is what lets every
 * probe loop end.
 */
#include "platform/left_as_table.h"

namespace yavorn::platform {

namespace {

constexpr std::size_t kFirstCapacity = 64;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

}  // namespace

std::size_t LeftAsTable::index_of(std::uint64_t key) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = key & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.use == Use::Empty) return kNone;
    if (slot.use == Use::Full && slot.key == key) return at;
  }
}

const LeftAs* LeftAsTable::find(std::uint64_t key) const {
  if (size_ == 0) return nullptr;
  const std::size_t at = index_of(key);
  return at == kNone ? nullptr : &slots_[at].value;
}

void LeftAsTable::insert_or_assign(std::uint64_t key, const LeftAs& value) {
  if (!slots_.empty()) {
    if (const std::size_t at = index_of(key); at != kNone) {
      slots_[at].value = value;
      return;
    }
  }
  // With 64 slots and 48 taken, 49 * 4 = 196 exceeds 192 and the table is rebuilt: 20 held entries
  // keep 64 slots, 48 move to 128.
  if ((taken_ + 1) * 4 > slots_.size() * 3) {
    // Doubled only when the held entries need it; erased slots alone are dropped in place.
    std::size_t capacity = slots_.empty() ? kFirstCapacity : slots_.size();
    while ((size_ + 1) * 2 > capacity) capacity *= 2;
    rehash(capacity);
  }
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = key & mask;
  while (slots_[at].use == Use::Full) at = (at + 1) & mask;
  // A reused erased slot is already counted in taken_.
  if (slots_[at].use == Use::Empty) ++taken_;
  slots_[at] = Slot{key, value, Use::Full};
  ++size_;
}

void LeftAsTable::erase(std::uint64_t key) {
  if (size_ == 0) return;
  const std::size_t at = index_of(key);
  if (at == kNone) return;
  slots_[at].use = Use::Erased;
  --size_;
}

void LeftAsTable::rehash(std::size_t capacity) {
  // After the swap `old` holds the former slots, and slots_ the fresh empty ones.
  std::vector<Slot> old(capacity);
  old.swap(slots_);
  size_ = 0;
  taken_ = 0;
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.use != Use::Full) continue;
    std::size_t at = slot.key & mask;
    while (slots_[at].use != Use::Empty) at = (at + 1) & mask;
    slots_[at] = slot;
    ++size_;
    ++taken_;
  }
}

}  // namespace yavorn::platform
