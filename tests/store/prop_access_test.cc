/*
 * Exercises property reads that check what the store returned and try again every 100 ms up to a
 * bound, together with the status, attachment and write helpers built around them. The first
 * fixture uses the simulated store: a test injects a fault, makes a read, then counts the logged
 * GetProps calls and measures the gaps between them on the virtual clock. Buffer counts show who
 * has to free the returned array, which on some failures is the caller. The second fixture
 * replaces the store with a scripted object for answers the simulation does not give.
 */
#include "store/prop_access.h"

#include <gtest/gtest.h>

#include "frame/library_entry.h"
#include "frame/transport_state.h"
#include "platform/ce/testing.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/tags.h"
#include "tests/support/fake_store.h"
#include "tests/support/store_fixture.h"

namespace tarnmail {
namespace {

namespace admin = mapi::admin;
using admin::Op;
using admin::Prop;

class ReadPropsTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    messageId_ = AddMessage(
        Inbox(), {Prop::Unicode(PR_SUBJECT_W, u"SM:hello"), Prop::Long(PR_MSG_STATUS, 0x42)});
    message_ = OpenMessage(messageId_);
    ASSERT_NE(message_, nullptr);
    // Drops the calls made while creating and opening the message, so the counts in the tests
    // start from zero.
    admin::ClearCallLog();
  }
  void TearDown() override {
    // SetUp stops at its assertion when the message cannot be opened, and TearDown still runs, so
    // the pointer may be null. The message is released before the base fixture takes the store
    // down.
    if (message_ != nullptr) message_->Release();
    StoreFixture::TearDown();
  }

  std::vector<admin::Call> GetPropsCalls() const {
    return admin::FindCalls({Op::kGetProps, messageId_, {}, {}});
  }

  ObjectId messageId_ = 0;
  IMessage* message_ = nullptr;
};

TEST_F(ReadPropsTest, ReadsAndVerifiesTheRequestedTags) {
  SizedPropTagArray<2> tags = {2, {PR_SUBJECT_W, PR_MSG_STATUS}};
  ULONG count = 0;
  SPropValue* values = nullptr;
  ASSERT_EQ(ReadProps(message_, tags.get(), &count, &values, 0), S_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::u16string(values[0].Value.lpszW), u"SM:hello");
  EXPECT_EQ(values[1].Value.l, 0x42);
  MAPIFreeBuffer(values);
  const std::vector<admin::Call> calls = GetPropsCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].flags, MAPI_UNICODE);
}

TEST_F(ReadPropsTest, BoundZeroMakesTwoAttemptsAndKeepsTheSecondArray) {
  // The fault spoils one property, not the call: the store still returns an array, with an error
  // value in the slot. ReadProps has to look at the tags to notice, and reports E_FAIL.
  admin::PropertyError(messageId_, PR_SUBJECT_W, admin::kForever);
  SPropValue* values = nullptr;
  // Starts at a value no answer here would give, so the check for 1 below proves the count was
  // written.
  ULONG count = 99;
  SizedPropTagArray<1> tags = {1, {PR_SUBJECT_W}};
  EXPECT_EQ(ReadProps(message_, tags.get(), &count, &values, 0), E_FAIL);
  const std::vector<admin::Call> calls = GetPropsCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].time - calls[0].time, 100u);
  // The first array was freed; the second is the caller's.
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(BuffersSinceSetUp(), 1);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(PROP_TYPE(values[0].ulPropTag), PT_ERROR);
  EXPECT_EQ(PROP_ID(values[0].ulPropTag), PROP_ID(PR_SUBJECT_W));
  MAPIFreeBuffer(values);
}

TEST_F(ReadPropsTest, ABoundGivesAtMostBoundOverHundredPlusTwoAttempts) {
  struct Case {
    ULONG bound;
    std::size_t attempts;
  };
  // Attempts are the bound divided by 100, rounded down, plus 2. A bound of 99 gives 0 + 2 = 2,
  // 100 gives 1 + 2 = 3, 250 gives 2 + 2 = 4 and 30000 gives 300 + 2 = 302.
  const Case cases[] = {{0, 2}, {99, 2}, {100, 3}, {250, 4}, {30000, 302}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    admin::ClearCallLog();
    const admin::FaultId fault = admin::PropertyError(messageId_, PR_MSG_STATUS, admin::kForever);
    const DWORD start = ce::testing::Now();
    SPropValue* values = nullptr;
    EXPECT_EQ(ReadProp(message_, PR_MSG_STATUS, &values, c.bound), E_FAIL);
    // Faults without an end would pile up from one case to the next, so each is taken away again.
    admin::RemoveFault(fault);
    MAPIFreeBuffer(values);
    const std::vector<admin::Call> calls = GetPropsCalls();
    ASSERT_EQ(calls.size(), c.attempts);
    for (std::size_t i = 1; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].time - calls[i - 1].time, 100u);
    }
    // There is a pause between attempts but none after the last: four attempts take 300 ms.
    EXPECT_EQ(ce::testing::Now() - start, 100u * (c.attempts - 1));
  }
}

