// AddRecipients' parsing of the recipient text, read back from the store that recorded the
// list it was given, against a naive split. The first input byte chooses whether the one
// store block fails to allocate; the remaining bytes, two at a time, are the text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/check.h"
#include "fuzz/support/store_world.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/tags.h"
#include "send/recipients.h"

namespace {

namespace admin = mapi::admin;

std::vector<std::u16string> NaiveSplit(std::u16string_view text) {
  std::vector<std::u16string> entries;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == u' ') ++i;
    if (i == text.size()) break;
    std::size_t stop = text.find(u';', i);
    if (stop == std::u16string_view::npos) stop = text.size();
    entries.emplace_back(text.substr(i, stop - i));
    i = stop == text.size() ? stop : stop + 1;
  }
  return entries;
}

const admin::Prop* FindProp(const std::vector<admin::Prop>& props, ULONG tag) {
  for (const admin::Prop& p : props) {
    if (p.tag == tag) return &p;
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  tarnmail::fuzz::StoreWorld& world = tarnmail::fuzz::StoreWorld::Get();
  const bool failBlock = (data[0] & 1) != 0;
  const std::size_t units = (size - 1) / 2;
  std::unique_ptr<WCHAR[]> text(new WCHAR[units + 1]);
  if (units != 0) std::memcpy(text.get(), data + 1, units * sizeof(WCHAR));
  text[units] = 0;
  std::size_t length = 0;
  while (text[length] != 0) ++length;

  const long buffers = world.LiveBuffers();
  const long objects = world.LiveObjects();
  const admin::ObjectId id = admin::AddMessage(world.Outbox(), admin::MessageSpec{});
  IMessage* message = world.OpenMessage(id);
  FUZZ_CHECK(message != nullptr);

  if (failBlock) admin::FailAllocation(1);
  const HRESULT hr = tarnmail::AddRecipients(message, text.get());
  admin::ClearFaults();
  const std::vector<std::vector<admin::Prop>> stored = admin::Recipients(id);
  if (failBlock) {
    FUZZ_CHECK(hr == E_OUTOFMEMORY);
    FUZZ_CHECK(stored.empty());
  } else {
    FUZZ_CHECK(hr == S_OK);
    const std::vector<std::u16string> expected =
        NaiveSplit(std::u16string_view(text.get(), length));
    FUZZ_CHECK(stored.size() == expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      FUZZ_CHECK(stored[i].size() == 3);
      FUZZ_CHECK(stored[i][0].tag == PR_RECIPIENT_TYPE && stored[i][0].AsLong() == MAPI_TO);
      FUZZ_CHECK(stored[i][1].tag == PR_ADDRTYPE_W && stored[i][1].text == u"SMTP");
      const admin::Prop* address = FindProp(stored[i], PR_EMAIL_ADDRESS_W);
      FUZZ_CHECK(address != nullptr && address->text == expected[i]);
    }
  }

  message->Release();
  FUZZ_CHECK(admin::DeleteObject(id));
  FUZZ_CHECK(world.LiveBuffers() == buffers);
  FUZZ_CHECK(world.LiveObjects() == objects);
  // The store's call log would otherwise keep this input's records, and libFuzzer would take
  // every input for a leak and scan the heap after it.
  admin::ClearCallLog();
  return 0;
}
