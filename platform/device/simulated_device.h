// The simulated device around the store: a store with the IPM subtree, Inbox, Outbox, Sent
// Items, Deleted Items and "Service E-Mail"; its mail transport (submitted messages leave as
// MIME), its synchronisation (mail for the device comes into the store, partly at first when
// asked to), the synchronisation window "Cradlelink", the state service of version 4, the far
// end, and transient store faults on request.
//
// The device's work runs on two platform threads: "device services" (transport, far end,
// synchronisation, faults) and "device window" (the window's message loop). Both start in
// Start and end in Stop; the store itself outlives them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ce/kernel.h"
#include "platform/ce/sync_signals.h"
#include "platform/device/device_lock.h"
#include "platform/device/device_stats.h"
#include "platform/device/far_end.h"
#include "platform/device/mail_message.h"
#include "platform/device/mail_system.h"
#include "platform/device/mime_reader.h"
#include "platform/mapi/admin.h"

namespace device {

struct DeviceOptions {
  std::string ownAddress = "device@localhost";
  std::string farEndAddress = "echo@localhost";
  // The operating-system version the device reports; 0 keeps the platform's (5.0 unless a
  // test chose another). On version 4 the device also offers the state service.
  DWORD osMajorVersion = 0;
  DWORD osMinorVersion = 0;
  bool serviceFolder = true;  // "Service E-Mail" under the IPM subtree
  // How the transport sends plain text (it falls back to quoted-printable when 8bit cannot
  // carry it).
  TransferEncoding textEncoding = TransferEncoding::k8Bit;
  // The forms the far end answers in, at random; or chosen by subject when chooser is set.
  std::vector<BodyForm> answerForms = {BodyForm::kUtf16, BodyForm::k8Bit, BodyForm::kHtml,
                                       BodyForm::kRawMime};
  AnswerFormChooser chooseAnswerForm;
  double partialShare = 0.0;  // of incoming messages, stored partly at first
  double faultShare = 0.0;    // of the library's store calls, failing once each
  std::uint32_t seed = 1;
  DWORD passInterval = 500;  // between status checks while messages are watched
  DWORD passDuration = 10;   // how long a pass keeps "Synchronizing" at 1
  // The largest message its mail system takes, as it goes on the wire (at most, and by
  // default, what its MIME reader reads: 64 MiB, about 47 MiB of attachment after base64).
  // A larger one is refused with a non-delivery report to a local sender.
  std::size_t maxMessageBytes = kMaxMailBytes;
  // The mail system the device belongs to; unset: the in-process post office and far end
  // (made from farEndAddress, answerForms, chooseAnswerForm and seed).
  MailSystemFactory mailSystem;
  // A send the mail system could not take now is tried again after this many milliseconds,
  // doubled with each failure up to sendRetryMax.
  DWORD sendRetryFirst = 500;
  DWORD sendRetryMax = 30000;
};

struct WireRecord {
  std::string mime;
  std::vector<std::string> to;
};

class SyncService;
class FaultDriver;

class SimulatedDevice {
 public:
  explicit SimulatedDevice(DeviceOptions options = {});
  ~SimulatedDevice();
  SimulatedDevice(const SimulatedDevice&) = delete;
  SimulatedDevice& operator=(const SimulatedDevice&) = delete;

  // Makes the store (unless attach names one) and starts the services; sets the
  // operating-system version. E_FAIL when a thread or the window cannot be made; the mail
  // system's result when it cannot be opened (LastError says why).
  HRESULT Start(mapi::admin::DeviceId attach = 0);
  // Why the last Start failed; empty after a start that worked.
  const std::string& LastError() const { return lastError_; }
  // Ends the services; work still queued is dropped. The store stays.
  void Stop();
  bool Running() const { return running_; }

  mapi::admin::DeviceId Id() const { return id_; }
  const DeviceOptions& Options() const { return options_; }
  DeviceStats Stats() const { return counters_.Snapshot(); }

