#include "platform/device/mime_gmime.h"

#include <mutex>

namespace device {

namespace {

// Every kind of entity the parser makes, every encoding and a charset conversion.
constexpr char kEveryKind[] =
    "From: a@b\r\nTo: c@d, g: e@f;\r\nSubject: =?utf-8?q?x?=\r\n"
    "Content-Type: multipart/mixed; boundary=m\r\n\r\n"
    "--m\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n"
    "--a\r\nContent-Type: text/plain; charset=windows-1252\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n\r\ncaf=E9\r\n"
    "--a\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: base64\r\n\r\nPHA+\r\n"
    "--a--\r\n"
    "--m\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\ntext\r\n"
    "--m\r\nContent-Type: message/partial; id=x; number=1\r\n\r\nSubject: part\r\n\r\nx\r\n"
    "--m\r\nContent-Type: multipart/signed; boundary=s\r\n\r\n--s\r\n\r\nx\r\n--s--\r\n"
    "--m\r\nContent-Type: multipart/encrypted; boundary=e\r\n\r\n--e\r\n\r\nx\r\n--e--\r\n"
    "--m\r\nContent-Type: application/pkcs7-mime\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "AAEC\r\n"
    "--m\r\nContent-Type: application/octet-stream; name*=utf-8''%C3%A9.dat\r\n"
    "Content-Disposition: attachment; filename*0=a; filename*1=b\r\n"
    "Content-Transfer-Encoding: uuencode\r\n\r\nbegin 644 a\r\n#86)C\r\n`\r\nend\r\n"
    "--m--\r\n";

void Decode(GMimeObject*, GMimeObject* part, gpointer) {
  if (!GMIME_IS_PART(part)) return;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (content == nullptr) return;
  GObjectPtr<GMimeStream> out(g_mime_stream_mem_new());
  GObjectPtr<GMimeStream> filtered(g_mime_stream_filter_new(out.get()));
  GObjectPtr<GMimeFilter> charset(g_mime_filter_charset_new("windows-1252", "utf-8"));
  if (charset) g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), charset.get());
  g_mime_data_wrapper_write_to_stream(content, filtered.get());
  g_mime_stream_flush(filtered.get());
}

// GObject makes a class the first time an object of it is made. Made here, inside the once,
// every class the device uses exists before any thread of the device can reach it, so that no
// two threads make one at the same moment (GLib's own guard there is invisible to the thread
// checker, which would report every first use as a race).
void MakeEveryClass() {
  GObjectPtr<GMimeStream> raw(g_mime_stream_mem_new_with_buffer(kEveryKind, sizeof kEveryKind - 1));
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(raw.get()));
  GObjectPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) return;
  g_mime_message_foreach(message.get(), &Decode, nullptr);
  g_mime_message_get_from(message.get());
  g_mime_message_get_to(message.get());
  GMimeFormatOptions* format = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
  GObjectPtr<GMimeStream> out(g_mime_stream_mem_new());
  g_mime_object_write_to_stream(GMIME_OBJECT(message.get()), format, out.get());
  g_mime_format_options_free(format);
  GObjectPtr<InternetAddressList> list(internet_address_list_parse(nullptr, "a <b@c>, g: d@e;"));
}

}  // namespace

void StartGMime() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_mime_init();
    MakeEveryClass();
  });
}

GObjectPtr<GMimeStream> StreamOf(std::string_view bytes) {
  StartGMime();
  // GMime refuses a null buffer, even for no bytes.
  const char* data = bytes.data() != nullptr ? bytes.data() : "";
  return GObjectPtr<GMimeStream>(g_mime_stream_mem_new_with_buffer(data, bytes.size()));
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

GMimeParserOptions* StrictOptions() {
  static GMimeParserOptions* const options = [] {
    StartGMime();
    GMimeParserOptions* strict = g_mime_parser_options_new();
    g_mime_parser_options_set_rfc2047_compliance_mode(strict, GMIME_RFC_COMPLIANCE_STRICT);
    return strict;
  }();
  return options;
}

std::string Text(const char* text) {
  return text != nullptr ? std::string(text) : std::string();
}

}  // namespace device
