// The run-time library. Blocks carry a small header naming the family that allocated them,
// so a block freed through the wrong function stops the process with a message instead of
// corrupting the heap quietly.
#include "platform/ce/runtime.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/ce/sharded_counter.h"
#include "platform/ce/testing.h"

namespace {

constexpr std::uint32_t kRuntimeBlock = 0x52544D31;  // run-time allocations and duplicates
constexpr std::uint32_t kLocalBlock = 0x4C4F4331;    // the local heap
// Written over the family just before a block is freed, so that a second free can be named as the
// likely cause in the message.
constexpr std::uint32_t kFreedBlock = 0x46524545;

// 16 bytes keep the caller's block aligned for any fundamental type.
struct alignas(16) BlockHeader {
  std::uint32_t family;
  std::uint32_t reserved;
  std::size_t size;
};
// AllocateBlock returns the address just past the header and FreeBlock steps back by the same
// amount, so the size must stay a multiple of the alignment.
static_assert(sizeof(BlockHeader) == 16);

// failAt 0 means no fault is armed. Otherwise it is the number, counted from 1 since arming, of
// the hooked allocation that fails.
struct AllocationFaults {
  // Hooked allocations while no fault is armed: every thread's allocations count here, each
  // on a line of its own. Once one is armed, calls numbers them exactly.
  ce::ShardedCounter counted;
  std::atomic<std::size_t> calls{0};
  std::atomic<std::size_t> failures{0};
  std::atomic<std::size_t> failAt{0};
  std::atomic<bool> persistent{false};
};

// Initialised at compile time, so allocations made by other files' static initialisers already
// find it ready.
constinit AllocationFaults g_faults;

// True tells the caller to fail. With failAt 3, calls 1 and 2 pass and call 3 fails; call 4 passes
// again unless persistent is set, in which case every later call fails too.
bool InjectFault() {
  AllocationFaults& f = g_faults;
  std::size_t at = f.failAt.load();
  if (at == 0) {
    f.counted.Add(1);
    return false;
  }
  std::size_t n = f.calls.fetch_add(1) + 1;
  // Read again because another thread may have cleared or changed the fault between the first read
  // and taking a number.
  at = f.failAt.load();
  if (at == 0 || n < at || (n > at && !f.persistent.load())) return false;
  f.failures.fetch_add(1);
  return true;
}

void* AllocateBlock(std::uint32_t family, std::size_t bytes, bool zero) {
  // Keeps the sum with the header from wrapping round to a small size that malloc would grant.
  if (bytes > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
  void* raw =
      zero ? std::calloc(1, sizeof(BlockHeader) + bytes) : std::malloc(sizeof(BlockHeader) + bytes);
  if (!raw) return nullptr;
  auto* header = static_cast<BlockHeader*>(raw);
  header->family = family;
  header->reserved = 0;
  header->size = bytes;
  return header + 1;
}

// block must be null or a pointer AllocateBlock returned, because the header is read from the 16
// bytes before it. function serves only to name the caller in the message.
void FreeBlock(std::uint32_t family, void* block, const char* function) {
  if (!block) return;
  BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
  if (header->family != family) {
    std::fprintf(stderr, "%s: block %p was not allocated by its family%s\n", function, block,
                 header->family == kFreedBlock ? " (freed twice?)" : "");
    std::abort();
  }
  header->family = kFreedBlock;
  std::free(header);
}

}  // namespace

std::size_t WideLength(const WCHAR* s) {
  std::size_t n = 0;
  if (s) {
    while (s[n]) ++n;
  }
  return n;
}

// The needle is tested for its end before the haystack is, so an empty needle matches even in an
// empty haystack. A comparison can't run past the haystack, since its terminator differs from
// every needle character still to be matched.
const WCHAR* WideFind(const WCHAR* haystack, const WCHAR* needle) {
  if (!haystack || !needle) return nullptr;
  for (const WCHAR* p = haystack;; ++p) {
    std::size_t i = 0;
    while (needle[i] && p[i] == needle[i]) ++i;
    if (!needle[i]) return p;
    if (!*p) return nullptr;
  }
}

const WCHAR* WideFindChar(const WCHAR* s, WCHAR c) {
  if (!s) return nullptr;
  for (;; ++s) {
    // The match is tested before the end, so searching for 0 returns the terminator's position.
    if (*s == c) return s;
    if (!*s) return nullptr;
  }
}

int WideCompare(const WCHAR* a, const WCHAR* b) {
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);  // null sorts first
  for (;; ++a, ++b) {
    // The order is that of the plain UTF-16 code units, not of any language.
    if (*a != *b) return *a < *b ? -1 : 1;
    if (!*a) return 0;
  }
}

