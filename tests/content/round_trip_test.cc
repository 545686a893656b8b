// What the send exports write is what the extraction finds when the same message is read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content/body_payload.h"
#include "content/framed_payload.h"
#include "content/payload_extraction.h"
#include "frame/allocation.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/msg_status.h"
#include "platform/mapi/tags.h"
#include "tarnmail.h"
#include "tests/support/store_fixture.h"

namespace tarnmail {
namespace {

namespace admin = mapi::admin;

// Gives the tests one way to read back what a send export left in the outgoing folder. The span's
// bytes are copied into a vector, so the tests never have to free the extraction's buffer.
class RoundTripTest : public testing::StoreFixture {
 protected:
  // The one message in the outgoing folder, extracted; its span's bytes.
  std::vector<BYTE> ExtractSent(PayloadKind* kind, ULONG* offset) {
    const std::vector<ObjectId> sent = admin::Contents(Outbox());
    EXPECT_EQ(sent.size(), 1u);
    // EXPECT does not stop the function, and sent[0] needs an element. On this early return kind
    // and offset keep the caller's values, which is why the tests initialise them.
    if (sent.size() != 1) return {};
    IMessage* message = OpenMessage(sent[0]);
    if (message == nullptr) return {};
    PayloadSpan span = {};
    EXPECT_EQ(ExtractPayload(message, &span, kind), S_OK);
    message->Release();
    std::vector<BYTE> bytes;
    if (span.buffer != nullptr) {
      bytes.assign(span.buffer + span.offset, span.buffer + span.offset + span.length);
    }
    *offset = span.offset;
    DeleteArray(span.buffer);
    return bytes;
  }
};

TEST_F(RoundTripTest, BodyPayload) {
  const std::u16string prefix = u"Sent from the device\r\n";
  // The markers belong to the expected payload; the prefix before them and the signature lines
  // after them do not.
  const std::u16string framed = std::u16string(PayloadStartMarkerWide) + u"payload \x4e2d\x6587" +
                                std::u16string(PayloadEndMarkerWide);
  const std::u16string body = prefix + framed + u"\r\n-- \r\n";
  for (bool deviceMarksBody : {false, true}) {
    ASSERT_EQ(SendInBody(u"far@end", u"SM:1;CN=k;", u"IPM.Note.Custom.ServiceEmail", body.data(),
                         static_cast<uint32_t>(body.size())),
              S_OK);
    // The store may or may not say which bodies the message has.
    if (deviceMarksBody) {
      ASSERT_TRUE(admin::SetProps(
          admin::Contents(Outbox())[0],
          {admin::Prop::Long(PR_MSG_STATUS, static_cast<LONG>(kMsgStatusPlainBody))}));
    }
    PayloadKind kind = 0;
    ULONG offset = 0;
    const std::vector<BYTE> payload = ExtractSent(&kind, &offset);
    EXPECT_EQ(kind, kPayloadWide);
    // The offset counts bytes: the prefix has 22 UTF-16 units, so the payload starts at 44.
    EXPECT_EQ(offset, prefix.size() * 2);
    const BYTE* expected = reinterpret_cast<const BYTE*>(framed.data());
    EXPECT_EQ(payload, std::vector<BYTE>(expected, expected + framed.size() * 2));
    // ExtractSent insists on exactly one message, so this one has to go before the second round
    // sends its own.
    admin::DeleteObject(admin::Contents(Outbox())[0]);
  }
}

TEST_F(RoundTripTest, AttachmentPayload) {
  std::vector<BYTE> data(70000);
  // Since 7 is odd, the pattern runs through all 256 byte values, zero included, before it
  // repeats.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7);
  ASSERT_EQ(SendAsAttachment(u"far@end", u"SM:1;CN=k;", u"IPM.Note", data.data(),
                             static_cast<uint32_t>(data.size()), u"message.dat"),
            S_OK);
  PayloadKind kind = 0;
  // Starts at 9 so that the 0 checked below must come from the extraction.
  ULONG offset = 9;
  EXPECT_EQ(ExtractSent(&kind, &offset), data);
  EXPECT_EQ(kind, kPayloadAttachment);
  EXPECT_EQ(offset, 0u);
}

}  // namespace
}  // namespace tarnmail
