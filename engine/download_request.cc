/*
 * Asks the device for the missing rest of a message by writing status bits, first on the message
 * and then on its first attachment. The message step hands the status it read or wrote to the
 * attachment step, which builds a second write on the message from it, so the order matters. A
 * step that fails ends the sequence, and its result goes back to the caller.
 */
#include "engine/download_request.h"

#include "platform/mapi/msg_status.h"
#include "platform/mapi/tags.h"
#include "store/prop_access.h"
#include "store/row_set.h"
#include "store/store_buffer.h"
#include "store/store_ref.h"

namespace tarnmail {
namespace {

enum AttachColumn : ULONG { kColAttachNum, kColAttachStatus, kColAttachSize };
// Same order as AttachColumn: a row's values come back in the order of the columns set, and the
// enum indexes them.
const SizedPropTagArray<3> kAttachColumns = {3, {PR_ATTACH_NUM, PR_MSG_STATUS, PR_ATTACH_SIZE}};

SPropValue StatusValue(ULONG status) {
  SPropValue value{};
  value.ulPropTag = PR_MSG_STATUS;
  value.Value.ul = status;
  return value;
}

}  // namespace

bool NeedsDownloadRequest(ULONG status) {
  return (status & MSGSTATUS_REMOTE_DOWNLOAD) == 0 ||
         ((status & kMsgStatusAttachmentsPending) != 0 &&
          (status & kMsgStatusAttachmentRequested) == 0);
}

HRESULT RequestFullDownload(IMessage* message) {
  ULONG status = 0;
  const HRESULT hr = RequestMessageDownload(message, &status);
  if (FAILED(hr)) return hr;
  if (HasAttachment(message)) return RequestAttachmentDownload(message, status);
  return hr;
}

HRESULT RequestMessageDownload(IMessage* message, ULONG* status) {
  static const SizedPropTagArray<1> kStatusTag = {1, {PR_MSG_STATUS}};
  *status = 0;
  ULONG count = 0;
  StoreBuffer<> values;
  HRESULT hr = message->GetProps(kStatusTag.get(), MAPI_UNICODE, &count, values.Receive());
  // Without a status value nothing is known: a success here would let the attachment request
  // write its bit over a status of 0, and an error value written back would turn the error
  // code into status bits. Either way nothing is written and the request fails.
  if (FAILED(hr) || !values || count == 0 || values[0].ulPropTag != PR_MSG_STATUS) {
    return FAILED(hr) ? hr : E_FAIL;
  }
  ULONG current = values[0].Value.ul;
  if ((current & kMsgStatusIncompleteMask) != 0) {
    // The other status bits are carried over, since the write replaces the whole value.
    current = (current & ~kMsgStatusAttachmentPending) | MSGSTATUS_REMOTE_DOWNLOAD;
    const SPropValue request = StatusValue(current);
    hr = WriteProps(message, 1, &request);
  }
  *status = current;
  return hr;
}

HRESULT RequestAttachmentDownload(IMessage* message, ULONG messageStatus) {
  // Released backwards: the attachment, the rows, the table.
  StoreRef<IMAPITable> table;
  HRESULT hr = message->GetAttachmentTable(MAPI_UNICODE, table.Receive());
  if (FAILED(hr) || !table) return hr;
  hr = table->SetColumns(kAttachColumns.get(), 0);
  if (FAILED(hr)) return hr;

  RowSet rows;
  StoreRef<IAttach> attachment;
  hr = table->QueryRows(1, 0, rows.Receive());
  // A table without rows leaves hr a success, and nothing is written.
  if (SUCCEEDED(hr) && rows && rows->cRows > 0) {
    SRow& row = rows->aRow[0];
    if (row.lpProps == nullptr || row.cValues < kAttachColumns.cValues ||
        row.lpProps[kColAttachNum].ulPropTag != PR_ATTACH_NUM) {
      hr = E_FAIL;
    } else {
      SPropValue& attachStatus = row.lpProps[kColAttachStatus];
      // A column the row lacks holds an error code, which must not be read as status bits. With 0
      // instead, a known size makes the attachment count as complete and it is left alone; without
      // a size it is requested.
      if (attachStatus.ulPropTag != PR_MSG_STATUS) attachStatus = StatusValue(0);
      ULONG a = attachStatus.Value.ul;
      const bool complete = (a & kMsgStatusIncompleteMask) == 0 &&
                            row.lpProps[kColAttachSize].ulPropTag == PR_ATTACH_SIZE;
      if ((a & MSGSTATUS_REMOTE_DOWNLOAD) == 0 && !complete) {
        a = (a & ~kMsgStatusAttachmentPending) | MSGSTATUS_REMOTE_DOWNLOAD;
        hr = message->OpenAttach(row.lpProps[kColAttachNum].Value.ul, nullptr, MAPI_MODIFY,
                                 attachment.Receive());
        if (SUCCEEDED(hr) && attachment) {
          const SPropValue request = StatusValue(a);
          hr = WriteProps(attachment.get(), 1, &request);
          if (SUCCEEDED(hr)) {
            // Written only after the attachment's own request succeeded, so a failure before this
            // leaves the message without the bit and NeedsDownloadRequest can still ask for
            // another try. messageStatus must be the message's current value, or this write would
            // drop the request bit set earlier.
            const SPropValue requested = StatusValue(messageStatus | kMsgStatusAttachmentRequested);
            hr = WriteProps(message, 1, &requested);
          }
        }
      }
    }
  }
  return hr;
}

}  // namespace tarnmail
