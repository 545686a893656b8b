#include "platform/ce/handle_table.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/ce/kernel_objects.h"

namespace ce::internal {
namespace {

// A slot's word: its generation in the upper half, then whether its handle is open, then the
// number of calls using its object.
constexpr std::uint64_t kOpen = std::uint64_t{1} << 31;
constexpr std::uint64_t kUsers = kOpen - 1;

constexpr std::uint32_t kChunkBits = 10;
constexpr std::uint32_t kChunkSize = 1u << kChunkBits;
constexpr std::uint32_t kMaxChunks = 4096;  // about four million handles at once

struct Slot {
  std::atomic<std::uint64_t> word{0};
  std::atomic<KernelObject*> object{nullptr};
  std::uint32_t index = 0;  // its place in the table
};

struct Table {
  std::atomic<Slot*> chunks[kMaxChunks] = {};
  std::atomic<std::uint32_t> slots{0};
  std::mutex lock;  // growth and the free list
  std::vector<std::uint32_t> free;
};

Table& TheTable() {
  static auto* table = new Table;  // never destroyed: detached threads use it while exiting
  return *table;
}

static_assert(sizeof(std::uintptr_t) == 8, "a handle carries a 32-bit generation");

HANDLE Encode(std::uint32_t index, std::uint32_t generation) {
  const std::uintptr_t value =
      (std::uintptr_t{generation} << 32) | (std::uintptr_t{index + 1} << 2);
  return reinterpret_cast<HANDLE>(value);
}

// The slot a handle names and the generation it expects; null when it names none.
Slot* Decode(HANDLE handle, std::uint32_t* generation) {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  const auto low = static_cast<std::uint32_t>(value);
  *generation = static_cast<std::uint32_t>(value >> 32);
  if (low == 0 || (low & 3) != 0 || *generation == 0) return nullptr;
  const std::uint32_t index = (low >> 2) - 1;
  Table& table = TheTable();
  if (index >= table.slots.load(std::memory_order_acquire)) return nullptr;
  Slot* chunk = table.chunks[index >> kChunkBits].load(std::memory_order_acquire);
  return chunk + (index & (kChunkSize - 1));
}

bool Names(std::uint64_t word, std::uint32_t generation) {
  return (word >> 32) == generation && (word & kOpen) != 0;
}

// The handle is closed and no call uses it: its reference goes and the slot is free again.
void Retire(Slot* slot) {
  KernelObject* object = slot->object.exchange(nullptr, std::memory_order_acq_rel);
  Table& table = TheTable();
  {
    std::lock_guard<std::mutex> lock(table.lock);
    table.free.push_back(slot->index);
  }
  Unref(object);
}

}  // namespace

HANDLE AddToHandleTable(KernelObject* object) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.lock);
  std::uint32_t index;
  if (!table.free.empty()) {
    index = table.free.back();
    table.free.pop_back();
  } else {
    index = table.slots.load(std::memory_order_relaxed);
    const std::uint32_t chunk = index >> kChunkBits;
    if (chunk >= kMaxChunks) return nullptr;
    if ((index & (kChunkSize - 1)) == 0) {
      auto* slots = new Slot[kChunkSize];
      for (std::uint32_t i = 0; i < kChunkSize; ++i) slots[i].index = index + i;
      table.chunks[chunk].store(slots, std::memory_order_release);
    }
    table.slots.store(index + 1, std::memory_order_release);
  }
  Slot* slot = table.chunks[index >> kChunkBits].load(std::memory_order_relaxed) +
               (index & (kChunkSize - 1));
  auto generation = static_cast<std::uint32_t>(slot->word.load(std::memory_order_relaxed) >> 32);
  if (++generation == 0) ++generation;  // generation 0 names nothing
  slot->object.store(object, std::memory_order_relaxed);
  slot->word.store((std::uint64_t{generation} << 32) | kOpen, std::memory_order_release);
  return Encode(index, generation);
}

KernelObject* EnterHandle(HANDLE handle) {
  std::uint32_t generation;
  Slot* slot = Decode(handle, &generation);
  if (!slot) return nullptr;
  std::uint64_t word = slot->word.load(std::memory_order_acquire);
  do {
    if (!Names(word, generation)) return nullptr;
  } while (!slot->word.compare_exchange_weak(word, word + 1, std::memory_order_acquire));
  return slot->object.load(std::memory_order_relaxed);
}

void LeaveHandle(HANDLE handle) {
  std::uint32_t generation;
  Slot* slot = Decode(handle, &generation);
  const std::uint64_t before = slot->word.fetch_sub(1, std::memory_order_acq_rel);
  if ((before & kOpen) == 0 && (before & kUsers) == 1) Retire(slot);
}

bool CloseHandleSlot(HANDLE handle) {
  std::uint32_t generation;
  Slot* slot = Decode(handle, &generation);
  if (!slot) return false;
  std::uint64_t word = slot->word.load(std::memory_order_acquire);
  do {
    if (!Names(word, generation)) return false;
  } while (!slot->word.compare_exchange_weak(word, word & ~kOpen, std::memory_order_acq_rel));
  if ((word & kUsers) == 0) Retire(slot);
  return true;
}

}  // namespace ce::internal
