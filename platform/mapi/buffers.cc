#include "platform/mapi/buffers.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/mapi/admin.h"
#include "platform/mapi/call_log.h"
#include "platform/mapi/faults.h"
#include "platform/mapi/mapi.h"

#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

namespace mapi::detail {
namespace {

constexpr std::uint32_t kRootMagic = 0x4D415052;   // "MAPR"
constexpr std::uint32_t kChildMagic = 0x4D415043;  // "MAPC"
constexpr std::uint32_t kFreedMagic = 0x46524545;  // "FREE"

// 32 bytes keeps the blocks handed out aligned for any value the store puts in them.
struct alignas(16) Header {
  std::uint32_t magic;
  std::uint32_t size;    // bytes asked for
  std::uint32_t values;  // a value array the store handed out: its count
  // The bytes of the memory the block starts, header included, when it is a small block kept
  // per thread once freed; 0 for a large one or a carved child.
  std::uint16_t capacity;
  // A root's: where its unused room begins (from the header), for children carved out of it.
  std::atomic<std::uint16_t> carved;
  Header* root;  // a child's root; a root's own address
  // Children of a root with memory of their own, newest first. Pushed without a lock: blocks
  // are allocated on every value read, by every thread at once, and a shared mutex made them
  // all queue.
  std::atomic<Header*> nextChild;
};
static_assert(sizeof(Header) == 32);

Header* HeaderOf(void* block) {
  return static_cast<Header*>(block) - 1;
}

constexpr std::size_t RoundUp(std::size_t bytes) {
  return (bytes + 15) & ~std::size_t{15};
}

// The threads' counts of live roots, and what ended threads left of theirs. Never freed:
// threads may end, and free blocks, after the statics are gone.
struct RootCounts {
  std::mutex mutex;
  std::vector<long*> threads;
  long ended = 0;
};
RootCounts& TheRootCounts() {
  static RootCounts& counts = *new RootCounts;
  return counts;
}

// What the store keeps per thread for its blocks. Small blocks freed on the thread are kept by
// size class for its next allocations: every value read makes one to a few small blocks that
// the caller frees soon after, and taking one from here costs a fraction of the C library's
// allocation and free. A kept block is poisoned for the address sanitizer, so that a use after
// its free is still caught. The thread also counts the roots it made less those it freed, in
// a plain store each time: a locked instruction on one shared count, twice for every value
// read, cost more than the rest of the bookkeeping.
//
// Trivial, so that a thread's use of it costs no check of its construction: its first use
// registers it (see Start), and the thread's end empties it and hands its count on.
struct ThreadBlocks {
  static constexpr std::size_t kGrain = 64;
  static constexpr std::size_t kClasses = 8;  // up to 512 bytes, the header included
  static constexpr std::size_t kPerClass = 8;
  static constexpr std::size_t kNone = kClasses;
  enum State : std::uint8_t { kNew, kRunning, kEnded };

  // The class of a block of bytes in all, or kNone for a large one.
  static std::size_t ClassOf(std::size_t bytes) {
    return bytes != 0 && bytes <= kGrain * kClasses ? (bytes - 1) / kGrain : kNone;
  }
  static std::size_t BytesOf(std::size_t sizeClass) { return (sizeClass + 1) * kGrain; }

  void* Take(std::size_t sizeClass) {
    if (counts[sizeClass] == 0) return nullptr;
    void* memory = blocks[sizeClass][--counts[sizeClass]];
    ASAN_UNPOISON_MEMORY_REGION(memory, BytesOf(sizeClass));
    return memory;
  }
  // False when the block is not kept (its class is full, or the thread has ended).
  bool Keep(void* memory, std::size_t sizeClass) {
    if (state != kRunning) Start();
    if (state == kEnded || counts[sizeClass] == kPerClass) return false;
    ASAN_POISON_MEMORY_REGION(memory, BytesOf(sizeClass));
    blocks[sizeClass][counts[sizeClass]++] = memory;
    return true;
  }
  void CountRoots(long change) {
    if (state != kRunning) Start();
    if (state == kEnded) {
      RootCounts& all = TheRootCounts();
      std::lock_guard<std::mutex> lock(all.mutex);
      all.ended += change;
      return;
    }
    // Read by LiveBufferCount on other threads; written here only.
    std::atomic_ref<long>(liveRoots).store(liveRoots + change, std::memory_order_relaxed);
  }
  // Registers the thread's count and arranges for End at the thread's end.
  void Start();
  void End() {
    RootCounts& all = TheRootCounts();
    {
      std::lock_guard<std::mutex> lock(all.mutex);
      all.ended += liveRoots;
      std::erase(all.threads, &liveRoots);
      state = kEnded;
    }
    for (std::size_t c = 0; c < kClasses; ++c) {
      while (counts[c] != 0) {
        void* memory = blocks[c][--counts[c]];
        ASAN_UNPOISON_MEMORY_REGION(memory, BytesOf(c));
        std::free(memory);
      }
    }
  }

