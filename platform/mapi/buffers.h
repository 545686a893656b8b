// MAPI buffers: blocks from MAPIAllocateBuffer carry a header that chains the blocks made with
// MAPIAllocateMore, so that freeing the first frees them all. The store makes every buffer it
// returns the same way.
#pragma once

#include <cstddef>

namespace mapi::detail {

// Null on failure (including an injected allocation fault). Zero-filled. room: bytes kept
// beyond size for children (a value array's strings), which then cost no memory of their own.
void* AllocateRoot(std::size_t size, std::size_t room = 0);
void* AllocateChild(std::size_t size, void* parent);
void FreeRoot(void* block);
long LiveBufferCount();
// Memory for a small object the store makes and drops on every call or two (a table): one of
// the blocks this thread freed last when one fits, else the C library's; null only when that
// fails. No fault applies. Freed with FreeSmall and the same size, on any thread.
void* AllocateSmall(std::size_t bytes);
void FreeSmall(void* memory, std::size_t bytes);
// Notes that the block holds count property values, so that its free can name their tags.
void MarkValueArray(void* block, std::size_t count);
class CallScope;
// The block's size and, for a value array, its values' tags, into the call's record.
void DescribeBlock(void* block, CallScope* call);

}  // namespace mapi::detail
