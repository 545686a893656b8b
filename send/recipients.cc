/*
 * Turns a semicolon-separated address text into a MAPI address list and hands it to the store in
 * one call. A first pass bounds the number of entries, so that one allocation can hold the list,
 * the property values and the copied addresses, in that order. A second pass fills these areas
 * with pointers into the same block, which must therefore outlive the store call.
 */
#include "send/recipients.h"

#include <cstdint>
#include <cstring>

#include "platform/ce/runtime.h"
#include "platform/mapi/tags.h"
#include "store/store_buffer.h"
#include "store/store_writes.h"

namespace tarnmail {
namespace {

constexpr ULONG kValuesPerRecipient = 3;
const WCHAR kSmtp[] = u"SMTP";

}  // namespace

HRESULT AddRecipients(IMessage* message, const WCHAR* recipients) {
  if (message == nullptr || recipients == nullptr) return E_FAIL;

  // N is an upper bound on the entries: one more than the separators (none for no text).
  const std::size_t length = WideLength(recipients);
  std::size_t bound = 0;
  if (length != 0) {
    bound = 1;
    for (std::size_t i = 0; i < length; ++i) bound += recipients[i] == u';' ? 1 : 0;
  }
  // Each copied address takes its characters plus a terminator: "a;b" has length 3 and bound 2,
  // giving capacity 8, of which the two entries use 4.
  const std::size_t capacity = bound + length + 3;  // text area, in characters
  const std::uint64_t listBytes = CbADRLIST(static_cast<ULONG>(bound));
  const std::uint64_t valueBytes = std::uint64_t{kValuesPerRecipient} * bound * sizeof(SPropValue);
  const std::uint64_t blockBytes = listBytes + valueBytes + std::uint64_t{capacity} * sizeof(WCHAR);
  // A text too long for one store block cannot be addressed.
  if (blockBytes > 0xFFFFFFFFu) return E_OUTOFMEMORY;

  void* allocated = nullptr;
  if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(blockBytes), &allocated)) ||
      allocated == nullptr) {
    return E_OUTOFMEMORY;
  }
  const StoreBuffer<BYTE> block(static_cast<BYTE*>(allocated));
  // Zeroing also starts cEntries at 0, which the loop uses both as index and as running count.
  std::memset(block.get(), 0, static_cast<std::size_t>(blockBytes));
  auto* list = reinterpret_cast<ADRLIST*>(block.get());
  auto* values = reinterpret_cast<SPropValue*>(block.get() + listBytes);
  auto* text = reinterpret_cast<WCHAR*>(block.get() + listBytes + valueBytes);

  HRESULT hr = S_OK;
  std::size_t used = 0;  // characters of the text area taken
  std::size_t pos = 0;
  while (pos < length) {
    while (pos < length && recipients[pos] == u' ') ++pos;
    if (pos == length) break;
    std::size_t stop = pos;
    while (stop < length && recipients[stop] != u';') ++stop;
    const std::size_t entryLength = stop - pos;
    if (entryLength >= capacity ||
        WideCopyBounded(text + used, capacity - used, recipients + pos, entryLength) != 0) {
      hr = E_FAIL;
      break;
    }
    SPropValue* entry = values + kValuesPerRecipient * list->cEntries;
    entry[0].ulPropTag = PR_RECIPIENT_TYPE;
    entry[0].Value.l = static_cast<LONG>(MAPI_TO);
    entry[1].ulPropTag = PR_ADDRTYPE_W;
    entry[1].Value.lpszW = const_cast<WCHAR*>(kSmtp);  // the store only reads it
    entry[2].ulPropTag = PR_EMAIL_ADDRESS_W;
    entry[2].Value.lpszW = text + used;
    list->aEntries[list->cEntries].cValues = kValuesPerRecipient;
    list->aEntries[list->cEntries].rgPropVals = entry;
    ++list->cEntries;
    used += entryLength + 1;
    // Stepping past the separator ends "a;" after one entry, since pos then equals length, while
    // "a;;b" yields an empty middle entry.
    pos = stop < length ? stop + 1 : stop;
  }
  // An empty text still gets here, with a list of no entries; after a failed copy nothing is
  // handed over.
  if (SUCCEEDED(hr)) hr = ModifyRecipientsLocked(message, list);
  return hr;
}

}  // namespace tarnmail
