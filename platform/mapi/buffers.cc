#include "platform/mapi/buffers.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/ce/sharded_counter.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/call_log.h"
#include "platform/mapi/faults.h"
#include "platform/mapi/mapi.h"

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
  Header* root;          // a child's root; a root's own address
  // Children of a root, newest first. Pushed without a lock: blocks are allocated on every
  // value read, by every thread at once, and a shared mutex made them all queue.
  std::atomic<Header*> nextChild;
};
static_assert(sizeof(Header) % 16 == 0);

constinit ce::ShardedCounter liveRoots;

Header* HeaderOf(void* block) {
  return static_cast<Header*>(block) - 1;
}

Header* NewBlock(std::size_t size) {
  if (size > 0x7FFFFFFFu || AllocationFails()) return nullptr;
  // malloc and clears rather than calloc: glibc's calloc skips the per-thread cache, which
  // made the small value arrays of every property read several times dearer. (The header and
  // the block are cleared apart, or the compiler turns the pair back into calloc.)
  void* memory = std::malloc(sizeof(Header) + size);
  if (!memory) return nullptr;
  auto* header = new (memory) Header{};
  header->size = static_cast<std::uint32_t>(size);
  std::memset(static_cast<void*>(header + 1), 0, size);
  return header;
}

}  // namespace

void* AllocateRoot(std::size_t size) {
  Header* header = NewBlock(size);
  if (!header) return nullptr;
  header->magic = kRootMagic;
  header->root = header;
  header->nextChild = nullptr;
  liveRoots.Add(1);
  return header + 1;
}

void* AllocateChild(std::size_t size, void* parent) {
  if (!parent) return nullptr;
  Header* parentHeader = HeaderOf(parent);
  if (parentHeader->magic != kRootMagic && parentHeader->magic != kChildMagic) return nullptr;
  Header* header = NewBlock(size);
  if (!header) return nullptr;
  header->magic = kChildMagic;
  Header* root = parentHeader->root;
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
  header->magic = kFreedMagic;
  Header* child = header->nextChild.exchange(nullptr, std::memory_order_acquire);
  while (child) {
    Header* next = child->nextChild.load(std::memory_order_relaxed);
    child->magic = kFreedMagic;
    std::free(child);
    child = next;
  }
  std::free(header);
  liveRoots.Add(-1);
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
  return liveRoots.Sum();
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
