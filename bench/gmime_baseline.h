// GMime's quoted-printable decoder, behind a plain interface: glib's TRUE and FALSE macros
// must not meet the platform's constants.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnmail::bench {

// Decodes [in, in + size) into out (room for size bytes) in one step; the decoded length.
std::size_t GMimeQuotedDecode(const std::uint8_t* in, std::size_t size, std::uint8_t* out);

}  // namespace tarnmail::bench
