#include "platform/device/mime_gmime.h"

#include <mutex>

namespace device {

void StartGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

GObjectPtr<GMimeStream> StreamOf(std::string_view bytes) {
  StartGMime();
  return GObjectPtr<GMimeStream>(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
}

std::string BytesOf(GMimeStream* stream) {
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  if (array == nullptr || array->len == 0) return {};
  return std::string(reinterpret_cast<const char*>(array->data), array->len);
}

std::string DecodeTransfer(std::string_view encoded, GMimeContentEncoding encoding) {
  StartGMime();
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, encoding);
  std::string out(g_mime_encoding_outlen(&state, encoded.size()) + 16, '\0');
  std::size_t length = g_mime_encoding_flush(&state, encoded.data(), encoded.size(), out.data());
  out.resize(length);
  return out;
}

GMimeFormatOptions* CrLfFormat() {
  static GMimeFormatOptions* const format = [] {
    StartGMime();
    GMimeFormatOptions* options = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    return options;
  }();
  return format;
}

}  // namespace device
