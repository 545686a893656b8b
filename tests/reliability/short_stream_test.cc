// Found by the store sweep: an attachment stream that reads fewer bytes than its size said
// (here none) handed the listener the heap's old contents as payload. The read buffer is now
// zero from its start, so what the stream did not give reads as zeros.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "content/payload_extraction.h"
#include "content/property_stream.h"
#include "frame/allocation.h"
#include "platform/mapi/tags.h"
#include "tests/reliability/reliability_fixture.h"

namespace tarnmail::reliability {
namespace {

class ShortStreamTest : public ReliabilityFixture {};

TEST_F(ShortStreamTest, WhatTheStreamDidNotGiveReadsAsZeros) {
  Open();
  const std::string data = "payload of seven-and-twenty";
  admin::MessageSpec spec;
  spec.props = {admin::Prop::Unicode(PR_SUBJECT_W, u"SM: short;CN=k;")};
  admin::AttachmentSpec attachment;
  attachment.fileName = u"message.dat";
  attachment.data = std::vector<BYTE>(data.begin(), data.end());
  spec.attachments.push_back(attachment);
  const ObjectId id = admin::AddMessage(Inbox(), spec);
  IMessage* message = OpenMessage(id);
  ASSERT_NE(message, nullptr);

  // A block of the read buffer's size, dirtied and given back, is what the allocator hands out
  // next (and a sanitizer fills new blocks anyway).
  const std::size_t bytes = static_cast<std::size_t>(PropertyBufferSize(data.size()));
  void* dirty = RuntimeAllocate(bytes);
  ASSERT_NE(dirty, nullptr);
  std::memset(dirty, 0xA5, bytes);
  RuntimeFree(dirty);

  // The stream's one read succeeds without moving a byte.
  admin::SucceedWithoutObject(admin::Op::kStreamRead, admin::Attachments(id)[0], 1);
  PayloadSpan span{};
  PayloadKind kind = 0;
  ASSERT_GE(ExtractPayload(message, &span, &kind), 0);
  ASSERT_NE(span.buffer, nullptr);
  ASSERT_EQ(span.length, data.size());
  for (ULONG i = 0; i < span.length; ++i) EXPECT_EQ(span.buffer[span.offset + i], 0) << i;
  DeleteArray(span.buffer);
  message->Release();
}

}  // namespace
}  // namespace tarnmail::reliability
