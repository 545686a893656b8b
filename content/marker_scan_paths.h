// The implementations behind FindByteOrZero and the framed-payload search, for the scan's own
// files and for tests that must run each of them whatever the CPU: the library functions
// (memchr, strchr) everywhere, AVX2 and AVX-512 where the CPU has them. All give the same
// results exactly; the search picks one once, by what the CPU supports.
#pragma once

#include <cstddef>

#include "platform/ce/types.h"

namespace tarnmail::scan {

struct Scanner {
  const char* (*sized)(const char* p, const char* end, char wanted);
  const char* (*terminated)(const char* p, char wanted);
};

Scanner Fallback();
// Whether this build has the path and the CPU runs it; the path only where it answers true.
bool HasAvx2();
Scanner Avx2();
bool HasAvx512();
Scanner Avx512();

// The best path this CPU runs.
const Scanner& Chosen();

// The framed-payload searches of framed_payload.h on the given path.
ULONG FindFramedPayloadWith(const Scanner& scanner, BYTE* buffer, ULONG* offset,
                            BOOL decodeAllowed);
ULONG FindFramedPayloadSizedWith(const Scanner& scanner, BYTE* buffer, std::size_t bytes,
                                 ULONG* offset, BOOL decodeAllowed);

}  // namespace tarnmail::scan
