// Simulated devices on a real mail server: what one submits goes out by SMTP submission and
// comes into the other's store over IMAP; mail from an independent SMTP client arrives too;
// a large message comes partly and completes on request; removals reach the server (read
// back from its maildir on disk); a restarted device neither loses nor repeats; a
// UIDVALIDITY change, a wrong password and a server killed mid-run are survived. Each test
// has a server instance of its own, on the real clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/device/incoming_mail.h"
#include "platform/device/simulated_device.h"
#include "platform/device/text_encoding.h"
#include "platform/mailserver/mail_server_system.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/tags.h"
#include "tests/mailserver/device_on_server.h"
#include "tests/mailserver/server_fixture.h"

namespace mailserver_test {
namespace {

namespace admin = mapi::admin;
using admin::ObjectId;

// A new UIDVALIDITY in Dovecot's UID list of a stopped server's maildir (its indexes gone, so
// it reads the list again).
void NewUidValidity(const std::string& mailbox) {
  std::string list;
  {
    // The inner scope closes this stream before the same file is opened again for writing.
    std::ifstream in(mailbox + "/dovecot-uidlist");
    std::ostringstream text;
    text << in.rdbuf();
    list = text.str();
  }
  // The first " V" in the list is followed by the value in decimal, and stoul stops at the first
  // character that is no digit. From " V1700 N5" it reads 1700, the four digits are replaced and
  // the line becomes " V2700 N5", the rest of the list staying as it was.
  const std::size_t v = list.find(" V");
  ASSERT_NE(v, std::string::npos) << list;
  const unsigned long validity = std::stoul(list.substr(v + 2));
  list.replace(v + 2, std::to_string(validity).size(), std::to_string(validity + 1000));
  std::ofstream(mailbox + "/dovecot-uidlist", std::ios::trunc) << list;
  for (const auto& entry : std::filesystem::directory_iterator(mailbox)) {
    // rfind from position 0 is a test for the prefix, so dovecot.index.log and dovecot.index.cache
    // go as well, while dovecot-uidlist, with its hyphen, stays.
    if (entry.path().filename().string().rfind("dovecot.index", 0) == 0) {
      std::filesystem::remove(entry.path());
    }
  }
}

TEST_F(DeviceOnServerTest, SubmittedMessageCrossesTheServerIntoTheOtherStore) {
  device::SimulatedDevice* alice = StartDevice(server_.SettingsFor("alice"));
  device::SimulatedDevice* bob = StartDevice(server_.SettingsFor("bob"));
  // The explicit length of 11 keeps the string from ending at its leading NUL. The NUL, the
  // control bytes and 0xff are there to show any change of encoding on the way.
  const std::string payload = std::string("\0\1\2\xff binary", 11);
  const ObjectId sent = Submit(alice, u"bob@localhost", u"SM:1;CN=k;", u"text \u20ac", payload);
  // A failed wait has to end the test here, since the next line takes the first element of the
  // Inbox without looking at its size.
  ASSERT_TRUE(WaitForInbox(bob, 1)) << bob->Locate(u"SM:");
  const ObjectId got = Inbox(bob)[0];
  EXPECT_EQ(Subject(got), u"SM:1;CN=k;");
  EXPECT_EQ(admin::GetUnicode(got, PR_SENDER_EMAIL_ADDRESS_W).value_or(u""), u"alice@localhost");
  const std::vector<ObjectId> attachments = admin::Attachments(got);
  ASSERT_EQ(attachments.size(), 1u);
  const std::optional<std::vector<BYTE>> data =
      admin::GetStreamBytes(attachments[0], PR_ATTACH_DATA_BIN);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(std::string(data->begin(), data->end()), payload);
  // Accepted by the server: out of the Outbox, into Sent Items.
  EXPECT_TRUE(alice->WaitUntil(
      [&] {
        // Arrival at bob does not say when alice's device files its own copy, so this is polled.
        // The object id from Submit is followed to its new parent folder.
        return admin::ParentOf(sent) ==
               admin::SpecialFolder(alice->Id(), admin::Special::kSentItems);
      },
      kPatience));
  // Handing the message to bob's store must leave the server's copy in place.
  EXPECT_EQ(server_.CountOnDisk("bob"), 1u);
}

TEST_F(DeviceOnServerTest, MessageFromAnIndependentSmtpClientArrives) {
  device::SimulatedDevice* bob = StartDevice(server_.SettingsFor("bob"));
  const std::string framed =
      "#043f945bde8c4c49a0cbe15d35abf0a4#from swaks#160d219e19fc456d87b41d34e93ddd35#";
  Swaks(server_, "bob@localhost", "SM:7;CN=chan;", framed);
  ASSERT_TRUE(WaitForInbox(bob, 1));
  const ObjectId got = Inbox(bob)[0];
  EXPECT_EQ(Subject(got), u"SM:7;CN=chan;");
  // Presence is asserted apart from the stream read below, whose fallback to an empty vector would
  // show a missing body as a mere mismatch of text.
  const std::optional<admin::Prop> body = admin::GetProp(got, PR_BODY_A);
  ASSERT_TRUE(body.has_value());
  const std::vector<BYTE> bytes =
      admin::GetStreamBytes(got, PR_BODY_A).value_or(std::vector<BYTE>{});
  // The body is searched for the framed text, not compared with it, so line ends added on the way
  // do not matter.
  EXPECT_NE(std::string(bytes.begin(), bytes.end()).find(framed), std::string::npos);
}

TEST_F(DeviceOnServerTest, LargeMessageComesPartlyAndCompletesOnRequest) {
  mailserver::ServerSettings settings = server_.SettingsFor("bob");
  // The lowered limits let a small message take the partial path: the body sent below has 20010
  // characters (6 + 20000 + 4), well over the threshold of 4096.
  settings.partialThreshold = 4096;
  settings.partialBytes = 1024;
  device::SimulatedDevice* bob = StartDevice(settings);
  const std::string big(20000, 'x');
  Swaks(server_, "bob@localhost", "big one", "start " + big + " end");
  ASSERT_TRUE(WaitForInbox(bob, 1));
  const ObjectId got = Inbox(bob)[0];
  // Only the bits under the mask are compared, since the status may carry others. The cast is
  // there because the property is a signed LONG.
  EXPECT_EQ(
      static_cast<ULONG>(admin::GetLong(got, PR_MSG_STATUS).value_or(0)) & kMsgStatusIncompleteMask,
      kMsgStatusHeadersOnly);
  EXPECT_FALSE(admin::GetProp(got, PR_BODY_A).has_value());
  EXPECT_EQ(bob->Stats().partial, 1u);

  const LONG status = admin::GetLong(got, PR_MSG_STATUS).value_or(0);
  // Setting this bit is the whole request; no call on the device goes with it. It is or-ed into
  // the status just read so that the other bits, the incomplete state among them, are not lost.
  admin::SetProps(got, {admin::Prop::Long(PR_MSG_STATUS, status | 0x00001000)});
  ASSERT_TRUE(bob->WaitUntil([&] { return bob->Stats().downloadsCompleted == 1; }, kPatience));
  const std::vector<BYTE> bytes =
      admin::GetStreamBytes(got, PR_BODY_A).value_or(std::vector<BYTE>{});
  const std::string text(bytes.begin(), bytes.end());
  // The closing " end" together with a length above that of the filler rules out a body that was
  // cut short or lost its middle.
  EXPECT_NE(text.find(" end"), std::string::npos);
  EXPECT_GT(text.size(), big.size());
  // The request bit must be gone along with the incomplete state, so one masked comparison covers
  // both.
  EXPECT_EQ(static_cast<ULONG>(admin::GetLong(got, PR_MSG_STATUS).value_or(0)) &
                (kMsgStatusIncompleteMask | MSGSTATUS_REMOTE_DOWNLOAD),
            0u);
}

TEST_F(DeviceOnServerTest, DeleteAndMoveReachTheServerAndServerRemovalsReachTheStore) {
  device::SimulatedDevice* bob = StartDevice(server_.SettingsFor("bob"));
  for (const char* subject : {"one", "two", "three"}) Swaks(server_, "bob@localhost", subject, "b");
  ASSERT_TRUE(WaitForInbox(bob, 3));
  ASSERT_EQ(server_.CountOnDisk("bob"), 3u);
  std::map<std::u16string, ObjectId> bySubject;
  // The ids are looked up by subject because the test does not rely on the order of the Inbox. The
  // three subjects differ, so no entry overwrites another.
  for (ObjectId message : Inbox(bob)) bySubject[Subject(message)] = message;
  // The two removals end differently on the server: the deleted message disappears, while the
  // moved one turns up in the server's own Deleted Items. Of three messages that leaves one in the
  // inbox and one there.
  admin::DeleteObject(bySubject[u"one"]);
  admin::MoveMessage(bySubject[u"two"],
                     admin::SpecialFolder(bob->Id(), admin::Special::kDeletedItems));
  // Both counts must hold at the same moment, and the assertion guards the reads of the first
  // element that follow.
  ASSERT_TRUE(bob->WaitUntil(
      [&] {
        return server_.CountOnDisk("bob") == 1 && server_.CountOnDisk("bob", "Deleted Items") == 1;
      },
      kPatience))
      << server_.CountOnDisk("bob") << " in the inbox";
  const std::vector<std::string> moved = server_.ReadOnDisk("bob", "Deleted Items");
  EXPECT_NE(moved[0].find("Subject: two"), std::string::npos);
  EXPECT_NE(server_.ReadOnDisk("bob")[0].find("Subject: three"), std::string::npos);

  // Removed on the server by someone else: it leaves the store.
  for (const auto& entry : std::filesystem::directory_iterator(server_.Dir() + "/mail/bob/cur")) {
    std::filesystem::remove(entry.path());
  }
  // Only "three" is left, but whether it lies in cur or still in new depends on what the server
  // has done with it so far, so both directories are emptied.
  for (const auto& entry : std::filesystem::directory_iterator(server_.Dir() + "/mail/bob/new")) {
    std::filesystem::remove(entry.path());
  }
  EXPECT_TRUE(bob->WaitUntil([&] { return Inbox(bob).empty(); }, kPatience));
}

TEST_F(DeviceOnServerTest, RestartedDeviceNeitherLosesNorRepeats) {
  const mailserver::ServerSettings settings = server_.SettingsFor("bob");
  device::SimulatedDevice* bob = StartDevice(settings);
  for (int i = 0; i < 3; ++i) Swaks(server_, "bob@localhost", "before " + std::to_string(i), "b");
  ASSERT_TRUE(WaitForInbox(bob, 3));
  // The store's id is the link between the two devices: the second one attaches to this store and
  // so starts with the three messages already in it.
  const admin::DeviceId store = bob->Id();
  // The first device is stopped before the second attaches, so the two do not work on one store at
  // once. The object itself stays in devices_ until TearDown.
  bob->Stop();
  for (int i = 0; i < 3; ++i)
    Swaks(server_, "bob@localhost", "while down " + std::to_string(i), "b");
  device::SimulatedDevice* again = StartDevice(settings, store);
  // Six is the three messages already in the store plus the three sent while no device ran. A
  // repeated message could also make up the number, which the count by subject below would show.
  ASSERT_TRUE(WaitForInbox(again, 6));
  Swaks(server_, "bob@localhost", "after", "b");
  ASSERT_TRUE(WaitForInbox(again, 7));
  // Waiting for idle gives a late duplicate the time to arrive before the Inbox is counted.
  ASSERT_TRUE(again->WaitUntil([&] { return again->Idle(); }, kPatience));
  std::map<std::u16string, int> seen;
  std::map<std::u16string, ObjectId> bySubject;
  for (ObjectId message : Inbox(again)) {
    ++seen[Subject(message)];
    bySubject[Subject(message)] = message;
  }
  // Seven different subjects (3 + 3 + 1) show that nothing was lost, and a count of one for each
  // that nothing was repeated.
  EXPECT_EQ(seen.size(), 7u);
  for (const auto& [subject, count] : seen) EXPECT_EQ(count, 1) << device::Utf16ToUtf8(subject);
  // A message from before the restart is still tracked: its removal reaches the server.
  admin::DeleteObject(bySubject[u"before 0"]);
  // Seven messages on the server less the deleted one.
  EXPECT_TRUE(again->WaitUntil([&] { return server_.CountOnDisk("bob") == 6; }, kPatience));
}

TEST_F(DeviceOnServerTest, UidValidityChangeMatchesAgainByMessageId) {
  const mailserver::ServerSettings settings = server_.SettingsFor("bob");
  device::SimulatedDevice* bob = StartDevice(settings);
  for (int i = 0; i < 2; ++i) Swaks(server_, "bob@localhost", "kept " + std::to_string(i), "b");
  ASSERT_TRUE(WaitForInbox(bob, 2));
  const admin::DeviceId store = bob->Id();
  bob->Stop();
  // The folder's UIDs are then new, as after a server's rebuild.
  server_.Stop();
  // The server has to be down while its files are rewritten. An ASSERT inside a helper returns
  // only from the helper, so the wrapper is what ends the test when the list could not be changed.
  ASSERT_NO_FATAL_FAILURE(NewUidValidity(server_.Dir() + "/mail/bob"));
  std::string error;
  ASSERT_TRUE(server_.Restart(&error)) << error;
  // Sent before the device starts, so that it meets two messages it knows and one it does not, all
  // under the new UIDVALIDITY.
  Swaks(server_, "bob@localhost", "new", "b");
  device::SimulatedDevice* again = StartDevice(settings, store);
  ASSERT_TRUE(WaitForInbox(again, 3));
  ASSERT_TRUE(again->WaitUntil([&] { return again->Idle(); }, kPatience));
  // If the two kept messages were not recognised they would come in a second time, making five
  // instead of three.
  EXPECT_EQ(Inbox(again).size(), 3u);
  // The old messages are matched again: a removal still reaches the server.
  std::map<std::u16string, ObjectId> bySubject;
  for (ObjectId message : Inbox(again)) bySubject[Subject(message)] = message;
  admin::DeleteObject(bySubject[u"new"]);
  EXPECT_TRUE(again->WaitUntil([&] { return server_.CountOnDisk("bob") == 2; }, kPatience));
}

TEST_F(DeviceOnServerTest, RemovalMadeWhileTheServerIsAwayReachesItAfterARestart) {
  const mailserver::ServerSettings settings = server_.SettingsFor("bob");
  mailserver::MailServerSystem* system = nullptr;
  device::SimulatedDevice* bob = StartDevice(settings, 0, &system);
  // The pointer was filled in by the factory in OptionsFor while the device started. The device
  // owns the mail system; the test only looks into its state.
  ASSERT_NE(system, nullptr);
  Swaks(server_, "bob@localhost", "kept", "b");
  Swaks(server_, "bob@localhost", "consumed", "b");
  ASSERT_TRUE(WaitForInbox(bob, 2));
  // The server goes away before the deletion, so the removal cannot be carried out at once and has
  // to be kept.
  server_.Stop();
  for (ObjectId message : Inbox(bob)) {
    if (Subject(message) == u"consumed") admin::DeleteObject(message);
  }
  // Stopping the device before it has noticed the deletion would leave nothing to carry over, so
  // the test first waits until the removal is on record for INBOX.
  ASSERT_TRUE(bob->WaitUntil([&] { return system->State().folders["INBOX"].removals.size() == 1; },
                             kPatience));
  bob->Stop();
  // Meanwhile the server is rebuilt: the UID the removal names is stale, so it must find
  // the message again by its Message-ID. The next device has a store of its own, so
  // nothing of the last one's entries helps it.
  ASSERT_NO_FATAL_FAILURE(NewUidValidity(server_.Dir() + "/mail/bob"));
  std::string error;
  ASSERT_TRUE(server_.Restart(&error)) << error;
  // No store id is passed, so the two devices have the settings in common but not the store, and
  // the pending removal must reach this one by another way than the store.
  device::SimulatedDevice* again = StartDevice(settings);
  ASSERT_TRUE(again->WaitUntil([&] { return server_.CountOnDisk("bob") == 1; }, kPatience))
      << server_.CountOnDisk("bob") << " on the server";
  EXPECT_NE(server_.ReadOnDisk("bob")[0].find("Subject: kept"), std::string::npos);
  ASSERT_TRUE(WaitForInbox(again, 1));
  ASSERT_TRUE(again->WaitUntil([&] { return again->Idle(); }, kPatience));
  // The removed message is not handed over again.
  EXPECT_EQ(Subjects(Inbox(again)), (std::map<std::u16string, int>{{u"kept", 1}}));
}

TEST_F(DeviceOnServerTest, WrongPasswordAndUnreachableServerFailTheStart) {
  mailserver::ServerSettings wrong = server_.SettingsFor("alice");
  const std::string file = server_.Dir() + "/wrong-password";
  {
    FILE* out = std::fopen(file.c_str(), "w");
    std::fputs("not-the-password\n", out);
    std::fclose(out);
  }
  wrong.passwordFile = file;
  // Each case changes the valid settings of alice in one respect, so the outcome can be put down
  // to that change.
  struct Case {
    const char* what;
    mailserver::ServerSettings settings;
    HRESULT result;
    const char* says;
  };
  mailserver::ServerSettings unreachable = server_.SettingsFor("alice");
  // Both ports are changed, so neither reading nor sending can get through to the test's server.
  unreachable.imapPort = unreachable.submissionPort = 1;
  mailserver::ServerSettings noPassword = server_.SettingsFor("alice");
  // This file is never created, unlike the one above, which exists but holds the wrong password.
  noPassword.passwordFile = server_.Dir() + "/none";
  // A certificate of another authority: the server's is not trusted, no password is sent.
  std::string output;
  // The certificate is self-signed and made on the spot. -nodes leaves the key without a
  // passphrase, so openssl does not stop to ask for one.
  ASSERT_EQ(RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                       "-keyout " +
                           server_.Dir() + "/other.key -out " + server_.Dir() + "/other.pem",
                       &output),
            0)
      << output;
  mailserver::ServerSettings untrusted = server_.SettingsFor("alice");
  untrusted.caFile = server_.Dir() + "/other.pem";
  // Three of the four cases share MAPI_E_LOGON_FAILED, so it is the expected piece of the error
  // text that tells them apart. An unreachable server has a result of its own.
  const Case cases[] = {
      {"untrusted certificate", untrusted, MAPI_E_LOGON_FAILED, "certificate is not trusted"},
      {"unreachable", unreachable, mailserver::kServerUnreachable, "cannot reach"},
      {"no password", noPassword, MAPI_E_LOGON_FAILED, "cannot read the password file"},
      {"wrong password", wrong, MAPI_E_LOGON_FAILED, "refused the login of alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // StartDevice expects success, so the device is built here directly. It lives for one round of
    // the loop and is gone before the next case starts.
    device::SimulatedDevice device(OptionsFor(c.settings));
    EXPECT_EQ(device.Start(), c.result);
    EXPECT_NE(device.LastError().find(c.says), std::string::npos) << device.LastError();
    // The error text may name the user but must not repeat the password. Only the last case reads
    // the file holding this one.
    EXPECT_EQ(device.LastError().find("not-the-password"), std::string::npos);
    EXPECT_FALSE(device.Running());
  }
  EXPECT_EQ(server_.CountOnDisk("alice"), 0u);
}

TEST_F(DeviceOnServerTest, ServerKilledAndRestartedMidRunLosesNothing) {
  device::SimulatedDevice* alice = StartDevice(server_.SettingsFor("alice"));
  device::SimulatedDevice* bob = StartDevice(server_.SettingsFor("bob"));
  for (int i = 0; i < 5; ++i) {
    Submit(alice, u"bob@localhost", u"SM:" + device::Utf8ToUtf16(std::to_string(i)) + u";CN=k;",
           u"x");
  }
  ASSERT_TRUE(WaitForInbox(bob, 5));
  // The first five messages are already with bob, so the kill falls between two batches.
  // Stop(true) is the killing form, in contrast to the plain Stop() used elsewhere.
  server_.Stop(true);
  // Nothing can take these five while the server is away, so they depend on alice's device trying
  // again once it is back.
  for (int i = 5; i < 10; ++i) {
    Submit(alice, u"bob@localhost", u"SM:" + device::Utf8ToUtf16(std::to_string(i)) + u";CN=k;",
           u"x");
  }
  std::string error;
  ASSERT_TRUE(server_.Restart(&error)) << error;
  // The longer limit leaves room for both devices to find the server again and for alice's
  // repeated attempts.
  ASSERT_TRUE(WaitForInbox(bob, 10, 60000)) << Inbox(bob).size();
  // A message can be with bob before alice's device has finished with it, so the check for an
  // empty Outbox has to wait until alice is idle.
  ASSERT_TRUE(alice->WaitUntil([&] { return alice->Idle(); }, kPatience));
  std::map<std::u16string, int> seen;
  for (ObjectId message : Inbox(bob)) ++seen[Subject(message)];
  // A retry after a broken connection could send a message twice, so the subjects are checked for
  // repeats as well as for their number.
  EXPECT_EQ(seen.size(), 10u);
  for (const auto& [subject, count] : seen) EXPECT_EQ(count, 1);
  EXPECT_TRUE(admin::Contents(admin::SpecialFolder(alice->Id(), admin::Special::kOutbox)).empty());
}

}  // namespace
}  // namespace mailserver_test

