// Sending a 1 KiB payload with SendInBody and SendAsAttachment, against the same store calls
// made directly: open the outgoing folder, create the message, the envelope and the named
// flags, the recipients, the payload stream, submit.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "bench/store_world.h"
#include "frame/transport_state.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/msg_status.h"
#include "platform/mapi/tags.h"
#include "tarnmail.h"

namespace tarnmail::bench {
namespace {

namespace admin = mapi::admin;

constexpr std::size_t kPayloadBytes = 1024;
const WCHAR kRecipients[] = u"far-end@example.com";
const WCHAR kSubject[] = u"SM:bench;CN=bench;";
const WCHAR kClass[] = u"IPM.Note.Custom.ServiceEmail";
const WCHAR kContentClassLine[] = u"Content-Class: urn:content-class:custom.ServiceEmail";
const WCHAR kFileName[] = u"message.dat";
const WCHAR kSmtp[] = u"SMTP";

const std::vector<std::uint8_t>& Payload() {
  static const std::vector<std::uint8_t> payload = [] {
    std::vector<std::uint8_t> p(kPayloadBytes);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>('a' + i % 26);
    return p;
  }();
  return payload;
}

SPropValue Value(ULONG tag) {
  SPropValue v = {};
  v.ulPropTag = tag;
  return v;
}

bool WriteStream(IMAPIProp* object, ULONG tag, const IID* iid) {
  IStream* stream = nullptr;
  if (object->OpenProperty(tag, iid, STGM_WRITE, MAPI_MODIFY, &stream) < 0 || !stream) {
    return false;
  }
  ULONG written = 0;
  const bool ok = stream->Write(Payload().data(), kPayloadBytes, &written) >= 0 &&
                  written == kPayloadBytes && stream->Commit(0) >= 0;
  stream->Release();
  return ok;
}

// The store calls of one send, without the library.
bool DirectSend(bool asAttachment) {
  // The outbox's entry id is looked up once, as the library caches it.
  static const std::vector<BYTE> outboxId =
      admin::EntryIdOf(StoreWorld::Get().Folder(admin::Special::kOutbox));
  auto* outbox = static_cast<IMAPIFolder*>(StoreWorld::OpenEntry(outboxId));
  if (outbox == nullptr) return false;
  IMessage* message = nullptr;
  bool ok = outbox->CreateMessage(nullptr, 0, &message) >= 0 && message != nullptr;
  if (ok) {
    SPropValue envelope[5] = {Value(PR_MESSAGE_FLAGS), Value(PR_MSG_STATUS), Value(PR_SUBJECT_W),
                              Value(PR_MESSAGE_CLASS_W), Value(PR_CE_CONTENT_CLASS_LINE_W)};
    envelope[0].Value.l = MSGFLAG_UNSENT | MSGFLAG_FROMME;
    envelope[1].Value.l = kMsgStatusOutgoing;
    envelope[2].Value.lpszW = const_cast<WCHAR*>(kSubject);
    envelope[3].Value.lpszW = const_cast<WCHAR*>(kClass);
    envelope[4].Value.lpszW = const_cast<WCHAR*>(kContentClassLine);
    ok = message->SetProps(5, envelope, nullptr) >= 0;
    SPropValue flags[2] = {Value(g_Transport.NamedPropTags[DeleteAfterSend]),
                           Value(g_Transport.NamedPropTags[PermanentDelete])};
    flags[0].Value.b = 1;
    flags[1].Value.b = 1;
    if (ok) message->SetProps(2, flags, nullptr);
    SPropValue recipient[3] = {Value(PR_RECIPIENT_TYPE), Value(PR_ADDRTYPE_W),
                               Value(PR_EMAIL_ADDRESS_W)};
    recipient[0].Value.l = MAPI_TO;
    recipient[1].Value.lpszW = const_cast<WCHAR*>(kSmtp);
    recipient[2].Value.lpszW = const_cast<WCHAR*>(kRecipients);
    ADRLIST list = {1, {{0, 3, recipient}}};
    ok = ok && message->ModifyRecipients(MODRECIP_ADD, &list) >= 0;
    if (ok && asAttachment) {
      ULONG number = 0;
      IAttach* attachment = nullptr;
      ok = message->CreateAttach(nullptr, 0, &number, &attachment) >= 0 && attachment != nullptr;
      if (ok) {
        SPropValue props[2] = {Value(PR_ATTACH_FILENAME_W), Value(PR_ATTACH_METHOD)};
        props[0].Value.lpszW = const_cast<WCHAR*>(kFileName);
        props[1].Value.l = ATTACH_BY_VALUE;
        ok = attachment->SetProps(2, props, nullptr) >= 0 &&
             WriteStream(attachment, PR_ATTACH_DATA_BIN, &IID_IStream);
      }
      if (attachment != nullptr) attachment->Release();
    } else if (ok) {
      ok = WriteStream(message, PR_BODY_W, nullptr);
    }
    ok = ok && message->SubmitMessage(0) >= 0;
  }
  if (message != nullptr) message->Release();
  outbox->Release();
  return ok;
}

// Each side runs once with the engine started (a process that also receives: the engine's
// notification thread takes StoreWriteMutex for every object a send creates) and once with
// no engine (only sending).
void Library(benchmark::State& state, bool asAttachment, bool engine) {
  StoreWorld::Get();  // the transport is open whichever benchmark runs first
  if (!engine) StoreWorld::RestartTransport(false);
  const std::vector<std::uint8_t>& payload = Payload();
  for (auto _ : state) {
    const HRESULT hr =
        asAttachment ? SendAsAttachment(kRecipients, kSubject, kClass, payload.data(),
                                        kPayloadBytes, kFileName)
                     : SendInBody(kRecipients, kSubject, kClass, payload.data(), kPayloadBytes / 2);
    if (hr != S_OK) {
      state.SkipWithError("the send failed");
      break;
    }
  }
  if (!engine) StoreWorld::RestartTransport(true);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void Direct(benchmark::State& state, bool asAttachment, bool engine) {
  if (!engine) StoreWorld::RestartTransport(false);
  for (auto _ : state) {
    if (!DirectSend(asAttachment)) {
      state.SkipWithError("a store call failed");
      break;
    }
  }
  if (!engine) StoreWorld::RestartTransport(true);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

[[maybe_unused]] const bool kRegistered = [] {
  for (const bool engine : {true, false}) {
    for (const bool attachment : {false, true}) {
      const std::string base = std::string("send/") + (attachment ? "attachment" : "body") +
                               (engine ? "/engine" : "/quiet");
      benchmark::RegisterBenchmark((base + "/tarnmail").c_str(), Library, attachment, engine)
          ->UseRealTime();
      benchmark::RegisterBenchmark((base + "/direct").c_str(), Direct, attachment, engine)
          ->UseRealTime();
      RegisterFigure({std::string(attachment ? "SendAsAttachment" : "SendInBody") + ", 1 KiB, " +
                          (engine ? "engine running" : "no engine"),
                      base + "/tarnmail", "items_per_second", "sends/s", 1,
                      "the same store calls made directly", base + "/direct", Limit::kRatioAtLeast,
                      0.8});
    }
  }
  return true;
}();

}  // namespace
}  // namespace tarnmail::bench
