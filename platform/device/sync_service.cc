/*
 * Turns inbound mail into store messages, then follows each one in watched_ until it is deleted or
 * moved to Deleted Items. A pass raises the synchronising flag, imports new mail, drops removed
 * messages and hands over the parts that were asked for. Between passes, Check corrects statuses
 * and reports a waiting request by returning true, so its caller has to start a pass to satisfy
 * it. What is still held back lives in the watched entries, and the status bits in the store are
 * derived from them.
 */
#include "platform/device/sync_service.h"

#include "platform/ce/kernel.h"
#include "platform/ce/registry_admin.h"
#include "platform/device/mime_reader.h"
#include "platform/device/state_service.h"
#include "platform/mapi/msg_status.h"

namespace device {
namespace admin = mapi::admin;

SyncService::SyncService(admin::DeviceId device, const SyncOptions& options,
                         DeviceCounters* counters, MailSystem* mail)
    : device_(device), options_(options), counters_(counters), mail_(mail), random_(options.seed) {
  // Both signals start at 0, whatever value an earlier service left in the registry.
  SetFlag(false);
}

void SyncService::SetFlag(bool synchronizing) {
  ce::admin::RegistrySetDword(kSyncStateKey, kSyncStateValue, synchronizing ? 1 : 0);
  SetSynchronizingState(synchronizing);
}

namespace {

admin::ObjectId ServiceFolderOf(admin::DeviceId device) {
  return admin::FindFolder(admin::SpecialFolder(device, admin::Special::kIpmSubtree),
                           kServiceFolderName);
}

}  // namespace

// A missing folder, an unknown property name and an unset property all count as not synchronised,
// which sends transport mail to the Inbox.
bool SyncService::ServiceFolderSynchronised() const {
  const admin::ObjectId service = ServiceFolderOf(device_);
  const ULONG id = admin::NamedPropId(device_, PS_MAPI, u"WavePost:FolderSyncFlags");
  if (service == admin::kNoObject || id == 0) return false;
  const std::optional<LONG> flags = admin::GetLong(service, PROP_TAG(PT_LONG, id));
  return flags && (*flags & 1);
}

admin::ObjectId SyncService::FolderFor(std::u16string_view subject) const {
  const admin::ObjectId inbox = admin::SpecialFolder(device_, admin::Special::kInbox);
  if (!IsTransportSubject(subject) || !ServiceFolderSynchronised()) return inbox;
  return ServiceFolderOf(device_);
}

void SyncService::RunPass(const std::vector<InboundMail>& inbound) {
  ++counters_->passes;
  SetFlag(true);
  // The wait comes while the flag is up, so that it can be seen at 1 for at least passDuration
  // milliseconds even when there is nothing to import.
  if (options_.passDuration > 0) Sleep(options_.passDuration);
  for (const InboundMail& mail : inbound) Import(mail);
  // Removed messages leave the list before Serve reads and writes the statuses of those that
  // remain.
  ForgetRemoved();
  for (Watched& watched : watched_) Serve(watched, true);
  SetFlag(false);
}

bool SyncService::Check() {
  ForgetRemoved();
  bool requested = false;
  // Serve stands left of the ||, so it runs for each message; the other way round, the first
  // request found would keep later messages from being checked.
  for (Watched& watched : watched_) requested = Serve(watched, false) || requested;
  return requested;
}

void SyncService::ForgetRemoved() {
  const admin::ObjectId deletedItems = admin::SpecialFolder(device_, admin::Special::kDeletedItems);
  // A deleted message is reported to the mail system with false, one moved to Deleted Items with
  // true. The parent is looked up only while the message exists.
  std::erase_if(watched_, [this, deletedItems](const Watched& watched) {
    const bool deleted = !admin::Exists(watched.message);
    const bool moved = !deleted && admin::ParentOf(watched.message) == deletedItems;
    if ((deleted || moved) && !watched.serverRef.empty() && mail_ != nullptr) {
      mail_->Remove(watched.serverRef, moved);
    }
    return deleted || moved;
  });
}

// The entry is erased here without a call to Remove, as the server has already dropped the mail.
// Left in the list, it would be reported back by the next ForgetRemoved.
void SyncService::RemovedOnServer(const std::string& serverRef) {
  std::erase_if(watched_, [&serverRef](const Watched& watched) {
    if (serverRef.empty() || watched.serverRef != serverRef) return false;
    if (admin::Exists(watched.message)) admin::DeleteObject(watched.message);
    return true;
  });
}

void SyncService::Adopt(const std::string& serverRef, admin::ObjectId message) {
  if (serverRef.empty() || admin::KindOf(message) != admin::ObjectKind::kMessage ||
      admin::DeviceOf(message) != device_) {
    return;
  }
  // A second entry for the same message or reference would report its removal twice.
  for (const Watched& watched : watched_) {
    if (watched.message == message || watched.serverRef == serverRef) return;
  }
  Watched watched;
  watched.message = message;
  watched.serverRef = serverRef;
  // The body form is read back from the store, as there is no import plan to take it from. Nothing
  // is marked pending, so DesiredStatus yields just these bits.
  watched.bodyStatus = static_cast<ULONG>(admin::GetLong(message, PR_MSG_STATUS).value_or(0)) &
                       (kMsgStatusRawMime | kMsgStatusPlainBody | kMsgStatusHtmlBody);
  watched_.push_back(std::move(watched));
}

// Mail that cannot be parsed is still stored, by way of PlanUnreadable. The order matters: the
// status is computed after the attachments are tracked, and the new-mail event comes last, when
// the entry is complete and watched.
void SyncService::Import(const InboundMail& inbound) {
  ++counters_->received;
  const std::string& mime = inbound.mime;
  MailMessage mail;
  std::string error;
  ImportPlan plan;
  if (ReadMime(mime, &mail, &error)) {
    plan = PlanImport(mail, mime);
  } else {
    ++counters_->unreadable;
    plan = PlanUnreadable(mime);
  }

  Watched watched;
  watched.serverRef = inbound.serverRef;
  watched.bodyStatus = plan.bodyStatus;
  // A message the server sent only partly waits there for the rest: the envelope only.
  watched.remote = inbound.partial && mail_ != nullptr;
  if (watched.remote) {
    plan.bodies.clear();
    plan.attachments.clear();
  }
  // The random number is drawn only when the mail is not remote and the share is above 0, so these
  // settings also change the sequence a seed gives. With a share of 0.25, draws below 0.25 make a
  // message partial.
  const bool partial = watched.remote || (options_.partialShare > 0.0 &&
                                          std::uniform_real_distribution<double>(
                                              0.0, 1.0)(random_) < options_.partialShare);
  // Partly down: the envelope only, or (with attachments) everything but them.
  const bool attachmentsOnly = partial && !plan.attachments.empty() && random_() % 2 == 0;
  watched.bodyPending = partial && !attachmentsOnly;

  admin::MessageSpec contents;
  contents.props = plan.envelope;
  contents.recipients = plan.recipients;
  if (watched.bodyPending) {
    watched.pendingBodies = plan.bodies;
  } else {
    contents.props.insert(contents.props.end(), plan.bodies.begin(), plan.bodies.end());
  }
  // Each specification is copied because its data may be moved out. The reset is needed as well: a
  // moved-from optional still holds a value, and the store would get an empty attachment instead
  // of one without data.
  for (admin::AttachmentSpec attachment : plan.attachments) {
    Attachment tracked;
    if (partial) {
      tracked.pending = std::move(attachment.data);
      attachment.data.reset();
      attachment.status = kMsgStatusAttachmentPending;
    }
    contents.attachments.push_back(std::move(attachment));
    watched.attachments.push_back(std::move(tracked));
  }
  contents.props.push_back(
      admin::Prop::Long(PR_MSG_STATUS, static_cast<LONG>(DesiredStatus(watched))));

  // Mail from the server's service folder goes to the store's folder whatever its sync flags say;
  // if that folder is missing, the subject decides.
  admin::ObjectId folder = inbound.serviceFolder ? ServiceFolderOf(device_) : admin::kNoObject;
  if (folder == admin::kNoObject) folder = FolderFor(plan.subject);
  // The attachments' ids are known before anyone hears of the message.
  watched.message = admin::AddMessage(folder, contents, admin::Arrival::kSilent);
  // A message the store refused is neither counted as imported, reported as stored nor watched.
  if (watched.message == admin::kNoObject) return;
  // Pairing by index relies on the store listing attachments in the order they were given.
  const std::vector<admin::ObjectId> attachments = admin::Attachments(watched.message);
  for (std::size_t i = 0; i < watched.attachments.size() && i < attachments.size(); ++i) {
    watched.attachments[i].id = attachments[i];
  }
  ++counters_->imported;
  if (partial) ++counters_->partial;
  if (!watched.serverRef.empty() && mail_ != nullptr)
    mail_->Stored(watched.serverRef, watched.message);
  watched_.push_back(std::move(watched));
  admin::RaiseEvents(device_, {admin::EventFor(watched_.back().message, fnevNewMail)});
}

// A pending body hides the body-form bits: with body and attachment both pending the result is
// headers-only plus attachments-pending, and once the body is down it is bodyStatus plus
// attachments-pending.
ULONG SyncService::DesiredStatus(const Watched& watched) {
  bool attachmentsPending = false;
  for (const Attachment& attachment : watched.attachments) {
    attachmentsPending = attachmentsPending || attachment.pending.has_value();
  }
  ULONG status = watched.bodyPending ? kMsgStatusHeadersOnly : watched.bodyStatus;
  if (attachmentsPending) status |= kMsgStatusAttachmentsPending;
  return status;
}

// Needs mail_ to be set, which holds because Import marks an entry remote only then. On failure
// nothing has changed, so the call can be repeated. The fetched attachments are stored whole and
// therefore not tracked in the entry.
bool SyncService::FetchRemote(Watched& watched) {
  const std::optional<std::string> whole = mail_->FetchRest(watched.serverRef);
  if (!whole) return false;
  MailMessage mail;
  std::string error;
  ImportPlan plan;
  if (ReadMime(*whole, &mail, &error)) {
    plan = PlanImport(mail, *whole);
  } else {
    ++counters_->unreadable;
    plan = PlanUnreadable(*whole);
  }
  admin::SetProps(watched.message, plan.bodies);
  for (const admin::AttachmentSpec& attachment : plan.attachments) {
    admin::AddAttachment(watched.message, attachment);
  }
  watched.bodyStatus = plan.bodyStatus;
  watched.bodyPending = false;
  watched.remote = false;
  ++counters_->downloadsCompleted;
  return true;
}

bool SyncService::Serve(Watched& watched, bool inPass) {
  const ULONG status =
      static_cast<ULONG>(admin::GetLong(watched.message, PR_MSG_STATUS).value_or(0));
  const bool messageAsked = (status & MSGSTATUS_REMOTE_DOWNLOAD) != 0;
  bool anyPending = watched.bodyPending;
  bool attachmentAsked = false;
  for (const Attachment& attachment : watched.attachments) {
    anyPending = anyPending || attachment.pending.has_value();
    const ULONG a = static_cast<ULONG>(admin::GetLong(attachment.id, PR_MSG_STATUS).value_or(0));
    attachmentAsked = attachmentAsked || (a & MSGSTATUS_REMOTE_DOWNLOAD) != 0;
  }
  const bool asked = messageAsked || attachmentAsked;
  // A request with nothing left to bring down is not served; it falls through to the status
  // correction below.
  const bool served = asked && anyPending;
  // Leaving before any status is written keeps the request bit in place for the pass.
  if (served && !inPass) return true;

  if (served) {
    // Counted once per message, however many attachments are asked for or fetches repeated.
    if (!watched.requestCounted) ++counters_->downloadsRequested;
    watched.requestCounted = true;
    // A request on the message brings the whole message; one on an attachment, that one.
    if (messageAsked && watched.remote) {
      // Not to be had now (the server is away): the request stays as it is, for the next
      // pass, and the status is left alone so that it is not taken back.
      if (!FetchRemote(watched)) return true;
    } else if (messageAsked && watched.bodyPending) {
      admin::SetProps(watched.message, watched.pendingBodies);
      watched.pendingBodies.clear();
      watched.bodyPending = false;
      ++counters_->downloadsCompleted;
    }
    for (Attachment& attachment : watched.attachments) {
      if (!attachment.pending) continue;
      const ULONG a = static_cast<ULONG>(admin::GetLong(attachment.id, PR_MSG_STATUS).value_or(0));
      // Without a request on the message, attachments nobody asked for stay pending.
      if (!messageAsked && (a & MSGSTATUS_REMOTE_DOWNLOAD) == 0) continue;
      admin::SetProps(attachment.id,
                      {admin::Prop::Binary(PR_ATTACH_DATA_BIN, *attachment.pending)});
      attachment.pending.reset();
      ++counters_->downloadsCompleted;
    }
  }

  bool repaired = false;
  for (const Attachment& attachment : watched.attachments) {
    const ULONG a = static_cast<ULONG>(admin::GetLong(attachment.id, PR_MSG_STATUS).value_or(0));
    // After a download the pending and request bits are both set while want is 0, so both are
    // cleared and the attachment's other bits kept. One still pending without a request already
    // matches and isn't written.
    const ULONG want = attachment.pending ? kMsgStatusAttachmentPending : 0;
    const ULONG mask = kMsgStatusAttachmentPending | MSGSTATUS_REMOTE_DOWNLOAD;
    if ((a & mask) != want) {
      admin::SetProps(attachment.id,
                      {admin::Prop::Long(PR_MSG_STATUS, static_cast<LONG>((a & ~mask) | want))});
      // Status changes that follow a download are expected; only those made without one count as
      // repairs, at most one per call.
      repaired = repaired || !served;
    }
  }
  // Read afresh, since the steps above may have written to the message.
  const ULONG current =
      static_cast<ULONG>(admin::GetLong(watched.message, PR_MSG_STATUS).value_or(0));
  const ULONG want = DesiredStatus(watched);
  if ((current & kStatusManagedMask) != want) {
    admin::SetProps(watched.message,
                    {admin::Prop::Long(PR_MSG_STATUS,
                                       static_cast<LONG>((current & ~kStatusManagedMask) | want))});
    repaired = repaired || !served;
  }
  if (repaired) ++counters_->repairs;
  return false;
}

}  // namespace device
