// MAPI buffers: chained blocks, row sets, and no leak on any allocation path.
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mapi/buffers.h"
#include "tests/mapi/mapi_fixture.h"

namespace mapi_test {
namespace {

class BuffersTest : public MapiTest {};

TEST_F(BuffersTest, MoreBlocksGoWithTheirParent) {
  const long before = admin::LiveBuffers();
  void* parent = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(8, &parent), S_OK);
  EXPECT_EQ(admin::LiveBuffers(), before + 1);
  void* child = nullptr;
  void* grandchild = nullptr;
  ASSERT_EQ(MAPIAllocateMore(100, parent, &child), S_OK);
  ASSERT_EQ(MAPIAllocateMore(100, child, &grandchild), S_OK);  // a child as parent: same chain
  std::memset(child, 0xAB, 100);
  std::memset(grandchild, 0xCD, 100);
  EXPECT_EQ(admin::LiveBuffers(), before + 1);
  MAPIFreeBuffer(child);  // not a block of its own: ignored
  EXPECT_EQ(MAPIFreeBuffer(parent), 0u);
  EXPECT_EQ(admin::LiveBuffers(), before);
  EXPECT_EQ(MAPIFreeBuffer(nullptr), 0u);
  void* none = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(MAPIAllocateMore(8, nullptr, &none), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(MAPIAllocateBuffer(8, nullptr), MAPI_E_INVALID_PARAMETER);
  FreeProws(nullptr);
}

TEST_F(BuffersTest, AllocatedBlocksAreZeroedAndAligned) {
  void* block = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(64, &block), S_OK);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
  const auto* bytes = static_cast<const BYTE*>(block);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(bytes[i], 0) << i;
  MAPIFreeBuffer(block);
}

// Freed blocks are handed out again: cleared, aligned, and as large as asked, whatever size
// they had before.
TEST_F(BuffersTest, ABlockHandedOutAgainIsClearedWhateverItHeldBefore) {
  for (const ULONG size : {1u, 8u, 31u, 32u, 33u, 100u, 480u, 481u, 2000u}) {
    for (int round = 0; round < 3; ++round) {
      void* block = nullptr;
      ASSERT_EQ(MAPIAllocateBuffer(size, &block), S_OK);
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
      const auto* bytes = static_cast<const BYTE*>(block);
      for (ULONG i = 0; i < size; ++i) ASSERT_EQ(bytes[i], 0) << size << " byte " << i;
      void* more = nullptr;
      ASSERT_EQ(MAPIAllocateMore(size, block, &more), S_OK);
      for (ULONG i = 0; i < size; ++i) ASSERT_EQ(static_cast<BYTE*>(more)[i], 0) << size;
      std::memset(block, 0xAB, size);
      std::memset(more, 0xCD, size);
      MAPIFreeBuffer(block);
    }
  }
}

// Children of one root, some in the room the root was made with and some in memory of their
// own, never share a byte, are aligned, and each serves as a parent in turn.
TEST_F(BuffersTest, ChildrenOfOneBlockNeverOverlap) {
  const long before = admin::LiveBuffers();
  for (const std::size_t room : {std::size_t{0}, std::size_t{64}, std::size_t{300}}) {
    for (const std::size_t rootSize : {8u, 33u, 100u, 200u, 470u}) {
      SCOPED_TRACE(std::to_string(rootSize) + " bytes, room " + std::to_string(room));
      void* root = mapi::detail::AllocateRoot(rootSize, room);
      ASSERT_NE(root, nullptr);
      std::memset(root, 0xEE, rootSize);
      std::vector<std::pair<BYTE*, ULONG>> children;
      void* parent = root;
      for (ULONG size = 1; size <= 48; size += 3) {
        void* child = nullptr;
        ASSERT_EQ(MAPIAllocateMore(size, parent, &child), S_OK);
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(child) % 16, 0u) << size;
        for (ULONG i = 0; i < size; ++i) ASSERT_EQ(static_cast<BYTE*>(child)[i], 0) << size;
        std::memset(child, static_cast<int>(size), size);
        children.emplace_back(static_cast<BYTE*>(child), size);
        if (size % 2 == 0) parent = child;
      }
      for (std::size_t i = 0; i < rootSize; ++i) {
        ASSERT_EQ(static_cast<BYTE*>(root)[i], 0xEE) << i;
      }
      for (const auto& [bytes, size] : children) {
        for (ULONG i = 0; i < size; ++i) ASSERT_EQ(bytes[i], static_cast<BYTE>(size)) << size;
        MAPIFreeBuffer(bytes);  // not a block of its own: ignored
      }
      EXPECT_EQ(admin::LiveBuffers(), before + 1);
      MAPIFreeBuffer(root);
      EXPECT_EQ(admin::LiveBuffers(), before);
    }
  }
}

// A value array's strings, short ones in its own block and long ones not, each read whole.
TEST_F(BuffersTest, EveryStringOfAValueArrayIsWhole) {
  admin::MessageSpec spec;
  const std::vector<std::u16string> texts = {u"a", u"message.dat", std::u16string(30, u'x'),
                                             std::u16string(200, u'y'), u"end"};
  const ULONG tags[] = {PR_SUBJECT_W, PR_MESSAGE_CLASS_W, PR_BODY_W, PR_ATTACH_FILENAME_W,
                        PR_DISPLAY_NAME_W};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    spec.props.push_back(admin::Prop::Unicode(tags[i], texts[i]));
  }
  const ObjectId message = admin::AddMessage(Inbox(), spec);
  Ref<IMessage> opened(OpenMessage(message));
  TagList list({tags[0], tags[1], tags[2], tags[3], tags[4]});
  ULONG count = 0;
  Buffer<SPropValue> values;
  ASSERT_EQ(opened->GetProps(list.get(), MAPI_UNICODE, &count, values.out()), S_OK);
  ASSERT_EQ(count, texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(values.get()[i].ulPropTag, tags[i]);
    EXPECT_EQ(std::u16string(values.get()[i].Value.lpszW), texts[i]) << i;
  }
}