WCHAR WideFoldCase(WCHAR c) {
  if (c >= u'A' && c <= u'Z') return static_cast<WCHAR>(c + 0x20);
  // The capitals lie 0x20 below their small letters, so 0xC0 becomes 0xE0. 0xD7 is the
  // multiplication sign in the middle of that range and has no other case.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<WCHAR>(c + 0x20);  // Latin-1
  return c;
}

int WideCompareNoCase(const WCHAR* a, const WCHAR* b) {
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  for (;; ++a, ++b) {
    WCHAR x = WideFoldCase(*a);
    WCHAR y = WideFoldCase(*b);
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
}

// With capacity 4, "abcd" and a count of 10 leave dst empty and return 34, while a count of 3
// copies "abc" and returns 0. Cutting by count is a success; only running out of capacity is an
// error.
int WideCopyBounded(WCHAR* dst, std::size_t capacity, const WCHAR* src, std::size_t count) {
  constexpr int kInvalid = 22;
  constexpr int kTooSmall = 34;
  if (!dst || capacity == 0) return kInvalid;
  if (!src) {
    dst[0] = 0;
    return kInvalid;
  }
  std::size_t n = 0;
  while (n < count && src[n]) ++n;
  if (n >= capacity) {
    dst[0] = 0;
    return kTooSmall;
  }
  // memmove, because dst and src may overlap.
  std::memmove(dst, src, n * sizeof(WCHAR));
  dst[n] = 0;
  return 0;
}

WCHAR* WideDuplicate(const WCHAR* s) {
  if (!s) return nullptr;
  std::size_t bytes = (WideLength(s) + 1) * sizeof(WCHAR);
  auto* copy = static_cast<WCHAR*>(RuntimeAllocate(bytes));
  if (copy) std::memcpy(copy, s, bytes);
  return copy;
}

void WideFree(WCHAR* s) {
  FreeBlock(kRuntimeBlock, s, "WideFree");
}

const char* ByteFind(const char* haystack, const char* needle) {
  if (!haystack || !needle) return nullptr;
  return std::strstr(haystack, needle);
}

const BYTE* ByteFindRange(const BYTE* haystack, std::size_t size, const BYTE* needle,
                          std::size_t needleSize) {
  if (!haystack || (!needle && needleSize > 0)) return nullptr;
  if (needleSize == 0) return haystack;
  // Written as a sum so that a needle longer than the range ends the loop at once; size -
  // needleSize would wrap. The first byte is compared first to spare most memcmp calls.
  for (std::size_t i = 0; i + needleSize <= size; ++i) {
    if (haystack[i] == needle[0] && std::memcmp(haystack + i, needle, needleSize) == 0) {
      return haystack + i;
    }
  }
  return nullptr;
}

void* RuntimeAllocate(std::size_t bytes) {
  if (InjectFault()) return nullptr;
  return AllocateBlock(kRuntimeBlock, bytes, false);
}

void RuntimeFree(void* block) {
  FreeBlock(kRuntimeBlock, block, "RuntimeFree");
}

// Doesn't pass through InjectFault, so armed faults neither fail nor count these blocks.
// LMEM_ZEROINIT is the one flag that changes anything.
void* LocalAlloc(UINT flags, std::size_t bytes) {
  return AllocateBlock(kLocalBlock, bytes, (flags & LMEM_ZEROINIT) != 0);
}

void* LocalFree(void* block) {
  FreeBlock(kLocalBlock, block, "LocalFree");
  // Null is the success result of LocalFree.
  return nullptr;
}

namespace ce::testing {

void FailAllocationAt(std::size_t n, bool persistent) {
  AllocationFaults& f = g_faults;
  // Disarmed first and armed last, so an allocation on another thread cannot meet the new failAt
  // with old counts. Arming with n 0 only resets the counters.
  f.failAt.store(0);
  f.calls.store(0);
  f.counted.Reset();
  f.failures.store(0);
  f.persistent.store(persistent);
  f.failAt.store(n);
}

void ClearAllocationFaults() {
  FailAllocationAt(0, false);
}
std::size_t AllocationCount() {
  // Calls are counted in one place while unarmed and in the other while armed, so the total since
  // the last reset is the sum of both.
  return g_faults.calls.load() + static_cast<std::size_t>(g_faults.counted.Sum());
}
std::size_t FailedAllocationCount() {
  return g_faults.failures.load();
}

}  // namespace ce::testing
