// ReliabilityFixture: a store with "Service E-Mail", the virtual clock, the library attached
// and the listener registry built, the transport closed. A sweep opens and closes the
// transport around every attempt, so each attempt starts from the same store state and its
// leaks show against the closed-transport baseline. Incoming transport messages for the key
// "k" are put in from the device side and completed, as the device would, whenever the
// library asks for their download.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/ce/testing.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/msg_status.h"
#include "tarnmail.h"
#include "tests/reliability/scripted_listener.h"
#include "tests/support/store_fixture.h"

namespace tarnmail::reliability {

namespace admin = mapi::admin;
using ObjectId = admin::ObjectId;

inline constexpr char kStartMarker[] = "#043f945bde8c4c49a0cbe15d35abf0a4#";
inline constexpr char kEndMarker[] = "#160d219e19fc456d87b41d34e93ddd35#";

std::u16string U16(const std::string& text);

// Store objects and buffers alive at one moment.
struct Baseline {
  long objects = 0;
  long buffers = 0;
};
Baseline TakeBaseline();

// Which allocations a sweep fails: the library's own (RuntimeAllocate, WideDuplicate) or the
// store's (MAPIAllocateBuffer and every buffer the store hands out).
enum class AllocationSource { kLibrary, kStore };
const char* SourceName(AllocationSource source);

// Allocation n of the source fails from construction on, once or persistently; Disarm ends
// it and says how many allocations were made to fail.
class AllocationFault {
 public:
  AllocationFault(AllocationSource source, std::size_t n, bool persistent);
  ~AllocationFault() { Disarm(); }
  std::size_t Disarm();

 private:
  AllocationSource source_;
  admin::FaultId fault_ = 0;
  bool armed_ = true;
  std::size_t hits_ = 0;
};

// How an incoming transport message arrives and what its listener answers.
enum class Arrival {
  kBodyNewMail,        // complete, plain body, new-mail notification into the Inbox
  kAttachmentNewMail,  // complete, "message.dat", new-mail notification into the Inbox
  kPartialAttachment,  // partial until its download is requested, new-mail into the Inbox
  kFoundBySearch,      // complete, plain body, silent, in "Service E-Mail"; a search finds it
};
struct ReceiveCase {
  const char* name;
  Arrival arrival;
  int32_t reply;  // the DeliveryCallback's answer
};
inline void PrintTo(const ReceiveCase& c, std::ostream* os) {
  *os << c.name;
}

class ReliabilityFixture : public tarnmail::testing::StoreFixture {
 public:
  admin::DeviceOptions Options() const override;
  bool OpenOnSetUp() const override { return false; }
  void SetUp() override;
  void TearDown() override;

  using StoreFixture::AddMessage;
  using StoreFixture::DeletedItems;
  using StoreFixture::Folder;
  using StoreFixture::Inbox;
  using StoreFixture::Outbox;

  // The transport around one attempt.
  void Open();
  void Close();
  ListenerHandle Listen();
  // Closes the transport, unregisters the listener and expects the store's objects and
  // buffers back at baseline.
  void EndAttempt(ListenerHandle listener, const Baseline& baseline);

  ObjectId ServiceFolder() const;

  // Puts the case's message in (and for kFoundBySearch schedules a search). Every message
  // gets a subject of its own; Subject answers the latest one.
  // beforeArrival runs with the new message (and its attachment, or kNoObject) in the store
  // before anything is notified or searched.
  ObjectId PutIncoming(const ReceiveCase& c,
                       const std::function<void(ObjectId, ObjectId)>& beforeArrival = nullptr);
  std::u16string Subject(const ReceiveCase& c) const;
  static std::string Payload(const ReceiveCase& c);
  // A body payload is handed over with its markers.
  static std::string DeliveredPayload(const ReceiveCase& c);
  ObjectId Origin(const ReceiveCase& c) const;
  // Lets the engine run for ms of virtual time, completing requested downloads meanwhile.
  void RunFor(DWORD ms);
  // While faults may still act: the message is delivered or still in the store, and it has
  // left its folder only after a delivery that answered 1 or 2. With zerosAllowed (a stream
  // that read short) a payload byte may be 0 instead of what was put in, but nothing else.
  void ExpectNotLost(const ReceiveCase& c, ObjectId message, bool zerosAllowed = false);
  // Delivered, and removed, moved or kept as its answer says.
  bool InExpectedEndState(const ReceiveCase& c, ObjectId message) const;
  // After the faults: searches until the message is delivered (and removed or moved as its
  // answer says), at most a few rounds; expects the end state. The rounds it took.
  int Recover(const ReceiveCase& c, ObjectId message);
  // Removes what an attempt left in the store's folders.
  void EmptyFolders();

 private:
  // What the device holds of each incoming message, to complete it when asked.
  struct IncomingCopy {
    ObjectId message;
    ObjectId attachment;  // kNoObject for a body message
    std::string payload;
  };
  void CompleteRequestedDownloads();

  std::vector<IncomingCopy> incoming_;
  unsigned serial_ = 0;
};

// What the sweeps send: a framed payload for a body, and bytes with a zero among them for an
// attachment.
inline const std::u16string kBody =
    u"#043f945bde8c4c49a0cbe15d35abf0a4#hi#160d219e19fc456d87b41d34e93ddd35#";
inline const std::vector<BYTE> kData = {1, 2, 3, 0, 5, 6};

// What one run of a sweep's path leaves for its check.
struct Attempt {
  HRESULT hr = S_OK;
  ListenerHandle listener = nullptr;
  ObjectId message = admin::kNoObject;
  std::vector<BYTE> entryId;
};
using Step = void (*)(ReliabilityFixture&, Attempt&);

}  // namespace tarnmail::reliability
