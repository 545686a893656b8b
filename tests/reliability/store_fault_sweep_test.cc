// Every store call of the send path and of the receive road failed in turn: a clean run's call
// log says which operations a path makes and how often, then the nth call of each operation
// fails, once (transient) and from then on (persistent), and, once, succeeds without handing
// out its object (no folder, message, table, row set, attachment or stream). A failed send returns
// the failing call's code and leaves what the failure table says in the Outbox; an incoming message
// is never lost and, once the faults stop and a search runs, is delivered and removed, moved or
// kept as its listener answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "frame/transport_state.h"
#include "platform/mapi/tags.h"
#include "tests/reliability/reliability_fixture.h"

namespace tarnmail::reliability {
namespace {

using admin::Op;

// Codes no library step makes up, so a result shows whose failure it passes on.
constexpr HRESULT kFault = MakeHResult(0x80040115u);
constexpr HRESULT kCleanupFault = MakeHResult(0x80040116u);

struct Fault {
  Op op = Op::kGetProps;
  bool hit = false;
  bool persistent = false;
  bool noObject = false;  // the call succeeded without its object
};

using Check = void (*)(ReliabilityFixture&, Attempt&, const Fault&);

struct StorePath {
  const char* name;
  Step prepare;
  Step run;
  Check check;
};

bool Created() {
  for (const admin::Call& call :
       admin::FindCalls({Op::kCreateMessage, admin::kAnyObject, {}, {}})) {
    if (call.result >= 0) return true;
  }
  return false;
}

// sendFailsCleanup: the hard delete of the unsent message fails as well.
void CheckSend(ReliabilityFixture& f, const Attempt& a, const Fault& fault, bool attachment,
               bool cleanupFails) {
  const std::vector<ObjectId> outgoing = admin::Contents(f.Outbox());
  if (fault.noObject && fault.hit && a.hr != S_OK) {
    // A step without its object fails the send, and the unsent message goes with it.
    EXPECT_EQ(a.hr, E_FAIL);
    EXPECT_LE(outgoing.size(), 1u);
    if (!cleanupFails) {
      EXPECT_TRUE(outgoing.empty());
    }
    return;
  }
  if (a.hr == S_OK && fault.noObject && fault.hit) {
    // Only a call that hands out nothing anyway can succeed "without its object"; the send
    // cannot tell that such a store did nothing.
    EXPECT_TRUE(fault.op != Op::kOpenEntry && fault.op != Op::kCreateMessage &&
                fault.op != Op::kOpenProperty && fault.op != Op::kCreateAttach)
        << admin::OpName(fault.op);
    return;
  }
  if (a.hr == S_OK) {
    // Only the named flags' write may fail without failing the send.
    if (fault.hit) {
      EXPECT_EQ(fault.op, Op::kSetProps);
    }
    ASSERT_EQ(outgoing.size(), 1u);
    EXPECT_TRUE(admin::IsSubmitted(outgoing[0]));
    if (attachment) {
      const std::vector<ObjectId> attachments = admin::Attachments(outgoing[0]);
      ASSERT_EQ(attachments.size(), 1u);
      EXPECT_EQ(admin::GetStreamBytes(attachments[0], PR_ATTACH_DATA_BIN), kData);
    } else {
      const auto* bytes = reinterpret_cast<const BYTE*>(kBody.data());
      EXPECT_EQ(admin::GetStreamBytes(outgoing[0], PR_BODY_W),
                std::vector<BYTE>(bytes, bytes + 2 * kBody.size()));
    }
    return;
  }
  EXPECT_TRUE(fault.hit);
  EXPECT_EQ(a.hr, kFault) << "the send must return the failed step's code";
  if (cleanupFails && Created()) {
    ASSERT_EQ(outgoing.size(), 1u) << "the unsent message stays when its removal fails";
    EXPECT_FALSE(admin::IsSubmitted(outgoing[0]));
  } else {
    EXPECT_TRUE(outgoing.empty()) << "a half-sent message was left in the Outbox";
    EXPECT_TRUE(admin::Contents(f.DeletedItems()).empty()) << "the removal must be hard";
  }
}

HRESULT SendBody() {
  return SendInBody(u"far@end", u"SM: out;CN=k;", u"IPM.Note.Custom.ServiceEmail", kBody.data(),
                    static_cast<uint32_t>(kBody.size()));
}
HRESULT SendAttachment() {
  return SendAsAttachment(u"far@end", u"SM: out;CN=k;", u"IPM.Note", kData.data(),
                          static_cast<uint32_t>(kData.size()), u"message.dat");
}

void OpenOnly(ReliabilityFixture& f, Attempt&) {
  f.Open();
}
void OpenWithFailingCleanup(ReliabilityFixture& f, Attempt&) {
  f.Open();
  admin::FailCall(Op::kDeleteMessages, admin::kAnyObject, 1, kCleanupFault, admin::kForever);
}

const ReceiveCase kCases[] = {
    {"body by new mail", Arrival::kBodyNewMail, 1},
    {"attachment by new mail", Arrival::kAttachmentNewMail, 2},
    {"partial attachment", Arrival::kPartialAttachment, 2},
    {"body found by search", Arrival::kFoundBySearch, 0},
};

template <int kCase>
void PrepareReceive(ReliabilityFixture& f, Attempt& a) {
  f.Open();
  a.listener = f.Listen();
  ResetScript(kCases[kCase].reply);
}
template <int kCase>
void RunReceive(ReliabilityFixture& f, Attempt& a) {
  a.message = f.PutIncoming(kCases[kCase]);
  f.RunFor(10000);
}
template <int kCase>
void CheckReceive(ReliabilityFixture& f, Attempt& a, const Fault& fault) {
  const ReceiveCase& c = kCases[kCase];
  // A stream read that moves nothing leaves zeros in the payload, never anything else.
  f.ExpectNotLost(c, a.message, fault.noObject && fault.op == Op::kStreamRead);
  if (!fault.hit) {
    EXPECT_TRUE(f.InExpectedEndState(c, a.message));
  }
  f.Recover(c, a.message);
}

void PrepareRemoval(ReliabilityFixture& f, Attempt& a) {
  f.Open();
  a.message = f.AddMessage(f.Inbox(), {admin::Prop::Unicode(PR_SUBJECT_W, u"SM: x;CN=k;")});
  a.entryId = admin::EntryIdOf(a.message);
}
template <uint8_t kHard>
void RunRemoval(ReliabilityFixture&, Attempt& a) {
  a.hr = DeleteMessageFromStore(a.entryId.data(), static_cast<uint32_t>(a.entryId.size()), kHard);
}
template <uint8_t kHard>
void CheckRemoval(ReliabilityFixture& f, Attempt& a, const Fault& fault) {
  if (fault.noObject && fault.hit) {
    // Nothing to remove it with: it stays, or it went as asked.
    EXPECT_TRUE(a.hr == S_OK || a.hr == E_FAIL) << a.hr;
    const bool removed =
        kHard != 0 ? !admin::Exists(a.message) : admin::ParentOf(a.message) == f.DeletedItems();
    EXPECT_TRUE(admin::ParentOf(a.message) == f.Inbox() || (removed && a.hr == S_OK));
    return;
  }
  if (a.hr == S_OK) {
    // The deletion mark's write may fail without stopping the removal, and the parent's
    // read tries a second time.
    if (fault.hit) {
      EXPECT_TRUE(fault.op == Op::kSetProps || (fault.op == Op::kGetProps && !fault.persistent))
          << admin::OpName(fault.op);
    }
    if (kHard != 0) {
      EXPECT_FALSE(admin::Exists(a.message));
    } else {
      EXPECT_EQ(admin::ParentOf(a.message), f.DeletedItems());
    }
    return;
  }
  EXPECT_TRUE(fault.hit);
  EXPECT_EQ(a.hr, kFault);
  EXPECT_EQ(admin::ParentOf(a.message), f.Inbox());
}

void CheckOpen(ReliabilityFixture&, Attempt& a, const Fault& fault) {
  EXPECT_EQ(g_Transport.InitCount, 1);
  if (fault.noObject && fault.hit) {
    // A logon or store open without its object is no open transport; a MAPIInitialize that
    // did nothing makes the logon fail.
    EXPECT_EQ(IsStoreReady(), a.hr == S_OK) << a.hr;
    return;
  }
  if (a.hr == S_OK) {
    // Only the named properties' registration may fail without failing the open.
    if (fault.hit) {
      EXPECT_EQ(fault.op, Op::kGetIDsFromNames);
    }
    EXPECT_TRUE(IsStoreReady());
    EXPECT_EQ(SendBody(), S_OK);
    return;
  }
  EXPECT_TRUE(fault.hit);
  EXPECT_EQ(a.hr, kFault);
  EXPECT_FALSE(IsStoreReady());
  EXPECT_EQ(g_Transport.Session, nullptr);
}

// A failed registration leaves no half-started engine in the way of the next one.
void CheckRegister(ReliabilityFixture& f, Attempt& a, const Fault& fault) {
  if (a.listener != nullptr) {
    EXPECT_EQ(a.hr, S_OK);
  } else {
    EXPECT_TRUE(fault.hit);
    if (fault.noObject) {
      EXPECT_LT(a.hr, 0);
    } else {
      EXPECT_EQ(a.hr, kFault);
    }
    a.listener = f.Listen();
  }
  EXPECT_TRUE(IsEngineStarted());
  ResetScript(1);
  const ReceiveCase c = {"after register", Arrival::kBodyNewMail, 1};
  const ObjectId message = f.PutIncoming(c);
  f.RunFor(1000);
  if (fault.noObject && fault.op == Op::kAdvise) {
    // An advise without a connection hears nothing; searches still find the message.
    f.Recover(c, message);
    return;
  }
  EXPECT_TRUE(f.InExpectedEndState(c, message));
}

void PrepareClose(ReliabilityFixture& f, Attempt& a) {
  f.Open();
  a.listener = f.Listen();
  ResetScript(1);
  const ReceiveCase c = {"before close", Arrival::kBodyNewMail, 1};
  const ObjectId message = f.PutIncoming(c);
  f.RunFor(1000);
  EXPECT_TRUE(f.InExpectedEndState(c, message));
}

// Whatever fails while closing, the transport ends closed and the next open works.
void CheckClose(ReliabilityFixture& f, Attempt&, const Fault&) {
  EXPECT_FALSE(IsStoreReady());
  EXPECT_EQ(g_Transport.Engine, nullptr);
  EXPECT_EQ(g_Transport.Session, nullptr);
  EXPECT_EQ(g_Transport.InitCount, 0);
  f.Open();
  EXPECT_EQ(SendBody(), S_OK);
}

const StorePath kPaths[] = {
    {"InitializeTransport", [](ReliabilityFixture&, Attempt&) {},
     [](ReliabilityFixture&, Attempt& a) { a.hr = InitializeTransport(); }, CheckOpen},
    {"RegisterListener", OpenOnly,
     [](ReliabilityFixture&, Attempt& a) {
       a.listener = RegisterListener(&ScriptDelivery, &ScriptFilter, &a.hr);
     },
     CheckRegister},
    {"UninitializeTransport", PrepareClose,
     [](ReliabilityFixture&, Attempt&) { UninitializeTransport(); }, CheckClose},
    {"SendInBody", OpenOnly, [](ReliabilityFixture&, Attempt& a) { a.hr = SendBody(); },
     [](ReliabilityFixture& f, Attempt& a, const Fault& fault) {
       CheckSend(f, a, fault, false, false);
     }},
    {"SendAsAttachment", OpenOnly, [](ReliabilityFixture&, Attempt& a) { a.hr = SendAttachment(); },
     [](ReliabilityFixture& f, Attempt& a, const Fault& fault) {
       CheckSend(f, a, fault, true, false);
     }},
    {"SendInBody, removal fails", OpenWithFailingCleanup,
     [](ReliabilityFixture&, Attempt& a) { a.hr = SendBody(); },
     [](ReliabilityFixture& f, Attempt& a, const Fault& fault) {
       CheckSend(f, a, fault, false, true);
     }},
    {"SendAsAttachment, removal fails", OpenWithFailingCleanup,
     [](ReliabilityFixture&, Attempt& a) { a.hr = SendAttachment(); },
     [](ReliabilityFixture& f, Attempt& a, const Fault& fault) {
       CheckSend(f, a, fault, true, true);
     }},
    {"DeleteMessageFromStore hard", PrepareRemoval, RunRemoval<1>, CheckRemoval<1>},
    {"DeleteMessageFromStore move", PrepareRemoval, RunRemoval<0>, CheckRemoval<0>},
    {"receive body by new mail", PrepareReceive<0>, RunReceive<0>, CheckReceive<0>},
    {"receive attachment by new mail", PrepareReceive<1>, RunReceive<1>, CheckReceive<1>},
    {"receive partial attachment", PrepareReceive<2>, RunReceive<2>, CheckReceive<2>},
    {"receive body found by search", PrepareReceive<3>, RunReceive<3>, CheckReceive<3>},
};

void PrintTo(const StorePath& path, std::ostream* os) {
  *os << path.name;
}

// Operations a path calls, in the order of their first call, with their counts. Sinks' batches
// are not store calls, releases and frees cannot fail, and allocations have their own sweep.
std::vector<std::pair<Op, unsigned>> CallsOf(const std::vector<admin::Call>& log) {
  std::vector<std::pair<Op, unsigned>> ops;
  for (const admin::Call& call : log) {
    if (call.op == Op::kOnNotify || call.op == Op::kMAPIAllocateBuffer || call.op == Op::kRelease ||
        call.op == Op::kMAPIFreeBuffer) {
      continue;
    }
    auto found =
        std::find_if(ops.begin(), ops.end(), [&](const auto& e) { return e.first == call.op; });
    if (found == ops.end()) {
      ops.emplace_back(call.op, 1);
    } else {
      ++found->second;
    }
  }
  return ops;
}

enum class Mode { kTransient, kPersistent, kNoObject };
const char* ModeName(Mode mode) {
  return mode == Mode::kTransient    ? "transient"
         : mode == Mode::kPersistent ? "persistent"
                                     : "no_object";
}

using SweepParam = std::tuple<StorePath, Mode>;

class StoreFaultSweep : public ReliabilityFixture,
                        public ::testing::WithParamInterface<SweepParam> {
 protected:
  // One attempt; the fault's hits (0 for the clean run, op unset).
  unsigned RunAttempt(const StorePath& path, const Op* op, unsigned nth, Mode mode,
                      std::vector<admin::Call>* log) {
    const Baseline baseline = TakeBaseline();
    Attempt attempt;
    path.prepare(*this, attempt);
    admin::ClearCallLog();
    Fault fault;
    fault.persistent = mode == Mode::kPersistent;
    fault.noObject = mode == Mode::kNoObject;
    unsigned hits = 0;
    if (op != nullptr) {
      fault.op = *op;
      const admin::FaultId id = fault.noObject
                                    ? admin::SucceedWithoutObject(*op, admin::kAnyObject, nth)
                                    : admin::FailCall(*op, admin::kAnyObject, nth, kFault,
                                                      fault.persistent ? admin::kForever : 1);
      path.run(*this, attempt);
      hits = admin::FaultHits(id);
      admin::RemoveFault(id);
    } else {
      path.run(*this, attempt);
    }
    if (log != nullptr) *log = admin::CallLog();
    fault.hit = hits > 0;
    path.check(*this, attempt, fault);
    EndAttempt(attempt.listener, baseline);
    return hits;
  }
};

TEST_P(StoreFaultSweep, EveryStoreCallFailsInTurn) {
  const auto& [path, mode] = GetParam();
  std::vector<admin::Call> log;
  {
    SCOPED_TRACE(std::string(path.name) + ", clean run");
    RunAttempt(path, nullptr, 0, Mode::kTransient, &log);
  }
  ASSERT_FALSE(HasFailure());
  const std::vector<std::pair<Op, unsigned>> ops = CallsOf(log);
  unsigned calls = 0;
  unsigned hit = 0;
  std::string swept;
  for (const auto& [op, count] : ops) {
    swept += std::string(" ") + admin::OpName(op) + "x" + std::to_string(count);
    for (unsigned nth = 1; nth <= count && !HasFailure(); ++nth) {
      SCOPED_TRACE(std::string(path.name) + ", " + admin::OpName(op) + " call " +
                   std::to_string(nth) + " " + ModeName(mode));
      ++calls;
      hit += RunAttempt(path, &op, nth, mode, nullptr) > 0 ? 1 : 0;
    }
  }
  std::printf("[ sweep    ] %s, %s store faults: %u calls swept, %u faults met:%s\n", path.name,
              ModeName(mode), calls, hit, swept.c_str());
}

std::string SweepName(const ::testing::TestParamInfo<SweepParam>& info) {
  std::string name = std::get<0>(info.param).name;
  name += std::string("_") + ModeName(std::get<1>(info.param));
  for (char& c : name) {
    if (c == ' ' || c == ',') c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Paths, StoreFaultSweep,
                         ::testing::Combine(::testing::ValuesIn(kPaths),
                                            ::testing::Values(Mode::kTransient, Mode::kPersistent,
                                                              Mode::kNoObject)),
                         SweepName);

}  // namespace
}  // namespace tarnmail::reliability
