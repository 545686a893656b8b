// A message put into the incoming folder reaches the listener that claims its key, through
// libtarnmail.so's exports only, and is kept, deleted or moved as the listener answers.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

using admin::Arrival;

class ReceiveRoadTest : public E2eFixture {};

// Copies the text's memory as it stands: two bytes per char16_t in host byte order, no terminator,
// so u"two" gives 6 bytes. That makes it comparable with a payload delivered as raw bytes.
std::vector<BYTE> Wide(const std::u16string& text) {
  const BYTE* bytes = reinterpret_cast<const BYTE*>(text.data());
  return std::vector<BYTE>(bytes, bytes + text.size() * sizeof(char16_t));
}

// Each form carries its own expected payload and kind. The loop delivers them one at a time and
// looks at the newest delivery, so a failure is traced to one form by its name.
TEST_F(ReceiveRoadTest, EachFormReachesTheListenerWithItsPayloadAndKind) {
  struct Form {
    const char* name;
    admin::MessageSpec spec;
    std::vector<BYTE> payload;
    uint32_t kind;
  };
  std::vector<Form> forms;
  forms.push_back({"plain body", BodyMessage(u"SM: plain;CN=k;", "one"),
                   Bytes(std::string(kStart) + "one" + kEnd), 0});
  {
    admin::MessageSpec spec = BodyMessage(u"SM: wide;CN=k;", "");
    // The property is replaced by index, so this rests on the order in which BodyMessage lists its
    // properties; one inserted ahead of it would make these lines overwrite the wrong slot. The
    // text before the start marker must be missing from the payload, while both markers stay in
    // it.
    spec.props[3] = admin::Prop::Unicode(PR_BODY_W, u"Hi " + U16(kStart) + u"two" + U16(kEnd));
    forms.push_back(
        {"wide body", spec, Wide(U16(kStart) + u"two" + U16(kEnd)), TARNMAIL_PAYLOAD_WIDE});
  }
  {
    admin::MessageSpec spec = BodyMessage(u"SM: html;CN=k;", "");
    spec.props[3] =
        admin::Prop::String8(PR_BODY_HTML_A, "<p>" + std::string(kStart) + "three" + kEnd + "</p>");
    // The constant has just the top bit set and does not fit a signed LONG, hence the unsigned
    // literal and the cast.
    spec.props[4] = admin::Prop::Long(PR_MSG_STATUS, static_cast<LONG>(0x80000000u));
    forms.push_back(
        {"html body", spec, Bytes(std::string(kStart) + "three" + kEnd), TARNMAIL_PAYLOAD_HTML});
  }
  {
    // The body is filled as well, so the expected payload shows that the attachment is taken in
    // preference to it.
    admin::MessageSpec spec = BodyMessage(u"SM: attached;CN=k;", "not this");
    admin::AttachmentSpec attachment;
    attachment.fileName = u"message.dat";
    // The zero and 0xFF bytes would be cut short or altered if the data were handled as text
    // anywhere on the way.
    attachment.data = std::vector<BYTE>{0, 1, 2, 0xFF, 'x'};
    spec.attachments.push_back(attachment);
    forms.push_back({"attachment", spec, {0, 1, 2, 0xFF, 'x'}, TARNMAIL_PAYLOAD_ATTACHMENT});
  }

  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    // Deliveries pile up over the loop, and the messages of earlier forms are still in the Inbox.
    // Exactly one more than before therefore rules out both a missing delivery and a repeat of an
    // older message; the ASSERT also keeps back() from being read on an empty list.
    const std::size_t before = Deliveries().size();
    const ObjectId message = admin::DeliverMessage(Inbox(), form.spec);
    Run(1000);
    const std::vector<Delivered> delivered = Deliveries();
    ASSERT_EQ(delivered.size(), before + 1);
    const Delivered& d = delivered.back();
    EXPECT_TRUE(d.hasSender);
    EXPECT_EQ(d.sender, u"sender@far.end");
    // Read back from the store after the delivery, which works because the message has been kept.
    EXPECT_EQ(d.subject, admin::GetUnicode(message, PR_SUBJECT_W).value());
    EXPECT_EQ(d.messageClass, u"IPM.Note.Custom.ServiceEmail");
    EXPECT_EQ(d.payload, form.payload);
    EXPECT_EQ(d.kind, form.kind);
    EXPECT_EQ(d.entryId, admin::EntryIdOf(message));
    EXPECT_EQ(d.deleted, 0);
    EXPECT_EQ(admin::ParentOf(message), Inbox());
  }
}

