// Found while sweeping the reads: a single-property read that the store answers with success
// and no value passed that success on, and every caller of ReadProp (the entry id of an unsent
// message, the status of a payload to mark for download, the status that chooses the bodies,
// the service folder's name) then read the first value past the end of the store's array.
// Such an answer now reads as a failure with no array.
#include <gtest/gtest.h>

#include "platform/mapi/tags.h"
#include "store/prop_access.h"
#include "tests/reliability/reliability_fixture.h"
#include "tests/support/fake_store.h"

namespace tarnmail::reliability {
namespace {

class EmptyAnswerTest : public ReliabilityFixture {};

TEST_F(EmptyAnswerTest, ASingleReadWithoutItsValueFails) {
  for (const HRESULT answer : {S_OK, MAPI_W_ERRORS_RETURNED}) {
    tarnmail::testing::FakeStore store;
    store.getProps = [answer](const SPropTagArray*, ULONG* count, SPropValue** values) {
      *values = tarnmail::testing::StoreValues({});
      *count = 0;
      return answer;
    };
    const long buffers = admin::LiveBuffers();
    SPropValue* value = nullptr;
    EXPECT_EQ(ReadProp(&store, PR_ENTRYID, &value), E_FAIL);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(admin::LiveBuffers(), buffers);
    EXPECT_EQ(store.getPropsCalls, 1) << "a success is not retried";
  }
}

TEST_F(EmptyAnswerTest, ASingleReadWithItsValueStillSucceeds) {
  tarnmail::testing::FakeStore store;
  store.getProps = [](const SPropTagArray*, ULONG* count, SPropValue** values) {
    *values = tarnmail::testing::StoreValues({tarnmail::testing::LongValue(PR_MSG_STATUS, 7)});
    *count = 1;
    return S_OK;
  };
  SPropValue* value = nullptr;
  ASSERT_EQ(ReadProp(&store, PR_MSG_STATUS, &value), S_OK);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->Value.l, 7);
  MAPIFreeBuffer(value);
}

}  // namespace
}  // namespace tarnmail::reliability
