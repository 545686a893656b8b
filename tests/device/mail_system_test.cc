// The device takes its mail system from its options: sends go through it (and are retried
// with backoff while it refuses), mail it delivers is imported and reported back as stored,
// the rest of a partly delivered message is fetched from it on request, removals reach it,
// and a mail system that cannot be opened fails the device's start.
#include <gtest/gtest.h>

#include <memory>

#include "platform/device/device_lock.h"
#include "platform/device/incoming_mail.h"
#include "platform/mapi/tags.h"
#include "tests/device/device_fixture.h"

namespace device_test {
namespace {

using device::InboundMail;
using device::SendResult;

// What the scripted mail system saw, shared with the test (the device owns the mail system).
struct Script {
  // Guards the lists and counters that the mail system's methods change while the test reads them.
  // The test takes it through Locked().
  device::DeviceLock lock;
  HRESULT openResult = S_OK;
  // Counts down by one with each refused send, so 3 means the fourth attempt is accepted.
  unsigned refusals = 0;          // sends refused before the first is taken
  std::vector<DWORD> sendTimes;   // virtual time of each attempt
  std::vector<std::string> sent;  // accepted MIME
  std::vector<std::pair<std::string, ObjectId>> stored;
  std::vector<std::pair<std::string, bool>> removed;
  std::vector<std::string> fetched;
  std::string whole;           // what FetchRest gives
  unsigned fetchFailures = 0;  // FetchRest calls that give nothing first
  // Filled in by Open. The test uses its callbacks to play the server: deliver brings mail in,
  // removedOnServer reports a removal.
  device::MailSystemHost host;
};

// A mail system that does what the Script says and notes each call there. It keeps no results of
// its own except the message id counter, so the test can follow everything through the shared
// Script.
class ScriptedMailSystem : public device::MailSystem {
 public:
  explicit ScriptedMailSystem(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  HRESULT Open(const device::MailSystemHost& host, std::string* error) override {
    script_->host = host;
    // The text is written only on failure. The device hands it on through LastError().
    if (FAILED(script_->openResult)) *error = "login refused for device@localhost";
    return script_->openResult;
  }
  void Close() override {}
  // Numbers start at 1, so the first message sent carries <scripted.1@x>, which the retry test
  // looks for.
  std::string NextMessageId() override { return "<scripted." + std::to_string(next_++) + "@x>"; }
  SendResult Send(const std::string& mime, const device::MailMessage&,
                  const std::vector<std::string>&) override {
    device::DeviceLockHold hold(script_->lock);
    // Noted before the refusal is decided, so refused attempts are in the list as well as the
    // accepted one.
    script_->sendTimes.push_back(GetTickCount());
    if (script_->refusals > 0) {
      --script_->refusals;
      return SendResult::kRetry;
    }
    script_->sent.push_back(mime);
    return SendResult::kAccepted;
  }
  std::optional<std::string> FetchRest(const std::string& ref) override {
    device::DeviceLockHold hold(script_->lock);
    script_->fetched.push_back(ref);
    // A failed fetch is already in the fetched list, so two failures and one success leave three
    // entries.
    if (script_->fetchFailures > 0) {
      --script_->fetchFailures;
      return std::nullopt;
    }
    return script_->whole;
  }
  void Stored(const std::string& ref, ObjectId entry) override {
    device::DeviceLockHold hold(script_->lock);
    script_->stored.emplace_back(ref, entry);
  }
  void Remove(const std::string& ref, bool moved) override {
    device::DeviceLockHold hold(script_->lock);
    script_->removed.emplace_back(ref, moved);
  }

 private:
  std::shared_ptr<Script> script_;
  unsigned next_ = 1;
};

class MailSystemTest : public DeviceTest {
 protected:
  device::DeviceOptions Options() const override {
    device::DeviceOptions options;
    // The factory gets its own copy of the shared pointer, so the Script stays alive as long as
    // the test, the factory or the mail system holds it.
    options.mailSystem = [script = script_] {
      return std::make_unique<ScriptedMailSystem>(script);
    };
    return options;
  }
  template <typename F>
  auto Locked(F f) {
    // The lock is held until the result of f has been built. The auto return type makes that
    // result a copy, so nothing the test keeps refers to the Script's lists after the lock is
    // released.
    device::DeviceLockHold hold(script_->lock);
    return f(*script_);
  }

