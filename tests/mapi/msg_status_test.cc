// The status bits are an agreement between the library and the device's store: their values
// are fixed, whatever names the code gives them.
#include "platform/mapi/msg_status.h"

#include <gtest/gtest.h>

namespace {

TEST(MsgStatusTest, BitsHaveTheStoresValues) {
  struct Case {
    const char* name;
    ULONG bit;
    ULONG value;
  };
  const Case cases[] = {
      {"raw MIME text", kMsgStatusRawMime, 0x08000000},
      {"plain body", kMsgStatusPlainBody, 0x10000000},
      {"HTML body", kMsgStatusHtmlBody, 0x80000000},
      {"headers only", kMsgStatusHeadersOnly, 0x00010000},
      {"attachment pending", kMsgStatusAttachmentPending, 0x00080000},
      {"part pending", kMsgStatusPartPending, 0x00100000},
      {"attachments pending", kMsgStatusAttachmentsPending, 0x04000000},
      {"incomplete", kMsgStatusIncompleteMask, 0x04190000},
      {"outgoing", kMsgStatusOutgoing, 0x00020000},
      {"download requested", MSGSTATUS_REMOTE_DOWNLOAD, 0x00001000},
      {"attachment requested", kMsgStatusAttachmentRequested, 0x00200000},
  };
  for (const Case& c : cases) EXPECT_EQ(c.bit, c.value) << c.name;
}

}  // namespace
