// No lost message: with any one store call of the receive road failing, a claimed transport
// message is delivered or still in the store, and once the fault is gone a search delivers it.
// Swept like an allocation-failure test: the nth call of each operation fails, n = 1, 2, ...
// until the road no longer reaches an nth call; then once with the fault persisting. Each sweep
// runs with a payload in the body, with one in an attachment, and with a message that arrives
// partly downloaded and is completed by the device while the fault lasts.
#include <gtest/gtest.h>

#include <string>

#include "platform/mapi/msg_status.h"
#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

using admin::Op;

// kAllocation fails the library's own nth allocation instead of a store call.
enum class Fault { kFail, kNoObject, kFailPersisting, kAllocation };

enum class Form { kBody, kAttachment, kPartial };

struct Sweep {
  Op op;
  Fault fault;
  Form form;
};

std::string Name(const Sweep& sweep) {
  static const char* const forms[] = {" in the body", " as an attachment", " partly downloaded"};
  const char* form = forms[static_cast<int>(sweep.form)];
  if (sweep.fault == Fault::kAllocation) return std::string("library allocation fails") + form;
  static const char* const kinds[] = {"fails", "yields no object", "keeps failing"};
  return std::string(admin::OpName(sweep.op)) + " " + kinds[static_cast<int>(sweep.fault)] + form;
}

class NoLostMessageTest : public E2eFixture, public ::testing::WithParamInterface<Sweep> {
 protected:
  static admin::MessageSpec FormMessage(Form form, const std::u16string& subject) {
    admin::MessageSpec spec = BodyMessage(subject, "p");
    if (form == Form::kAttachment) {
      admin::AttachmentSpec attachment;
      attachment.fileName = u"message.dat";
      attachment.data = Bytes("attached payload");
      spec.attachments.push_back(attachment);
    } else if (form == Form::kPartial) {
      spec.props[4] = admin::Prop::Long(PR_MSG_STATUS, kMsgStatusPlainBody | kMsgStatusHeadersOnly);
    }
    return spec;
  }

  // One message through the road with the fault in place, then a search without it. Answers
  // whether the fault acted at all.
  bool RoundWithFault(unsigned nth, int round) {
    const std::u16string subject = U16("SM: round " + std::to_string(round) + ";CN=k;");
    SCOPED_TRACE(Name(GetParam()) + " at call " + std::to_string(nth));
    admin::FaultId fault = 0;
    switch (GetParam().fault) {
      case Fault::kFail:
        fault = admin::FailCall(GetParam().op, admin::kAnyObject, nth, MAPI_E_BUSY);
        break;
      case Fault::kNoObject:
        fault = admin::SucceedWithoutObject(GetParam().op, admin::kAnyObject, nth);
        break;
      case Fault::kFailPersisting:
        fault =
            admin::FailCall(GetParam().op, admin::kAnyObject, nth, MAPI_E_BUSY, admin::kForever);
        break;
      case Fault::kAllocation:
        ce::testing::FailAllocationAt(nth);
        break;
    }
    const ObjectId message = admin::DeliverMessage(Inbox(), FormMessage(GetParam().form, subject));
    if (GetParam().form == Form::kPartial) {
      Run(5000);
      admin::SetProps(message, {admin::Prop::Long(PR_MSG_STATUS, kMsgStatusPlainBody)});
    }
    Run(70000);
    const bool acted = GetParam().fault == Fault::kAllocation
                           ? ce::testing::FailedAllocationCount() > 0
                           : admin::FaultHits(fault) > 0;
    EXPECT_TRUE(DeliveryCount(subject) > 0 || admin::Exists(message)) << "lost";

    if (fault != 0) admin::RemoveFault(fault);
    ce::testing::ClearAllocationFaults();
    ScheduleMessageSearch(0);
    Run(70000);
    EXPECT_GE(DeliveryCount(subject), 1u);
    // Answered 1: once delivered without a fault in the way, it is gone.
    EXPECT_FALSE(admin::Exists(message));
    return acted;
  }
};

TEST_P(NoLostMessageTest, DeliveredOrKeptAndDeliveredOnceTheFaultStops) {
  SetReply(1);
  const unsigned last = GetParam().fault == Fault::kFailPersisting ? 1 : 200;
  unsigned nth = 1;
  int round = 0;
  while (nth <= last && RoundWithFault(nth, ++round)) {
    if (::testing::Test::HasFailure()) break;
    ++nth;
  }
  EXPECT_LT(nth, 200u) << "the sweep did not reach a clean round";
}

const Op kReceiveRoad[] = {
    Op::kSessionOpenEntry, Op::kCompareEntryIDs,    Op::kGetProps,   Op::kSetProps,
    Op::kOpenProperty,     Op::kStreamRead,         Op::kStreamStat, Op::kOpenEntry,
    Op::kGetContentsTable, Op::kGetHierarchyTable,  Op::kSetColumns, Op::kQueryRows,
    Op::kGetRowCount,      Op::kGetAttachmentTable, Op::kOpenAttach, Op::kDeleteMessages,
    Op::kCopyMessages,     Op::kMAPIAllocateBuffer,
};

std::vector<Sweep> AllSweeps() {
  std::vector<Sweep> sweeps;
  for (Form form : {Form::kBody, Form::kAttachment, Form::kPartial}) {
    for (Fault fault : {Fault::kFail, Fault::kNoObject, Fault::kFailPersisting}) {
      for (Op op : kReceiveRoad) sweeps.push_back({op, fault, form});
    }
    sweeps.push_back({Op::kMAPIAllocateBuffer, Fault::kAllocation, form});
  }
  return sweeps;
}

INSTANTIATE_TEST_SUITE_P(ReceiveRoad, NoLostMessageTest, ::testing::ValuesIn(AllSweeps()),
                         [](const ::testing::TestParamInfo<Sweep>& param) {
                           std::string name;
                           for (char c : Name(param.param)) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

}  // namespace
}  // namespace e2e
