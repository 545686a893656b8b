// The scan behind the framed-payload search: the first byte that is a given one or zero. The
// markers begin with a byte that is rare in mail text, so almost all of a search is this scan;
// it runs in the widest vectors the CPU offers, chosen once.
#pragma once

namespace tarnmail {

// The first byte in [p, end) that is wanted or zero, or end.
const char* FindByteOrZero(const char* p, const char* end, char wanted);

// The first byte from p on that is wanted or zero, in a zero-terminated text. The vector paths
// read whole aligned blocks, which may reach behind the terminator but never into another page.
const char* FindByteOrZeroTerminated(const char* p, char wanted);

}  // namespace tarnmail
