// Every property the receive road reads of an incoming message or of its attachment (through
// GetProps or a table's rows) answered once as an error value instead: the message is never
// lost, and once the error has been read it is delivered, and removed, moved or kept as its
// listener answered.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/mapi/tags.h"
#include "tests/reliability/reliability_fixture.h"

namespace tarnmail::reliability {
namespace {

using admin::Op;

const ReceiveCase kCases[] = {
    {"body by new mail", Arrival::kBodyNewMail, 1},
    {"attachment by new mail", Arrival::kAttachmentNewMail, 2},
    {"partial attachment", Arrival::kPartialAttachment, 1},
    {"body found by search", Arrival::kFoundBySearch, 0},
};

// Whose property: the message, or its first attachment.
enum class Owner { kMessage, kAttachment };
using Read = std::pair<Owner, ULONG>;

class PropertyErrorSweep : public ReliabilityFixture,
                           public ::testing::WithParamInterface<ReceiveCase> {
 protected:
  // One delivery; with a read given, that property of the new message answers one error value.
  // The reads the road made of the message and its attachment when asked for (log).
  void Deliver(const Read* error, std::set<Read>* reads, unsigned* hits) {
    const ReceiveCase& c = GetParam();
    const Baseline baseline = TakeBaseline();
    Open();
    ListenerHandle listener = Listen();
    ResetScript(c.reply);
    admin::ClearCallLog();
    admin::FaultId fault = 0;
    ObjectId attachment = admin::kNoObject;
    const ObjectId message = PutIncoming(c, [&](ObjectId m, ObjectId a) {
      attachment = a;
      if (error == nullptr) return;
      const ObjectId owner = error->first == Owner::kMessage ? m : a;
      fault = admin::PropertyError(owner, error->second, 1, MAPI_E_NOT_FOUND);
    });
    RunFor(10000);
    if (fault != 0) {
      *hits += admin::FaultHits(fault) > 0 ? 1 : 0;
      admin::RemoveFault(fault);
    }
    if (reads != nullptr) Collect(message, attachment, reads);
    ExpectNotLost(c, message);
    if (error == nullptr) {
      EXPECT_TRUE(InExpectedEndState(c, message));
    }
    Recover(c, message);
    EndAttempt(listener, baseline);
  }

  // GetProps of the two objects, and the columns of the tables that list them.
  void Collect(ObjectId message, ObjectId attachment, std::set<Read>* reads) const {
    for (const admin::Call& call : admin::CallLog()) {
      if (call.op == Op::kGetProps && (call.object == message || call.object == attachment)) {
        for (ULONG tag : call.tags) {
          reads->insert({call.object == message ? Owner::kMessage : Owner::kAttachment, tag});
        }
      } else if (call.op == Op::kSetColumns &&
                 (call.object == admin::ParentOf(message) || call.object == message)) {
        for (ULONG tag : call.tags) {
          reads->insert({call.object == message ? Owner::kAttachment : Owner::kMessage, tag});
        }
      }
    }
  }
};

TEST_P(PropertyErrorSweep, EveryReadPropertyAnswersAnErrorOnce) {
  std::set<Read> reads;
  unsigned hits = 0;
  {
    SCOPED_TRACE("clean run");
    Deliver(nullptr, &reads, &hits);
  }
  ASSERT_FALSE(HasFailure());
  for (const Read& read : reads) {
    SCOPED_TRACE(std::string(read.first == Owner::kMessage ? "message" : "attachment") +
                 " property " + std::to_string(read.second));
    Deliver(&read, nullptr, &hits);
    if (HasFailure()) break;
  }
  std::printf("[ sweep    ] %s: %zu properties answered an error once, %u of them read\n",
              GetParam().name, reads.size(), hits);
}

std::string CaseName(const ::testing::TestParamInfo<ReceiveCase>& param) {
  std::string name = param.param.name;
  for (char& ch : name) {
    if (ch == ' ') ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(ReceiveRoad, PropertyErrorSweep, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace tarnmail::reliability
