// Sending a 1 KiB payload with SendInBody and SendAsAttachment, against the same store calls
// made directly: open the outgoing folder, create the message, the envelope and the named
// flags, the recipients, the payload stream, submit.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "bench/store_world.h"
#include "frame/transport_state.h"
#include "platform/ce/testing.h"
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

// Messages in the Outbox and the service folder: a search reads the latter, and a send would
// find the former fuller than the last run left it.
std::size_t WatchedStrays(const StoreWorld& world) {
  const admin::ObjectId service =
      admin::FindFolder(world.Folder(admin::Special::kIpmSubtree), kServiceFolderName);
  return admin::Contents(world.Folder(admin::Special::kOutbox)).size() +
         (service == admin::kNoObject ? 0 : admin::Contents(service).size());
}

bool LibrarySend(bool asAttachment) {
  const std::vector<std::uint8_t>& payload = Payload();
  const HRESULT hr =
      asAttachment ? SendAsAttachment(kRecipients, kSubject, kClass, payload.data(), kPayloadBytes,
                                      kFileName)
                   : SendInBody(kRecipients, kSubject, kClass, payload.data(), kPayloadBytes / 2);
  return hr == S_OK;
}

using Clock = std::chrono::steady_clock;

// Sends this many with one side, then as many with the other, and so on: both sides run in the
// same moments of a shared machine (a virtual one here, whose cores are near or far from each
// other by the second), against the same engine, so that what changes between runs changes for
// both.
constexpr int kRound = 64;

// One side's part of a benchmark: its sends, the time they took and, for the library, the
// time its thread spent waiting (for StoreWriteMutex or SendMutex) in the platform.
struct Side {
  std::int64_t sends = 0;
  double seconds = 0;
  std::uint64_t waitedNs = 0;

  bool Round(bool (*send)(bool), bool asAttachment) {
    const std::uint64_t waited = ce::testing::CurrentThreadWaitedNs();
    const Clock::time_point began = Clock::now();
    bool ok = true;
    for (int i = 0; i < kRound && ok; ++i) ok = send(asAttachment);
    seconds += std::chrono::duration<double>(Clock::now() - began).count();
    waitedNs += ce::testing::CurrentThreadWaitedNs() - waited;
    sends += kRound;
    return ok;
  }
  double PerSecond() const { return seconds > 0 ? static_cast<double>(sends) / seconds : 0; }
  double WaitedNsPerSend() const {
    return sends > 0 ? static_cast<double>(waitedNs) / static_cast<double>(sends) : 0;
  }
};

// The library and the same store calls made directly, in alternating rounds (each iteration
// one round of each, the first side taking turns). Each benchmark begins with a new session
// and, when it runs with the engine, a new engine (a process that also receives: the engine's
// notification thread takes StoreWriteMutex for every message a send creates), whatever the
// benchmarks before it left, and with the Inbox and Outbox empty.
void Sends(benchmark::State& state, bool asAttachment, bool engine) {
  StoreWorld& world = StoreWorld::Get();
  StoreWorld::RestartTransport(engine);
  state.counters["strays_at_start"] =
      static_cast<double>(StoreWorld::EmptyInbox() + WatchedStrays(world));
  Side library;
  Side direct;
  bool ok = true;
  for (auto _ : state) {
    const bool libraryFirst = state.iterations() % 2 == 0;
    ok = libraryFirst
             ? library.Round(LibrarySend, asAttachment) && direct.Round(DirectSend, asAttachment)
             : direct.Round(DirectSend, asAttachment) && library.Round(LibrarySend, asAttachment);
    if (!ok) break;
  }
  if (!ok) state.SkipWithError("a send failed");
  // A send leaves nothing behind: the device takes each submitted message out of the store.
  state.counters["left_in_outbox"] =
      static_cast<double>(admin::Contents(world.Folder(admin::Special::kOutbox)).size());
  state.counters["tarnmail_per_second"] = library.PerSecond();
  state.counters["direct_per_second"] = direct.PerSecond();
  state.counters["tarnmail_waited_ns"] = library.WaitedNsPerSend();
  if (!engine) StoreWorld::RestartTransport(true);
}

[[maybe_unused]] const bool kRegistered = [] {
  for (const bool engine : {true, false}) {
    for (const bool attachment : {false, true}) {
      const std::string bench = std::string("send/") + (attachment ? "attachment" : "body") +
                                (engine ? "/engine" : "/quiet");
      benchmark::RegisterBenchmark(bench.c_str(), Sends, attachment, engine)->UseRealTime();
      Figure figure{std::string(attachment ? "SendAsAttachment" : "SendInBody") + ", 1 KiB, " +
                        (engine ? "engine running" : "no engine"),
                    bench,
                    "tarnmail_per_second",
                    "sends/s",
                    1,
                    "the same store calls made directly, in alternate rounds",
                    bench,
                    Limit::kRatioAtLeast,
                    0.8};
      figure.baselineCounter = "direct_per_second";
      RegisterFigure(figure);
      // With the engine running the figure above follows this one: the notification thread's
      // turns with StoreWriteMutex cost a send a few hundred ns when its core is near the
      // sender's and about three times as much when it is far.
      if (engine) {
        RegisterFigure({std::string(attachment ? "SendAsAttachment" : "SendInBody") +
                            ", engine running: the sender's waits per send",
                        bench, "tarnmail_waited_ns", "ns", 1, "", "", Limit::kReport, 0});
      }
    }
  }
  return true;
}();

}  // namespace
}  // namespace tarnmail::bench
