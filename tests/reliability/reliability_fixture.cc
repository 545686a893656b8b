/*
 * Runs the attempts of a sweep and judges them. PutIncoming stores a message and remembers what
 * the device holds of it, RunFor advances the clock while finishing requested downloads, and the
 * checks then compare the message's place in the store with the deliveries the script recorded.
 * Subjects tie the two together: they contain serial_, which grows with each message, so
 * deliveries of an earlier one are not counted for a later one. A baseline has to be taken before
 * Open, because EndAttempt compares against it after closing and emptying the folders.
 */
#include "tests/reliability/reliability_fixture.h"

#include "frame/transport_state.h"
#include "listeners/listener_registry.h"
#include "platform/ce/kernel.h"
#include "platform/mapi/msg_status.h"
#include "platform/mapi/tags.h"

namespace tarnmail::reliability {

// Each byte becomes one UTF-16 unit without any decoding, so the text has to be ASCII.
std::u16string U16(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

Baseline TakeBaseline() {
  return Baseline{admin::LiveObjects(), admin::LiveBuffers()};
}

const char* SourceName(AllocationSource source) {
  return source == AllocationSource::kLibrary ? "library" : "store";
}

AllocationFault::AllocationFault(AllocationSource source, std::size_t n, bool persistent)
    : source_(source) {
  if (source_ == AllocationSource::kLibrary) {
    ce::testing::FailAllocationAt(n, persistent);
  } else {
    // The store's fault has an id to keep for Disarm; the library's has none and is cleared as a
    // whole.
    fault_ = admin::FailAllocation(static_cast<unsigned>(n), persistent ? admin::kForever : 1);
  }
}

std::size_t AllocationFault::Disarm() {
  // A second call, such as the destructor's after an explicit Disarm, returns the stored count and
  // leaves faults armed since then alone.
  if (!armed_) return hits_;
  armed_ = false;
  if (source_ == AllocationSource::kLibrary) {
    hits_ = ce::testing::FailedAllocationCount();
    ce::testing::ClearAllocationFaults();
  } else {
    // The hits are read while the fault still exists, then it is removed by its id, which leaves
    // other store faults in place.
    hits_ = admin::FaultHits(fault_);
    admin::RemoveFault(fault_);
  }
  return hits_;
}

admin::DeviceOptions ReliabilityFixture::Options() const {
  admin::DeviceOptions options;
  // ServiceFolder looks the folder up by this same name and parent, so the two have to change
  // together.
  options.folders.push_back({u"Service E-Mail", admin::Special::kIpmSubtree});
  return options;
}

void ReliabilityFixture::SetUp() {
  StoreFixture::SetUp();
  // The shared object builds the registry at load; the test binary builds it here.
  ConstructListenerRegistry();
  ResetScript(0);
}

void ReliabilityFixture::TearDown() {
  // Faults are lifted first so that closing does not run into them, and the registry is destroyed
  // after the transport is closed.
  admin::ClearFaults();
  ce::testing::ClearAllocationFaults();
  Close();
  DestroyListenerRegistry();
  StoreFixture::TearDown();
}

void ReliabilityFixture::Open() {
  EXPECT_EQ(InitializeTransport(), S_OK);
}

// Gives back however many references are open, and does nothing at zero, so TearDown may follow an
// EndAttempt that has already closed.
void ReliabilityFixture::Close() {
  while (g_Transport.InitCount > 0) UninitializeTransport();
}

ListenerHandle ReliabilityFixture::Listen() {
  // Starting from a failure code makes the check below fail if the registration never sets hr.
  HRESULT hr = E_FAIL;
  ListenerHandle listener = RegisterListener(&ScriptDelivery, &ScriptFilter, &hr);
  EXPECT_EQ(hr, S_OK);
  EXPECT_NE(listener, nullptr);
  return listener;
}

void ReliabilityFixture::EndAttempt(ListenerHandle listener, const Baseline& baseline) {
  admin::ClearFaults();
  ce::testing::ClearAllocationFaults();
  Close();
  if (listener != nullptr) UnregisterListener(listener);
  EmptyFolders();
  // The messages were just deleted, so a later RunFor must not try to complete them.
  incoming_.clear();
  const Baseline now = TakeBaseline();
  EXPECT_EQ(now.objects, baseline.objects) << "store objects leaked";
  EXPECT_EQ(now.buffers, baseline.buffers) << "store buffers leaked";
}

ObjectId ReliabilityFixture::ServiceFolder() const {
  return admin::FindFolder(Folder(admin::Special::kIpmSubtree), u"Service E-Mail");
}

// With serial_ at 3 the partial attachment case gives "SM: partial attachment 3;CN=k;". The answer
// changes with the next PutIncoming, so check a message before putting in another.
std::u16string ReliabilityFixture::Subject(const ReceiveCase& c) const {
  return U16("SM: " + std::string(c.name) + " " + std::to_string(serial_) + ";CN=k;");
}

std::string ReliabilityFixture::Payload(const ReceiveCase& c) {
  return std::string("payload of ") + c.name;
}

// The "text " and " more" that PutIncoming puts around the markers are not part of what is
// expected.
std::string ReliabilityFixture::DeliveredPayload(const ReceiveCase& c) {
  const bool body = c.arrival == Arrival::kBodyNewMail || c.arrival == Arrival::kFoundBySearch;
  return body ? kStartMarker + Payload(c) + kEndMarker : Payload(c);
}

ObjectId ReliabilityFixture::Origin(const ReceiveCase& c) const {
  return c.arrival == Arrival::kFoundBySearch ? ServiceFolder() : Inbox();
}

ObjectId ReliabilityFixture::PutIncoming(
    const ReceiveCase& c, const std::function<void(ObjectId, ObjectId)>& beforeArrival) {
  // Raised before Subject is first used, so the stored subject and later calls to Subject agree.
  ++serial_;
  const std::string payload = Payload(c);
  admin::MessageSpec spec;
  spec.props = {admin::Prop::Unicode(PR_SUBJECT_W, Subject(c)),
                admin::Prop::Unicode(PR_SENDER_EMAIL_ADDRESS_W, u"far@end"),
                admin::Prop::Long(PR_MESSAGE_FLAGS, 0)};
  const bool body = c.arrival == Arrival::kBodyNewMail || c.arrival == Arrival::kFoundBySearch;
  if (body) {
    spec.props.push_back(admin::Prop::Unicode(PR_MESSAGE_CLASS_W, u"IPM.Note.Custom.ServiceEmail"));
    spec.props.push_back(admin::Prop::String8(
        PR_BODY_A, std::string("text ") + kStartMarker + payload + kEndMarker + " more"));
    spec.props.push_back(admin::Prop::Long(PR_MSG_STATUS, static_cast<LONG>(kMsgStatusPlainBody)));
  } else {
    const bool partial = c.arrival == Arrival::kPartialAttachment;
    spec.props.push_back(admin::Prop::Unicode(PR_MESSAGE_CLASS_W, u"IPM.Note"));
    spec.props.push_back(admin::Prop::Long(PR_MSG_STATUS, partial ? kMsgStatusHeadersOnly : 0));
    admin::AttachmentSpec attachment;
    attachment.fileName = u"message.dat";
    // A partial attachment starts without data; its payload is kept in incoming_ until a download
    // is requested.
    if (partial) {
      attachment.status = kMsgStatusHeadersOnly;
    } else {
      attachment.data = std::vector<BYTE>(payload.begin(), payload.end());
    }
    spec.attachments.push_back(attachment);
  }
  // The hook needs ids that exist only once the message is added, yet must act before the engine
  // hears of it, so notifications are held in between.
  if (beforeArrival) admin::HoldNotifications(device_, true);
  const ObjectId message = admin::AddMessage(
      Origin(c), spec,
      c.arrival == Arrival::kFoundBySearch ? admin::Arrival::kSilent : admin::Arrival::kNewMail);
  const std::vector<ObjectId> attachments = admin::Attachments(message);
  const ObjectId attachment = attachments.empty() ? admin::kNoObject : attachments[0];
  incoming_.push_back({message, attachment, payload});
  if (beforeArrival) {
    beforeArrival(message, attachment);
    admin::HoldNotifications(device_, false);
  }
  // A silent arrival notifies nobody, so a search has to be scheduled, and only after the hook has
  // run.
  if (c.arrival == Arrival::kFoundBySearch) ScheduleMessageSearch(0);
  return message;
}

void ReliabilityFixture::CompleteRequestedDownloads() {
  for (const IncomingCopy& in : incoming_) {
    const std::optional<LONG> status = admin::GetLong(in.message, PR_MSG_STATUS);
    // A message that is gone or has lost its status cannot show a request, so it is passed over.
    if (!status.has_value()) continue;
    const ULONG bits = static_cast<ULONG>(*status);
    if ((bits & MSGSTATUS_REMOTE_DOWNLOAD) == 0) continue;
    // As the device does once asked: the whole message is there, and nothing is asked any more.
    if (in.attachment != admin::kNoObject) {
      // The data is written before the message's own status changes, so a reader that sees the
      // message complete also finds its payload.
      admin::SetProps(in.attachment, {admin::Prop::Binary(PR_ATTACH_DATA_BIN, in.payload),
                                      admin::Prop::Long(PR_MSG_STATUS, 0)});
    }
    // Bits outside these masks, such as other status flags, keep their value.
    const ULONG complete = bits & ~(kMsgStatusIncompleteMask | MSGSTATUS_REMOTE_DOWNLOAD |
                                    kMsgStatusAttachmentRequested);
    admin::SetProps(in.message, {admin::Prop::Long(PR_MSG_STATUS, static_cast<LONG>(complete))});
  }
}

// Time advances in whole slices, so 500 ms runs as three slices, 600 ms. A request is answered at
// the end of the slice in which it was made.
void ReliabilityFixture::RunFor(DWORD ms) {
  constexpr DWORD kSlice = 200;
  for (DWORD done = 0; done < ms; done += kSlice) {
    Sleep(kSlice);
    CompleteRequestedDownloads();
  }
}

void ReliabilityFixture::ExpectNotLost(const ReceiveCase& c, ObjectId message, bool zerosAllowed) {
  const std::u16string subject = Subject(c);
  const bool delivered = DeliveryCount(subject) > 0;
  // Read once: the engine may still be at work (a failed removal is tried again at the very
  // moment the run ends and the faults are lifted), and a message deleted between two reads
  // would seem to exist without a folder.
  const ObjectId parent = admin::Exists(message) ? admin::ParentOf(message) : 0;
  // Zero stands for a message that no longer exists, which is acceptable only if it was delivered
  // and the reply was 1.
  if (parent == 0) {
    EXPECT_TRUE(c.reply == 1 && delivered) << "message lost";
  } else if (parent != Origin(c)) {
    EXPECT_TRUE(c.reply == 2 && delivered && parent == DeletedItems())
        << "message left its folder without a delivery that moved it";
  }
  // Repeated deliveries are allowed, but each one has to have copied its payload correctly.
  for (const Delivery& d : Deliveries()) {
    if (d.subject != subject) continue;
    EXPECT_TRUE(d.copied);
    const std::string expected = DeliveredPayload(c);
    if (d.payload == expected || !zerosAllowed) {
      EXPECT_EQ(d.payload, expected);
      continue;
    }
    // The sizes must match before the loop indexes both strings; a mismatch leaves the function
    // here.
    ASSERT_EQ(d.payload.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_TRUE(d.payload[i] == expected[i] || d.payload[i] == 0) << "byte " << i;
    }
  }
}

// A message in the right folder does not count until it has been delivered. With reply 0 the
// folder alone would prove nothing, since an untouched message is there too.
bool ReliabilityFixture::InExpectedEndState(const ReceiveCase& c, ObjectId message) const {
  if (DeliveryCount(Subject(c)) == 0) return false;
  switch (c.reply) {
    case 1:
      return !admin::Exists(message);
    case 2:
      return admin::Exists(message) && admin::ParentOf(message) == DeletedItems();
    default:
      return admin::Exists(message) && admin::ParentOf(message) == Origin(c);
  }
}

int ReliabilityFixture::Recover(const ReceiveCase& c, ObjectId message) {
  constexpr int kRounds = 4;
  for (int round = 1; round <= kRounds; ++round) {
    ScheduleMessageSearch(0);
    // Longer than a worker's 30 s property read, so one that waits out its bound still ends within
    // the round.
    RunFor(35000);
    if (InExpectedEndState(c, message)) return round;
  }
  ADD_FAILURE() << "not delivered after the faults: exists " << admin::Exists(message)
                << ", deliveries " << DeliveryCount(Subject(c));
  // Five, one more than the rounds allowed, tells the caller that recovery failed.
  return kRounds + 1;
}

void ReliabilityFixture::EmptyFolders() {
  // Moved messages end up in Deleted Items, so that folder is emptied as well as those where
  // messages start.
  for (ObjectId folder : {Inbox(), Outbox(), DeletedItems(), ServiceFolder()}) {
    for (ObjectId message : admin::Contents(folder)) admin::DeleteObject(message);
  }
}

}  // namespace tarnmail::reliability