  void* blocks[kClasses][kPerClass];
  std::uint8_t counts[kClasses];
  State state;
  alignas(std::atomic_ref<long>::required_alignment) long liveRoots;
};

thread_local ThreadBlocks threadBlocks;

// The thread's blocks, looked up once per use: a look-up of a thread's variable in a shared
// object is a call, which the compiler would otherwise repeat after every other call.
ThreadBlocks& CurrentThreadBlocks() {
  ThreadBlocks* blocks = &threadBlocks;
  asm("" : "+r"(blocks));
  return *blocks;
}

struct ThreadBlocksEnd {
  ThreadBlocksEnd() = default;
  ThreadBlocksEnd(const ThreadBlocksEnd&) = delete;
  ThreadBlocksEnd& operator=(const ThreadBlocksEnd&) = delete;
  ~ThreadBlocksEnd() { threadBlocks.End(); }
};

void ThreadBlocks::Start() {
  if (state != kNew) return;
  {
    RootCounts& all = TheRootCounts();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.threads.push_back(&liveRoots);
  }
  state = kRunning;
  thread_local ThreadBlocksEnd end;
  static_cast<void>(end);
}

// Memory of at least bytes; *capacity says how much.
void* TakeMemory(ThreadBlocks& thread, std::size_t bytes, std::size_t* capacity) {
  const std::size_t sizeClass = ThreadBlocks::ClassOf(bytes);
  if (sizeClass == ThreadBlocks::kNone) {
    *capacity = bytes;
    return std::malloc(bytes);
  }
  *capacity = ThreadBlocks::BytesOf(sizeClass);
  void* memory = thread.Take(sizeClass);
  return memory ? memory : std::malloc(*capacity);
}

// Memory from TakeMemory of bytes (capacity, for a small block), back to the thread's blocks.
void GiveMemory(ThreadBlocks& thread, void* memory, std::size_t bytes) {
  const std::size_t sizeClass = ThreadBlocks::ClassOf(bytes);
  if (sizeClass == ThreadBlocks::kNone || !thread.Keep(memory, sizeClass)) std::free(memory);
}

// A header and size zeroed bytes after it, the rest of the memory's room poisoned.
Header* StartBlock(void* memory, std::size_t size, std::size_t capacity) {
  auto* header = new (memory) Header{};
  header->size = static_cast<std::uint32_t>(size);
  if (capacity <= ThreadBlocks::kGrain * ThreadBlocks::kClasses) {
    header->capacity = static_cast<std::uint16_t>(capacity);
  }
  // malloc and clears rather than calloc: glibc's calloc skips the per-thread cache, which
  // made the small value arrays of every property read several times dearer. (The header and
  // the block are cleared apart, or the compiler turns the pair back into calloc.)
  std::memset(static_cast<void*>(header + 1), 0, size);
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(header + 1) + size,
                            capacity - sizeof(Header) - size);
  return header;
}

// A root of size bytes with room bytes more for children to be carved from.
Header* NewRoot(ThreadBlocks& thread, std::size_t size, std::size_t room) {
  if (size > 0x7FFFFFFFu || room > 0x7FFFFFFFu || AllocationFails()) return nullptr;
  std::size_t capacity = 0;
  void* memory = TakeMemory(thread, RoundUp(sizeof(Header) + size) + room, &capacity);
  if (!memory) return nullptr;
  Header* header = StartBlock(memory, size, capacity);
  if (header->capacity != 0) {
    header->carved.store(static_cast<std::uint16_t>(RoundUp(sizeof(Header) + size)),
                         std::memory_order_relaxed);
  }
  return header;
}

// A child in the root's unused room (the rest of its size class), or null when it does not
// fit: a value array's strings mostly fit there, and then cost no memory of their own.
Header* CarveChild(Header* root, std::size_t size) {
  const std::size_t capacity = root->capacity;
  std::uint16_t at = root->carved.load(std::memory_order_relaxed);
  std::size_t end = 0;
  do {
    end = at + sizeof(Header) + size;
    if (end > capacity) return nullptr;
  } while (!root->carved.compare_exchange_weak(at, static_cast<std::uint16_t>(RoundUp(end)),
                                               std::memory_order_relaxed));
  void* memory = reinterpret_cast<char*>(root) + at;
  ASAN_UNPOISON_MEMORY_REGION(memory, sizeof(Header) + size);
  Header* child = StartBlock(memory, size, sizeof(Header) + size);
  child->capacity = 0;  // its memory is the root's
  return child;
}

// A root or a child with memory of its own.
void FreeBlock(ThreadBlocks& thread, Header* header) {
  header->magic = kFreedMagic;
  if (header->capacity == 0) {
    std::free(header);
  } else {
    GiveMemory(thread, header, header->capacity);
  }
}

}  // namespace

void* AllocateSmall(std::size_t bytes) {
  std::size_t capacity = 0;
  return TakeMemory(CurrentThreadBlocks(), bytes, &capacity);
}

void FreeSmall(void* memory, std::size_t bytes) {
  if (memory) GiveMemory(CurrentThreadBlocks(), memory, bytes);
}

