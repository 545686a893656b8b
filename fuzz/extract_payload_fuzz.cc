// ExtractPayload over a store message made from the input: status bits, the five bodies
// (often with markers and the quoted-printable header placed into them), attachments with
// their names, data and status, and sometimes a store fault or a failing allocation. Without
// a fault the result is checked against a naive model of the extraction; with one, that it
// ends soundly: every out value written, a buffer only with success, nothing leaked.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/payload_extraction.h"
#include "frame/allocation.h"
#include "fuzz/support/check.h"
#include "fuzz/support/qp_model.h"
#include "fuzz/support/store_world.h"
#include "platform/ce/testing.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/msg_status.h"
#include "platform/mapi/tags.h"

namespace {

namespace admin = mapi::admin;

constexpr std::string_view kStart = "#043f945bde8c4c49a0cbe15d35abf0a4#";
constexpr std::string_view kEnd = "#160d219e19fc456d87b41d34e93ddd35#";
constexpr std::string_view kHeader = "Content-Transfer-Encoding: quoted-printable";

// A body text: arbitrary bytes, short or repeated to tens of KiB, with, as the input says, the
// header, the markers and some escapes put in.
std::string MakeText(FuzzedDataProvider& in) {
  std::string text = in.ConsumeRandomLengthString(200);
  // Now and then the text repeated to tens of KiB, so the decoders' block paths run.
  if (!text.empty() && in.ConsumeIntegralInRange(0, 3) == 3) {
    const std::size_t total = in.ConsumeIntegralInRange<std::size_t>(1, 64) * 1024;
    const std::string unit = text;
    while (text.size() < total) text += unit;
  }
  const int pieces = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < pieces; ++i) {
    static constexpr std::string_view kPieces[] = {kStart,  kEnd,   kHeader, "=3D",
                                                   "=\r\n", "\r\n", "=0A",   "=00"};
    const std::string_view piece = kPieces[in.ConsumeIntegralInRange<std::size_t>(0, 7)];
    const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, text.size());
    text.insert(at, piece);
  }
  return text;
}

std::u16string Widen(std::string_view text) {
  return std::u16string(text.begin(), text.end());
}

struct Body {
  ULONG tag;
  std::string text;  // 8-bit bodies; wide ones are this text widened
};

// The payload the rules find in one body read into a zero-padded buffer; nullopt without.
std::optional<std::string> NaivePayload(ULONG tag, const std::string& text, ULONG* kind) {
  const bool wide = tag == PR_BODY_W || tag == PR_BODY_HTML_W;
  *kind = (wide ? 1u : 0u) + (tag == PR_BODY_HTML_A || tag == PR_BODY_HTML_W ? 2u : 0u);
  const std::string_view view(text.data(), std::strlen(text.c_str()));  // up to a zero byte
  const std::size_t start = view.find(kStart);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t end = view.find(kEnd, start);
  if (end == std::string_view::npos) return std::nullopt;
  const std::size_t stop = end + kEnd.size();
  if (wide) {
    const std::u16string units = Widen(text.substr(start, stop - start));
    return std::string(reinterpret_cast<const char*>(units.data()), units.size() * 2);
  }
  if (tag == PR_CE_MIME_TEXT && view.substr(0, start).find(kHeader) != std::string_view::npos) {
    return tarnmail::fuzz::ReferenceDecode(
        reinterpret_cast<const std::uint8_t*>(text.data()) + start, stop - start);
  }
  return text.substr(start, stop - start);
}

std::vector<ULONG> TagsFor(ULONG status) {
  if ((status & kMsgStatusRawMime) != 0) return {PR_CE_MIME_TEXT};
  if ((status & kMsgStatusPlainBody) != 0) return {PR_BODY_A, PR_BODY_W};
  if ((status & kMsgStatusHtmlBody) != 0) return {PR_BODY_HTML_A, PR_BODY_HTML_W};
  return {PR_BODY_A, PR_CE_MIME_TEXT, PR_BODY_HTML_A, PR_BODY_W, PR_BODY_HTML_W};
}