TEST_F(ReadPropsTest, ErrorsThatEndWithinTheBoundAreRetriedToSuccess) {
  // Three reads meet the error and the fourth succeeds. No buffer is left afterwards, so
  // ReadMessageStatus frees the failed arrays as well as the good one.
  admin::PropertyError(messageId_, PR_MSG_STATUS, 3);
  ULONG status = 0;
  EXPECT_EQ(ReadMessageStatus(message_, &status), S_OK);
  EXPECT_EQ(status, 0x42u);
  EXPECT_EQ(GetPropsCalls().size(), 4u);
  EXPECT_EQ(BuffersSinceSetUp(), 0);
}

TEST_F(ReadPropsTest, DetachingEndsRetriesAfterOneAttempt) {
  admin::PropertyError(messageId_, PR_SUBJECT_W, admin::kForever);
  // The flag is global to the library. It is set back to 0 right after the read so that the
  // teardown does not run with it on. A bound of 30000 would otherwise allow 302 attempts.
  InterlockedExchange(&g_Transport.ProcessDetaching, 1);
  SPropValue* values = nullptr;
  EXPECT_EQ(ReadProp(message_, PR_SUBJECT_W, &values, 30000), E_FAIL);
  InterlockedExchange(&g_Transport.ProcessDetaching, 0);
  EXPECT_EQ(GetPropsCalls().size(), 1u);
  MAPIFreeBuffer(values);
}

TEST_F(ReadPropsTest, ASuccessWithoutAnArrayIsRetried) {
  // The store reports success once but leaves the array null. That counts as a failed attempt, and
  // the second call delivers the value.
  admin::SucceedWithoutObject(Op::kGetProps, messageId_, 1);
  SPropValue* values = nullptr;
  EXPECT_EQ(ReadProp(message_, PR_SUBJECT_W, &values, 0), S_OK);
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(values[0].ulPropTag, PR_SUBJECT_W);
  MAPIFreeBuffer(values);
  EXPECT_EQ(GetPropsCalls().size(), 2u);

  // Now the fault lasts for two calls, which is all a bound of zero allows, so the read ends with
  // E_FAIL and no array.
  admin::SucceedWithoutObject(Op::kGetProps, messageId_, 1, 2);
  values = nullptr;
  EXPECT_EQ(ReadProp(message_, PR_SUBJECT_W, &values, 0), E_FAIL);
  EXPECT_EQ(values, nullptr);
}

TEST_F(ReadPropsTest, AStoreFailureIsRetriedAndThenReturned) {
  admin::FailCall(Op::kGetProps, messageId_, 1, MAPI_E_BUSY, admin::kForever);
  SPropValue* values = nullptr;
  ULONG count = 5;
  SizedPropTagArray<1> tags = {1, {PR_SUBJECT_W}};
  // The store's own error comes back, not E_FAIL, after 100 / 100 + 2 = 3 attempts. With no array
  // to hand over, the pointer stays null and the count of 5 is overwritten with 0.
  EXPECT_EQ(ReadProps(message_, tags.get(), &count, &values, 100), MAPI_E_BUSY);
  EXPECT_EQ(GetPropsCalls().size(), 3u);
  EXPECT_EQ(values, nullptr);
  EXPECT_EQ(count, 0u);
}

TEST_F(ReadPropsTest, BadArgumentsAreRefused) {
  SPropValue* values = nullptr;
  SizedPropTagArray<1> tags = {1, {PR_SUBJECT_W}};
  EXPECT_EQ(ReadProps(nullptr, tags.get(), nullptr, &values, 0), E_POINTER);
  EXPECT_EQ(ReadProps(message_, nullptr, nullptr, &values, 0), E_POINTER);
  EXPECT_EQ(ReadProps(message_, tags.get(), nullptr, nullptr, 0), E_POINTER);
  EXPECT_EQ(values, nullptr);
  EXPECT_EQ(ReadMessageStatus(message_, nullptr), E_POINTER);
  EXPECT_EQ(WriteProps(nullptr, 0, nullptr), E_POINTER);
  EXPECT_EQ(WriteProps(message_, 1, nullptr), E_POINTER);
  // The refusals come before the store is touched, so a bad argument costs no attempt and no
  // waiting.
  EXPECT_TRUE(GetPropsCalls().empty());
}

TEST_F(ReadPropsTest, StatusIsZeroWhenItCannotBeRead) {
  admin::PropertyError(messageId_, PR_MSG_STATUS, admin::kForever);
  ULONG status = 7;
  EXPECT_EQ(ReadMessageStatus(message_, &status), E_FAIL);
  EXPECT_EQ(status, 0u);
  // ReadMessageStatus makes as many attempts as a bound of 30000 gives. It also frees the last
  // error array itself, unlike ReadProps, which leaves it to the caller.
  EXPECT_EQ(GetPropsCalls().size(), 302u);
  EXPECT_EQ(BuffersSinceSetUp(), 0);
}