  // Mail for the device's mailbox, as the server would hand it over.
  void DeliverFromServer(std::string mime);
  void DeliverFromServer(InboundMail mail);
  // As message 0x80D9 to the window does.
  void RequestPass();
  // Applied by the services thread when it next wakes (Idle() is false until then); 0 ends the
  // faults.
  void SetFaultShare(double share);
  void SetPartialShare(double share);
  // The messages the device put on the wire, oldest first (the latest 8 MiB of them).
  std::vector<WireRecord> Wire() const;

  // Where the messages whose subject holds text are: folder, status and flags of each, and
  // how often such a message went over the wire. For reports of what went missing.
  std::string Locate(std::u16string_view text) const;

  // Where the copies of one transport exchange are, by its exact subject: how often the
  // request to the far end and the answer to the device went over the wire, and the store
  // messages carrying the subject in each folder. For a simulator's account of duplicates and
  // of what never arrived.
  struct Census {
    std::size_t requestsOnWire = 0;
    std::size_t answersOnWire = 0;
    std::size_t outbox = 0;
    std::size_t incoming = 0;    // Inbox and "Service E-Mail", the folders the library searches
    std::size_t incomplete = 0;  // of those, still partly on the server
    std::size_t deletedItems = 0;
  };
  Census Count(std::u16string_view subject) const;
  // Where the store message an entry id names lies now.
  enum class Place { kGone, kIncoming, kDeletedItems, kElsewhere };
  Place PlaceOf(const void* entryId, std::size_t size) const;
  // Virtual or real time of the latest contents-table read of the incoming folders; false
  // when the store's call log holds none.
  bool LatestScan(DWORD* time) const;

  // Waits (a platform wait, in slices of 20 ms) until condition holds; false on time-out.
  bool WaitUntil(const std::function<bool()>& condition, DWORD timeout) const;
  // Nothing queued (share changes included), nothing being worked on.
  bool Idle() const;

  // Called by the store's submit hook.
  void OnSubmitted(mapi::admin::ObjectId message);

 private:
  struct Work {
    std::vector<mapi::admin::ObjectId> submitted;
    std::vector<InboundMail> inbound;
    std::vector<std::string> removedOnServer;
    bool pass = false;
    bool stop = false;
    double faultShare = -1.0;
    double partialShare = -1.0;
  };

  static DWORD ServiceThread(void* self);
  static DWORD WindowThread(void* self);
  static LRESULT WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void RunServices();
  // A submitted message rendered once, kept while the mail system has not taken it.
  struct Outgoing {
    mapi::admin::ObjectId message = mapi::admin::kNoObject;
    std::string mime;
    MailMessage mail;
    std::vector<std::string> recipients;
    DWORD retryDelay = 0;
    DWORD dueAt = 0;
  };

  void Transport(mapi::admin::ObjectId message);
  void Hand(Outgoing outgoing);
  void RetrySends();
  DWORD NextRetryIn() const;
  void FinishSent(mapi::admin::ObjectId message);
  void Tap(const std::string& mime, const std::vector<std::string>& to);
  Work TakeWork();

  DeviceOptions options_;
  mapi::admin::DeviceId id_ = 0;
  bool running_ = false;
  bool stateService_ = false;
  std::string lastError_;
  DeviceCounters counters_;

  mutable DeviceLock lock_;  // guards work_, busy_, retrying_ and wire_
  Work work_;
  bool busy_ = false;
  std::size_t retrying_ = 0;  // sends waiting for their retry
  std::deque<WireRecord> wire_;
  std::size_t wireBytes_ = 0;

  HANDLE wake_ = nullptr;
  HANDLE ready_ = nullptr;
  HANDLE serviceThread_ = nullptr;
  HANDLE windowThread_ = nullptr;
  DWORD windowThreadId_ = 0;
  bool windowMade_ = false;

  // Used on the services thread only.
  std::unique_ptr<SyncService> sync_;
  std::unique_ptr<FaultDriver> faults_;
  std::unique_ptr<MailSystem> mail_;  // opened in Start, closed in Stop
  bool mailOpen_ = false;
  std::deque<Outgoing> unsent_;
  std::optional<bool> serviceFolderSync_;  // as last told to the mail system
};

}  // namespace device