TEST_F(ReceiveRoadTest, TheAnswerDecidesWhatIsLeftInTheStore) {
  struct Case {
    int32_t reply;
    const char16_t* subject;
  };
  // Each case has its own subject, since deliveries are counted by subject and all three messages
  // share one fixture.
  for (const Case& c :
       {Case{0, u"SM: keep;CN=k;"}, Case{1, u"SM: delete;CN=k;"}, Case{2, u"SM: move;CN=k;"}}) {
    SCOPED_TRACE(c.reply);
    SetReply(c.reply);
    const ObjectId message = admin::DeliverMessage(Inbox(), BodyMessage(c.subject, "p"));
    Run(1000);
    EXPECT_EQ(DeliveryCount(c.subject), 1u);
    if (c.reply == 0) {
      EXPECT_EQ(admin::ParentOf(message), Inbox());
    } else if (c.reply == 1) {
      EXPECT_FALSE(admin::Exists(message));
    } else {
      // Answer 2 is told from answer 1 by the message still existing: it now lies in Deleted Items
      // and carries a true boolean under the permanent-delete tag.
      EXPECT_EQ(admin::ParentOf(message), DeletedItems());
      const std::optional<admin::Prop> mark = admin::GetProp(message, PermanentDeleteTag());
      ASSERT_TRUE(mark.has_value());
      EXPECT_TRUE(mark->AsBool());
    }
  }
  // Kept messages come again with every search; removed ones do not.
  ScheduleMessageSearch(0);
  // The reply is still 2 from the last case, so the kept message gets that answer on its second
  // delivery. Its count is 1 + 1 = 2, and the other two stay at 1 because the search no longer
  // finds them in the Inbox.
  Run(1000);
  EXPECT_EQ(DeliveryCount(u"SM: keep;CN=k;"), 2u);
  EXPECT_EQ(DeliveryCount(u"SM: delete;CN=k;"), 1u);
  EXPECT_EQ(DeliveryCount(u"SM: move;CN=k;"), 1u);
}

TEST_F(ReceiveRoadTest, TheCallerRemovesAMessageLaterByItsEntryId) {
  const ObjectId message = admin::DeliverMessage(Inbox(), BodyMessage(u"SM: later;CN=k;", "p"));
  Run(1000);
  const std::vector<Delivered> delivered = Deliveries();
  ASSERT_EQ(delivered.size(), 1u);
  // Refers into the local copy of the deliveries, so it stays valid through all three calls below.
  const std::vector<BYTE>& id = delivered[0].entryId;
  EXPECT_EQ(DeleteMessageFromStore(id.data(), static_cast<uint32_t>(id.size()), 0), S_OK);
  EXPECT_EQ(admin::ParentOf(message), DeletedItems());
  // With 0 as the last argument the message was moved; with 1 it is removed for good. The same
  // entry ID must still find it after the move.
  EXPECT_EQ(DeleteMessageFromStore(id.data(), static_cast<uint32_t>(id.size()), 1), S_OK);
  EXPECT_FALSE(admin::Exists(message));
  // Removing a message that is already gone succeeds, so a caller may repeat a removal.
  EXPECT_EQ(DeleteMessageFromStore(id.data(), static_cast<uint32_t>(id.size()), 1), S_OK);
}

TEST_F(ReceiveRoadTest, ADeactivatedListenerGetsNothingUntilActivatedAgain) {
  EXPECT_EQ(DeactivateListener(listener_), 1);
  admin::DeliverMessage(Inbox(), BodyMessage(u"SM: wait;CN=k;", "p"));
  Run(1000);
  EXPECT_TRUE(Deliveries().empty());
  EXPECT_EQ(ActivateListener(listener_), 0);
  // The message came while the listener was inactive and stayed in the store; a count of exactly 1
  // after this search shows it was neither lost nor delivered twice.
  ScheduleMessageSearch(0);
  Run(1000);
  EXPECT_EQ(DeliveryCount(u"SM: wait;CN=k;"), 1u);
}

// A callback that answers with a send (which takes the send and store-write locks) while mail
// keeps arriving (the advise thread takes the registry and store-write locks): the lock order
// holds, so nothing waits for ever and every message and every answer goes through.
TEST_F(ReceiveRoadTest, ACallbackMaySendWhileMailKeepsArriving) {
  constexpr int kMessages = 5;
  SetReply(1);
  int arrived = 1;
  // Runs during a delivery and captures the locals by reference, so they must outlive the Run
  // below. Each of the first four callbacks puts in the next message: chain 1 brings chain 2, and
  // so on to chain 5, which finds arrived at 5 and adds none. Five messages thus give five
  // answers.
  SetDuring([&](const Delivered& d) {
    const std::u16string body = u"re: " + d.subject;
    EXPECT_EQ(SendInBody(u"sender@far.end", u"SM: answer;CN=back;", u"IPM.Note", body.data(),
                         static_cast<uint32_t>(body.size())),
              S_OK);
    if (arrived < kMessages) {
      ++arrived;
      admin::DeliverMessage(
          Inbox(), BodyMessage(U16("SM: chain " + std::to_string(arrived) + ";CN=k;"), "p"));
    }
  });
  admin::DeliverMessage(Inbox(), BodyMessage(u"SM: chain 1;CN=k;", "p"));
  Run(10000);
  EXPECT_EQ(Deliveries().size(), static_cast<std::size_t>(kMessages));
  EXPECT_TRUE(admin::Contents(Inbox()).empty());
  const ObjectId outbox = admin::SpecialFolder(device_, admin::Special::kOutbox);
  std::size_t submitted = 0;
  // Counts submitted messages, not the folder's size, so an answer that was created but never
  // submitted would leave the sum below 5.
  for (ObjectId sent : admin::Contents(outbox)) submitted += admin::IsSubmitted(sent) ? 1 : 0;
  EXPECT_EQ(submitted, static_cast<std::size_t>(kMessages));
}

}  // namespace
}  // namespace e2e
