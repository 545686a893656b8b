// The bound of every road's property read, from the store's call log: a read with bound 0
// makes exactly two attempts 100 ms apart, one with bound 30000 makes 302 over 30.1 s. Each
// road's property reads as an error value for good, so the road spends its whole bound.
#include <gtest/gtest.h>

#include <cstdlib>

#include "content/attachment_payload.h"
#include "content/body_payload.h"
#include "content/message_removal.h"
#include "engine/notification_engine.h"
#include "frame/allocation.h"
#include "frame/transport_state.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/tags.h"
#include "store/prop_access.h"
#include "store/service_folder.h"
#include "tarnmail.h"
#include "tests/support/store_fixture.h"

namespace tarnmail {
namespace {

namespace admin = mapi::admin;
using admin::ObjectId;

// Every road is a member function that sets up its message or folder, makes one property
// unreadable through Fails(), runs the code under test and checks the outcome. They are public
// because the test body belongs to a derived class and forms pointers such as
// &ReadBoundsTest::BodyStatus, which C++ does not allow there for protected members.
class ReadBoundsTest : public testing::StoreFixture {
 public:
  // The property errors forever on the object (kAnyObject: on every object); the road runs.
  struct Road {
    const char* name;
    // Must be the tag the road gives to Fails(), since the log is searched by it.
    ULONG tag;
    void (ReadBoundsTest::*run)();
    // GetProps calls expected for the tag on the object that Fails() noted.
    std::size_t attempts;
    DWORD spanMs;  // virtual time from the first attempt to the last
  };

  // Carries no PR_MSG_STATUS, and its optional attachment has status 0 and no data.
  ObjectId Transport(ObjectId folder, bool withAttachment = false) {
    admin::MessageSpec spec;
    spec.props = {admin::Prop::Unicode(PR_SUBJECT_W, u"SM: x;CN=k;"),
                  admin::Prop::Unicode(PR_MESSAGE_CLASS_W, u"IPM.Note"),
                  admin::Prop::Unicode(PR_SENDER_EMAIL_ADDRESS_W, u"far@end")};
    if (withAttachment) {
      admin::AttachmentSpec attachment;
      attachment.fileName = u"message.dat";
      attachment.status = 0;
      spec.attachments.push_back(attachment);
    }
    return admin::AddMessage(folder, spec);
  }

  // Notes the object as well, so the test can count the reads on it afterwards. The error stays
  // until the loop clears the faults.
  void Fails(ObjectId object, ULONG tag) {
    errorObject_ = object;
    admin::PropertyError(object, tag, admin::kForever);
  }

  void AttachmentFlag() {
    const ObjectId id = Transport(Inbox());
    Fails(id, PR_HASATTACH);
    IMessage* message = OpenMessage(id);
    // An unreadable flag counts as "no attachment" instead of being reported as an error.
    EXPECT_FALSE(HasAttachment(message));
    message->Release();
  }
  void RecordStatus() {
    const ObjectId id = Transport(Inbox());
    Fails(id, PR_MSG_STATUS);
    IMessage* message = OpenMessage(id);
    // Starts at 7, so the 0 expected below can only come from the failing call itself.
    ULONG status = 7;
    EXPECT_LT(ReadMessageStatus(message, &status), 0);
    EXPECT_EQ(status, 0u);
    message->Release();
  }
  void NotifiedMessage() {
    const ObjectId id = Transport(Inbox());
    // Sender, subject and class are read together, so one unreadable value is enough to hold up
    // the whole read.
    Fails(id, PR_SENDER_EMAIL_ADDRESS_W);
    NotificationEngine* engine = NewObject<NotificationEngine>(g_Transport.Session);
    if (engine == nullptr) std::abort();  // no allocation faults are armed here
    engine->AddRef();
    InterlockedExchange(&engine->Stopped, 0);  // running, as far as intake can tell
    const std::vector<BYTE> entry = admin::EntryIdOf(id);
    const std::vector<BYTE> parent = admin::EntryIdOf(Inbox());
    engine->Intake.QualifyMessage(static_cast<ULONG>(entry.size()), entry.data(),
                                  static_cast<ULONG>(parent.size()), parent.data(), TRUE);
    InterlockedExchange(&engine->Stopped, 1);
    engine->Release();
    EXPECT_FALSE(admin::GetLong(id, PR_CE_TAKEN)) << "an unread message is not marked";
  }
  void FlagsBeforeTheMark() {
    const ObjectId id = Transport(Inbox());
    Fails(id, PR_MESSAGE_FLAGS);
    IMessage* message = OpenMessage(id);
    // The mark still succeeds: unreadable flags cost the full 30.1 s but do not stop it.
    EXPECT_EQ(MarkMessageTaken(message), S_OK);
    message->Release();
  }
  void CreatedFolderName() {
    const ObjectId ipm = Folder(admin::Special::kIpmSubtree);
    const ObjectId folder = admin::CreateFolder(ipm, u"Service E-Mail", false);
    Fails(folder, PR_DISPLAY_NAME_W);
    const std::vector<BYTE> entry = admin::EntryIdOf(folder);
    const std::vector<BYTE> parent = admin::EntryIdOf(ipm);
    // A folder whose name cannot be read is treated as not being the service folder, although its
    // name would match.
    EXPECT_FALSE(IsServiceFolder(static_cast<ULONG>(entry.size()), entry.data(),
                                 static_cast<ULONG>(parent.size()), parent.data()));
  }
  void FailedSendsEntryId() {
    // The message does not exist until SendInBody creates it, so the error has to apply to all
    // objects.
    Fails(admin::kAnyObject, PR_ENTRYID);
    admin::FailCall(admin::Op::kSubmitMessage, admin::kAnyObject, 1, MAPI_E_BUSY);
    const char16_t body[] = u"SM:x";
    // The caller gets the error of the submit, not that of the entry id read which follows it.
    EXPECT_EQ(SendInBody(u"far@end", u"SM: x;CN=k;", u"IPM.Note", body, 4), MAPI_E_BUSY);
    EXPECT_EQ(admin::Contents(Outbox()).size(), 1u) << "without its entry id it stays";
  }
  void MarkForDownload(bool attachmentFails) {
    const ObjectId id = Transport(Inbox(), true);
    const ObjectId attached = admin::Attachments(id).at(0);
    // Both objects are read for the same tag. The choice made here decides which read fails and,
    // through errorObject_, which object's reads are counted.
    Fails(attachmentFails ? attached : id, PR_MSG_STATUS);
    IMessage* message = OpenMessage(id);
    IAttach* attachment = nullptr;
    ASSERT_EQ(message->OpenAttach(0, nullptr, MAPI_MODIFY, &attachment), S_OK);
    EXPECT_LT(MarkPayloadForDownload(message, attachment), 0);
    attachment->Release();
    message->Release();
  }
  // Road::run takes no arguments, so the two variants need a function each.
  void AttachmentStatusForDownload() { MarkForDownload(true); }
  void MessageStatusForDownload() { MarkForDownload(false); }
  void BodyStatus() {
    const ObjectId id = Transport(Inbox());
    Fails(id, PR_MSG_STATUS);
    IMessage* message = OpenMessage(id);
    BodyTagList tags = {};
    ChooseBodyTags(message, &tags);
    EXPECT_EQ(tags.cValues, 5u) << "the default list after 20 attempts";
    message->Release();
  }

