/*
 * Checks how a payload is pulled out of a stored message: which attachment or body is read, where
 * the payload lies in it, how raw MIME text is decoded and what is reported on failure. A test
 * builds a message in the store, and Extract opens it, runs ExtractPayload and copies the outcome
 * into an Extracted for comparison. The call log and the test clock show which properties were
 * tried and how long the status was polled. Injected faults are cleared before the next table
 * case, so that each one meets only its own failure.
 */
#include "content/payload_extraction.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "content/attachment_payload.h"
#include "content/body_payload.h"
#include "content/framed_payload.h"
#include "frame/allocation.h"
#include "platform/ce/runtime.h"
#include "platform/ce/testing.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/msg_status.h"
#include "platform/mapi/tags.h"
#include "tests/support/fake_store.h"
#include "tests/support/store_fixture.h"

namespace tarnmail {
namespace {

namespace admin = mapi::admin;
using admin::Op;
using admin::Prop;

const std::string kStart = PayloadStartMarker;
const std::string kEnd = PayloadEndMarker;
const std::string kQpHeader = "Content-Transfer-Encoding: quoted-printable";

// Widens one char to one char16_t without any conversion, so it holds for ASCII only.
std::u16string Wide(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

// A copy of what ExtractPayload returned, which stays valid after the span's buffer and the
// message are released.
struct Extracted {
  HRESULT result = S_OK;
  bool hasBuffer = false;
  ULONG offset = 0;
  ULONG length = 0;
  PayloadKind kind = 0;
  std::string payload;  // the span's bytes
};

class ExtractionTest : public testing::StoreFixture {
 protected:
  ObjectId Message(std::vector<Prop> props, std::vector<admin::AttachmentSpec> attachments = {}) {
    admin::MessageSpec spec;
    spec.props = std::move(props);
    spec.attachments = std::move(attachments);
    return admin::AddMessage(Inbox(), spec);
  }

  Extracted Extract(ObjectId id) {
    Extracted out;
    IMessage* message = OpenMessage(id);
    if (message == nullptr) return out;
    // The outputs start as junk, a non-null buffer, 99, 99 and kind 77, so a path that forgets to
    // reset one of them shows up in the checks instead of passing by luck.
    PayloadSpan span = {reinterpret_cast<BYTE*>(this), 99, 99};
    out.kind = 77;
    out.result = ExtractPayload(message, &span, &out.kind);
    out.hasBuffer = span.buffer != nullptr;
    out.offset = span.offset;
    out.length = span.length;
    if (span.buffer != nullptr) {
      // The offset counts from the start of the buffer and is in bytes even for wide text, hence
      // the cast before the addition.
      out.payload.assign(reinterpret_cast<const char*>(span.buffer) + span.offset, span.length);
    } else {
      // Without a buffer the span has to be all zero, whatever the result was, so every test that
      // goes through here checks that too.
      EXPECT_EQ(span.offset, 0u);
      EXPECT_EQ(span.length, 0u);
    }
    // The buffer belongs to the caller once ExtractPayload returns. Its bytes were copied above,
    // so it can go before the message does.
    DeleteArray(span.buffer);
    message->Release();
    return out;
  }

  // The text's in-memory bytes without a terminator, which is the form a wide payload has in the
  // span.
  static std::string Bytes(const std::u16string& text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(WCHAR));
  }
};

Prop Status(ULONG status) {
  return Prop::Long(PR_MSG_STATUS, static_cast<LONG>(status));
}

// Twelve characters precede the start marker, so the offset is 24 bytes. Each marker has 34
// characters and the text between them 6, which makes 74 characters or 148 bytes. The blank after
// \x263a also ends the escape; without it the d and a of "data" would be read as further hex
// digits.
TEST_F(ExtractionTest, WideBodyOffsetsAndLengthsAreInBytes) {
  const std::u16string text =
      u"Hello there " + Wide(kStart) + u"\x263a data" + Wide(kEnd) + u" bye";
  const Extracted e =
      Extract(Message({Status(kMsgStatusPlainBody), Prop::Unicode(PR_BODY_W, text)}));
  EXPECT_EQ(e.result, S_OK);
  EXPECT_EQ(e.kind, kPayloadWide);
  EXPECT_EQ(e.offset, 2u * 12);
  EXPECT_EQ(e.length, 2u * (34 + 6 + 34));
  EXPECT_EQ(e.payload, Bytes(Wide(kStart) + u"\x263a data" + Wide(kEnd)));
}

TEST_F(ExtractionTest, EightBitBodyOffsetsAndLengthsAreInBytes) {
  const std::string text = "Hello there " + kStart + "data" + kEnd + " bye";
  const Extracted e =
      Extract(Message({Status(kMsgStatusPlainBody), Prop::String8(PR_BODY_A, text)}));
  EXPECT_EQ(e.result, S_OK);
  EXPECT_EQ(e.kind, 0u);
  EXPECT_EQ(e.offset, 12u);
  EXPECT_EQ(e.payload, kStart + "data" + kEnd);
}

// Which body is read follows the first status bit that is set; its kind follows the tag.
TEST_F(ExtractionTest, StatusBitsChooseTheBody) {
  struct Case {
    ULONG status;
    std::vector<Prop> bodies;
    // 0 stands for 8-bit plain or MIME text, 1 for wide plain, 2 for 8-bit HTML and 3 for wide
    // HTML.
    PayloadKind kind;
    std::string payload;
  };
  // Text placed in front of or behind the markers in the table must not show up in the payload,
  // which runs from the start marker through the end marker.
  const std::string framed = kStart + "x" + kEnd;
  const std::vector<Case> cases = {
      {kMsgStatusHtmlBody,
       {Prop::Unicode(PR_BODY_HTML_W, Wide("<p>" + framed))},
       3,
       Bytes(Wide(framed))},
      {kMsgStatusHtmlBody, {Prop::String8(PR_BODY_HTML_A, "<p>" + framed)}, 2, framed},
      // Raw MIME wins over the plain and HTML bits; the 8-bit plain body over the wide one.
      {kMsgStatusRawMime | kMsgStatusPlainBody | kMsgStatusHtmlBody,
       {Prop::Binary(PR_CE_MIME_TEXT, "X: y\r\n\r\n" + framed),
        Prop::String8(PR_BODY_A, framed + "a")},
       0,
       framed},
      {kMsgStatusPlainBody | kMsgStatusHtmlBody,
       {Prop::String8(PR_BODY_A, "a" + framed), Prop::String8(PR_BODY_HTML_A, "h" + framed)},
       0,
       framed},
      {kMsgStatusPlainBody, {Prop::Unicode(PR_BODY_W, Wide(framed))}, 1, Bytes(Wide(framed))},
  };
  for (const Case& c : cases) {
    std::vector<Prop> props = c.bodies;
    props.push_back(Status(c.status));
    const Extracted e = Extract(Message(props));
    EXPECT_EQ(e.result, S_OK) << std::hex << c.status;
    EXPECT_EQ(e.kind, c.kind) << std::hex << c.status;
    EXPECT_EQ(e.payload, c.payload) << std::hex << c.status;
  }
}

// A body counts as readable once its text could be read, whether or not it holds markers. The
// search ends there, and the kind still names that body although no payload comes back.
TEST_F(ExtractionTest, OnlyTheFirstReadableBodyCounts) {
  // Markers missing in the 8-bit body: success without payload; the wide body is not tried.
  const Extracted missing =
      Extract(Message({Status(kMsgStatusPlainBody), Prop::String8(PR_BODY_A, kStart + "no end"),
                       Prop::Unicode(PR_BODY_W, Wide(kStart + kEnd))}));
  EXPECT_EQ(missing.result, S_OK);
  EXPECT_FALSE(missing.hasBuffer);
  EXPECT_EQ(missing.kind, 0u);

  const Extracted htmlMissing =
      Extract(Message({Status(kMsgStatusHtmlBody), Prop::Unicode(PR_BODY_HTML_W, u"none")}));
  EXPECT_EQ(htmlMissing.result, S_OK);
  EXPECT_FALSE(htmlMissing.hasBuffer);
  EXPECT_EQ(htmlMissing.kind, 3u);
}

// The plain body holds a complete payload, so falling back to it would turn the result into S_OK.
// The single open call shows that it was not even looked at.
TEST_F(ExtractionTest, UnreadableMimeTextIsTheResult) {
  // The status names raw MIME text that is not there: no other body is tried.
  const Extracted e =
      Extract(Message({Status(kMsgStatusRawMime), Prop::String8(PR_BODY_A, kStart + kEnd)}));
  EXPECT_EQ(e.result, E_FAIL);
  EXPECT_FALSE(e.hasBuffer);
  EXPECT_EQ(e.kind, 0u);
  EXPECT_EQ(admin::CountCalls(Op::kOpenProperty), 1u);
}

// The message has no body at all. Opening the 8-bit one fails by itself, and the injected error
// hits the second open, the wide one, so the result has to be that later error. The kind stays 0,
// as no body was read.
TEST_F(ExtractionTest, NoReadableBodyGivesTheLastTagsResult) {
  const ObjectId id = Message({Status(kMsgStatusPlainBody)});
  admin::FailCall(Op::kOpenProperty, id, 2, MAPI_E_NO_ACCESS);
  const Extracted e = Extract(id);
  EXPECT_EQ(e.result, MAPI_E_NO_ACCESS);
  EXPECT_FALSE(e.hasBuffer);
  EXPECT_EQ(e.kind, 0u);
}

// Running out of memory differs from an unreadable body: the wide body would give a payload, yet
// only one property is opened. The fault is set after the message is stored and lifted before the
// checks, so that it covers the extraction alone.
TEST_F(ExtractionTest, OutOfMemoryStopsAtOnce) {
  const ObjectId id = Message({Status(kMsgStatusPlainBody), Prop::String8(PR_BODY_A, kStart + kEnd),
                               Prop::Unicode(PR_BODY_W, Wide(kStart + kEnd))});
  ce::testing::FailAllocationAt(1, true);
  const Extracted e = Extract(id);
  ce::testing::ClearAllocationFaults();
  EXPECT_EQ(e.result, E_OUTOFMEMORY);
  EXPECT_FALSE(e.hasBuffer);
  EXPECT_EQ(e.kind, 0u);
  EXPECT_EQ(admin::CountCalls(Op::kOpenProperty), 1u);
}

// Without any body bit the status is asked 20 times, 100 ms apart, then every body is tried.
TEST_F(ExtractionTest, StatusWithoutBodiesIsPolledTwentyTimes) {
  // With no bits set, 20 reads each followed by a 100 ms wait take 2000 ms; the last read is
  // followed by a wait too, or it would be 1900. An unreadable status adds the 100 ms between its
  // two attempts, so 20 rounds of 200 ms take 4000 ms and 40 reads.
  struct Case {
    const char* name;
    std::function<void(ObjectId)> fault;
    std::size_t statusReads;
    DWORD elapsed;
  };
  const std::vector<Case> cases = {
      {"noBits", [](ObjectId) {}, 20, 2000},
      // Each unreadable status read is itself two attempts 100 ms apart.
      {"unreadable", [](ObjectId id) { admin::PropertyError(id, PR_MSG_STATUS, admin::kForever); },
       40, 4000},
  };
  for (const Case& c : cases) {
    // Status 0x1 names no body. The only body present is the wide HTML one, the last in the
    // default order, so all five properties have to be opened before it is found.
    const ObjectId id = Message({Status(0x1), Prop::Unicode(PR_BODY_HTML_W, Wide(kStart + kEnd))});
    c.fault(id);
    admin::ClearCallLog();
    const DWORD before = ce::testing::Now();
    const Extracted e = Extract(id);
    EXPECT_EQ(ce::testing::Now() - before, c.elapsed) << c.name;
    EXPECT_EQ(admin::CountCalls({Op::kGetProps, id, PR_MSG_STATUS, {}}), c.statusReads) << c.name;
    EXPECT_EQ(e.result, S_OK) << c.name;
    EXPECT_EQ(e.kind, 3u) << c.name;
    // The default order: 8-bit plain, raw MIME, 8-bit HTML, wide plain, wide HTML.
    std::vector<ULONG> opened;
    for (const admin::Call& call : admin::FindCalls({Op::kOpenProperty, id, {}, {}})) {
      opened.push_back(call.tags.at(0));
    }
    // This order differs from the one the status bits give: there raw MIME text comes before the
    // plain bodies, here the 8-bit plain body is tried first.
    EXPECT_EQ(opened, (std::vector<ULONG>{PR_BODY_A, PR_CE_MIME_TEXT, PR_BODY_HTML_A, PR_BODY_W,
                                          PR_BODY_HTML_W}))
        << c.name;
    admin::ClearFaults();
  }
}

// Six failing reads use up three rounds, each 100 ms between its two attempts and 100 ms of
// waiting, 600 ms in all. The fourth round reads the status at once and goes straight to the body,
// with no further wait.
TEST_F(ExtractionTest, AStatusThatAppearsEndsThePolling) {
  const ObjectId id =
      Message({Status(kMsgStatusPlainBody), Prop::String8(PR_BODY_A, kStart + kEnd)});
  admin::PropertyError(id, PR_MSG_STATUS, 6);  // three attempts of two reads
  const DWORD before = ce::testing::Now();
  const Extracted e = Extract(id);
  EXPECT_EQ(ce::testing::Now() - before, 3u * 200);
  EXPECT_EQ(e.payload, kStart + kEnd);
}

// Raw MIME text: decoded only with the header in front of the start marker.
struct MimeCase {
  const char* name;
  // Each value ends with its own line break; the test adds the empty line that closes the headers.
  std::string headers;
  std::string encoded;  // between the markers
  std::string decoded;  // the whole decoded payload
};

class MimeDecoding : public ExtractionTest, public ::testing::WithParamInterface<MimeCase> {};

TEST_P(MimeDecoding, DecodesTheFramedRange) {
  const MimeCase& c = GetParam();
  // With kQp as headers, 56 characters long, the payload starts at 58. Decoding leaves that offset
  // alone and changes only the bytes and the length from there on.
  const std::string mime = c.headers + "\r\n" + kStart + c.encoded + kEnd + "\r\ntrailer";
  const ObjectId id = Message({Status(kMsgStatusRawMime), Prop::Binary(PR_CE_MIME_TEXT, mime)});
  const Extracted e = Extract(id);
  EXPECT_EQ(e.result, S_OK);
  EXPECT_EQ(e.kind, 0u);
  EXPECT_EQ(e.offset, c.headers.size() + 2);
  EXPECT_EQ(e.payload, c.decoded);
  // The store keeps the text as it was.
  EXPECT_EQ(admin::GetStreamBytes(id, PR_CE_MIME_TEXT),
            std::vector<BYTE>(mime.begin(), mime.end()));
}

// Has to stay below kQpHeader, since objects in one source file are initialized in the order they
// are defined.
const std::string kQp = "From: a@b\r\n" + kQpHeader + "\r\n";

// =41 turns into A, and =3D into an equals sign. =0A becomes two characters, a backslash and an n,
// while =0D vanishes. =00 and sequences that are not two hex digits stay as written. An equals
// sign before CRLF or a lone LF joins the lines, but a bare line break ends the payload right
// behind it, so the end marker is not part of the result. The header is matched as exact text,
// case included, and need not start a line.
INSTANTIATE_TEST_SUITE_P(
    Table, MimeDecoding,
    ::testing::Values(MimeCase{"equals", kQp, "a=3Db", kStart + "a=b" + kEnd},
                      MimeCase{"letter", kQp, "=41", kStart + "A" + kEnd},
                      MimeCase{"lineFeed", kQp, "x=0Ay", kStart + "x\\ny" + kEnd},
                      MimeCase{"carriageReturn", kQp, "x=0Dy", kStart + "xy" + kEnd},
                      MimeCase{"zero", kQp, "x=00y", kStart + "x=00y" + kEnd},
                      MimeCase{"softCrLf", kQp, "ab=\r\ncd", kStart + "abcd" + kEnd},
                      MimeCase{"softLf", kQp, "ab=\ncd", kStart + "abcd" + kEnd},
                      MimeCase{"equalsBlank", kQp, "a= b", kStart + "a= b" + kEnd},
                      MimeCase{"notHex", kQp, "=4G", kStart + "=4G" + kEnd},
                      MimeCase{"hardBreak", kQp, "ab\r\ncd", kStart + "ab\r\n"},
                      MimeCase{"headerAnywhereInFront",
                               "X-Note: " + kQpHeader + " later\r\nY: z\r\n", "=41",
                               kStart + "A" + kEnd},
                      MimeCase{"noHeader", "From: a@b\r\n", "=41", kStart + "=41" + kEnd},
                      MimeCase{"otherCaseHeader", "content-transfer-encoding: quoted-printable\r\n",
                               "=41", kStart + "=41" + kEnd}),
    [](const ::testing::TestParamInfo<MimeCase>& p) { return std::string(p.param.name); });

// Decoding depends on the property the text came from, not on the text: the same content in
// PR_BODY_A keeps its =41, although the kind is 0 in both cases.
TEST_F(ExtractionTest, PlainBodyWithTheHeaderIsNotDecoded) {
  const std::string text = kQpHeader + "\r\n" + kStart + "=41" + kEnd;
  const Extracted e =
      Extract(Message({Status(kMsgStatusPlainBody), Prop::String8(PR_BODY_A, text)}));
  EXPECT_EQ(e.payload, kStart + "=41" + kEnd);
}

// --- Attachments ----------------------------------------------------------------------------

admin::AttachmentSpec Attachment(std::u16string name, std::optional<std::string> data,
                                 ULONG status = 0) {
  admin::AttachmentSpec spec;
  spec.fileName = std::move(name);
  // No value leaves the data off the attachment altogether, while an empty string stores data of
  // length zero. The download tests need both.
  if (data) spec.data = std::vector<BYTE>(data->begin(), data->end());
  // Status 0 leaves the property out, which gives an attachment whose status cannot be read.
  if (status != 0) spec.status = status;
  return spec;
}

// The attachment wins over a body that holds markers, and its data is the payload as a whole: no
// markers are looked for and the offset is 0. The length 9 is passed because the data starts with
// a zero byte, where a plain C string would end.
TEST_F(ExtractionTest, AttachmentNameInAnyCase) {
  for (const std::u16string name : {u"message.dat", u"MESSAGE.DAT", u"Message.Dat"}) {
    const Extracted e = Extract(Message({Prop::String8(PR_BODY_A, kStart + kEnd)},
                                        {Attachment(name, std::string("\0pay\xffload", 9))}));
    EXPECT_EQ(e.result, S_OK);
    EXPECT_EQ(e.kind, kPayloadAttachment);
    EXPECT_EQ(e.offset, 0u);
    EXPECT_EQ(e.payload, std::string("\0pay\xffload", 9));
  }
}

// The name check agrees with the platform's case-insensitive comparison for every character
// on every position of the name, its terminator and one behind it.
TEST(PayloadAttachmentName, MatchesExactlyWhatTheCaseInsensitiveComparisonMatches) {
  const std::u16string name = PayloadAttachmentName;
  for (std::size_t at = 0; at <= name.size() + 1; ++at) {
    // The counter is wider than 16 bits on purpose: a char16_t would wrap from 0xFFFF to 0 and the
    // loop would never end.
    for (unsigned c = 1; c <= 0xFFFF; ++c) {
      // Two zeros follow the name so that both can be overwritten. A character in the first place
      // makes the name one longer, still terminated by the second; one in the second place lies
      // behind the terminator and must not matter.
      std::u16string candidate = name + u'\0' + u'\0';
      candidate[at] = static_cast<char16_t>(c);
      const bool expected = WideCompareNoCase(candidate.c_str(), PayloadAttachmentName) == 0;
      ASSERT_EQ(IsPayloadAttachmentName(candidate.c_str()) != FALSE, expected)
          << "position " << at << " character " << c;
    }
  }
  EXPECT_TRUE(IsPayloadAttachmentName(u"MeSsAgE.dAt"));
  EXPECT_FALSE(IsPayloadAttachmentName(u"message.da"));
  EXPECT_FALSE(IsPayloadAttachmentName(u""));
  EXPECT_FALSE(IsPayloadAttachmentName(nullptr));
}

// Both the second attachment and the body would give a payload, yet neither is used once the first
// attachment has the wrong name.
TEST_F(ExtractionTest, OnlyTheFirstAttachmentIsExamined) {
  const Extracted e =
      Extract(Message({Status(kMsgStatusPlainBody), Prop::String8(PR_BODY_A, kStart + kEnd)},
                      {Attachment(u"photo.jpg", "jpeg"), Attachment(u"message.dat", "data")}));
  EXPECT_EQ(e.result, E_FAIL);
  EXPECT_FALSE(e.hasBuffer);
  EXPECT_EQ(e.kind, kPayloadAttachment);
  // A first attachment without a name is no payload either.
  const Extracted unnamed = Extract(Message({}, {Attachment(u"", "data")}));
  EXPECT_EQ(unnamed.result, E_FAIL);
  EXPECT_EQ(unnamed.kind, kPayloadAttachment);
}

// The attachment's status goes from 0x00080005 to 0x00001005: 0x00080000 is cleared, 0x1000 is set
// and the low bits stay. The message's goes from 0x10 to 0x04201010, so its earlier bit is kept as
// well. The result remains the read's failure, even though the marking worked.
TEST_F(ExtractionTest, UnreadableAttachmentIsMarkedForDownload) {
  struct Case {
    const char* name;
    std::optional<std::string> data;
    bool failOpen;
    HRESULT result;
  };
  const std::vector<Case> cases = {
      {"notOnTheDevice", std::nullopt, false, E_FAIL},
      {"empty", std::string(), false, E_FAIL},
      {"cannotOpen", std::string("data"), true, MAPI_E_NO_ACCESS},
  };
  for (const Case& c : cases) {
    const ObjectId id =
        Message({Status(0x00000010)}, {Attachment(u"message.dat", c.data, 0x00080005)});
    const ObjectId attachment = admin::Attachments(id).at(0);
    if (c.failOpen) admin::FailCall(Op::kOpenProperty, attachment, 1, MAPI_E_NO_ACCESS);
    const Extracted e = Extract(id);
    EXPECT_EQ(e.result, c.result) << c.name;
    EXPECT_FALSE(e.hasBuffer) << c.name;
    EXPECT_EQ(e.kind, kPayloadAttachment) << c.name;
    EXPECT_EQ(admin::GetLong(attachment, PR_MSG_STATUS), 0x00001005) << c.name;
    EXPECT_EQ(admin::GetLong(id, PR_MSG_STATUS), 0x04201010) << c.name;
    admin::ClearFaults();
  }
}

// The marking needs both statuses: one that cannot be read ends it before anything is written.
TEST_F(ExtractionTest, MarkingStopsAtAnUnreadableStatus) {
  const ObjectId id = Message({Status(0x10)}, {Attachment(u"message.dat", std::nullopt)});
  const ObjectId attachment = admin::Attachments(id).at(0);
  // Drops what the set-up logged, so that the count of kSetProps below covers the extraction
  // alone.
  admin::ClearCallLog();
  const Extracted e = Extract(id);
  EXPECT_EQ(e.result, E_FAIL);
  EXPECT_FALSE(admin::GetLong(attachment, PR_MSG_STATUS).has_value());
  EXPECT_EQ(admin::GetLong(id, PR_MSG_STATUS), 0x10);
  EXPECT_EQ(admin::CountCalls(Op::kSetProps), 0u);
}

// A status read that succeeds without a value counts as status 0: both requests are written.
TEST_F(ExtractionTest, AStatusReadWithoutAValueMarksFromZero) {
  // The fake answers S_OK with a count of 0, and MarkPayloadForDownload is called directly because
  // the attachment is not one the store holds. Only the attachment's missing value counts as 0;
  // the message's real 0x10 is kept next to the new bits.
  testing::FakeAttach attachment;
  attachment.getProps = [](const SPropTagArray*, ULONG* count, SPropValue** values) {
    *values = testing::StoreValues({});
    *count = 0;
    return S_OK;
  };
  const ObjectId id = Message({Status(0x10)}, {});
  IMessage* message = OpenMessage(id);
  EXPECT_EQ(MarkPayloadForDownload(message, &attachment), S_OK);
  message->Release();
  ASSERT_EQ(attachment.written.size(), 1u);
  EXPECT_EQ(attachment.written[0].ulPropTag, PR_MSG_STATUS);
  EXPECT_EQ(attachment.written[0].Value.ul, MSGSTATUS_REMOTE_DOWNLOAD);
  EXPECT_EQ(admin::GetLong(id, PR_MSG_STATUS), static_cast<LONG>(0x10 | kMessageDownloadBits));
}

// The attachment is a good one, so each outcome comes from the fault alone. An error at any step
// is passed on unchanged, whereas a call that succeeds without a table or rows ends in S_OK with
// no buffer. The kind is kPayloadAttachment even when the table cannot be opened.
TEST_F(ExtractionTest, AttachmentTableFailuresAreTheResult) {
  struct Case {
    const char* name;
    std::function<void()> fault;
    HRESULT result;
  };
  const std::vector<Case> cases = {
      {"tableFails",
       [] { admin::FailCall(Op::kGetAttachmentTable, admin::kAnyObject, 1, MAPI_E_NO_ACCESS); },
       MAPI_E_NO_ACCESS},
      {"noTable",
       [] { admin::SucceedWithoutObject(Op::kGetAttachmentTable, admin::kAnyObject, 1); }, S_OK},
      {"columnsFail",
       [] { admin::FailCall(Op::kSetColumns, admin::kAnyObject, 1, MAPI_E_NO_SUPPORT); },
       MAPI_E_NO_SUPPORT},
      {"rowsFail", [] { admin::FailCall(Op::kQueryRows, admin::kAnyObject, 1, MAPI_E_BUSY); },
       MAPI_E_BUSY},
      {"noRows", [] { admin::SucceedWithoutObject(Op::kQueryRows, admin::kAnyObject, 1); }, S_OK},
      {"openAttachFails",
       [] { admin::FailCall(Op::kOpenAttach, admin::kAnyObject, 1, MAPI_E_NOT_FOUND); },
       MAPI_E_NOT_FOUND},
  };
  for (const Case& c : cases) {
    const ObjectId id = Message({}, {Attachment(u"message.dat", "data")});
    c.fault();
    const Extracted e = Extract(id);
    EXPECT_EQ(e.result, c.result) << c.name;
    EXPECT_FALSE(e.hasBuffer) << c.name;
    EXPECT_EQ(e.kind, kPayloadAttachment) << c.name;
    admin::ClearFaults();
  }
}

}  // namespace
}  // namespace tarnmail
