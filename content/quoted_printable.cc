#include "content/quoted_printable.h"

#include "content/quoted_printable_paths.h"

namespace tarnmail {
namespace {

constexpr BYTE kCr = 0x0D;
constexpr BYTE kLf = 0x0A;
constexpr BYTE kEquals = '=';
constexpr BYTE kNotHex = 16;

struct HexTable {
  BYTE value[256];
  constexpr HexTable() : value() {
    for (int i = 0; i < 256; ++i) value[i] = kNotHex;
    for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<BYTE>(i);
    for (int i = 0; i < 6; ++i) {
      value['A' + i] = static_cast<BYTE>(10 + i);
      value['a' + i] = static_cast<BYTE>(10 + i);
    }
  }
};
constexpr HexTable kHex;

inline bool IsSpecial(BYTE b) {
  return b == kEquals || b == kCr;
}

// One '=' or CR at in, with at least one byte in the range. Advances in and out past what it
// consumed and wrote; false when decoding ends there.
bool DecodeSpecial(const BYTE*& in, BYTE*& out, const BYTE* end) {
  if (*in == kCr) {
    // A hard line break ends the payload.
    if (end - in > 1) {
      out[0] = kCr;
      out[1] = kLf;
      out += 2;
    }
    return false;
  }
  if (end - in == 1) return false;  // a last "=" is dropped
  const BYTE c1 = in[1];
  const BYTE h1 = kHex.value[c1];
  if (c1 == kLf) {
    in += 2;  // soft line break
    return true;
  }
  if (h1 == kNotHex && c1 != kCr) {
    out[0] = kEquals;
    out[1] = c1;
    out += 2;
    in += 2;
    return true;
  }
  if (end - in == 2) return false;  // "=" and one more byte at the end are dropped
  const BYTE c2 = in[2];
  const BYTE h2 = kHex.value[c2];
  in += 3;
  if (h2 == kNotHex && c2 != kLf) {
    out[0] = kEquals;
    out[1] = c1;
    out[2] = c2;
    out += 3;
    return true;
  }
  if (c1 == kCr && c2 == kLf) return true;  // soft line break
  // The digits among c1 and c2 give the value.
  const unsigned value = h1 == kNotHex ? h2 : (h2 == kNotHex ? h1 : h1 * 16u + h2);
  if (value == 0) {
    out[0] = kEquals;
    out[1] = c1;
    out[2] = c2;
    out += 3;
  } else if (value == 0x0A) {
    out[0] = '\\';
    out[1] = 'n';
    out += 2;
  } else if (value != 0x0D) {
    *out++ = static_cast<BYTE>(value);
  }
  return true;
}

}  // namespace

// The output never overtakes the input (every step writes at most what it read, but for the
// CR LF that ends decoding), so the output can be written into the range it is read from.
namespace qp {

std::size_t DecodeRest(BYTE* first, const BYTE* in, BYTE* out, const BYTE* end) {
  while (in < end) {
    while (in < end && !IsSpecial(*in)) *out++ = *in++;
    if (in == end || !DecodeSpecial(in, out, end)) break;
  }
  return static_cast<std::size_t>(out - first);
}

}  // namespace qp

namespace {
using Decoder = std::size_t (*)(BYTE*, BYTE*);
Decoder ChooseDecoder() {
  return qp::HasAvx512() ? qp::DecodeAvx512 : qp::DecodePortable;
}
}  // namespace

std::size_t DecodeQuotedPrintable(BYTE* first, BYTE* end) {
  static const Decoder decoder = ChooseDecoder();
  return decoder(first, end);
}

}  // namespace tarnmail
