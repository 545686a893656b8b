// Intake's two tests of a message, by subject and by class, over arbitrary text (the input's
// code units, two bytes each, zero-terminated), against the rules read plainly: a subject
// qualifies when it starts with "SM:", a class when it is one of the two transport classes
// without regard to the case of ASCII and Latin-1 letters. The input with one of those put in
// front, or made into one of them with its case changed, takes the other answer's path.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/intake_tests.h"
#include "fuzz/support/check.h"

namespace {

// ASCII and Latin-1 capitals (not the multiplication sign) fold to lower case.
char16_t Fold(char16_t c) {
  if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  return c;
}

bool EqualsFolded(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

constexpr std::u16string_view kClasses[] = {u"IPM.Note.Custom.ServiceEmail", u"IPM.Note"};

void Check(const std::u16string& text) {
  FUZZ_CHECK(tarnmail::HasTransportSubject(text.c_str()) == (text.rfind(u"SM:", 0) == 0));
  const std::u16string_view view(text.c_str());  // up to the first zero unit
  bool expected = false;
  for (std::u16string_view cls : kClasses) expected = expected || EqualsFolded(view, cls);
  FUZZ_CHECK(tarnmail::HasTransportClass(text.c_str()) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string text(size / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), data, text.size() * 2);
  text.resize(std::u16string_view(text.c_str()).size());
  Check(text);
  Check(u"SM:" + text);
  // A transport class with the input's case pattern laid over it.
  for (std::u16string_view cls : kClasses) {
    std::u16string cased(cls);
    for (std::size_t i = 0; i < cased.size() && i < text.size(); ++i) {
      if ((text[i] & 1) != 0 && cased[i] >= u'a' && cased[i] <= u'z') cased[i] -= 0x20;
      if ((text[i] & 1) != 0 && cased[i] >= u'A' && cased[i] <= u'Z') cased[i] += 0x20;
    }
    Check(cased);
    Check(cased + text.substr(0, 1));
  }
  FUZZ_CHECK(!tarnmail::HasTransportSubject(nullptr));
  FUZZ_CHECK(!tarnmail::HasTransportClass(nullptr));
  return 0;
}
