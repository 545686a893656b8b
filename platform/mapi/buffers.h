// MAPI buffers: blocks from MAPIAllocateBuffer carry a header that chains the blocks made with
// MAPIAllocateMore, so that freeing the first frees them all. The store makes every buffer it
// returns the same way.
#pragma once

#include <cstddef>

namespace mapi::detail {

// Null on failure (including an injected allocation fault). Zero-filled.
void* AllocateRoot(std::size_t size);
void* AllocateChild(std::size_t size, void* parent);
void FreeRoot(void* block);
long LiveBufferCount();
// Notes that the block holds count property values, so that its free can name their tags.
void MarkValueArray(void* block, std::size_t count);
class CallScope;
// The block's size and, for a value array, its values' tags, into the call's record.
void DescribeBlock(void* block, CallScope* call);

}  // namespace mapi::detail
