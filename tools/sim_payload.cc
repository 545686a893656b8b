/*
 * Makes the payloads from the run's random generator and later decides whether an answer brought
 * one back unchanged. MakePayload keeps the expected text or bytes in the Payload, and
 * CheckPayload compares the received data with them after testing its kind.
 */
#include "sim_payload.h"

#include "platform/device/far_end.h"
#include "platform/device/text_encoding.h"

namespace sim {
namespace {

// Each entry is a single UTF-16 unit, so picking by index cannot split a surrogate pair.
const std::u16string& Alphabet() {
  static const std::u16string alphabet =
      u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 =.,;:!?-_+*/()[]{}'\"%$@~"
      u"\u00e9\u00fc\u00df\u20ac\u65e5\u672c";
  return alphabet;
}

std::u16string Marker(const char* text) {
  return device::Utf8ToUtf16(text);
}

}  // namespace

Payload MakePayload(std::uint32_t index, Form form, std::uint32_t size, std::mt19937& random) {
  Payload payload;
  payload.form = form;
  if (form == Form::kAttachment) {
    payload.bytes.resize(size);
    for (char& c : payload.bytes) c = static_cast<char>(random() & 0xFF);
    return payload;
  }
  std::u16string text;
  for (std::uint32_t i = 0; i < size; ++i) {
    // About one character in 97 takes two UTF-16 units, so a text of size characters can be longer
    // than size units. The sequence of draws fixes the payloads for a seed.
    if (random() % 97 == 0) {
      text += u"\U0001F600";
    } else {
      text += Alphabet()[random() % Alphabet().size()];
    }
  }
  payload.framed = Marker(device::kPayloadStartMarker) + text + Marker(device::kPayloadEndMarker);
  payload.body = u"tarnmail-sim message " + device::Utf8ToUtf16(std::to_string(index)) + u"\r\n" +
                 payload.framed + u"\r\n";
  return payload;
}

std::uint32_t AllowedKinds(Form form) {
  switch (form) {
    case Form::kUtf16Body:
      return 1u << 1;
    case Form::k8BitBody:
    case Form::kRawMime:
      return 1u << 0;
    case Form::kHtml:
      // HTML may arrive as kind 2 or 3, a mask of 12; the other forms allow one kind.
      return (1u << 2) | (1u << 3);
    case Form::kAttachment:
      return 1u << 4;
  }
  return 0;
}

bool CheckPayload(const Payload& payload, const std::string& received, std::uint32_t kind,
                  std::string* why) {
  // The range test comes first because shifting a 32-bit value by 32 or more is undefined.
  if (kind > 31 || (AllowedKinds(payload.form) & (1u << kind)) == 0) {
    *why = "payload kind " + std::to_string(kind) + " for the form " + FormName(payload.form);
    return false;
  }
  if (payload.form == Form::kAttachment) {
    if (received == payload.bytes) return true;
    *why = "attachment of " + std::to_string(received.size()) + " bytes differs from the " +
           std::to_string(payload.bytes.size()) + " sent";
    return false;
  }
  // Odd kinds are read as UTF-16 bytes and even ones as UTF-8.
  const std::u16string text =
      (kind & 1) != 0 ? device::BytesToUtf16(received) : device::Utf8ToUtf16(received);
  if (text == payload.framed) return true;
  // Counts UTF-16 units up to the first difference; if one text is a prefix of the other, this is
  // the shorter length.
  std::size_t at = 0;
  while (at < text.size() && at < payload.framed.size() && text[at] == payload.framed[at]) ++at;
  *why = "body payload differs at character " + std::to_string(at) + " (" +
         std::to_string(text.size()) + " characters received, " +
         std::to_string(payload.framed.size()) + " sent)";
  return false;
}

}  // namespace sim
