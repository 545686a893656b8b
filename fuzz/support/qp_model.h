// The quoted-printable rules, one byte at a time into a separate output, as plainly as they
// read. The fuzz targets check the in-place decoder against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnmail::fuzz {

inline int HexValue(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

inline std::string ReferenceDecode(const std::uint8_t* in, std::size_t n) {
  std::string out;
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = in[i++];
    if (b == '\r') {
      if (i < n) out += "\r\n";
      break;  // a hard line break ends the payload
    }
    if (b != '=') {
      out += static_cast<char>(b);
      continue;
    }
    if (i == n) break;  // a last "=" is dropped
    const std::uint8_t c1 = in[i++];
    if (c1 == '\n') continue;  // soft line break
    if (HexValue(c1) < 0 && c1 != '\r') {
      out += '=';
      out += static_cast<char>(c1);
      continue;
    }
    if (i == n) break;  // "=" and one byte at the end are dropped
    const std::uint8_t c2 = in[i++];
    if (HexValue(c2) < 0 && c2 != '\n') {
      out += '=';
      out += static_cast<char>(c1);
      out += static_cast<char>(c2);
      continue;
    }
    if (c1 == '\r' && c2 == '\n') continue;  // soft line break
    int v;
    if (HexValue(c1) >= 0 && HexValue(c2) >= 0) {
      v = 16 * HexValue(c1) + HexValue(c2);
    } else if (c2 == '\n') {
      v = HexValue(c1);
    } else {
      v = HexValue(c2);  // c1 is CR
    }
    if (v == 0) {
      out += '=';
      out += static_cast<char>(c1);
      out += static_cast<char>(c2);
    } else if (v == 0x0A) {
      out += "\\n";
    } else if (v != 0x0D) {
      out += static_cast<char>(v);
    }
  }
  return out;
}

}  // namespace tarnmail::fuzz
