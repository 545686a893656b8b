// The seam between the device and the mail system it belongs to. The device hands submitted
// messages to the mail system as MIME, takes incoming mail from it, asks it for the rest of
// a message it holds only partly, and tells it when a message the mail system brought was
// removed from the store. The in-process post office with its far end is one mail system
// (LocalMailSystem, the default); a real mail server reached by SMTP and IMAP is another.
//
// The device calls Open and Close on the thread that starts and stops it, and every other
// method on its services thread. A mail system may call the host's functions from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/device/device_stats.h"
#include "platform/device/mail_message.h"
#include "platform/mapi/admin.h"

namespace device {

// One incoming message as the mail system hands it over.
struct InboundMail {
  std::string mime;  // the whole message, or its start when partial
  // The mail system's own name for the message, given back in FetchRest, Stored and Remove;
  // empty when the mail system keeps no track of what it delivered.
  std::string serverRef;
  // Only the header and the start of the body came; FetchRest brings the whole message.
  bool partial = false;
  // From the server's own "Service E-Mail" folder: it goes to the store's folder of that
  // name, whatever its subject (the store's Inbox when the store has no such folder).
  bool serviceFolder = false;
};

// What the device offers its mail system.
struct MailSystemHost {
  mapi::admin::DeviceId device = 0;
  std::string ownAddress;
  DeviceCounters* counters = nullptr;
  // Queues mail for the device's next synchronisation pass.
  std::function<void(InboundMail mail)> deliver;
  // A message the mail system delivered is gone from the server: the store loses it too.
  std::function<void(const std::string& serverRef)> removedOnServer;
  // Sees every message put on the wire with the addresses it goes to.
  std::function<void(const std::string& mime, const std::vector<std::string>& to)> tap;
};

enum class SendResult {
  kAccepted,  // the mail system took the message: it leaves the Outbox
  kRetry,     // not now (refused or failed transfer): it stays in the Outbox and is tried again
};

class MailSystem {
 public:
  virtual ~MailSystem() = default;

  // Connects and checks the account. A failure (wrong password, server unreachable, login
  // refused) makes the device's start fail with this result, *error saying why.
  virtual HRESULT Open(const MailSystemHost& host, std::string* error) = 0;
  // Ends every connection and thread; nothing is called on the host after it returns.
  virtual void Close() = 0;

  // The Message-ID for the next submitted message, with its angle brackets.
  virtual std::string NextMessageId() = 0;
  virtual SendResult Send(const std::string& mime, const MailMessage& mail,
                          const std::vector<std::string>& recipients) = 0;
  // The whole of a message delivered partly; nothing when it cannot be had now (asked again
  // at the next pass).
  virtual std::optional<std::string> FetchRest(const std::string& serverRef) = 0;
  // The message delivered as serverRef became this store entry.
  virtual void Stored(const std::string& serverRef, mapi::admin::ObjectId entry) = 0;
  // A message delivered as serverRef left the store: deleted, or moved to Deleted Items.
  virtual void Remove(const std::string& serverRef, bool movedToDeletedItems) = 0;
  // What an earlier run of the device on this store put there and the mail system still
  // tracks: asked once after Open, so that removals of those messages reach it as well.
  virtual std::vector<std::pair<std::string, mapi::admin::ObjectId>> Known() { return {}; }
  // Whether the store's "Service E-Mail" folder is to be synchronised (bit 0 of its
  // FolderSyncFlags): told once after Open and again whenever that changes. A mail system
  // with a server folder of that name brings its mail only while it is set.
  virtual void SyncServiceFolder(bool) {}
};

using MailSystemFactory = std::function<std::unique_ptr<MailSystem>()>;

}  // namespace device
