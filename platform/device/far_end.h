// The far end at echo@localhost: an automaton that answers every transport message it gets
// with one to the sender, same subject, same content class, the same text and the same
// attachments. The text goes back in one of four forms, which decide how the device's
// synchronisation stores the answer:
//   kUtf16    text/plain in UTF-16 (base64)            -> PR_BODY_W
//   k8Bit     text/plain in UTF-8 (8bit, else base64)  -> PR_BODY_A
//   kHtml     text/html in UTF-8 or UTF-16, the text escaped inside <pre> -> PR_BODY_HTML_A/_W
//   kRawMime  text/plain in UTF-8, quoted-printable    -> raw MIME text 0x81030102
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/device/mail_message.h"

namespace device {

enum class BodyForm { kUtf16, k8Bit, kHtml, kRawMime };
const char* BodyFormName(BodyForm form);

// The two texts that frame a payload in a body; quoted-printable lines never split them.
extern const char kPayloadStartMarker[];
extern const char kPayloadEndMarker[];

using AnswerFormChooser = std::function<BodyForm(const std::u16string& subject)>;

class FarEnd {
 public:
  // forms: chosen from at random (seeded) for each answer; empty means k8Bit. chooser, when
  // set, decides instead.
  FarEnd(std::string address, std::vector<BodyForm> forms, AnswerFormChooser chooser,
         std::uint32_t seed);

  const std::string& Address() const { return address_; }
  // The answer to a received message as MIME, or nothing when it is no transport message.
  std::optional<std::string> Answer(const MailMessage& received, const std::string& messageId,
                                    std::time_t now);

 private:
  MailBody AnswerBody(const std::u16string& text, BodyForm form);

  std::string address_;
  std::vector<BodyForm> forms_;
  AnswerFormChooser chooser_;
  std::mt19937 random_;
};

}  // namespace device
