// GetMessageData over records of every shape: the input gives the payload's buffer, offset
// and length, the entry id and the caller's two buffer sizes. The call copies the payload and
// the entry id exactly when both fit and are present, and writes nothing otherwise; it never
// writes beyond the sizes it is given or reads beyond the payload.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/incoming_message.h"
#include "frame/allocation.h"
#include "fuzz/support/check.h"
#include "tarnmail.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::vector<std::uint8_t> id =
      in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 64));
  const std::size_t bufferSize = in.ConsumeIntegralInRange<std::size_t>(0, 4096);
  const std::size_t offset = in.ConsumeIntegralInRange<std::size_t>(0, bufferSize);
  const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(0, bufferSize - offset);
  const std::uint32_t payloadSize = in.ConsumeIntegralInRange<std::uint32_t>(0, 5000);
  const std::uint32_t idSize = in.ConsumeIntegralInRange<std::uint32_t>(0, 80);
  const bool attach = in.ConsumeBool();
  const std::vector<std::uint8_t> bytes = in.ConsumeRemainingBytes<std::uint8_t>();

  IncomingMessage* record = tarnmail::CreateIncomingMessage(
      static_cast<ULONG>(id.size()), id.empty() ? nullptr : id.data(), 0, nullptr, u"a@b",
      u"SM:1;CN=k;", u"IPM.Note", u"k");
  if (record == nullptr) return 0;
  if (attach) {
    record->Payload = tarnmail::NewArray<BYTE>(bufferSize == 0 ? 1 : bufferSize);
    for (std::size_t i = 0; i < bufferSize; ++i) {
      record->Payload[i] = bytes.empty() ? static_cast<BYTE>(i) : bytes[i % bytes.size()];
    }
    record->PayloadOffset = static_cast<ULONG>(offset);
    record->PayloadLength = static_cast<ULONG>(length);
  }

  // Guards on both sides of each of the caller's buffers.
  constexpr std::size_t kGuard = 16;
  std::vector<std::uint8_t> payload(payloadSize + 2 * kGuard, 0xA5);
  std::vector<std::uint8_t> entry(idSize + 2 * kGuard, 0x5A);
  const std::int32_t result =
      GetMessageData(record, payload.data() + kGuard, payloadSize, entry.data() + kGuard, idSize);
  const bool fits = attach && length != 0 && length <= payloadSize && !id.empty() &&
                    id.size() <= idSize && payloadSize != 0 && idSize != 0;
  FUZZ_CHECK(result == (fits ? 1 : 0));
  for (std::size_t i = 0; i < payload.size(); ++i) {
    const bool copied = fits && i >= kGuard && i < kGuard + length;
    FUZZ_CHECK(payload[i] == (copied ? record->Payload[offset + i - kGuard] : 0xA5));
  }
  for (std::size_t i = 0; i < entry.size(); ++i) {
    const bool copied = fits && i >= kGuard && i < kGuard + id.size();
    FUZZ_CHECK(entry[i] == (copied ? id[i - kGuard] : 0x5A));
  }
  // Absent buffers are refused, whatever the sizes say.
  FUZZ_CHECK(GetMessageData(record, nullptr, payloadSize, entry.data(), idSize) == 0);
  FUZZ_CHECK(GetMessageData(record, payload.data(), payloadSize, nullptr, idSize) == 0);
  FUZZ_CHECK(GetMessageData(nullptr, payload.data(), payloadSize, entry.data(), idSize) == 0);
  tarnmail::FreeIncomingMessage(record);
  return 0;
}
