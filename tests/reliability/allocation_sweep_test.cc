// Every export path run with allocation n failing, n = 1, 2, 3 ... until a run meets no
// failure, once with a single failure and once with failures that persist, for the library's
// own allocations and for the store's buffers. Each run must end with an allowed result, leave
// the store consistent (no half-sent message, no lost incoming one) and leak nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "frame/transport_state.h"
#include "platform/mapi/tags.h"
#include "tests/reliability/reliability_fixture.h"

namespace tarnmail::reliability {
namespace {

constexpr std::size_t kMaxPoints = 4000;  // a path that never completes fails the sweep

// How a check learns what the run met.
struct Faults {
  bool hit = false;  // at least one allocation was made to fail
  bool persistent = false;
  AllocationSource source = AllocationSource::kLibrary;
};

using Check = void (*)(ReliabilityFixture&, Attempt&, const Faults&);

struct ExportPath {
  const char* name;
  Step prepare;
  Step run;
  Check check;
};

HRESULT SendBody() {
  return SendInBody(u"far@end", u"SM: out;CN=k;", u"IPM.Note.Custom.ServiceEmail", kBody.data(),
                    static_cast<uint32_t>(kBody.size()));
}
HRESULT SendAttachment() {
  return SendAsAttachment(u"far@end", u"SM: out;CN=k;", u"IPM.Note", kData.data(),
                          static_cast<uint32_t>(kData.size()), u"message.dat");
}

std::vector<BYTE> BodyBytes() {
  const auto* bytes = reinterpret_cast<const BYTE*>(kBody.data());
  return std::vector<BYTE>(bytes, bytes + 2 * kBody.size());
}

// A failed send leaves nothing in the Outbox, except an unsent message whose entry id could
// not be read for its removal (the store's buffers failing for good).
void CheckSend(ReliabilityFixture& f, const Attempt& a, const Faults& faults, bool attachment) {
  const std::vector<ObjectId> outgoing = admin::Contents(f.Outbox());
  if (a.hr == S_OK) {
    ASSERT_EQ(outgoing.size(), 1u);
    EXPECT_TRUE(admin::IsSubmitted(outgoing[0]));
    if (attachment) {
      const std::vector<ObjectId> attachments = admin::Attachments(outgoing[0]);
      ASSERT_EQ(attachments.size(), 1u);
      EXPECT_EQ(admin::GetStreamBytes(attachments[0], PR_ATTACH_DATA_BIN), kData);
    } else {
      EXPECT_EQ(admin::GetStreamBytes(outgoing[0], PR_BODY_W), BodyBytes());
    }
    return;
  }
  EXPECT_TRUE(faults.hit);
  EXPECT_EQ(a.hr, E_OUTOFMEMORY);
  if (outgoing.empty()) return;
  EXPECT_EQ(outgoing.size(), 1u);
  EXPECT_TRUE(faults.persistent && faults.source == AllocationSource::kStore)
      << "a half-sent message was left in the Outbox";
  EXPECT_FALSE(admin::IsSubmitted(outgoing[0]));
}

void OpenOnly(ReliabilityFixture& f, Attempt&) {
  f.Open();
}

const ReceiveCase kBodyDelivery = {"body", Arrival::kBodyNewMail, 1};
const ReceiveCase kAttachmentDelivery = {"attachment", Arrival::kAttachmentNewMail, 2};
const ReceiveCase kPartialDelivery = {"partial", Arrival::kPartialAttachment, 1};
const ReceiveCase kSearchDelivery = {"search", Arrival::kFoundBySearch, 0};

void CheckDelivery(ReliabilityFixture& f, Attempt& a, const Faults& faults, const ReceiveCase& c) {
  f.ExpectNotLost(c, a.message);
  if (!faults.hit) {
    EXPECT_TRUE(f.InExpectedEndState(c, a.message));
  }
  f.Recover(c, a.message);
}

const ExportPath kPaths[] = {
    {"InitializeTransport", [](ReliabilityFixture&, Attempt&) {},
     [](ReliabilityFixture&, Attempt& a) { a.hr = InitializeTransport(); },
     [](ReliabilityFixture&, Attempt& a, const Faults& faults) {
       EXPECT_EQ(g_Transport.InitCount, 1);
       if (!faults.hit || a.hr == S_OK) {
         EXPECT_EQ(a.hr, S_OK);
         EXPECT_TRUE(IsStoreReady());
         // A transport that opened without its named properties still sends.
         EXPECT_EQ(SendBody(), S_OK);
         return;
       }
       EXPECT_EQ(a.hr, E_OUTOFMEMORY);
       EXPECT_FALSE(IsStoreReady());
       EXPECT_EQ(g_Transport.Session, nullptr);
       EXPECT_EQ(g_Transport.Store, nullptr);
     }},
    {"SendInBody", OpenOnly, [](ReliabilityFixture&, Attempt& a) { a.hr = SendBody(); },
     [](ReliabilityFixture& f, Attempt& a, const Faults& faults) {
       CheckSend(f, a, faults, false);
     }},
    {"SendAsAttachment", OpenOnly, [](ReliabilityFixture&, Attempt& a) { a.hr = SendAttachment(); },
     [](ReliabilityFixture& f, Attempt& a, const Faults& faults) {
       CheckSend(f, a, faults, true);
     }},
    {"RegisterListener", OpenOnly,
     [](ReliabilityFixture&, Attempt& a) {
       a.listener = RegisterListener(&ScriptDelivery, &ScriptFilter, &a.hr);
     },
     [](ReliabilityFixture& f, Attempt& a, const Faults& faults) {
       if (a.listener == nullptr) {
         EXPECT_TRUE(faults.hit);
         EXPECT_EQ(a.hr, E_OUTOFMEMORY);
         // Nothing half-made stands in the way of the next registration.
         a.listener = f.Listen();
       } else {
         EXPECT_EQ(a.hr, S_OK);
       }
       EXPECT_TRUE(IsEngineStarted());
       // The engine that runs now delivers.
       ResetScript(1);
       const ReceiveCase c = {"after register", Arrival::kBodyNewMail, 1};
       const ObjectId message = f.PutIncoming(c);
       f.RunFor(1000);
       EXPECT_TRUE(f.InExpectedEndState(c, message));
     }},
    {"DeleteMessageFromStore hard",
     [](ReliabilityFixture& f, Attempt& a) {
       f.Open();
       a.message = f.AddMessage(f.Inbox(), {admin::Prop::Unicode(PR_SUBJECT_W, u"SM: x;CN=k;")});
       a.entryId = admin::EntryIdOf(a.message);
     },
     [](ReliabilityFixture&, Attempt& a) {
       a.hr = DeleteMessageFromStore(a.entryId.data(), static_cast<uint32_t>(a.entryId.size()), 1);
     },
     [](ReliabilityFixture& f, Attempt& a, const Faults& faults) {
       if (a.hr == S_OK) {
         EXPECT_FALSE(admin::Exists(a.message));
         return;
       }
       EXPECT_TRUE(faults.hit);
       EXPECT_EQ(a.hr, E_OUTOFMEMORY);
       EXPECT_EQ(admin::ParentOf(a.message), f.Inbox());
     }},
    {"DeleteMessageFromStore move",
     [](ReliabilityFixture& f, Attempt& a) {
       f.Open();
       a.message = f.AddMessage(f.Inbox(), {admin::Prop::Unicode(PR_SUBJECT_W, u"SM: x;CN=k;")});
       a.entryId = admin::EntryIdOf(a.message);
     },
     [](ReliabilityFixture&, Attempt& a) {
       a.hr = DeleteMessageFromStore(a.entryId.data(), static_cast<uint32_t>(a.entryId.size()), 0);
     },
     [](ReliabilityFixture& f, Attempt& a, const Faults& faults) {
       if (a.hr == S_OK) {
         EXPECT_EQ(admin::ParentOf(a.message), f.DeletedItems());
         return;
       }
       EXPECT_TRUE(faults.hit);
       EXPECT_EQ(a.hr, E_OUTOFMEMORY);
       EXPECT_EQ(admin::ParentOf(a.message), f.Inbox());
     }},
    {"UninitializeTransport",
     [](ReliabilityFixture& f, Attempt& a) {
       // A transport with something to tear down: an engine, cached folders, a delivery done.
       f.Open();
       a.listener = f.Listen();
       EXPECT_EQ(SendBody(), S_OK);
       ResetScript(1);
       const ObjectId message = f.PutIncoming(kBodyDelivery);
       f.RunFor(1000);
       EXPECT_TRUE(f.InExpectedEndState(kBodyDelivery, message));
     },
     [](ReliabilityFixture&, Attempt&) { UninitializeTransport(); },
     [](ReliabilityFixture&, Attempt&, const Faults&) {
       EXPECT_FALSE(IsStoreReady());
       EXPECT_FALSE(IsEngineStarted());
       EXPECT_EQ(g_Transport.Engine, nullptr);
       EXPECT_EQ(g_Transport.Session, nullptr);
       EXPECT_EQ(g_Transport.InitCount, 0);
     }},
    {"delivery in body",
     [](ReliabilityFixture& f, Attempt& a) {
       f.Open();
       a.listener = f.Listen();
       ResetScript(kBodyDelivery.reply);
     },
     [](ReliabilityFixture& f, Attempt& a) {
       a.message = f.PutIncoming(kBodyDelivery);
       f.RunFor(6000);
     },
     [](ReliabilityFixture& f, Attempt& a, const Faults& faults) {
       CheckDelivery(f, a, faults, kBodyDelivery);
     }},
    {"delivery as attachment",
     [](ReliabilityFixture& f, Attempt& a) {
       f.Open();
       a.listener = f.Listen();
       ResetScript(kAttachmentDelivery.reply);
     },
     [](ReliabilityFixture& f, Attempt& a) {
       a.message = f.PutIncoming(kAttachmentDelivery);
       f.RunFor(6000);
     },
     [](ReliabilityFixture& f, Attempt& a, const Faults& faults) {
       CheckDelivery(f, a, faults, kAttachmentDelivery);
     }},
    {"delivery of a partial attachment",
     [](ReliabilityFixture& f, Attempt& a) {
       f.Open();
       a.listener = f.Listen();
       ResetScript(kPartialDelivery.reply);
     },
     [](ReliabilityFixture& f, Attempt& a) {
       a.message = f.PutIncoming(kPartialDelivery);
       f.RunFor(10000);
     },
     [](ReliabilityFixture& f, Attempt& a, const Faults& faults) {
       CheckDelivery(f, a, faults, kPartialDelivery);
     }},
    {"delivery found by a search",
     [](ReliabilityFixture& f, Attempt& a) {
       f.Open();
       a.listener = f.Listen();
       ResetScript(kSearchDelivery.reply);
     },
     [](ReliabilityFixture& f, Attempt& a) {
       a.message = f.PutIncoming(kSearchDelivery);
       f.RunFor(6000);
     },
     [](ReliabilityFixture& f, Attempt& a, const Faults& faults) {
       CheckDelivery(f, a, faults, kSearchDelivery);
     }},
};

void PrintTo(const ExportPath& path, std::ostream* os) {
  *os << path.name;
}

using SweepParam = std::tuple<ExportPath, AllocationSource, bool>;

class AllocationSweep : public ReliabilityFixture,
                        public ::testing::WithParamInterface<SweepParam> {};

TEST_P(AllocationSweep, EveryAllocationFailsInTurn) {
  const auto& [path, source, persistent] = GetParam();
  std::size_t points = 0;
  std::size_t survived = 0;
  std::size_t n = 1;
  for (; n <= kMaxPoints; ++n) {
    SCOPED_TRACE(std::string(path.name) + ", allocation " + std::to_string(n));
    const Baseline baseline = TakeBaseline();
    Attempt attempt;
    path.prepare(*this, attempt);
    Faults faults;
    faults.persistent = persistent;
    faults.source = source;
    {
      AllocationFault fault(source, n, persistent);
      path.run(*this, attempt);
      faults.hit = fault.Disarm() > 0;
      survived += faults.hit ? fault.Disarm() : 0;
    }
    path.check(*this, attempt, faults);
    EndAttempt(attempt.listener, baseline);
    if (HasFailure() || !faults.hit) break;
    ++points;
  }
  EXPECT_LE(n, kMaxPoints) << "the path never completed without a failed allocation";
  std::printf("[ sweep    ] %s, %s allocations, %s: %zu points, %zu failures survived\n", path.name,
              SourceName(source), persistent ? "persistent" : "single", points, survived);
}

std::string SweepName(const ::testing::TestParamInfo<SweepParam>& info) {
  std::string name = std::get<0>(info.param).name;
  name += std::string("_") + SourceName(std::get<1>(info.param));
  name += std::get<2>(info.param) ? "_persistent" : "_single";
  for (char& c : name) {
    if (c == ' ') c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(ExportPaths, AllocationSweep,
                         ::testing::Combine(::testing::ValuesIn(kPaths),
                                            ::testing::Values(AllocationSource::kLibrary,
                                                              AllocationSource::kStore),
                                            ::testing::Bool()),
                         SweepName);

}  // namespace
}  // namespace tarnmail::reliability
