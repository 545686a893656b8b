/*
 * Checks how incoming-message records are created, compared, read and freed, by direct calls with
 * no engine running. Records made through MakeRecord free themselves by way of
 * FreeIncomingMessage, which takes an attached payload along; tests that attach a stack array
 * therefore detach it before the record goes. Injected allocation faults outlive a single call, so
 * the failure test clears them after each attempt.
 */
#include "engine/incoming_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame/allocation.h"
#include "platform/ce/runtime.h"
#include "platform/ce/testing.h"
#include "platform/mapi/admin.h"

namespace tarnmail {
namespace {

namespace admin = mapi::admin;

// Gives records unique ownership. unique_ptr skips the deleter for null, so a failed creation
// needs no special care.
struct Deleter {
  void operator()(IncomingMessage* record) const { FreeIncomingMessage(record); }
};
using Record = std::unique_ptr<IncomingMessage, Deleter>;

// Parent id, sender, class and key are fixed, so two records differ only in the subject and entry
// id that a test chooses. An empty id passes size 0, which creation treats as absent.
Record MakeRecord(const char16_t* subject, std::vector<BYTE> id = {1, 2, 3}) {
  return Record(CreateIncomingMessage(static_cast<ULONG>(id.size()), id.data(), 2,
                                      reinterpret_cast<const BYTE*>("pf"), u"a@b", subject,
                                      u"IPM.Note", u"key"));
}

struct KeyCase {
  const char16_t* subject;
  std::optional<std::u16string> key;
};

class ChannelKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(ChannelKeyTest, ExtractsTheFieldClosedBySemicolon) {
  WCHAR* key = ExtractChannelKey(GetParam().subject);
  if (GetParam().key.has_value()) {
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(std::u16string(key), *GetParam().key);
  } else {
    EXPECT_EQ(key, nullptr);
  }
  // The key is a separate string owned by the caller; an empty key is one too and has to be freed
  // like the others.
  if (key != nullptr) WideFree(key);
}

// The first field wins: in the second subject, ";CN=first;" ends the search and "second" is not
// looked at. An empty key is a non-null empty string, which keeps it distinct from a subject with
// no field, where the result is null.
INSTANTIATE_TEST_SUITE_P(Subjects, ChannelKeyTest,
                         ::testing::Values(KeyCase{u"SM:x;CN=abc;more", u"abc"},
                                           KeyCase{u"SM:;CN=first;x;CN=second;", u"first"},
                                           KeyCase{u"SM:x;CN=abc", std::nullopt},  // no closing ";"
                                           KeyCase{u"SM:x;CN=;rest", u""},         // empty key
                                           KeyCase{u"SM:x no field", std::nullopt},
                                           KeyCase{u"SM:x;cn=abc;",
                                                   std::nullopt},  // exact case only
                                           KeyCase{u";CN=k;", u"k"}, KeyCase{u"", std::nullopt},
                                           KeyCase{nullptr, std::nullopt}));

TEST(SubjectHashTest, KnownValuesAndWrapAround) {
  // The empty subject leaves the starting value. Each character then multiplies by 33 and is XORed
  // in: 'a' gives 64997 * 33 ^ 0x61 = 0x20BAE4, 'b' gives 0x4381706 and 'c' gives 0x8B3AF7A5.
  EXPECT_EQ(SubjectHash(u""), 64997u);
  EXPECT_EQ(SubjectHash(u"abc"), 0x8B3AF7A5u);
  EXPECT_NE(SubjectHash(u"abc"), SubjectHash(u"ABC"));
  // Long enough to wrap many times; the 64-bit reference is reduced modulo 2^32 each step.
  const std::u16string longText(200, u'\xFFFF');
  std::uint64_t reference = 64997;
  // A value below 2^32 times 33 fits in 64 bits, so the reduction is exact, and XOR with a 16-bit
  // unit cannot lift it past 2^32 again.
  for (char16_t c : longText) reference = ((reference * 33) % (1ull << 32)) ^ c;
  EXPECT_EQ(SubjectHash(longText.c_str()), static_cast<ULONG>(reference));
}

TEST(IncomingMessageTest, AllInputsAbsentGiveAnEmptyRecord) {
  const BYTE bytes[] = {9};
  // A size of 0 with a pointer is absent as well.
  Record record(CreateIncomingMessage(0, bytes, 0, nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_NE(record, nullptr);
  IncomingMessage zero = {};
  // A raw byte comparison covers padding as well, so the whole record has to start zeroed. It also
  // shows that an absent subject leaves Hash at 0, unlike an empty string, which hashes to 64997.
  EXPECT_EQ(std::memcmp(record.get(), &zero, sizeof(zero)), 0);
}

TEST(IncomingMessageTest, CopiesEveryInput) {
  const BYTE id[] = {1, 2, 3};
  const BYTE parent[] = {7, 8};
  std::u16string subject = u"SM:x;CN=k;";
  Record record(
      CreateIncomingMessage(3, id, 2, parent, u"me@x", subject.c_str(), u"IPM.Note", u"k"));
  ASSERT_NE(record, nullptr);
  subject[0] = u'Z';  // the record keeps its own copy
  EXPECT_EQ(record->EntryIdSize, 3u);
  EXPECT_EQ(std::vector<BYTE>(record->EntryId, record->EntryId + 3), std::vector<BYTE>({1, 2, 3}));
  EXPECT_EQ(record->ParentIdSize, 2u);
  EXPECT_EQ(std::u16string(record->Sender), u"me@x");
  EXPECT_EQ(std::u16string(record->Subject), u"SM:x;CN=k;");
  EXPECT_EQ(std::u16string(record->Class), u"IPM.Note");
  EXPECT_EQ(std::u16string(record->Key), u"k");
  EXPECT_EQ(record->Hash, SubjectHash(u"SM:x;CN=k;"));
  EXPECT_EQ(record->Payload, nullptr);
  EXPECT_EQ(record->Message, nullptr);
}

// Every allocation of the creation failing in turn: null each time, and nothing left behind
// (store buffers counted here, the run-time's by the leak checker of the sanitizer builds).
TEST(IncomingMessageTest, EachAllocationFailureGivesNullAndLeaksNothing) {
  admin::Reset();
  const long buffersBefore = admin::LiveBuffers();
  const BYTE id[] = {1, 2, 3};
  // The loop finds the number of allocations by itself: if creation makes k of them, rounds 1 to k
  // fail and round k + 1 meets no fault, succeeds and ends the test. Reaching n = 6 thus means at
  // least five allocations.
  for (std::size_t n = 1;; ++n) {
    ce::testing::FailAllocationAt(n);
    IncomingMessage* record =
        CreateIncomingMessage(3, id, 3, id, u"s", u"SM:;CN=k;", u"IPM.Note", u"k");
    const bool failed = ce::testing::FailedAllocationCount() > 0;
    ce::testing::ClearAllocationFaults();
    if (!failed) {
      ASSERT_NE(record, nullptr);
      FreeIncomingMessage(record);
      EXPECT_GE(n, 6u);  // the record and its four strings at least
      break;
    }
    EXPECT_EQ(record, nullptr) << "allocation " << n;
    EXPECT_EQ(admin::LiveBuffers(), buffersBefore) << "allocation " << n;
  }
  // Store buffers have a fault injector of their own. With the second allocation failing, the
  // first buffer has already been obtained, so the unchanged count shows that creation gave it
  // back.
  for (unsigned n = 1; n <= 2; ++n) {
    const admin::FaultId fault = admin::FailAllocation(n);
    EXPECT_EQ(CreateIncomingMessage(3, id, 3, id, u"s", u"SM:", u"c", nullptr), nullptr);
    admin::RemoveFault(fault);
    EXPECT_EQ(admin::LiveBuffers(), buffersBefore);
  }
  admin::Reset();
}

TEST(IncomingMessageTest, FreeTakesAnAttachedPayloadAndIgnoresNull) {
  FreeIncomingMessage(nullptr);
  Record record = MakeRecord(u"SM:");
  ASSERT_NE(record, nullptr);
  // Freeing the record releases this pointer, so it has to come from NewArray rather than from the
  // stack.
  record->Payload = NewArray<BYTE>(16);  // freed with the record
}

TEST(SameMessageTest, ComparesSubjectsOnly) {
  Record a = MakeRecord(u"SM:x;CN=k;", {1});
  Record sameSubject = MakeRecord(u"SM:x;CN=k;", {2});
  Record other = MakeRecord(u"SM:y;CN=k;", {1});
  Record otherCase = MakeRecord(u"sm:X;cn=K;", {1});
  Record noSubject = MakeRecord(nullptr, {1});
  EXPECT_EQ(SameMessage(a.get(), sameSubject.get()), 1);
  EXPECT_EQ(SameMessage(a.get(), other.get()), 0);
  EXPECT_EQ(SameMessage(a.get(), otherCase.get()), 0);  // the hashes differ
  EXPECT_EQ(SameMessage(a.get(), noSubject.get()), 0);
  // A missing subject matches nothing, not even the same record, so two messages without subjects
  // are not taken for one.
  EXPECT_EQ(SameMessage(noSubject.get(), noSubject.get()), 0);
}

TEST(SameMessageTest, EqualHashesCompareWithoutRegardToCase) {
  Record a = MakeRecord(u"SM:a");
  Record b = MakeRecord(u"SM:A");
  // Differing hashes alone make the answer 0, as for otherCase above, so the hash is overwritten
  // to let the case-blind text comparison decide.
  b->Hash = a->Hash;  // as if the two happened to collide
  EXPECT_EQ(SameMessage(a.get(), b.get()), 1);
}

TEST(SameEntryIdTest, EqualBytesOnly) {
  Record a = MakeRecord(u"SM:x;CN=k;", {1, 2, 3});
  Record same = MakeRecord(u"SM:other;CN=k;", {1, 2, 3});
  Record differs = MakeRecord(u"SM:x;CN=k;", {1, 2, 4});
  Record shorter = MakeRecord(u"SM:x;CN=k;", {1, 2});
  Record none = MakeRecord(u"SM:x;CN=k;", {});
  EXPECT_EQ(SameEntryId(a.get(), same.get()), 1);  // the subject plays no part
  EXPECT_EQ(SameEntryId(a.get(), differs.get()), 0);
  EXPECT_EQ(SameEntryId(a.get(), shorter.get()), 0);
  // {1, 2} is a prefix of {1, 2, 3}. Asking in both orders catches a comparison that relies on the
  // size of just one argument.
  EXPECT_EQ(SameEntryId(shorter.get(), a.get()), 0);
  EXPECT_EQ(SameEntryId(a.get(), none.get()), 0);
  // As with subjects, an absent id equals nothing, itself included.
  EXPECT_EQ(SameEntryId(none.get(), none.get()), 0);
  EXPECT_EQ(SameEntryId(a.get(), nullptr), 0);
}

// GetMessageData copies both or nothing.
struct DataCase {
  const char* name;
  bool attached;
  // Stored in the record only when attached is true.
  ULONG payloadLength;
  // The sizes told to the call. The real buffers hold 8 bytes in every case, so a copy past the
  // stated size shows up as changed filler instead of overrunning memory.
  ULONG payloadBuffer;
  ULONG idBuffer;
  int32_t result;
};

class GetMessageDataTest : public ::testing::TestWithParam<DataCase> {};

TEST_P(GetMessageDataTest, CopiesOnlyWhenEverythingFits) {
  const DataCase& c = GetParam();
  Record record = MakeRecord(u"SM:", {1, 2, 3});
  ASSERT_NE(record, nullptr);
  BYTE payload[] = {0, 0, 'p', 'a', 'y', 0};
  if (c.attached) {
    record->Payload = payload;
    // Offset 2 and length 3 select 'p', 'a', 'y'; the zeros on either side would show in the
    // output if the offset or length were ignored.
    record->PayloadOffset = 2;
    record->PayloadLength = c.payloadLength;
  }
  std::vector<BYTE> out(8, 0xEE);
  std::vector<BYTE> id(8, 0xEE);
  EXPECT_EQ(GetMessageData(record.get(), out.data(), c.payloadBuffer, id.data(), c.idBuffer),
            c.result);
  if (c.result == 1) {
    EXPECT_EQ(out, std::vector<BYTE>({'p', 'a', 'y', 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(id, std::vector<BYTE>({1, 2, 3, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
  } else {
    EXPECT_EQ(out, std::vector<BYTE>(8, 0xEE));
    EXPECT_EQ(id, std::vector<BYTE>(8, 0xEE));
  }
  // The array lives on the stack, and the record's deleter would release it. The checks made after
  // attaching are EXPECTs, which do not return early, so this line is reached even when one fails.
  record->Payload = nullptr;
}

// A refused call leaves both outputs untouched, even if one of them would have fitted. An attached
// payload of length 0 is refused too, so a result of 1 means that there were bytes to copy.
INSTANTIATE_TEST_SUITE_P(Cases, GetMessageDataTest,
                         ::testing::Values(DataCase{"ExactBuffers", true, 3, 3, 3, 1},
                                           DataCase{"LargerBuffers", true, 3, 8, 8, 1},
                                           DataCase{"OutsideTheCallback", false, 3, 8, 8, 0},
                                           DataCase{"PayloadBufferOneShort", true, 3, 2, 8, 0},
                                           DataCase{"IdBufferOneShort", true, 3, 8, 2, 0},
                                           DataCase{"EmptyPayload", true, 0, 8, 8, 0},
                                           DataCase{"ZeroSizes", true, 3, 0, 0, 0}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(GetMessageDataTest, NullArgumentsGiveZero) {
  Record record = MakeRecord(u"SM:");
  BYTE payload[] = {1};
  record->Payload = payload;
  record->PayloadLength = 1;
  BYTE out[4] = {};
  // Each call has a single null argument. The payload of 1 byte and the id of 3 both fit in 4, so
  // nothing but the null can explain the 0.
  EXPECT_EQ(GetMessageData(nullptr, out, 4, out, 4), 0);
  EXPECT_EQ(GetMessageData(record.get(), nullptr, 4, out, 4), 0);
  EXPECT_EQ(GetMessageData(record.get(), out, 4, nullptr, 4), 0);
  record->Payload = nullptr;
}

}  // namespace
}  // namespace tarnmail