namespace mailserver_test {
namespace {

// Mail put straight into the maildir, as local delivery would: what SMTP would not carry.
void DropIntoMaildir(const MailServer& server, const std::string& user, const std::string& name,
                     const std::string& text) {
  const std::string path = server.Dir() + "/mail/" + user + "/new/" + name;
  // Binary mode and the explicit length write the text byte for byte, with its CRLF line ends and
  // any NUL unchanged.
  FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
}

TEST_F(DeviceOnServerTest, SecondCopyOfAMessageIdIsDroppedAndMalformedMailIsKept) {
  device::SimulatedDevice* bob = StartDevice(server_.SettingsFor("bob"));
  // The single quotes keep the shell from reading < and > as redirections.
  Swaks(server_, "bob@localhost", "first", "b", "--header 'Message-Id: <same@x>'");
  ASSERT_TRUE(WaitForInbox(bob, 1));
  Swaks(server_, "bob@localhost", "again", "b", "--header 'Message-Id: <same@x>'");
  // The quote of the boundary is never closed, the delimiter lines do not agree with each other,
  // and "!!!" is not base64. The subject can still be read.
  DropIntoMaildir(server_, "bob", "broken",
                  "Subject: broken\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
                  "boundary=\"\r\n\r\n--\r\n--x\r\nContent-Transfer-Encoding: base64\r\n\r\n!!!");
  // A well-formed message sent after the broken one shows that the device carries on past it.
  Swaks(server_, "bob@localhost", "last", "b");
  // The three are "first", "broken" and "last". Once the device is idle the exact size is checked
  // too, because this wait accepts more than three.
  ASSERT_TRUE(WaitForInbox(bob, 3));
  ASSERT_TRUE(bob->WaitUntil([&] { return bob->Idle(); }, kPatience));
  std::map<std::u16string, int> seen;
  for (ObjectId message : Inbox(bob)) ++seen[Subject(message)];
  EXPECT_EQ(seen.count(u"again"), 0u);
  EXPECT_EQ(seen[u"first"], 1);
  EXPECT_EQ(seen[u"last"], 1);
  EXPECT_EQ(Inbox(bob).size(), 3u);
  // The second copy goes from the server too; the first stays, as does the malformed one.
  ASSERT_TRUE(bob->WaitUntil([&] { return server_.CountOnDisk("bob") == 3; }, kPatience))
      << server_.CountOnDisk("bob");
  std::size_t firsts = 0;
  for (const std::string& text : server_.ReadOnDisk("bob")) {
    EXPECT_EQ(text.find("Subject: again"), std::string::npos);
    // The comparison counts as 1 or 0, so this adds up the files that hold the first copy.
    firsts += text.find("Subject: first") != std::string::npos;
  }
  EXPECT_EQ(firsts, 1u);
}

// Builds a multipart message of a short text and a base64 attachment, filled up line by line until
// the whole reaches the given size; it ends up over by less than one line plus the closing
// boundary. Each line of 78 characters with its CRLF decodes to 57 bytes, so the attachment comes
// to about 73% of the size: some 14.6 MiB for 20 MiB and 36.5 MiB for 50 MiB.
std::string BigMessage(std::size_t bytes) {
  std::string big =
      "From: carol@localhost\r\nTo: bob@localhost\r\nSubject: huge\r\nMessage-ID: <huge@x>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
      "Content-Type: text/plain\r\n\r\nsee attached\r\n--b\r\nContent-Type: "
      "application/octet-stream\r\nContent-Disposition: attachment; filename=big.bin\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n";
  // 76 is the longest encoded line MIME allows and a multiple of four, so each line decodes by
  // itself and the data needs no "=" at the end.
  const std::string line(76, 'A');
  while (big.size() < bytes) big += line + "\r\n";
  return big + "--b--\r\n";
}

TEST_F(DeviceOnServerTest, DownloadCutByAServerKillCompletesAfterTheRestart) {
  device::SimulatedDevice* bob = StartDevice(server_.SettingsFor("bob"));
  DropIntoMaildir(server_, "bob", "huge", BigMessage(20u << 20));
  ASSERT_TRUE(WaitForInbox(bob, 1, 60000));
  const ObjectId got = Inbox(bob)[0];
  const LONG status = admin::GetLong(got, PR_MSG_STATUS).value_or(0);
  // This is the only request in the test. It is not made again after the restart, so completion
  // there shows that the device kept it.
  admin::SetProps(got, {admin::Prop::Long(PR_MSG_STATUS, status | 0x00001000)});
  // Killed while the rest comes down (or just before): the request stays and is served later.
  Sleep(100);
  // The kill is meant to fall into the transfer, but its exact moment is left open, and the check
  // below allows for either outcome.
  server_.Stop(true);
  Sleep(300);
  // If the download was done before the kill, the attachment must be there; if not, no half-filled
  // one may show. The expected number therefore follows from the device's own counter.
  EXPECT_EQ(admin::Attachments(got).size(), bob->Stats().downloadsCompleted == 1 ? 1u : 0u);
  std::string error;
  ASSERT_TRUE(server_.Restart(&error)) << error;
  ASSERT_TRUE(bob->WaitUntil([&] { return bob->Stats().downloadsCompleted == 1; }, 120000));
  ASSERT_EQ(admin::Attachments(got).size(), 1u);
  // The bound lies just under the 14.6 MiB that the 20 MiB message decodes to, so an attachment
  // missing more than a small part of its data fails.
  EXPECT_GT(admin::GetStreamBytes(admin::Attachments(got)[0], PR_ATTACH_DATA_BIN)
                .value_or(std::vector<BYTE>{})
                .size(),
            14u << 20);
  // The message is completed in place, under the id it had from the start, and not delivered a
  // second time.
  EXPECT_EQ(Inbox(bob).size(), 1u);
}

TEST_F(DeviceOnServerTest, FiftyMegabyteMessageComesPartlyAndCompletes) {
  device::SimulatedDevice* bob = StartDevice(server_.SettingsFor("bob"));
  DropIntoMaildir(server_, "bob", "huge", BigMessage(50u << 20));
  ASSERT_TRUE(WaitForInbox(bob, 1, 60000));
  const ObjectId got = Inbox(bob)[0];
  // The settings are left as SettingsFor gives them, so here the ordinary threshold must be what
  // makes the message come partly.
  EXPECT_EQ(
      static_cast<ULONG>(admin::GetLong(got, PR_MSG_STATUS).value_or(0)) & kMsgStatusIncompleteMask,
      kMsgStatusHeadersOnly);
  const LONG status = admin::GetLong(got, PR_MSG_STATUS).value_or(0);
  admin::SetProps(got, {admin::Prop::Long(PR_MSG_STATUS, status | 0x00001000)});
  // Two minutes instead of kPatience, because the whole 50 MiB has to cross and be decoded within
  // this wait.
  ASSERT_TRUE(bob->WaitUntil([&] { return bob->Stats().downloadsCompleted == 1; }, 120000));
  const std::vector<ObjectId> attachments = admin::Attachments(got);
  ASSERT_EQ(attachments.size(), 1u);
  const std::optional<std::vector<BYTE>> data =
      admin::GetStreamBytes(attachments[0], PR_ATTACH_DATA_BIN);
  ASSERT_TRUE(data.has_value());
  // Again just under the decoded size, about 36.5 MiB.
  EXPECT_GT(data->size(), 36u << 20);
}

}  // namespace
}  // namespace mailserver_test