bool SameNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? c + 32 : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnmail::fuzz::StoreWorld& world = tarnmail::fuzz::StoreWorld::Get();
  FuzzedDataProvider in(data, size);

  admin::MessageSpec spec;
  // Status: the three bits the extraction reads, and any others.
  ULONG status =
      in.ConsumeIntegral<ULONG>() & ~(kMsgStatusRawMime | kMsgStatusPlainBody | kMsgStatusHtmlBody);
  const int choice = in.ConsumeIntegralInRange(0, 4);  // 4: none of the three bits
  if (choice < 4)
    status |= in.ConsumeBool() ? (choice == 0   ? kMsgStatusRawMime
                                  : choice == 1 ? kMsgStatusPlainBody
                                                : kMsgStatusHtmlBody)
                               : (kMsgStatusRawMime | kMsgStatusPlainBody | kMsgStatusHtmlBody);
  spec.props.push_back(admin::Prop::Long(PR_MSG_STATUS, static_cast<LONG>(status)));
  std::vector<Body> bodies;
  for (const ULONG tag : {PR_BODY_A, PR_BODY_W, PR_BODY_HTML_A, PR_BODY_HTML_W, PR_CE_MIME_TEXT}) {
    if (!in.ConsumeBool()) continue;
    Body body{tag, MakeText(in)};
    if (PROP_TYPE(tag) == PT_UNICODE) {
      spec.props.push_back(admin::Prop::Unicode(tag, Widen(body.text)));
    } else if (tag == PR_CE_MIME_TEXT) {
      spec.props.push_back(admin::Prop::Binary(tag, std::string_view(body.text)));
    } else {
      spec.props.push_back(admin::Prop::String8(tag, body.text));
    }
    bodies.push_back(std::move(body));
  }
  const int attachments = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < attachments; ++i) {
    admin::AttachmentSpec a;
    static constexpr std::u16string_view kNames[] = {u"message.dat", u"MESSAGE.DAT", u"Message.Dat",
                                                     u"message.da", u"other.bin"};
    const std::size_t name = in.ConsumeIntegralInRange<std::size_t>(0, 5);
    a.fileName = name < 5 ? std::u16string(kNames[name]) : Widen(in.ConsumeRandomLengthString(12));
    if (in.ConsumeBool()) {
      const std::string bytes = in.ConsumeRandomLengthString(300);
      a.data = std::vector<BYTE>(bytes.begin(), bytes.end());
    }
    if (in.ConsumeBool()) a.status = in.ConsumeIntegral<ULONG>();
    spec.attachments.push_back(std::move(a));
  }

  // At most one kind of trouble.
  const int trouble = in.ConsumeIntegralInRange(0, 7);  // 0..3: none
  const long buffers = world.LiveBuffers();
  const long objects = world.LiveObjects();
  const admin::ObjectId id = admin::AddMessage(world.Inbox(), spec);
  IMessage* message = world.OpenMessage(id);
  FUZZ_CHECK(message != nullptr);
  const std::vector<admin::ObjectId> attachIds = admin::Attachments(id);
  if (trouble == 4) {
    static constexpr admin::Op kOps[] = {
        admin::Op::kOpenProperty,       admin::Op::kStreamRead, admin::Op::kStreamStat,
        admin::Op::kGetAttachmentTable, admin::Op::kSetColumns, admin::Op::kQueryRows,
        admin::Op::kOpenAttach,         admin::Op::kGetProps,   admin::Op::kSetProps};
    const admin::Op op = kOps[in.ConsumeIntegralInRange<std::size_t>(0, 8)];
    const unsigned nth = in.ConsumeIntegralInRange(1u, 4u);
    if (in.ConsumeBool()) {
      admin::FailCall(op, admin::kAnyObject, nth, in.ConsumeBool() ? E_FAIL : E_OUTOFMEMORY,
                      in.ConsumeBool() ? 1 : admin::kForever);
    } else {
      admin::SucceedWithoutObject(op, admin::kAnyObject, nth);
    }
  } else if (trouble == 5) {
    admin::LimitStreamTransfer(admin::kAnyObject, 0, in.ConsumeIntegralInRange(1u, 64u));
  } else if (trouble == 6) {
    ce::testing::FailAllocationAt(in.ConsumeIntegralInRange<std::size_t>(1, 3), in.ConsumeBool());
  } else if (trouble == 7) {
    admin::FailAllocation(in.ConsumeIntegralInRange(1u, 6u),
                          in.ConsumeBool() ? 1 : admin::kForever);
  }

  tarnmail::PayloadSpan span;
  std::memset(&span, 0xA5, sizeof span);
  ULONG kind = 0xA5A5A5A5;
  const HRESULT hr = tarnmail::ExtractPayload(message, &span, &kind);
  admin::ClearFaults();
  ce::testing::ClearAllocationFaults();

  // Every out value is written on every path.
  FUZZ_CHECK(kind == 0 || kind == 1 || kind == 2 || kind == 3 || kind == 4);
  if (span.buffer == nullptr) {
    FUZZ_CHECK(span.offset == 0 && span.length == 0);
  } else {
    FUZZ_CHECK(hr >= 0);
    FUZZ_CHECK(span.length != 0);
  }

  if (trouble <= 3 || trouble == 5) {
    // The naive model.
    std::optional<std::string> expected;
    ULONG expectedKind = 0;
    if (!spec.attachments.empty()) {
      expectedKind = 4;
      const admin::AttachmentSpec& first = spec.attachments[0];
      if (SameNoCase(first.fileName, u"message.dat")) {
        if (first.data && !first.data->empty()) {
          expected = std::string(first.data->begin(), first.data->end());
        } else {
          // Asked for in full from the server, when the attachment's status can be read (the
          // marking gives up on an unreadable one).
          const ULONG a =
              static_cast<ULONG>(admin::GetLong(attachIds[0], PR_MSG_STATUS).value_or(0));
          const ULONG m = static_cast<ULONG>(admin::GetLong(id, PR_MSG_STATUS).value_or(0));
          if (first.status.has_value()) {
            FUZZ_CHECK((a & MSGSTATUS_REMOTE_DOWNLOAD) != 0 &&
                       (a & kMsgStatusAttachmentPending) == 0);
            FUZZ_CHECK((m & 0x04201000) == 0x04201000);
          } else {
            FUZZ_CHECK(m == status);
          }
          FUZZ_CHECK(hr < 0);
        }
      } else {
        FUZZ_CHECK(hr == E_FAIL);
      }
    } else {
      for (const ULONG tag : TagsFor(status)) {
        const Body* body = nullptr;
        for (const Body& b : bodies) {
          if (b.tag == tag) body = &b;
        }
        if (body == nullptr || body->text.empty()) continue;  // nothing to read: next tag
        expected = NaivePayload(tag, body->text, &expectedKind);
        break;  // only the first readable body counts
      }
    }
    FUZZ_CHECK(kind == expectedKind);
    FUZZ_CHECK(expected.has_value() == (span.buffer != nullptr));
    if (expected) {
      FUZZ_CHECK(hr >= 0);
      FUZZ_CHECK(span.length == expected->size());
      FUZZ_CHECK(std::memcmp(span.buffer + span.offset, expected->data(), span.length) == 0);
    }
  }

  tarnmail::DeleteArray(span.buffer);
  message->Release();
  FUZZ_CHECK(admin::DeleteObject(id));
  FUZZ_CHECK(world.LiveBuffers() == buffers);
  FUZZ_CHECK(world.LiveObjects() == objects);
  // The store's call log would otherwise keep this input's records, and libFuzzer would take
  // every input for a leak and scan the heap after it.
  admin::ClearCallLog();
  return 0;
}