  // Created with the fixture object, before SetUp runs, so it is there when Options() copies it
  // into the factory.
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
};

const char kPlainMail[] =
    "From: peer@localhost\r\nTo: device@localhost\r\nSubject: hello\r\n"
    "Message-ID: <m1@x>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nthe body\r\n";

TEST_F(MailSystemTest, RefusedSendStaysInOutboxAndIsRetriedWithDoublingDelay) {
  // Set before Submit so that the first attempt already meets a refusal.
  script_->refusals = 3;
  Outgoing mail;
  mail.subject = u"SM:1;CN=retry;";
  mail.body = u"x";
  mail.deleteAfterSend = false;
  const DWORD start = GetTickCount();
  ASSERT_EQ(Submit(mail), S_OK);
  // Catches the moment between the first refusal and the first retry: the message must still be in
  // the Outbox, and the device must not count as idle while a retry is due.
  ASSERT_TRUE(WaitFor([&] { return Locked([](Script& s) { return s.sendTimes.size() == 1; }); }));
  EXPECT_EQ(admin::Contents(Special(admin::Special::kOutbox)).size(), 1u);
  EXPECT_FALSE(device_->Idle());
  ASSERT_EQ(WaitForContents(Special(admin::Special::kSentItems), 1).size(), 1u);
  const std::vector<DWORD> times = Locked([](Script& s) { return s.sendTimes; });
  // Three refusals and one acceptance. Measured from the first attempt, they fall at 0, 500, 1500
  // and 3500 ms; the virtual clock makes the exact differences testable.
  ASSERT_EQ(times.size(), 4u);
  EXPECT_EQ(times[1] - times[0], 500u);
  EXPECT_EQ(times[2] - times[1], 1000u);
  EXPECT_EQ(times[3] - times[2], 2000u);
  EXPECT_LT(times[0] - start, 100u);
  EXPECT_TRUE(admin::Contents(Special(admin::Special::kOutbox)).empty());
  const std::vector<std::string> sent = Locked([](Script& s) { return s.sent; });
  ASSERT_EQ(sent.size(), 1u);
  // The accepted fourth attempt still carries the first id, so a retry does not give the message a
  // new one.
  EXPECT_NE(sent[0].find("Message-ID: <scripted.1@x>"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return device_->Idle(); }));
}

TEST_F(MailSystemTest, DeliveredMailIsStoredAndItsRemovalsReachTheMailSystem) {
  // Both kinds of removal run against the same device. The stored and removed lists are not
  // cleared between rounds, so the waits below ask for more than 0 entries in the first round and
  // more than 1 in the second.
  for (const bool move : {false, true}) {
    SCOPED_TRACE(move);
    const std::string ref = move ? "uid-2" : "uid-1";
    const std::size_t before = admin::Contents(Inbox()).size();
    script_->host.deliver(InboundMail{kPlainMail, ref, false});
    const std::vector<ObjectId> inbox = WaitForContents(Inbox(), before + 1);
    ASSERT_EQ(inbox.size(), before + 1);
    const ObjectId entry = inbox.back();
    // The message can show up in the Inbox before the mail system is told of it, so the report is
    // waited for separately. It must pair the ref given at delivery with the entry the store
    // assigned.
    ASSERT_TRUE(WaitFor(
        [&] { return Locked([](Script& s) { return s.stored.size(); }) > (move ? 1u : 0u); }));
    EXPECT_EQ(Locked([](Script& s) { return s.stored.back(); }), std::make_pair(ref, entry));
    if (move) {
      admin::MoveMessage(entry, Special(admin::Special::kDeletedItems));
    } else {
      admin::DeleteObject(entry);
    }
    device_->RequestPass();
    ASSERT_TRUE(WaitFor(
        [&] { return Locked([](Script& s) { return s.removed.size(); }) > (move ? 1u : 0u); }));
    // The flag tells the two apart: false for the deleted message, true for the one moved to
    // Deleted Items.
    EXPECT_EQ(Locked([](Script& s) { return s.removed.back(); }), std::make_pair(ref, move));
  }
}

TEST_F(MailSystemTest, RemovalOnTheServerTakesTheMessageOutOfTheStore) {
  script_->host.deliver(InboundMail{kPlainMail, "uid-7", false});
  ASSERT_EQ(WaitForContents(Inbox(), 1).size(), 1u);
  // The pass and the wait for idle below give the unknown ref time to be handled, so the count
  // after them shows that it was ignored.
  script_->host.removedOnServer("uid-8");  // not one of ours: nothing happens
  device_->RequestPass();
  ASSERT_TRUE(WaitFor([&] { return device_->Idle(); }));
  EXPECT_EQ(admin::Contents(Inbox()).size(), 1u);
  script_->host.removedOnServer("uid-7");
  EXPECT_TRUE(WaitFor([&] { return admin::Contents(Inbox()).empty(); }));
  // The store's own removal is not reported back as a removal to make.
  device_->RequestPass();
  // Once the device is idle, a removal wrongly reported back would already be in the list, so an
  // empty list means something here.
  ASSERT_TRUE(WaitFor([&] { return device_->Idle(); }));
  EXPECT_TRUE(Locked([](Script& s) { return s.removed.empty(); }));
}

TEST_F(MailSystemTest, PartlyDeliveredMailIsEnvelopeOnlyUntilTheRestIsFetched) {
  script_->whole =
      "From: peer@localhost\r\nTo: device@localhost\r\nSubject: big\r\nMessage-ID: <b@x>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nwhole text\r\n--b\r\n"
      "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
      "filename=a.bin\r\nContent-Transfer-Encoding: base64\r\n\r\nAAEC\r\n--b--\r\n";
  // Cuts after the first blank line, which ends the top-level headers. The 4 keeps the CR LF CR LF
  // itself, so the head is complete and has no body.
  const std::string head = script_->whole.substr(0, script_->whole.find("\r\n\r\n") + 4);
  // The last field marks the mail as incomplete. With false, as in the other tests, it would count
  // as a whole message.
  script_->host.deliver(InboundMail{head, "uid-9", true});
  const std::vector<ObjectId> inbox = WaitForContents(Inbox(), 1);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(static_cast<ULONG>(StatusOf(inbox[0])) & kMsgStatusIncompleteMask,
            kMsgStatusHeadersOnly);
  EXPECT_FALSE(admin::GetProp(inbox[0], PR_BODY_A).has_value());
  // Delivery alone must not cause a fetch; the rest is asked for only after RequestDownload marks
  // the message.
  EXPECT_TRUE(Locked([](Script& s) { return s.fetched.empty(); }));

  // The server is away for the first two tries: the request stays and is served later.
  script_->fetchFailures = 2;
  RequestDownload(inbox[0]);
  device_->RequestPass();
  // Two empty answers and then the full text make three calls for one request, while
  // downloadsCompleted below counts just one.
  ASSERT_TRUE(WaitFor([&] { return Locked([](Script& s) { return s.fetched.size(); }) == 3u; }));
  ASSERT_TRUE(WaitFor([&] { return device_->Idle(); }));
  EXPECT_EQ(Locked([](Script& s) { return s.fetched[0]; }), "uid-9");
  // A finished download clears both the incomplete state and the request mark. A mark left behind
  // would ask for the same message again.
  EXPECT_EQ(static_cast<ULONG>(StatusOf(inbox[0])) &
                (kMsgStatusIncompleteMask | MSGSTATUS_REMOTE_DOWNLOAD),
            0u);
  const std::optional<admin::Prop> body = admin::GetProp(inbox[0], PR_BODY_A);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(admin::Attachments(inbox[0]).size(), 1u);
  EXPECT_EQ(device_->Stats().downloadsCompleted, 1u);
}

// Uses the plain gtest fixture, since the test builds its own device and needs its Start to fail.
class RefusedMailSystemTest : public ::testing::Test {};

TEST_F(RefusedMailSystemTest, StartFailsWithTheMailSystemsReasonAndSendsNothing) {
  admin::Reset();
  auto script = std::make_shared<Script>();
  script->openResult = MAPI_E_LOGON_FAILED;
  device::DeviceOptions options;
  options.mailSystem = [script] { return std::make_unique<ScriptedMailSystem>(script); };
  device::SimulatedDevice device(options);
  // The result of Open comes back from Start unchanged, next to its text in LastError().
  EXPECT_EQ(device.Start(), MAPI_E_LOGON_FAILED);
  EXPECT_EQ(device.LastError(), "login refused for device@localhost");
  EXPECT_FALSE(device.Running());
  EXPECT_TRUE(script->sendTimes.empty());
  admin::Reset();
}

}  // namespace
}  // namespace device_test
