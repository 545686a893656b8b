/*
 * Checks how a property is read through a stream into one zero-terminated heap block, and how that
 * block is sized. Two hand-written COM fakes come first: an object that hands out a preset stream,
 * and a stream whose reported size, content and Stat result are set separately for each case. The
 * later tests read a real message of the simulated store, where a call log, an allocation counter
 * and injected failures show what the read did. After a successful read the caller owns the block
 * and frees it with DeleteArray; after a failed one the pointer is expected to be null.
 */
#include "content/property_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "frame/allocation.h"
#include "platform/ce/testing.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/tags.h"
#include "tests/support/store_fixture.h"

namespace tarnmail {
namespace {

namespace admin = mapi::admin;
using admin::Op;
using admin::Prop;

// The size is rounded up to even and two bytes are added: 1 gives 2 + 2 = 4, and 3 gives 4 + 2 =
// 6. For 0xFFFFFFFD the sum is 0xFFFFFFFE + 2 = 0x100000000, which needs a result wider than 32
// bits; cut to 32 bits it would be 0.
TEST(PropertyBufferSize, EvenPlusTwoWithoutWrapping) {
  EXPECT_EQ(PropertyBufferSize(1), 4u);
  EXPECT_EQ(PropertyBufferSize(2), 4u);
  EXPECT_EQ(PropertyBufferSize(3), 6u);
  EXPECT_EQ(PropertyBufferSize(0xFFFFFFFDu), 0x100000000u);
  EXPECT_EQ(PropertyBufferSize(0xFFFFFFFEu), 0x100000000u);
}

// A stream that reports any size and hands out a few bytes; an object that opens it.
class SizedStream final : public IStream {
 public:
  // Kept apart from content, so a stream can promise more bytes than it delivers.
  std::uint64_t size = 0;
  std::string content;
  HRESULT statResult = S_OK;
  int releases = 0;

  HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 2; }
  // Only counts, because the tests keep the stream on the stack and nothing may delete it.
  ULONG Release() override { return static_cast<ULONG>(++releases); }
  // Continues at done_ and hands out at most what is left. At the end it copies nothing and still
  // returns S_OK, so a read count of 0 is the only sign that the content is used up.
  HRESULT Read(void* buffer, ULONG count, ULONG* read) override {
    const ULONG n = std::min<ULONG>(count, static_cast<ULONG>(content.size() - done_));
    std::memcpy(buffer, content.data() + done_, n);
    done_ += n;
    *read = n;
    return S_OK;
  }
  HRESULT Write(const void*, ULONG, ULONG*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT Commit(DWORD) override { return S_OK; }
  // Fills in the size even when statResult is a failure, so a reader has to look at the result and
  // not at the size.
  HRESULT Stat(STATSTG* stat, DWORD) override {
    stat->cbSize = size;
    return statResult;
  }

 private:
  std::size_t done_ = 0;
};

// Lends out the stream it was given without an AddRef. The reader's own Release is therefore the
// only one that the stream counts.
class StreamObject final : public IMAPIProp {
 public:
  IStream* stream = nullptr;
  HRESULT openResult = S_OK;

  HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetProps(const SPropTagArray*, ULONG, ULONG*, SPropValue**) override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT SetProps(ULONG, const SPropValue*, SPropProblemArray**) override {
    return MAPI_E_NO_SUPPORT;
  }
  // Sets the out pointer whatever openResult says, which allows a failed open that still yields a
  // stream, and a successful one that yields none.
  HRESULT OpenProperty(ULONG, const IID*, ULONG, ULONG, IStream** out) override {
    *out = stream;
    return openResult;
  }
  HRESULT GetIDsFromNames(ULONG, const MAPINAMEID*, ULONG, SPropTagArray**) override {
    return MAPI_E_NO_SUPPORT;
  }
};

// Zero and anything from 0xFFFFFFFF up must end in E_FAIL. The two largest values catch a cut to
// 32 bits: 0x100000000 would become 0, and 0x100000002 would pass as a harmless-looking 2.
TEST(ReadPropertyStream, SizesThatCannotBeReadAreRefused) {
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{0xFFFFFFFFu},
                             std::uint64_t{0x100000000u}, std::uint64_t{0x100000002u}}) {
    SizedStream stream;
    stream.size = size;
    StreamObject object;
    object.stream = &stream;
    // Both outputs start with junk, so the checks below prove that the failing call clears them.
    BYTE* buffer = reinterpret_cast<BYTE*>(&object);
    ULONG read = 5;
    EXPECT_EQ(ReadPropertyStream(&object, PR_BODY_A, &buffer, &read), E_FAIL) << size;
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(stream.releases, 1);
  }
}

