// The payloads the simulator sends and how an answer's payload is checked against them.
// Body text is drawn from letters, digits, punctuation (with "=" for quoted-printable),
// Latin and CJK letters and a character beyond the BMP; it leaves out "<", ">" and "&"
// (which an HTML answer escapes), "#" (the markers' own character) and line breaks (which
// end a quoted-printable payload). Attachments are any bytes.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "sim_options.h"

namespace sim {

struct Payload {
  Form form = Form::kUtf16Body;
  std::u16string body;    // everything the body carries (body forms)
  std::u16string framed;  // the start marker, the text and the end marker
  std::string bytes;      // the attachment's contents (attachment form)
};

Payload MakePayload(std::uint32_t index, Form form, std::uint32_t size, std::mt19937& random);

// The payload kind the answer must arrive with, as a set of allowed kinds (bit n: kind n).
std::uint32_t AllowedKinds(Form form);

// Whether the delivered bytes are the payload; *why says what differs.
bool CheckPayload(const Payload& payload, const std::string& received, std::uint32_t kind,
                  std::string* why);

}  // namespace sim
