/*
 * Makes a stateless, one-call decode out of GMime's streaming quoted-printable decoder.
 */
#include "bench/gmime_baseline.h"

#include <gmime/gmime.h>

namespace tarnmail::bench {

std::size_t GMimeQuotedDecode(const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
  static const bool initialised = (g_mime_init(), true);
  (void)initialised;
  // Fresh for each call, so an unfinished escape never carries into the next input.
  int state = 0;
  guint32 save = 0;
  return g_mime_encoding_quoted_decode_step(in, size, out, &state, &save);
}

}  // namespace tarnmail::bench
