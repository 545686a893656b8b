/*
 * Checks the helpers that move a whole buffer through an IStream whose Read and Write may handle
 * fewer bytes than asked. The fixture's message offers a real stream property, and the fake device
 * caps the bytes per call or fails a chosen call; the call counts then show how the loops went on
 * or stopped. A write ends with a single commit, made only after the whole buffer was taken. A
 * FakeStream covers the case where a write succeeds but takes nothing.
 */
#include "store/stream_transfer.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/mapi/admin.h"
#include "platform/mapi/tags.h"
#include "tests/support/fake_store.h"
#include "tests/support/store_fixture.h"

namespace tarnmail {
namespace {

namespace admin = mapi::admin;
using admin::Op;

class StreamTransferTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // The 100 bytes are all different, since multiples of 7 repeat modulo 256 only after 256
    // steps, so a skipped, repeated or misplaced piece shows up in a comparison.
    for (int i = 0; i < 100; ++i) payload_.push_back(static_cast<BYTE>(i * 7));
    messageId_ = AddMessage(Inbox());
    message_ = OpenMessage(messageId_);
    ASSERT_NE(message_, nullptr);
  }
  void TearDown() override {
    if (message_ != nullptr) message_->Release();
    StoreFixture::TearDown();
  }

  // Zero flags open the stream for reading, anything else for writing. The caller releases the
  // stream.
  IStream* OpenBody(ULONG flags) {
    IStream* stream = nullptr;
    EXPECT_EQ(message_->OpenProperty(PR_CE_MIME_TEXT, &IID_IStream,
                                     flags == 0 ? STGM_READ : STGM_WRITE, flags, &stream),
              S_OK);
    return stream;
  }

  std::size_t StreamCalls(Op op) const { return admin::CountCalls(op, messageId_); }

  std::vector<BYTE> payload_;
  ObjectId messageId_ = 0;
  IMessage* message_ = nullptr;
};

TEST_F(StreamTransferTest, ShortWritesAreContinuedAndCommittedOnce) {
  admin::LimitStreamTransfer(messageId_, 0, 7);
  IStream* stream = OpenBody(MAPI_MODIFY | MAPI_CREATE);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(WriteStreamAll(stream, payload_.data(), static_cast<ULONG>(payload_.size())), S_OK);
  stream->Release();
  EXPECT_EQ(admin::GetStreamBytes(messageId_, PR_CE_MIME_TEXT), payload_);
  // At 7 bytes a call, 14 writes carry 98 bytes and the fifteenth carries the last 2.
  EXPECT_EQ(StreamCalls(Op::kStreamWrite), 15u);
  EXPECT_EQ(StreamCalls(Op::kStreamCommit), 1u);
}

TEST_F(StreamTransferTest, ShortReadsAreContinued) {
  ASSERT_TRUE(admin::SetProps(messageId_, {admin::Prop::Binary(PR_CE_MIME_TEXT, payload_)}));
  admin::LimitStreamTransfer(messageId_, 0, 9);
  IStream* stream = OpenBody(0);
  ASSERT_NE(stream, nullptr);
  std::vector<BYTE> buffer(payload_.size(), 0xEE);
  EXPECT_EQ(ReadStreamAll(stream, buffer.data(), static_cast<ULONG>(buffer.size())), S_OK);
  stream->Release();
  EXPECT_EQ(buffer, payload_);
  // At 9 bytes a call, 11 reads bring 99 bytes and the twelfth the last one; no further read is
  // made once the buffer is full.
  EXPECT_EQ(StreamCalls(Op::kStreamRead), 12u);
}

TEST_F(StreamTransferTest, AShorterStreamLeavesTheRestOfTheBuffer) {
  ASSERT_TRUE(admin::SetProps(messageId_, {admin::Prop::Binary(PR_CE_MIME_TEXT, "abc")}));
  IStream* stream = OpenBody(0);
  ASSERT_NE(stream, nullptr);
  std::vector<BYTE> buffer(8, 'x');
  // Starts at a wrong value, so the 3 below must have been written by the call.
  ULONG delivered = 99;
  // Reaching the end of the stream early is not an error, so delivered is the only sign that the
  // buffer was not filled.
  EXPECT_EQ(ReadStreamAll(stream, buffer.data(), static_cast<ULONG>(buffer.size()), &delivered),
            S_OK);
  stream->Release();
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "abcxxxxx");
  EXPECT_EQ(delivered, 3u);
}

TEST_F(StreamTransferTest, AFailedTransferReturnsItsResult) {
  admin::LimitStreamTransfer(messageId_, 0, 10);
  // With 10 bytes a call, two writes carry 20 bytes and the third fails; the loop stops there, and
  // the partial data is not committed.
  admin::FailCall(Op::kStreamWrite, messageId_, 3, MAPI_E_NO_ACCESS);
  IStream* stream = OpenBody(MAPI_MODIFY | MAPI_CREATE);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(WriteStreamAll(stream, payload_.data(), static_cast<ULONG>(payload_.size())),
            MAPI_E_NO_ACCESS);
  EXPECT_EQ(StreamCalls(Op::kStreamWrite), 3u);
  EXPECT_EQ(StreamCalls(Op::kStreamCommit), 0u);
  stream->Release();

  ASSERT_TRUE(admin::SetProps(messageId_, {admin::Prop::Binary(PR_CE_MIME_TEXT, payload_)}));
  // The limit of 10 still applies, so the 100 bytes need more than one read and the second is
  // really reached.
  admin::FailCall(Op::kStreamRead, messageId_, 2, MAPI_E_BUSY);
  stream = OpenBody(0);
  ASSERT_NE(stream, nullptr);
  std::vector<BYTE> buffer(payload_.size());
  EXPECT_EQ(ReadStreamAll(stream, buffer.data(), static_cast<ULONG>(buffer.size())), MAPI_E_BUSY);
  stream->Release();
}

TEST_F(StreamTransferTest, ACommitFailureIsTheResult) {
  admin::FailCall(Op::kStreamCommit, messageId_, 1, MAPI_E_NO_ACCESS);
  IStream* stream = OpenBody(MAPI_MODIFY | MAPI_CREATE);
  ASSERT_NE(stream, nullptr);
  // All the bytes were accepted, yet the caller must see the commit's failure, as the data may not
  // have been kept.
  EXPECT_EQ(WriteStreamAll(stream, payload_.data(), 10), MAPI_E_NO_ACCESS);
  stream->Release();
}

// A stream that accepts nothing more must not be committed as if it held the whole buffer.
TEST(StreamTransferFakeTest, AStreamThatStopsTakingBytesIsAFailure) {
  testing::FakeStream stream;
  ULONG taken = 0;
  stream.write = [&taken](const void*, ULONG count, ULONG* written) {
    *written = taken >= 6 ? 0 : (count < 3 ? count : 3);
    taken += *written;
    return S_OK;
  };
  const BYTE buffer[10] = {};
  // The stream takes 3, 3 and then 0 bytes while still reporting S_OK. Zero progress has to end
  // the loop, or it would never finish.
  EXPECT_EQ(WriteStreamAll(&stream, buffer, sizeof buffer), E_FAIL);
  EXPECT_EQ(taken, 6u);
  EXPECT_EQ(stream.commits, 0);
  EXPECT_EQ(WriteStreamAll(nullptr, buffer, 1), E_POINTER);
  // The null stream is refused even when there are no bytes to read.
  EXPECT_EQ(ReadStreamAll(nullptr, nullptr, 0), E_POINTER);
}

}  // namespace
}  // namespace tarnmail
