// The simulator's account of repeats and of missing answers, from where the device holds
// the messages.
#include "sim_causes.h"

#include <gtest/gtest.h>

#include "platform/ce/testing.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/tags.h"

namespace sim {
namespace {

namespace admin = mapi::admin;

constexpr char16_t kSubject[] = u"SM:7;CN=tarnmail-sim;";

class SimCausesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(device_.Start(), S_OK); }
  void TearDown() override {
    device_.Stop();
    admin::DestroyDevice(device_.Id());
  }
  admin::ObjectId Folder(admin::Special which) const {
    return admin::SpecialFolder(device_.Id(), which);
  }
  // The default status is the one the tests below count as a complete answer; 0x00010000 passed
  // instead makes the same subject count as incomplete.
  admin::ObjectId Answer(admin::Special where, ULONG status = 0x10000000) const {
    admin::MessageSpec spec;
    spec.props = {admin::Prop::Unicode(PR_SUBJECT_W, kSubject),
                  admin::Prop::Long(PR_MSG_STATUS, static_cast<LONG>(status))};
    return admin::AddMessage(Folder(where), spec);
  }
  static std::vector<char> IdOf(admin::ObjectId message) {
    const std::vector<BYTE> id = admin::EntryIdOf(message);
    return std::vector<char>(id.begin(), id.end());
  }

  // Declared before device_, so the clock scope is in place when the device is built and still
  // there when it is destroyed.
  ce::testing::VirtualClockScope clock_;
  device::SimulatedDevice device_;
};

TEST_F(SimCausesTest, ARepeatIsCountedUnderWhereTheMessageLies) {
  const admin::ObjectId first = Answer(admin::Special::kInbox);
  const std::vector<char> id = IdOf(first);
  struct Case {
    const char* name;
    int32_t earlierAnswer;
    bool moved;
    bool sameMessage;
    std::uint32_t DuplicateCauses::*cause;
  };
  // The rows share the message first, and their order matters: the third moves it to Deleted Items
  // and nothing moves it back.
  for (const Case& c :
       {Case{"removal failed", 1, false, true, &DuplicateCauses::failedRemovalRecord},
        Case{"kept", 0, false, true, &DuplicateCauses::keptFoundAgain},
        Case{"moved", 2, true, true, &DuplicateCauses::staleRecord},
        Case{"second copy", 2, false, false, &DuplicateCauses::answerStoredTwice}}) {
    SCOPED_TRACE(c.name);
    if (c.moved) admin::MoveMessage(first, Folder(admin::Special::kDeletedItems));
    const std::vector<char> now = c.sameMessage ? id : IdOf(Answer(admin::Special::kInbox));
    DuplicateCauses causes;
    // The history holds one earlier sighting with its answer code. For the same id, 1 counts as
    // failedRemovalRecord, 0 as keptFoundAgain and, once moved, 2 as staleRecord; a new id after
    // answer 2 counts as answerStoredTwice.
    CountDuplicate(device_, kSubject, {{id, c.earlierAnswer, GetTickCount()}}, now, &causes);
    EXPECT_EQ(causes.*c.cause, 1u);
    EXPECT_EQ(causes.Library() + causes.Device(), 1u);
    EXPECT_EQ(causes.Library(), c.sameMessage ? 1u : 0u);
  }
}

TEST_F(SimCausesTest, AMissingAnswerIsCountedWhereItStopped) {
  // One record gathers all four calls, so the final total of 4 leaves no room for a counter raised
  // besides the four expected.
  UndeliveredCauses causes;
  CountUndelivered(device_, kSubject, &causes);
  EXPECT_EQ(causes.inOutbox, 1u);  // nowhere, and never on the wire
  const admin::ObjectId partial = Answer(admin::Special::kInbox, 0x00010000);
  CountUndelivered(device_, kSubject, &causes);
  EXPECT_EQ(causes.incomplete, 1u);
  // Both answers carry the same subject, so the partial one goes before the whole one is added;
  // otherwise two matches would lie in the Inbox.
  admin::DeleteObject(partial);
  const admin::ObjectId whole = Answer(admin::Special::kInbox);
  CountUndelivered(device_, kSubject, &causes);
  EXPECT_EQ(causes.complete, 1u);
  admin::MoveMessage(whole, Folder(admin::Special::kDeletedItems));
  CountUndelivered(device_, kSubject, &causes);
  EXPECT_EQ(causes.deletedItems, 1u);
  EXPECT_EQ(causes.Total(), 4u);
}

}  // namespace
}  // namespace sim