void* AllocateRoot(std::size_t size, std::size_t room) {
  ThreadBlocks& thread = CurrentThreadBlocks();
  Header* header = NewRoot(thread, size, room);
  if (!header) return nullptr;
  header->magic = kRootMagic;
  header->root = header;
  thread.CountRoots(1);
  return header + 1;
}

void* AllocateChild(std::size_t size, void* parent) {
  if (!parent) return nullptr;
  Header* parentHeader = HeaderOf(parent);
  if (parentHeader->magic != kRootMagic && parentHeader->magic != kChildMagic) return nullptr;
  if (size > 0x7FFFFFFFu || AllocationFails()) return nullptr;
  Header* root = parentHeader->root;
  // A carved child goes with its root's memory; one with memory of its own is chained to it.
  Header* header = CarveChild(root, size);
  if (header) {
    header->magic = kChildMagic;
    header->root = root;
    return header + 1;
  }
  std::size_t capacity = 0;
  void* memory = TakeMemory(CurrentThreadBlocks(), sizeof(Header) + size, &capacity);
  if (!memory) return nullptr;
  header = StartBlock(memory, size, capacity);
  header->magic = kChildMagic;
  header->root = root;
  Header* first = root->nextChild.load(std::memory_order_relaxed);
  do {
    header->nextChild.store(first, std::memory_order_relaxed);
  } while (!root->nextChild.compare_exchange_weak(first, header, std::memory_order_release,
                                                  std::memory_order_relaxed));
  return header + 1;
}

void FreeRoot(void* block) {
  if (!block) return;
  Header* header = HeaderOf(block);
  // A child goes with its root; freeing it alone would leave the chain dangling.
  if (header->magic != kRootMagic) return;
  ThreadBlocks& thread = CurrentThreadBlocks();
  // A block whose children were all carved (most of them) has nothing on the chain.
  Header* child = header->nextChild.load(std::memory_order_acquire);
  if (child) child = header->nextChild.exchange(nullptr, std::memory_order_acquire);
  while (child) {
    Header* next = child->nextChild.load(std::memory_order_relaxed);
    FreeBlock(thread, child);
    child = next;
  }
  FreeBlock(thread, header);
  thread.CountRoots(-1);
}

void MarkValueArray(void* block, std::size_t count) {
  if (block && HeaderOf(block)->magic == kRootMagic) {
    HeaderOf(block)->values = static_cast<std::uint32_t>(count);
  }
}

void DescribeBlock(void* block, CallScope* call) {
  if (!block) return;
  const Header* header = HeaderOf(block);
  if (header->magic != kRootMagic) return;
  call->Size(header->size);
  const auto* values = static_cast<const SPropValue*>(block);
  for (std::uint32_t i = 0; i < header->values; ++i) call->Tag(values[i].ulPropTag);
}

long LiveBufferCount() {
  RootCounts& all = TheRootCounts();
  std::lock_guard<std::mutex> lock(all.mutex);
  long live = all.ended;
  for (long* count : all.threads) {
    live += std::atomic_ref<long>(*count).load(std::memory_order_relaxed);
  }
  return live;
}

}  // namespace mapi::detail

using mapi::admin::Op;
using mapi::detail::CallScope;

SCODE MAPIAllocateBuffer(ULONG size, void** buffer) {
  CallScope call(Op::kMAPIAllocateBuffer, mapi::admin::kNoObject);
  call.Size(size);
  if (!buffer) return call.Return(MAPI_E_INVALID_PARAMETER);
  *buffer = nullptr;
  const mapi::detail::CallVerdict verdict = mapi::detail::CheckCall(Op::kMAPIAllocateBuffer, 0);
  if (verdict.verdict != mapi::detail::Verdict::kProceed) return call.Return(verdict.result);
  *buffer = mapi::detail::AllocateRoot(size);
  return call.Return(*buffer ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY);
}

SCODE MAPIAllocateMore(ULONG size, void* parent, void** buffer) {
  if (!buffer) return MAPI_E_INVALID_PARAMETER;
  *buffer = nullptr;
  if (!parent) return MAPI_E_INVALID_PARAMETER;
  *buffer = mapi::detail::AllocateChild(size, parent);
  return *buffer ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
}

ULONG MAPIFreeBuffer(void* buffer) {
  if (!buffer) return 0;  // nothing to free, nothing to log
  // Frees are the most frequent entries: without a log, nothing of them is gathered.
  if (mapi::detail::CallLogOn()) {
    CallScope call(Op::kMAPIFreeBuffer, mapi::admin::kNoObject);
    mapi::detail::DescribeBlock(buffer, &call);
  }
  mapi::detail::FreeRoot(buffer);
  return 0;
}

void FreeProws(SRowSet* rows) {
  if (!rows) return;
  for (ULONG i = 0; i < rows->cRows; ++i) mapi::detail::FreeRoot(rows->aRow[i].lpProps);
  mapi::detail::FreeRoot(rows);
}