  void RemovalsParent() {
    const ObjectId id = Transport(Inbox());
    Fails(id, PR_PARENT_ENTRYID);
    const std::vector<BYTE> entry = admin::EntryIdOf(id);
    // Without its parent the message cannot be removed, so the call fails and the message stays
    // where it is.
    EXPECT_LT(DeleteMessageFromStore(entry.data(), static_cast<uint32_t>(entry.size()), 1), 0);
    EXPECT_TRUE(admin::Exists(id));
  }
  void DeletedStatesParent() {
    const ObjectId id = Transport(Inbox());
    Fails(id, PR_PARENT_ENTRYID);
    IMessage* message = OpenMessage(id);
    EXPECT_TRUE(IsInWastebasket(message)) << "an unreadable parent counts as deleted";
    message->Release();
  }

  // Set by Fails() on each road and read by the loop of the test after the road has run.
  ObjectId errorObject_ = admin::kAnyObject;
};

TEST_F(ReadBoundsTest, EveryRoadReadsForItsBoundAndNoLonger) {
  const Road roads[] = {
      {"attachment flag", PR_HASATTACH, &ReadBoundsTest::AttachmentFlag, 2, 100},
      {"status of a record", PR_MSG_STATUS, &ReadBoundsTest::RecordStatus, 302, 30100},
      {"sender, subject and class of a notified message", PR_SENDER_EMAIL_ADDRESS_W,
       &ReadBoundsTest::NotifiedMessage, 302, 30100},
      {"flags before the mark", PR_MESSAGE_FLAGS, &ReadBoundsTest::FlagsBeforeTheMark, 302, 30100},
      {"name of a created folder", PR_DISPLAY_NAME_W, &ReadBoundsTest::CreatedFolderName, 2, 100},
      {"entry id of a failed send", PR_ENTRYID, &ReadBoundsTest::FailedSendsEntryId, 2, 100},
      {"attachment status while marking for download", PR_MSG_STATUS,
       &ReadBoundsTest::AttachmentStatusForDownload, 2, 100},
      {"message status while marking for download", PR_MSG_STATUS,
       &ReadBoundsTest::MessageStatusForDownload, 2, 100},
      {"parent of a message to remove", PR_PARENT_ENTRYID, &ReadBoundsTest::RemovalsParent, 2, 100},
      {"parent of a delivered message asked whether deleted", PR_PARENT_ENTRYID,
       &ReadBoundsTest::DeletedStatesParent, 2, 100},
      // 20 status reads of bound 0, each followed by the extraction's own 100 ms pause.
      {"status that chooses the body", PR_MSG_STATUS, &ReadBoundsTest::BodyStatus, 40, 3900},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    // The roads share one store, so each starts with an empty log; the faults are cleared at the
    // end of the round for the same reason.
    admin::ClearCallLog();
    (this->*road.run)();
    const auto reads =
        admin::FindCalls({admin::Op::kGetProps, errorObject_, road.tag, std::nullopt});
    // Ends the test on a wrong count, which also keeps front() and back() below from being called
    // on an empty list.
    ASSERT_EQ(reads.size(), road.attempts) << admin::DumpCallLog();
    // The span covers the gaps, one fewer than the attempts: 302 reads have 301 gaps of 100 ms, so
    // 30100. The body's 40 reads are 20 pairs, with 20 gaps inside the pairs and 19 between them,
    // so 3900.
    EXPECT_EQ(reads.back().time - reads.front().time, road.spanMs);
    for (std::size_t i = 1; i < reads.size() && road.attempts == 2; ++i) {
      EXPECT_EQ(reads[i].time - reads[i - 1].time, 100u);
    }
    admin::ClearFaults();
  }
}

}  // namespace
}  // namespace tarnmail
