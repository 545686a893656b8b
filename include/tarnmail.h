/* tarnmail: a mail-borne message channel over the device's message store.
 *
 * Strings are zero-terminated UTF-16. Results are HRESULTs: negative is failure. Callbacks run
 * on the library's own threads, never on the caller's. This header compiles as C and C++. */
#ifndef TARNMAIL_H
#define TARNMAIL_H

#include <stdint.h>

#ifdef __cplusplus
typedef char16_t TarnmailChar;
extern "C" {
#else
#include <uchar.h>
typedef char16_t TarnmailChar;
#endif

typedef int32_t TarnmailResult;

#if defined(TARNMAIL_BUILDING) && defined(__GNUC__)
#define TARNMAIL_API __attribute__((visibility("default")))
#else
#define TARNMAIL_API
#endif

/* Opaque: a registered listener, and a message handed to a DeliveryCallback. */
typedef struct ListenerNode* ListenerHandle;
typedef struct IncomingMessage IncomingMessage;

/* PayloadKind flags of a delivered message. */
#define TARNMAIL_PAYLOAD_WIDE 1u       /* found in a UTF-16 body */
#define TARNMAIL_PAYLOAD_HTML 2u       /* found in an HTML body */
#define TARNMAIL_PAYLOAD_ATTACHMENT 4u /* the contents of the attachment "message.dat" */

/* 0 claims the key and takes the message now; 2 is not this listener's key; any other
 * value claims it without taking the message now.
 *
 * A filter answers from the key and its listener's own state; the same message may be
 * offered to it several times (when it is found, when it is taken up for delivery, and again
 * just before its DeliveryCallback; a message that waits for the rest of its download is taken
 * up again later), on any of the library's threads, while the library holds its locks. From
 * inside a filter a caller may use ActivateListener, DeactivateListener, RegisterListener,
 * UnregisterListener of another listener (never of the filter's own), ScheduleMessageSearch,
 * DeleteMessageFromStore, InitializeTransport and UninitializeTransport (which may shut the engine
 * down around the filter; its answer then counts for nothing). A filter must not send: SendInBody
 * and SendAsAttachment called from inside a filter return E_FAIL (0x80004005) at once, since a send
 * there could wait for good against another thread's send. Nor may a filter wait for another thread
 * that is inside the library. */
typedef int32_t (*FilterCallback)(const TarnmailChar* channelKey);

/* 0 consumed and kept; 1 consumed, delete it; 2 consumed, move it to the wastebasket; any
 * other value: not consumed, offered again by a later search.
 *
 * Runs on the library's delivery thread, one message at a time; no other message is delivered
 * and no filter is asked until it returns. The message, the strings and the lengths are valid
 * only during the call: GetMessageData and IsDeleted serve the message only from inside it.
 * A delivery callback may call every export: send, remove messages (its own included),
 * register and unregister listeners (its own included), schedule a search, and initialise or
 * uninitialise the transport. It must not wait for another thread that is calling
 * RegisterListener or UnregisterListener: those wait until the callback has returned. */
typedef int32_t (*DeliveryCallback)(IncomingMessage* message, const TarnmailChar* sender,
                                    const TarnmailChar* subject, const TarnmailChar* messageClass,
                                    uint32_t payloadLength, uint32_t entryIdLength,
                                    uint32_t payloadKind);

TARNMAIL_API TarnmailResult InitializeTransport(void);
TARNMAIL_API void UninitializeTransport(void);

/* S_OK means the message was handed to the device's mail system. A message the mail system
 * does not carry (larger than it takes, an unknown recipient) comes back as a non-delivery
 * report in the Inbox; README states the default device's size limit. */
TARNMAIL_API TarnmailResult SendAsAttachment(const TarnmailChar* recipients,
                                             const TarnmailChar* subject,
                                             const TarnmailChar* messageClass, const void* data,
                                             uint32_t size, const TarnmailChar* fileName);
/* size counts UTF-16 code units: 2 x size bytes of data are sent. */
TARNMAIL_API TarnmailResult SendInBody(const TarnmailChar* recipients, const TarnmailChar* subject,
                                       const TarnmailChar* messageClass, const void* data,
                                       uint32_t size);

TARNMAIL_API ListenerHandle RegisterListener(DeliveryCallback delivery, FilterCallback filter,
                                             TarnmailResult* result);
TARNMAIL_API void UnregisterListener(ListenerHandle listener);
TARNMAIL_API int32_t ActivateListener(ListenerHandle listener);
TARNMAIL_API int32_t DeactivateListener(ListenerHandle listener);

TARNMAIL_API void ScheduleMessageSearch(int32_t delayMilliseconds);

/* Only from inside the message's DeliveryCallback: copies payload and entry id; 1 or 0. */
TARNMAIL_API int32_t GetMessageData(IncomingMessage* message, void* payload, uint32_t payloadSize,
                                    void* entryId, uint32_t entryIdSize);

/* hard: only the low 8 bits count; non-zero deletes for good, zero moves to the wastebasket. */
TARNMAIL_API TarnmailResult DeleteMessageFromStore(const void* entryId, uint32_t entryIdSize,
                                                   uint8_t hard);
TARNMAIL_API uint8_t IsDeleted(IncomingMessage* message);

#ifdef __cplusplus
}
#endif

#endif /* TARNMAIL_H */
