/* send_to_self: a whole tarnmail application, as small as it gets.
 *
 * tarnmail carries an application's messages as mail, through the device's message store:
 * it sends them to an address and hands over those that arrive for it. This program opens
 * the transport, registers a listener, sends itself two messages (one with the payload
 * in the body, one with the payload as an attachment), prints each one as it arrives, and
 * closes down. Build it against an installed tarnmail with either of:
 *
 *   cc send_to_self.c $(pkg-config --cflags --libs tarnmail) -o send_to_self
 *   cmake -S . -B build && cmake --build build      (the CMakeLists.txt beside this file)
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <tarnmail.h>
#include <time.h>

/* Strings are UTF-16 (u"..." literals). Mail to the device's own address comes back to it. */
static const TarnmailChar kSelf[] = u"device@localhost";
static const TarnmailChar kClass[] = u"IPM.Note.Custom.ServiceEmail";

/* A transport message's subject starts with "SM:" and carries its channel key after ";CN=".
 * The library offers each incoming message to the listener whose filter claims its key. */
static const TarnmailChar kKey[] = u"send-to-self";
static const TarnmailChar kBodySubject[] = u"SM:1;CN=send-to-self;";
static const TarnmailChar kAttachmentSubject[] = u"SM:2;CN=send-to-self;";

/* A payload in the body is the text from the start marker through the end marker. */
static const TarnmailChar kBody[] =
    u"Hello, this is the body.\r\n"
    u"#043f945bde8c4c49a0cbe15d35abf0a4#hello from the body#160d219e19fc456d87b41d34e93ddd35#"
    u"\r\n";
static const char kAttachment[] = "hello from the attachment";

/* The callbacks run on the library's own threads, so what they share with main() is
 * guarded by a mutex; main() waits on the condition until both messages have come. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int arrived = 0;

static int SameText(const TarnmailChar* a, const TarnmailChar* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

/* Writes UTF-16 text as UTF-8; a missing text (NULL) as nothing. */
static void PrintText(const TarnmailChar* text, size_t units) {
  for (size_t i = 0; text != NULL && i < units && text[i] != 0; ++i) {
    unsigned long c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) /* a pair of surrogates */
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    if (c < 0x80) {
      putchar((int)c);
    } else if (c < 0x800) {
      printf("%c%c", (int)(0xC0 | c >> 6), (int)(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      printf("%c%c%c", (int)(0xE0 | c >> 12), (int)(0x80 | (c >> 6 & 0x3F)),
             (int)(0x80 | (c & 0x3F)));
    } else {
      printf("%c%c%c%c", (int)(0xF0 | c >> 18), (int)(0x80 | (c >> 12 & 0x3F)),
             (int)(0x80 | (c >> 6 & 0x3F)), (int)(0x80 | (c & 0x3F)));
    }
  }
}

/* Asked first: 0 claims the key and takes the message now, 2 says "not mine". */
static int32_t Filter(const TarnmailChar* channelKey) {
  return channelKey != NULL && SameText(channelKey, kKey) ? 0 : 2;
}

/* Called with each message this listener took. The payload is copied out with
 * GetMessageData, which works only inside this call. */
static int32_t Deliver(IncomingMessage* message, const TarnmailChar* sender,
                       const TarnmailChar* subject, const TarnmailChar* messageClass,
                       uint32_t payloadLength, uint32_t entryIdLength, uint32_t payloadKind) {
  char* payload = malloc(payloadLength + 1u);
  char* entryId = malloc(entryIdLength + 1u);
  (void)messageClass;
  pthread_mutex_lock(&lock);
  printf("arrived from ");
  PrintText(sender, (size_t)-1);
  printf(", subject \"");
  PrintText(subject, (size_t)-1);
  printf("\"");
  if (payload != NULL && entryId != NULL &&
      GetMessageData(message, payload, payloadLength, entryId, entryIdLength) == 1) {
    if (payloadKind & TARNMAIL_PAYLOAD_ATTACHMENT) {
      printf(", as an attachment: %.*s\n", (int)payloadLength, payload);
    } else if (payloadKind & TARNMAIL_PAYLOAD_WIDE) { /* UTF-16 body text */
      printf(", in the body: ");
      PrintText((const TarnmailChar*)(const void*)payload, payloadLength / 2);
      printf("\n");
    } else { /* 8-bit body text */
      printf(", in the body: %.*s\n", (int)payloadLength, payload);
    }
  } else {
    printf(", but its payload could not be read\n");
  }
  ++arrived;
  pthread_cond_signal(&changed);
  pthread_mutex_unlock(&lock);
  free(payload);
  free(entryId);
  return 1; /* consumed: delete it from the store (2 would move it to the wastebasket) */
}

int main(void) {
  /* Open the transport: a session on the device's default message store. */
  if (InitializeTransport() < 0) {
    fprintf(stderr, "send_to_self: InitializeTransport failed\n");
    return 1;
  }
  /* From the first listener on, the library watches the store for incoming messages. */
  TarnmailResult result = -1;
  ListenerHandle listener = RegisterListener(Deliver, Filter, &result);
  if (listener == NULL || result < 0) {
    fprintf(stderr, "send_to_self: RegisterListener failed\n");
    UninitializeTransport();
    return 1;
  }

  /* One message of each form. SendInBody counts UTF-16 units, SendAsAttachment bytes. */
  TarnmailResult sentBody = SendInBody(kSelf, kBodySubject, kClass, kBody,
                                       (uint32_t)(sizeof(kBody) / sizeof(kBody[0]) - 1));
  TarnmailResult sentAttachment =
      SendAsAttachment(kSelf, kAttachmentSubject, kClass, kAttachment,
                       (uint32_t)(sizeof(kAttachment) - 1), u"message.dat");
  pthread_mutex_lock(&lock);
  printf("sent in the body: %s\n", sentBody >= 0 ? "yes" : "failed");
  printf("sent as an attachment: %s\n", sentAttachment >= 0 ? "yes" : "failed");
  pthread_mutex_unlock(&lock);

  /* Wait up to 30 seconds for both to come back. */
  struct timespec deadline;
  timespec_get(&deadline, TIME_UTC); /* the clock pthread_cond_timedwait reads */
  deadline.tv_sec += 30;
  pthread_mutex_lock(&lock);
  while (arrived < 2) {
    if (pthread_cond_timedwait(&changed, &lock, &deadline) != 0) break;
  }
  const int all = arrived == 2;
  pthread_mutex_unlock(&lock);

  /* Close down in the reverse order. */
  UnregisterListener(listener);
  UninitializeTransport();
  printf(all ? "closed: both messages came back\n" : "closed: a message did not come back\n");
  return all && sentBody >= 0 && sentAttachment >= 0 ? 0 : 1;
}
