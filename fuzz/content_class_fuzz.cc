// The class an application gives a message, through the content-class line the library
// writes beside it, the header the device sends and the class the receiving device gives the
// message: the input's code units (two bytes each, zero-terminated) are the class. The line
// is the prefix and the class without "IPM.Note.Custom."; read back by the device it is the
// content class, and a receiver turns that into the sender's class again (or "IPM.Note.Custom."
// with a class that did not start with the prefix, "IPM..." classes kept as they are).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "frame/allocation.h"
#include "fuzz/support/check.h"
#include "platform/device/incoming_mail.h"
#include "platform/device/outgoing_mail.h"
#include "platform/device/text_encoding.h"
#include "send/content_class_line.h"

namespace {

constexpr std::u16string_view kCustomClass = u"IPM.Note.Custom.";
constexpr std::u16string_view kLinePrefix = u"Content-Class: urn:content-class:custom.";

bool WellFormed16(std::u16string_view text) {
  return device::Utf8ToUtf16(device::Utf16ToUtf8(text)) == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t units = size / 2;
  std::unique_ptr<WCHAR[]> cls(new WCHAR[units + 1]);
  if (units != 0) std::memcpy(cls.get(), data, units * sizeof(WCHAR));
  cls[units] = 0;
  const std::u16string_view view(cls.get());

  std::u16string_view suffix = view;
  if (suffix.substr(0, kCustomClass.size()) == kCustomClass)
    suffix.remove_prefix(kCustomClass.size());
  WCHAR* line = tarnmail::BuildContentClassLine(cls.get());
  FUZZ_CHECK((line == nullptr) == suffix.empty());
  if (line == nullptr) return 0;
  const std::u16string_view written(line);
  FUZZ_CHECK(written.substr(0, kLinePrefix.size()) == kLinePrefix);
  FUZZ_CHECK(written.substr(kLinePrefix.size()) == suffix);

  // What the device sends and what a receiving device makes of it, for classes that travel
  // as text (well-formed UTF-16 without line breaks or blanks at the ends).
  const std::string contentClass = device::ContentClassFromLine(written);
  const bool plain = WellFormed16(suffix) &&
                     suffix.find_first_of(u"\r\n") == std::u16string_view::npos &&
                     suffix.front() != u' ' && suffix.front() != u'\t' && suffix.back() != u' ' &&
                     suffix.back() != u'\t';
  if (plain) {
    FUZZ_CHECK(device::Utf8ToUtf16(contentClass) ==
               std::u16string(kLinePrefix.substr(15)) + std::u16string(suffix));
    const std::u16string received = device::MessageClassFor(contentClass);
    const std::string lower = device::LowerAscii(device::Utf16ToUtf8(suffix));
    if (lower == "ipm" || lower.rfind("ipm.", 0) == 0) {
      FUZZ_CHECK(received == suffix);
    } else {
      FUZZ_CHECK(received == std::u16string(kCustomClass) + std::u16string(suffix));
    }
  }
  tarnmail::DeleteArray(line);
  return 0;
}
