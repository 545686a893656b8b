// The implementations behind DecodeQuotedPrintable, for the decoder's own files and for tests
// that must run each of them whatever the CPU: the portable one (its scans in SSE2 where the
// target has it, else in 8-byte words) and one for CPUs with AVX-512 VBMI2. All follow the
// same rules exactly; DecodeQuotedPrintable picks one once, by what the CPU supports.
#pragma once

#include <cstddef>

#include "platform/ce/types.h"

namespace tarnmail::qp {

std::size_t DecodePortable(BYTE* first, BYTE* end);
// The portable decoder as a target without SSE2 builds it, its scans in 8-byte words.
std::size_t DecodeWordwise(BYTE* first, BYTE* end);

// Whether this build has the AVX-512 decoder and the CPU runs it.
bool HasAvx512();
// Only where HasAvx512() answers true.
std::size_t DecodeAvx512(BYTE* first, BYTE* end);

// The rules one byte at a time from in (output at out) to end; the output count from first.
std::size_t DecodeRest(BYTE* first, const BYTE* in, BYTE* out, const BYTE* end);

}  // namespace tarnmail::qp