// A string kept in its array's own block still counts as an allocation, so that a fault
// fails the same read as before.
TEST_F(BuffersTest, AStringInItsArraysBlockStillCountsAsAnAllocation) {
  const ObjectId message = AddMail(Inbox(), u"subject");
  Ref<IMessage> opened(OpenMessage(message));
  TagList list({PR_SUBJECT_W});
  ULONG count = 0;
  Buffer<SPropValue> values;
  admin::FailAllocation(2);  // the first is the array, the second the string
  EXPECT_EQ(opened->GetProps(list.get(), MAPI_UNICODE, &count, values.out()),
            MAPI_E_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(values.get(), nullptr);
  admin::ClearFaults();
}

// Blocks made on one thread and freed on another, which then ends: nothing is lost (the leak
// check of the sanitizer builds sees what a thread kept), and the first thread's next blocks
// are whole.
TEST_F(BuffersTest, BlocksFreedOnAnEndingThreadAreNotLost) {
  const long before = admin::LiveBuffers();
  std::vector<void*> blocks(64);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(8 + 7 * i), &blocks[i]), S_OK);
    void* more = nullptr;
    ASSERT_EQ(MAPIAllocateMore(16, blocks[i], &more), S_OK);
  }
  std::thread freer([&blocks] {
    for (void* block : blocks) MAPIFreeBuffer(block);
  });
  freer.join();
  EXPECT_EQ(admin::LiveBuffers(), before);
  void* again = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(8, &again), S_OK);
  EXPECT_EQ(static_cast<BYTE*>(again)[7], 0);
  MAPIFreeBuffer(again);
}

// Runs the operation with allocation 1, 2, 3 ... failing until it completes: every failed run
// must answer out-of-memory, and no run may leave a buffer behind.
void SweepAllocations(const std::function<HRESULT()>& operation) {
  const long before = admin::LiveBuffers();
  for (unsigned n = 1; n < 200; ++n) {
    admin::FailAllocation(n);
    const HRESULT hr = operation();
    admin::ClearFaults();
    EXPECT_EQ(admin::LiveBuffers(), before) << "allocation " << n;
    if (hr != MAPI_E_NOT_ENOUGH_MEMORY) {
      EXPECT_TRUE(SUCCEEDED(hr)) << "allocation " << n << ": " << std::hex << hr;
      EXPECT_GT(n, 1u);  // the operation allocates at all
      return;
    }
  }
  ADD_FAILURE() << "never completed";
}

TEST_F(BuffersTest, NoLeakOnAnyAllocationPath) {
  admin::MessageSpec spec;
  spec.props.push_back(admin::Prop::Unicode(PR_SUBJECT_W, u"subject"));
  spec.props.push_back(admin::Prop::String8(PR_BODY_A, "body"));
  spec.props.push_back(admin::Prop::Binary(PR_CE_MIME_TEXT, std::string_view("mime")));
  spec.attachments.push_back(Attachment(u"message.dat", Bytes("data")));
  const ObjectId message = admin::AddMessage(Inbox(), spec);
  for (int i = 0; i < 3; ++i) AddMail(Inbox(), u"row");
  Ref<IMessage> opened(OpenMessage(message));
  Ref<IMAPIFolder> inbox(OpenFolder(Inbox()));

  SweepAllocations([&] {
    TagList tags({PR_SUBJECT_W, PR_BODY_A, PR_CE_MIME_TEXT, PR_BODY_W, PR_ENTRYID});
    ULONG count = 0;
    Buffer<SPropValue> values;
    const HRESULT hr = opened->GetProps(tags.get(), MAPI_UNICODE, &count, values.out());
    if (hr == MAPI_E_NOT_ENOUGH_MEMORY) {
      EXPECT_EQ(values.get(), nullptr);
    }
    return hr;
  });
  SweepAllocations([&] {
    Ref<IMAPITable> table;
    EXPECT_EQ(inbox->GetContentsTable(0, table.out()), S_OK);
    TagList columns({PR_ENTRYID, PR_SUBJECT_W, PR_MESSAGE_CLASS_W});
    EXPECT_EQ(table->SetColumns(columns.get(), 0), S_OK);
    Rows rows;
    return table->QueryRows(10, 0, rows.out());
  });
  SweepAllocations([&] {
    MAPINAMEID names[2] = {{&PS_MAPI, MNID_STRING, {}}, {&PS_MAPI, MNID_ID, {}}};
    names[0].Kind.lpwstrName = u"WavePost:FolderSyncFlags";
    names[1].Kind.lID = 0x42;
    Buffer<SPropTagArray> tags;
    return store_->GetIDsFromNames(2, names, MAPI_CREATE, tags.out());
  });
  SweepAllocations([&] {
    Ref<IMAPITable> table;
    EXPECT_EQ(opened->GetAttachmentTable(0, table.out()), S_OK);
    Rows rows;
    return table->QueryRows(1, 0, rows.out());
  });
  SweepAllocations([&] {
    void* block = nullptr;
    HRESULT hr = MAPIAllocateBuffer(32, &block);
    void* more = nullptr;
    if (SUCCEEDED(hr)) hr = MAPIAllocateMore(32, block, &more);
    MAPIFreeBuffer(block);
    return hr;
  });
}

}  // namespace
}  // namespace mapi_test
