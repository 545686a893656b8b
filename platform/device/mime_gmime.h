// What the device's MIME reader and writer share of GMime: its one-time start, owners for its
// reference-counted objects, and memory streams over the device's strings. Only the device's
// own sources include this; the library never sees GMime.
#pragma once

#include <gmime/gmime.h>

#include <memory>
#include <string>
#include <string_view>

namespace device {

// Starts GMime once per process, whichever thread comes first; the others wait for it. GMime
// is never shut down: a thread of the device may be reading mail until the process ends, and
// what g_mime_init sets up is a fixed amount kept for the process's life.
void StartGMime();

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GString8 = std::unique_ptr<char, GFree>;

// A stream over a copy of the bytes (GMime may keep reading it after the call that made it).
GObjectPtr<GMimeStream> StreamOf(std::string_view bytes);
// The bytes a memory stream holds.
std::string BytesOf(GMimeStream* stream);

// Bytes in a transfer encoding, decoded by GMime's decoder.
std::string DecodeTransfer(std::string_view encoded, GMimeContentEncoding encoding);

// The writer's format: CR LF line ends, whatever the platform's.
GMimeFormatOptions* CrLfFormat();

// GMime decodes encoded words in names of addresses and parameters; its lenient mode takes time
// quadratic in the length of "=?a?b?c" repeated, its strict mode does not.
GMimeParserOptions* StrictOptions();

// A string GMime gives, which may be null.
std::string Text(const char* text);

}  // namespace device
