// ExtractChannelKey (and SubjectHash) against a naive reading of the subject: the input
// bytes, two at a time, are the subject's code units, zero-terminated.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/incoming_message.h"
#include "fuzz/support/check.h"
#include "platform/ce/runtime.h"

namespace {

// Only the first ";CN=" counts, and without a later semicolon there is no key. In "a;CN=ab;x"
// field is 1, start 5 and close 7, giving "ab"; ";CN=;" gives an empty key, which is not the same
// as none.
std::optional<std::u16string> NaiveKey(std::u16string_view subject) {
  const std::size_t field = subject.find(u";CN=");
  if (field == std::u16string_view::npos) return std::nullopt;
  const std::size_t start = field + 4;
  const std::size_t close = subject.find(u';', start);
  if (close == std::u16string_view::npos) return std::nullopt;
  return std::u16string(subject.substr(start, close - start));
}

// Unsigned arithmetic wraps modulo 2^32. An empty subject gives 64997; "A" gives 2144901 ^ 65 =
// 2144964.
std::uint32_t NaiveHash(std::u16string_view subject) {
  std::uint32_t h = 64997;
  for (const char16_t c : subject) h = (h * 33u) ^ c;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An odd last byte is dropped: 5 bytes make 2 units.
  const std::size_t units = size / 2;
  std::unique_ptr<WCHAR[]> subject(new WCHAR[units + 1]);
  if (units != 0) std::memcpy(subject.get(), data, units * sizeof(WCHAR));
  subject[units] = 0;
  std::size_t length = 0;
  while (subject[length] != 0) ++length;
  // The input may hold zero units, so the models see only the text before the first one.
  const std::u16string_view view(subject.get(), length);
  // Copies the whole buffer, so a write behind the first zero shows up too.
  const std::u16string before(subject.get(), units + 1);

  WCHAR* key = tarnmail::ExtractChannelKey(subject.get());
  const std::optional<std::u16string> expected = NaiveKey(view);
  // An empty key must come back as a non-null empty string.
  FUZZ_CHECK((key != nullptr) == expected.has_value());
  if (key != nullptr) {
    FUZZ_CHECK(std::u16string_view(key) == *expected);
    WideFree(key);
  }
  FUZZ_CHECK(tarnmail::SubjectHash(subject.get()) == NaiveHash(view));
  FUZZ_CHECK(std::memcmp(subject.get(), before.data(), (units + 1) * sizeof(WCHAR)) == 0);
  return 0;
}
