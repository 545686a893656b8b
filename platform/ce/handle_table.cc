#include "platform/ce/handle_table.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/ce/kernel_objects.h"

namespace ce::internal {

// A slot's word: its generation in the upper half, then whether its handle is open, then the
// number of uses counted in it. On a cache line of its own: a lookup only reads it, and the
// writes that create or close its neighbours would otherwise take the line from its readers.
struct alignas(64) HandleSlot {
  std::atomic<std::uint64_t> word{0};
  std::atomic<KernelObject*> object{nullptr};
  std::uint32_t index = 0;  // its place in the table
};

// The slot a thread is entering or using (zero for none), tagged with kCounted once a close
// has counted that use in the slot's word. On a cache line of its own: only its thread
// writes it, but for the tag.
struct alignas(64) HazardRecord {
  std::atomic<std::uintptr_t> slot{0};
  std::atomic<bool> taken{false};  // by a running thread
  HazardRecord* next = nullptr;    // the records only ever grow in number
};

namespace {

constexpr std::uint64_t kOpen = std::uint64_t{1} << 31;
constexpr std::uint64_t kUsers = kOpen - 1;
constexpr std::uintptr_t kCounted = 1;
static_assert(alignof(HandleSlot) > kCounted, "a slot's address leaves room for the tag");

constexpr std::uint32_t kChunkBits = 10;
constexpr std::uint32_t kChunkSize = 1u << kChunkBits;
constexpr std::uint32_t kMaxChunks = 4096;  // about four million handles at once

struct Table {
  std::atomic<HandleSlot*> chunks[kMaxChunks] = {};
  std::atomic<std::uint32_t> slots{0};
  std::mutex lock;  // growth and the free list
  std::vector<std::uint32_t> free;
  std::atomic<HazardRecord*> hazards{nullptr};
};

// Built before any code runs, so a lookup checks no guard; never destroyed: detached threads
// use it while exiting.
union TableStorage {
  constexpr TableStorage() : table() {}
  ~TableStorage() {}
  Table table;
};
constinit TableStorage tableStorage;

Table& TheTable() {
  return tableStorage.table;
}

// The thread's hazard record, plain storage: the platform is still called from exit
// handlers, after the thread's thread_local objects are gone, and then uses are counted.
thread_local HazardRecord* tlsHazard = nullptr;
thread_local bool tlsHazardGone = false;

// Gives the record back when the thread ends. A record is never freed: a close may be
// reading it.
struct HazardOwner {
  HazardRecord* record = nullptr;
  ~HazardOwner() {
    tlsHazard = nullptr;
    tlsHazardGone = true;
    if (record && record->slot.load(std::memory_order_relaxed) == 0) {
      record->taken.store(false, std::memory_order_release);
    }
  }
};

[[gnu::noinline]] HazardRecord* TakeHazardRecord() {
  if (tlsHazardGone) return nullptr;
  thread_local HazardOwner owner;
  Table& table = TheTable();
  HazardRecord* record = table.hazards.load(std::memory_order_acquire);
  for (; record; record = record->next) {
    if (!record->taken.load(std::memory_order_relaxed) &&
        !record->taken.exchange(true, std::memory_order_acquire)) {
      break;
    }
  }
  if (!record) {
    record = new HazardRecord;
    record->taken.store(true, std::memory_order_relaxed);
    // Sequentially consistent, as the hazards are: a close that does not find the record
    // in the list closed the slot before the record's first hazard was published.
    HazardRecord* head = table.hazards.load(std::memory_order_relaxed);
    do {
      record->next = head;
    } while (!table.hazards.compare_exchange_weak(head, record, std::memory_order_seq_cst));
  }
  owner.record = record;
  tlsHazard = record;
  return record;
}

static_assert(sizeof(std::uintptr_t) == 8, "a handle carries a 32-bit generation");

HANDLE Encode(std::uint32_t index, std::uint32_t generation) {
  const std::uintptr_t value =
      (std::uintptr_t{generation} << 32) | (std::uintptr_t{index + 1} << 2);
  return reinterpret_cast<HANDLE>(value);
}

// The slot a handle names and the generation it expects; null when it names none.
HandleSlot* Decode(HANDLE handle, std::uint32_t* generation) {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  const auto low = static_cast<std::uint32_t>(value);
  *generation = static_cast<std::uint32_t>(value >> 32);
  if (low == 0 || (low & 3) != 0 || *generation == 0) return nullptr;
  const std::uint32_t index = (low >> 2) - 1;
  Table& table = TheTable();
  if (index >= table.slots.load(std::memory_order_acquire)) return nullptr;
  HandleSlot* chunk = table.chunks[index >> kChunkBits].load(std::memory_order_acquire);
  return chunk + (index & (kChunkSize - 1));
}

bool Names(std::uint64_t word, std::uint32_t generation) {
  return (word >> 32) == generation && (word & kOpen) != 0;
}

std::uintptr_t Bits(const HandleSlot* slot) {
  return reinterpret_cast<std::uintptr_t>(slot);
}

// The handle is closed and no use is left: its reference goes and the slot is free again.
[[gnu::noinline]] void Retire(HandleSlot* slot) {
  KernelObject* object = slot->object.exchange(nullptr, std::memory_order_acq_rel);
  Table& table = TheTable();
  {
    std::lock_guard<std::mutex> lock(table.lock);
    table.free.push_back(slot->index);
  }
  Unref(object);
}

// Takes back one use counted in the slot's word.
void Uncount(HandleSlot* slot) {
  const std::uint64_t before = slot->word.fetch_sub(1, std::memory_order_acq_rel);
  if ((before & kOpen) == 0 && (before & kUsers) == 1) Retire(slot);
}

// Clears the hazard; a close that counted the use meanwhile left the count to take back.
void ClearHazard(HazardRecord* hazard, HandleSlot* slot) {
  if (hazard->slot.exchange(0, std::memory_order_acq_rel) != Bits(slot)) Uncount(slot);
}

// A use counted in the slot's word, for a thread whose hazard is taken or gone.
[[gnu::noinline]] KernelObject* EnterCounted(HandleSlot* slot, std::uint32_t generation,
                                             HandleEntry* entry) {
  std::uint64_t word = slot->word.load(std::memory_order_acquire);
  do {
    if (!Names(word, generation)) return nullptr;
  } while (!slot->word.compare_exchange_weak(word, word + 1, std::memory_order_acquire));
  entry->hazard = nullptr;
  return slot->object.load(std::memory_order_relaxed);
}

[[gnu::noinline]] KernelObject* Refuse(HazardRecord* hazard, HandleSlot* slot) {
  ClearHazard(hazard, slot);
  return nullptr;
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
      auto* slots = new HandleSlot[kChunkSize];
      for (std::uint32_t i = 0; i < kChunkSize; ++i) slots[i].index = index + i;
      table.chunks[chunk].store(slots, std::memory_order_release);
    }
    table.slots.store(index + 1, std::memory_order_release);
  }
  HandleSlot* slot = table.chunks[index >> kChunkBits].load(std::memory_order_relaxed) +
                     (index & (kChunkSize - 1));
  auto generation = static_cast<std::uint32_t>(slot->word.load(std::memory_order_relaxed) >> 32);
  if (++generation == 0) ++generation;  // generation 0 names nothing
  slot->object.store(object, std::memory_order_relaxed);
  slot->word.store((std::uint64_t{generation} << 32) | kOpen, std::memory_order_release);
  return Encode(index, generation);
}