TEST(ReadPropertyStream, OpenAndStatOutcomes) {
  struct Case {
    HRESULT open;
    bool giveStream;
    HRESULT stat;
    HRESULT result;
  };
  // A stream that comes with a failed open still has to be released. MAPI_W_ERRORS_RETURNED is a
  // warning that passes SUCCEEDED, so with a null stream the code must be handed on without
  // touching the pointer.
  for (const Case c : {Case{MAPI_E_NO_ACCESS, true, S_OK, MAPI_E_NO_ACCESS},
                       Case{MAPI_E_NO_ACCESS, false, S_OK, MAPI_E_NO_ACCESS},
                       Case{MAPI_W_ERRORS_RETURNED, false, S_OK, MAPI_W_ERRORS_RETURNED},
                       Case{S_OK, true, MAPI_E_BUSY, MAPI_E_BUSY}}) {
    SizedStream stream;
    stream.size = 4;
    stream.statResult = c.stat;
    StreamObject object;
    object.stream = c.giveStream ? &stream : nullptr;
    object.openResult = c.open;
    BYTE* buffer = nullptr;
    ULONG read = 0;
    EXPECT_EQ(ReadPropertyStream(&object, PR_BODY_A, &buffer, &read), c.result);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(stream.releases, c.giveStream ? 1 : 0);
  }
}

// With a reported size of 9 the block has 10 + 2 = 12 bytes. Three come from the stream, so bytes
// 3 to 11 must be zero, while the returned size stays 9.
TEST(ReadPropertyStream, AShortStreamStillReportsItsSizeAndEndsInZeros) {
  SizedStream stream;
  stream.size = 9;
  stream.content = "abc";
  StreamObject object;
  object.stream = &stream;
  BYTE* buffer = nullptr;
  ULONG read = 0;
  ASSERT_EQ(ReadPropertyStream(&object, PR_BODY_A, &buffer, &read), S_OK);
  EXPECT_EQ(read, 9u);
  EXPECT_EQ(std::memcmp(buffer, "abc", 3), 0);
  // What the stream left out is zero too, never what the heap held before.
  for (std::size_t i = 3; i < PropertyBufferSize(9); ++i) EXPECT_EQ(buffer[i], 0) << i;
  DeleteArray(buffer);
}

class ReadPropertyStreamStoreTest : public testing::StoreFixture {};

TEST_F(ReadPropertyStreamStoreTest, ReadsTheWholePropertyIntoOneTerminatedBlock) {
  for (const std::string& data :
       {std::string("x"), std::string("odd"), std::string("even"), std::string(100001, 'q')}) {
    const ObjectId id = AddMessage(Inbox(), {Prop::Binary(PR_CE_MIME_TEXT, data)});
    IMessage* message = OpenMessage(id);
    ASSERT_NE(message, nullptr);
    // Cleared after the message is opened, so that the one OpenProperty call expected below can
    // only come from this read.
    admin::ClearCallLog();
    // Position 0 hits no allocation, as the successful read below shows; position 1 in the next
    // test makes the read run out of memory.
    ce::testing::FailAllocationAt(0);
    BYTE* buffer = nullptr;
    ULONG size = 0;
    ASSERT_EQ(ReadPropertyStream(message, PR_CE_MIME_TEXT, &buffer, &size), S_OK);
    EXPECT_EQ(ce::testing::AllocationCount(), 1u);
    EXPECT_EQ(size, data.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), data);
    // Zero behind the data up to the end of the block, on an even offset too.
    for (std::size_t i = size; i < PropertyBufferSize(size); ++i) EXPECT_EQ(buffer[i], 0);
    DeleteArray(buffer);
    const std::vector<admin::Call> opens = admin::FindCalls({Op::kOpenProperty, id, {}, {}});
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].flags, MAPI_MODIFY | MAPI_CREATE);
    EXPECT_EQ(opens[0].options, 0u);  // interface options
    message->Release();
  }
}

TEST_F(ReadPropertyStreamStoreTest, FailuresGiveNoBufferAndLeakNothing) {
  const ObjectId id = AddMessage(Inbox(), {Prop::Binary(PR_CE_MIME_TEXT, std::string("data"))});
  IMessage* message = OpenMessage(id);
  ASSERT_NE(message, nullptr);
  BYTE* buffer = nullptr;
  ULONG size = 0;
  admin::FailCall(Op::kStreamRead, id, 1, MAPI_E_BUSY);
  EXPECT_EQ(ReadPropertyStream(message, PR_CE_MIME_TEXT, &buffer, &size), MAPI_E_BUSY);
  EXPECT_EQ(buffer, nullptr);
  ce::testing::FailAllocationAt(1);
  EXPECT_EQ(ReadPropertyStream(message, PR_CE_MIME_TEXT, &buffer, &size), E_OUTOFMEMORY);
  EXPECT_EQ(buffer, nullptr);
  // The fault must be gone before the null object is tried, so that E_POINTER is seen with
  // allocations working again.
  ce::testing::ClearAllocationFaults();
  EXPECT_EQ(ReadPropertyStream(nullptr, PR_CE_MIME_TEXT, &buffer, &size), E_POINTER);
  message->Release();
}

}  // namespace
}  // namespace tarnmail