TEST_F(ReadPropsTest, HasAttachment) {
  admin::MessageSpec spec;
  spec.attachments.push_back({u"message.dat", std::vector<BYTE>{1, 2}, {}, ATTACH_BY_VALUE, {}});
  const ObjectId id = admin::AddMessage(Inbox(), spec);
  IMessage* withAttachment = OpenMessage(id);
  ASSERT_NE(withAttachment, nullptr);
  EXPECT_EQ(HasAttachment(withAttachment), TRUE);
  EXPECT_EQ(HasAttachment(message_), FALSE);
  // The message does have an attachment, but a property that cannot be read is answered as FALSE,
  // so callers cannot tell the two apart.
  admin::PropertyError(id, PR_HASATTACH, admin::kForever);
  EXPECT_EQ(HasAttachment(withAttachment), FALSE);
  withAttachment->Release();
  EXPECT_EQ(BuffersSinceSetUp(), 0);
}

TEST_F(ReadPropsTest, WritePropsWritesWithoutAProblemArray) {
  const SPropValue flags = testing::LongValue(PR_MESSAGE_FLAGS, MSGFLAG_READ);
  EXPECT_EQ(WriteProps(message_, 1, &flags), S_OK);
  EXPECT_EQ(admin::GetLong(messageId_, PR_MESSAGE_FLAGS), LONG{MSGFLAG_READ});
  EXPECT_EQ(admin::CountCalls(Op::kSetProps, messageId_), 1u);
}

// Cases the simulated store never produces, through a hand-made object.
class ReadPropsFakeTest : public ::testing::Test {
 protected:
  // This fixture does not derive from StoreFixture, so it attaches and detaches the library
  // itself.
  void SetUp() override { LibraryMain(DLL_PROCESS_ATTACH); }
  void TearDown() override { LibraryMain(DLL_PROCESS_DETACH); }

  ce::testing::VirtualClockScope clock_;
  testing::FakeStore object_;
  SizedPropTagArray<2> tags_ = {2, {PR_SUBJECT_W, PR_MSG_STATUS}};
};

TEST_F(ReadPropsFakeTest, ValuesMayComeBackInAnyOrder) {
  // Answers with the two tags swapped. The subject carries a number here, which does no harm
  // because the check compares tags and the test never reads the value.
  object_.getProps = [](const SPropTagArray*, ULONG* count, SPropValue** values) {
    *values = testing::StoreValues(
        {testing::LongValue(PR_MSG_STATUS, 1), testing::LongValue(PR_SUBJECT_W, 0)});
    *count = 2;
    return S_OK;
  };
  ULONG count = 0;
  SPropValue* values = nullptr;
  EXPECT_EQ(ReadProps(&object_, tags_.get(), &count, &values, 0), S_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(object_.getPropsCalls, 1);
  MAPIFreeBuffer(values);
}

TEST_F(ReadPropsFakeTest, AnUnrequestedOrRetypedTagFails) {
  // The first tag was not asked for. The second has the property id of the subject but another
  // type, so comparing ids alone would let it through.
  const ULONG wrongTags[] = {PR_BODY_W, CHANGE_PROP_TYPE(PR_SUBJECT_W, PT_STRING8)};
  for (ULONG wrong : wrongTags) {
    // The object is shared by both rounds, so its counter starts again for each.
    object_.getPropsCalls = 0;
    object_.getProps = [wrong](const SPropTagArray*, ULONG* count, SPropValue** values) {
      *values =
          testing::StoreValues({testing::LongValue(PR_SUBJECT_W, 0), testing::LongValue(wrong, 0)});
      *count = 2;
      return S_OK;
    };
    SPropValue* values = nullptr;
    EXPECT_EQ(ReadProps(&object_, tags_.get(), nullptr, &values, 0), E_FAIL);
    EXPECT_EQ(object_.getPropsCalls, 2);
    ASSERT_NE(values, nullptr);
    MAPIFreeBuffer(values);
  }
}

TEST_F(ReadPropsFakeTest, ASuccessWithNoValuesPassesTheStoresResult) {
  // An empty answer with a success code is final: it is passed on as S_FALSE after one call,
  // although the bound would allow many more.
  object_.getProps = [](const SPropTagArray*, ULONG* count, SPropValue** values) {
    *values = testing::StoreValues({});
    *count = 0;
    return S_FALSE;
  };
  ULONG count = 9;
  SPropValue* values = nullptr;
  EXPECT_EQ(ReadProps(&object_, tags_.get(), &count, &values, 30000), S_FALSE);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(object_.getPropsCalls, 1);
  MAPIFreeBuffer(values);
  // Nothing is read from an empty answer.
  ULONG status = 5;
  EXPECT_EQ(ReadMessageStatus(&object_, &status), S_FALSE);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(HasAttachment(&object_), FALSE);
}

}  // namespace
}  // namespace tarnmail