KernelObject* EnterHandle(HANDLE handle, HandleEntry* entry) {
  std::uint32_t generation;
  HandleSlot* slot = Decode(handle, &generation);
  if (!slot) return nullptr;
  entry->slot = slot;
  HazardRecord* hazard = tlsHazard;
  if (!hazard) hazard = TakeHazardRecord();
  if (!hazard || hazard->slot.load(std::memory_order_relaxed) != 0) {
    return EnterCounted(slot, generation, entry);
  }
  // Published before the check, both sequentially consistent: either a close sees the hazard
  // or this sees the close.
  hazard->slot.store(Bits(slot), std::memory_order_seq_cst);
  if (!Names(slot->word.load(std::memory_order_seq_cst), generation)) return Refuse(hazard, slot);
  entry->hazard = hazard;
  return slot->object.load(std::memory_order_relaxed);
}

void LeaveHandle(const HandleEntry& entry) {
  if (entry.hazard) {
    ClearHazard(entry.hazard, entry.slot);
  } else {
    Uncount(entry.slot);
  }
}

bool CloseHandleSlot(HANDLE handle) {
  std::uint32_t generation;
  HandleSlot* slot = Decode(handle, &generation);
  if (!slot) return false;
  // The close counts as a use of its own until it has looked at every hazard, so that no
  // leave retires the slot under it.
  std::uint64_t word = slot->word.load(std::memory_order_acquire);
  do {
    if (!Names(word, generation)) return false;
  } while (!slot->word.compare_exchange_weak(word, (word & ~kOpen) + 1, std::memory_order_seq_cst));
  const std::uintptr_t bits = Bits(slot);
  for (HazardRecord* record = TheTable().hazards.load(std::memory_order_seq_cst); record;
       record = record->next) {
    if (record->slot.load(std::memory_order_seq_cst) != bits) continue;
    // Counted before the tag shows, so that a leave that finds the tag has a count to take.
    slot->word.fetch_add(1, std::memory_order_relaxed);
    std::uintptr_t expected = bits;
    if (!record->slot.compare_exchange_strong(expected, bits | kCounted,
                                              std::memory_order_acq_rel)) {
      slot->word.fetch_sub(1, std::memory_order_relaxed);  // it left first; ours keeps the slot
    }
  }
  Uncount(slot);
  return true;
}

std::size_t HandleSlotCount() {
  return TheTable().slots.load(std::memory_order_acquire);
}

std::size_t HazardRecordCount() {
  std::size_t count = 0;
  for (HazardRecord* r = TheTable().hazards.load(std::memory_order_acquire); r; r = r->next) {
    ++count;
  }
  return count;
}

}  // namespace ce::internal
