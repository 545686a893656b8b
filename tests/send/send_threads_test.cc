// Sends from several threads run one at a time, each from creation to submission.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/ce/kernel.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/tags.h"
#include "tarnmail.h"
#include "tests/support/store_fixture.h"

namespace tarnmail {
namespace {

namespace admin = mapi::admin;
using admin::Op;

// Starts the workers, which send to the same outbox with a mix of in-body and attachment sends and
// count their own failures. The test waits for them all, then checks the result twice. The outbox
// must hold every message, submitted and with one recipient, and the recorded call log must show
// creations and submissions strictly in turn.
constexpr int kThreads = 4;
constexpr int kSendsPerThread = 5;

struct Worker {
  int index = 0;
  int failures = 0;
};

DWORD SendSome(void* parameter) {
  auto* worker = static_cast<Worker*>(parameter);
  for (int i = 0; i < kSendsPerThread; ++i) {
    // Worker 2's fourth send (i = 3) gets "SM:c3". No two sends share a subject, which the set of
    // subjects at the end relies on.
    const std::u16string subject = u"SM:" +
                                   std::u16string(1, static_cast<char16_t>(u'a' + worker->index)) +
                                   std::u16string(1, static_cast<char16_t>(u'0' + i));
    const std::u16string body = u"body of " + subject;
    // Sends 0, 2 and 4 go in the body, 1 and 3 as attachments, so both entry points compete with
    // each other.
    const HRESULT hr = i % 2 == 0
                           ? SendInBody(u"far@end", subject.c_str(), u"IPM.Note", body.data(),
                                        static_cast<uint32_t>(body.size()))
                           : SendAsAttachment(u"far@end", subject.c_str(), u"IPM.Note", body.data(),
                                              static_cast<uint32_t>(body.size()), u"message.dat");
    if (hr != S_OK) ++worker->failures;
  }
  return 0;
}

class SendThreadsTest : public testing::StoreFixture {};

TEST_F(SendThreadsTest, ConcurrentSendsAreSerialised) {
  // Each thread writes only to its own element, and the counters are read after the waits, so they
  // need no lock.
  Worker workers[kThreads];
  HANDLE threads[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    workers[t].index = t;
    threads[t] = CreateThread(nullptr, 0, SendSome, &workers[t], 0, nullptr);
    ASSERT_NE(threads[t], nullptr);
  }
  for (HANDLE thread : threads) {
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
  }
  for (const Worker& w : workers) EXPECT_EQ(w.failures, 0);

  const std::vector<ObjectId> sent = admin::Contents(Outbox());
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kThreads * kSendsPerThread));
  std::set<std::u16string> subjects;
  for (ObjectId m : sent) {
    EXPECT_TRUE(admin::IsSubmitted(m));
    EXPECT_EQ(admin::Recipients(m).size(), 1u);
    subjects.insert(admin::GetUnicode(m, PR_SUBJECT_W).value_or(u""));
  }
  // Two equal or two missing subjects would collapse in the set and make it smaller than the
  // outbox.
  EXPECT_EQ(subjects.size(), sent.size());

  // Creation and submission alternate: no send starts before the one before it is done.
  std::vector<Op> order;
  for (const admin::Call& call : admin::CallLog()) {
    if (call.op == Op::kCreateMessage || call.op == Op::kSubmitMessage) order.push_back(call.op);
  }
  ASSERT_EQ(order.size(), 2 * sent.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Two overlapping sends could log create, create, submit, submit, which fails at index 1.
    EXPECT_EQ(order[i], i % 2 == 0 ? Op::kCreateMessage : Op::kSubmitMessage) << i;
  }
}

}  // namespace
}  // namespace tarnmail
