#include "content/attachment_payload.h"

#include <cstddef>

#include "content/property_stream.h"
#include "platform/mapi/msg_status.h"
#include "platform/mapi/tags.h"
#include "store/prop_access.h"
#include "store/row_set.h"
#include "store/store_buffer.h"
#include "store/store_ref.h"

namespace tarnmail {
namespace {

constexpr ULONG kNoAttachmentNumber = 0xFFFFFFFFu;
const SizedPropTagArray<3> kAttachmentColumns = {
    3, {PR_ATTACH_NUM, PR_ATTACH_SIZE, PR_ATTACH_FILENAME_W}};

// PR_MSG_STATUS of the object; a store success without the value counts as status 0.
HRESULT ReadStatus(IMAPIProp* object, ULONG* status) {
  static const SizedPropTagArray<1> kStatusTag = {1, {PR_MSG_STATUS}};
  StoreBuffer<> value;
  ULONG count = 0;
  const HRESULT hr = ReadProps(object, kStatusTag.get(), &count, value.Receive(), kNoRetryBound);
  *status = SUCCEEDED(hr) && count > 0 ? static_cast<ULONG>(value->Value.l) : 0;
  return hr;
}

HRESULT WriteStatus(IMAPIProp* object, ULONG status) {
  SPropValue value = {};
  value.ulPropTag = PR_MSG_STATUS;
  value.Value.l = static_cast<LONG>(status);
  return WriteProps(object, 1, &value);
}

// The first attachment, when it is the payload's: opened, else E_FAIL (or the store's result).
HRESULT OpenPayloadAttachment(IMessage* message, const SRow& row, IAttach** attachment) {
  bool haveNumber = false;
  ULONG number = kNoAttachmentNumber;
  const WCHAR* name = nullptr;
  for (ULONG i = 0; i < row.cValues && row.lpProps != nullptr; ++i) {
    const SPropValue& value = row.lpProps[i];
    if (value.ulPropTag == PR_ATTACH_NUM) {
      haveNumber = true;
      number = value.Value.ul;
    } else if (value.ulPropTag == PR_ATTACH_FILENAME_W) {
      name = value.Value.lpszW;
    }
  }
  if (!haveNumber || number == kNoAttachmentNumber || name == nullptr) return E_FAIL;
  if (!IsPayloadAttachmentName(name)) return E_FAIL;
  return message->OpenAttach(number, nullptr, MAPI_MODIFY, attachment);
}

constexpr bool LowerCaseAscii(const WCHAR* text) {
  for (; *text != 0; ++text) {
    if (*text >= 0x80 || (*text >= u'A' && *text <= u'Z')) return false;
  }
  return true;
}
static_assert(LowerCaseAscii(PayloadAttachmentName));

}  // namespace

BOOL IsPayloadAttachmentName(const WCHAR* name) {
  if (name == nullptr) return FALSE;
  // The folding turns only A-Z and Latin-1 capitals into other characters, A-Z into a-z and
  // the capitals into characters beyond ASCII. So a lower-case letter of the name is matched by
  // itself and its capital (the two differ in bit 0x20 alone), any other character only by
  // itself.
  for (std::size_t i = 0;; ++i) {
    const WCHAR wanted = PayloadAttachmentName[i];
    const bool letter = wanted >= u'a' && wanted <= u'z';
    const WCHAR got = letter ? static_cast<WCHAR>(name[i] | 0x20) : name[i];
    if (got != wanted) return FALSE;
    if (wanted == 0) return TRUE;
  }
}

HRESULT ExtractAttachmentPayload(IMessage* message, PayloadSpan* span) {
  if (span == nullptr) return E_POINTER;
  *span = PayloadSpan{nullptr, 0, 0};
  if (message == nullptr) return E_FAIL;

  // Released backwards: the attachment, the rows, the table.
  StoreRef<IMAPITable> table;
  HRESULT hr = message->GetAttachmentTable(MAPI_UNICODE, table.Receive());
  if (FAILED(hr) || !table) return hr;
  RowSet rows;
  hr = table->SetColumns(kAttachmentColumns.get(), 0);
  if (SUCCEEDED(hr)) hr = table->QueryRows(1, 0, rows.Receive());
  if (SUCCEEDED(hr) && rows && rows->cRows != 0) {
    StoreRef<IAttach> attachment;
    hr = OpenPayloadAttachment(message, rows->aRow[0], attachment.Receive());
    if (SUCCEEDED(hr) && attachment) {
      BYTE* buffer = nullptr;
      ULONG size = 0;
      hr = ReadPropertyStream(attachment.get(), PR_ATTACH_DATA_BIN, &buffer, &size);
      if (FAILED(hr)) {
        // Not on the device yet: ask for it; the delivery comes back for it later.
        MarkPayloadForDownload(message, attachment.get());
      } else if (buffer != nullptr) {
        *span = PayloadSpan{buffer, 0, size};
      }
    }
  }
  return hr;
}

HRESULT MarkPayloadForDownload(IMessage* message, IAttach* attachment) {
  if (message == nullptr || attachment == nullptr) return E_FAIL;
  ULONG attachmentStatus = 0;
  ULONG messageStatus = 0;
  HRESULT hr = ReadStatus(attachment, &attachmentStatus);
  if (FAILED(hr)) return hr;
  hr = ReadStatus(message, &messageStatus);
  if (FAILED(hr)) return hr;
  hr = WriteStatus(attachment,
                   (attachmentStatus & ~kMsgStatusAttachmentPending) | MSGSTATUS_REMOTE_DOWNLOAD);
  if (FAILED(hr)) return hr;
  return WriteStatus(message, messageStatus | kMessageDownloadBits);
}

}  // namespace tarnmail
