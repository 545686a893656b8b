// MAPI buffers: chained blocks, row sets, and no leak on any allocation path.
#include <cstring>
#include <functional>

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
