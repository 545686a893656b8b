// The device's synchronisation with its server: mail that arrived for the device becomes
// store messages, some of them only partly at first (the envelope, or everything but the
// attachments), and the rest comes down once the library asks for it (0x00001000 on the
// message or an attachment) and a pass runs. While a pass runs, "Synchronizing" under
// "System\State\Cradlelink" is REG_DWORD 1, and the state service says so too.
//
// Transport messages ("SM:" and ";CN=" in the subject) go to "Service E-Mail" when its
// FolderSyncFlags has bit 0 set, everything else to the Inbox; mail from the server's own
// "Service E-Mail" folder goes to the store's.
//
// The device keeps each message's status in line with what it holds: a write that brings
// back bits of an earlier state (a read-modify-write that raced with a pass) is put right at
// the next check, and a request for parts already down is simply cleared.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/ce/sync_signals.h"
#include "platform/device/device_stats.h"
#include "platform/device/incoming_mail.h"
#include "platform/device/mail_system.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/tags.h"

namespace device {

struct SyncOptions {
  double partialShare = 0.0;  // of imported messages, stored partly at first
  std::uint32_t seed = 1;
  DWORD passDuration = 10;  // milliseconds the flag stays up, as a server round trip
};

class SyncService {
 public:
  // mail: where the rest of a partly delivered message comes from and where removals go.
  SyncService(mapi::admin::DeviceId device, const SyncOptions& options, DeviceCounters* counters,
              MailSystem* mail);

  // Raises the flag, imports the mail, brings down what was asked for, lowers the flag.
  void RunPass(const std::vector<InboundMail>& inbound);
  // The message the mail system delivered as serverRef is gone from the server: it leaves
  // the store too (only a message this service imported and still watches).
  void RemovedOnServer(const std::string& serverRef);
  // Watches a complete message an earlier run imported as serverRef (when it is still one of
  // this store's messages), so that its removal goes to the mail system too.
  void Adopt(const std::string& serverRef, mapi::admin::ObjectId message);
  // Without a pass: puts statuses right; true when a download was asked for.
  bool Check();
  // Messages still watched (imported and not yet removed or moved to the wastebasket).
  bool Watching() const { return !watched_.empty(); }
  void SetPartialShare(double share) { options_.partialShare = share; }

  // The folder a message with this subject goes to.
  mapi::admin::ObjectId FolderFor(std::u16string_view subject) const;
  // Whether "Service E-Mail" exists and has bit 0 of its FolderSyncFlags set.
  bool ServiceFolderSynchronised() const;

 private:
  struct Attachment {
    mapi::admin::ObjectId id = mapi::admin::kNoObject;
    std::optional<std::vector<BYTE>> pending;  // data still on the server
  };
  struct Watched {
    mapi::admin::ObjectId message = mapi::admin::kNoObject;
    std::vector<mapi::admin::Prop> pendingBodies;  // empty when the body is down
    bool bodyPending = false;
    ULONG bodyStatus = 0;
    std::vector<Attachment> attachments;
    bool requestCounted = false;
    std::string serverRef;  // the mail system's name for it, when it keeps one
    bool remote = false;    // the whole message is still on the server (pendingBodies empty)
  };

  void Import(const InboundMail& inbound);
  // Brings down a message held on the server; false when the mail system could not.
  bool FetchRemote(Watched& watched);
  // Serves requests (in a pass) and puts statuses right; true when a request waits.
  bool Serve(Watched& watched, bool inPass);
  static ULONG DesiredStatus(const Watched& watched);
  // Stops watching messages that are gone or in Deleted Items.
  void ForgetRemoved();
  void SetFlag(bool synchronizing);

  mapi::admin::DeviceId device_;
  SyncOptions options_;
  DeviceCounters* counters_;
  MailSystem* mail_;
  std::mt19937 random_;
  std::vector<Watched> watched_;
};

}  // namespace device
