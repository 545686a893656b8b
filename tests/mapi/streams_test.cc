// Streams on bodies, raw MIME text and attachment data.
#include <cstring>

#include "tests/mapi/mapi_fixture.h"

namespace mapi_test {
namespace {

// Checks OpenProperty streams by comparing what they read and write with the property values admin
// holds. A stream carries a property's raw bytes, so wide text counts two bytes a character and no
// terminator is included. The tests cover which combinations of access option and flag may open or
// write, and how a caller copes with transfers that move less than it asked for.
class StreamsTest : public MapiTest {};

// Reads until a call succeeds with 0 bytes, which marks the end; a short read does not. The chunk
// must be above 0, or the first read would look like the end. When given, sizes receives the
// length of each nonempty read.
std::vector<BYTE> ReadAll(IStream* stream, ULONG chunk, std::vector<ULONG>* sizes = nullptr) {
  std::vector<BYTE> all;
  std::vector<BYTE> buffer(chunk);
  for (;;) {
    // Set to 0 on every pass, so a failing Read that leaves it alone ends the loop instead of
    // repeating forever.
    ULONG read = 0;
    EXPECT_EQ(stream->Read(buffer.data(), chunk, &read), S_OK);
    if (read == 0) break;
    if (sizes) sizes->push_back(read);
    all.insert(all.end(), buffer.begin(), buffer.begin() + read);
  }
  return all;
}

TEST_F(StreamsTest, BodiesReadAsTheirBytes) {
  admin::MessageSpec spec;
  spec.props.push_back(admin::Prop::String8(PR_BODY_A, "eight bit"));
  spec.props.push_back(admin::Prop::Unicode(PR_BODY_W, u"wide"));
  spec.props.push_back(admin::Prop::Binary(PR_CE_MIME_TEXT, std::string_view("MIME-Version: 1.0")));
  const ObjectId message = admin::AddMessage(Inbox(), spec);
  Ref<IMessage> opened(OpenMessage(message));
  struct Case {
    ULONG tag;
    std::vector<BYTE> bytes;
  };
  // UTF-16 in little-endian order: four characters make 8 bytes.
  const std::vector<BYTE> wide = {'w', 0, 'i', 0, 'd', 0, 'e', 0};
  for (const Case& c : {Case{PR_BODY_A, Bytes("eight bit")}, Case{PR_BODY_W, wide},
                        Case{PR_CE_MIME_TEXT, Bytes("MIME-Version: 1.0")}}) {
    Ref<IStream> stream;
    ASSERT_EQ(opened->OpenProperty(c.tag, &IID_IStream, STGM_READ, MAPI_MODIFY | MAPI_CREATE,
                                   stream.out()),
              S_OK);
    STATSTG stat{};
    ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.cbSize, c.bytes.size());
    // STATFLAG_NONAME asks for no name, so there is none for the caller to free.
    EXPECT_EQ(stat.pwcsName, nullptr);
    EXPECT_EQ(ReadAll(stream.get(), 64), c.bytes);
  }
  // Opening for read with create made nothing: the store is unchanged.
  Ref<IStream> missing;
  // The open succeeds on a missing property because a create flag is given, and the stream is
  // simply empty.
  ASSERT_EQ(opened->OpenProperty(PR_BODY_HTML_A, &IID_IStream, 0, MAPI_MODIFY | MAPI_CREATE,
                                 missing.out()),
            S_OK);
  STATSTG stat{};
  ASSERT_EQ(missing->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.cbSize, 0u);
  EXPECT_FALSE(admin::GetProp(message, PR_BODY_HTML_A));
}

TEST_F(StreamsTest, CreateAndModifyFlagsAreHonoured) {
  const ObjectId message = AddMail(Outbox(), u"m");
  Ref<IMessage> opened(OpenMessage(message));
  Ref<IStream> stream;
  EXPECT_EQ(opened->OpenProperty(PR_BODY_W, &IID_IStream, STGM_READ, 0, stream.out()),
            MAPI_E_NOT_FOUND);
  EXPECT_FALSE(stream);
  // Writing creates the property; the device takes MAPI_MODIFY alone as leave to create.
  ASSERT_EQ(opened->OpenProperty(PR_BODY_W, nullptr, STGM_WRITE, MAPI_MODIFY, stream.out()), S_OK);
  const char16_t text[] = u"SM:hello";
  ULONG written = 0;
  // The length is in bytes: 8 characters of 2 bytes, leaving out the terminator.
  ASSERT_EQ(stream->Write(text, 16, &written), S_OK);
  EXPECT_EQ(written, 16u);
  EXPECT_EQ(admin::GetUnicode(message, PR_BODY_W), u"SM:hello");  // before any commit
  EXPECT_EQ(stream->Commit(0), S_OK);

  Ref<IStream> readOnly;
  ASSERT_EQ(opened->OpenProperty(PR_BODY_W, &IID_IStream, STGM_READ, 0, readOnly.out()), S_OK);
  EXPECT_EQ(readOnly->Write(text, 2, &written), MAPI_E_NO_ACCESS);
  // The earlier write left 16 in this variable, so 0 shows that the refused write reset it.
  EXPECT_EQ(written, 0u);
  // A number has no byte stream, so its type is refused; the binary PR_ENTRYID below is refused
  // for access instead.
  EXPECT_EQ(opened->OpenProperty(PR_MESSAGE_FLAGS, &IID_IStream, 0, MAPI_MODIFY, stream.out()),
            MAPI_E_NO_SUPPORT);
  EXPECT_EQ(opened->OpenProperty(PR_ENTRYID, &IID_IStream, 0, MAPI_MODIFY, stream.out()),
            MAPI_E_NO_ACCESS);
  EXPECT_EQ(opened->OpenProperty(PR_BODY_W, &IID_IStream, 0, 0, nullptr), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(opened->OpenProperty(PR_BODY_W, &IID_IUnknown, 0, 0, stream.out()), S_OK);
}

TEST_F(StreamsTest, ShortTransfersMoveAtMostTheLimit) {
  admin::MessageSpec spec;
  spec.attachments.push_back(Attachment(u"message.dat", Bytes("0123456789")));
  const ObjectId message = admin::AddMessage(Inbox(), spec);
  const ObjectId attachment = admin::Attachments(message)[0];
  // Caps each transfer on this one property at 3 bytes, for reads and writes alike.
  const admin::FaultId limit = admin::LimitStreamTransfer(attachment, PR_ATTACH_DATA_BIN, 3);
  Ref<IMessage> opened(OpenMessage(message));
  Ref<IAttach> attach;
  ASSERT_EQ(opened->OpenAttach(0, nullptr, MAPI_MODIFY, attach.out()), S_OK);
  Ref<IStream> stream;
  ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, MAPI_MODIFY, stream.out()),
            S_OK);
  std::vector<ULONG> sizes;
  EXPECT_EQ(ReadAll(stream.get(), 100, &sizes), Bytes("0123456789"));
  // Ten bytes at 3 a time are 3, 3, 3 and 1, although 100 were asked for each time.
  EXPECT_EQ(sizes, (std::vector<ULONG>{3, 3, 3, 1}));
  // Three reads were cut short; the last and the empty one at the end were not.
  EXPECT_EQ(admin::FaultHits(limit), 3u);

  // Writes are cut short the same way and land where the stream stands.
  Ref<IStream> writer;
  ASSERT_EQ(
      attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE, MAPI_MODIFY, writer.out()),
      S_OK);
  ULONG written = 0;
  // A short write still returns S_OK, so only the written count tells the caller that "def" is
  // left to send.
  ASSERT_EQ(writer->Write("abcdef", 6, &written), S_OK);
  EXPECT_EQ(written, 3u);
  ASSERT_EQ(writer->Write("def", 3, &written), S_OK);
  // The two writes cover bytes 0 to 5, and "6789" stays: opening for writing does not truncate the
  // value.
  EXPECT_EQ(admin::GetStreamBytes(attachment, PR_ATTACH_DATA_BIN), Bytes("abcdef6789"));
  EXPECT_EQ(admin::GetLong(attachment, PR_ATTACH_SIZE), 10);
}

TEST_F(StreamsTest, OddLengthWideStreamKeepsItsLastByte) {
  const ObjectId message = AddMail(Outbox(), u"m");
  Ref<IMessage> opened(OpenMessage(message));
  Ref<IStream> stream;
  ASSERT_EQ(opened->OpenProperty(PR_BODY_W, nullptr, STGM_WRITE, MAPI_MODIFY, stream.out()), S_OK);
  ULONG written = 0;
  ASSERT_EQ(stream->Write("abc", 3, &written), S_OK);
  // The bytes 0x61 and 0x62 pair into 0x6261, and the lone 0x63 becomes 0x0063 with its high byte
  // filled with zero.
  EXPECT_EQ(admin::GetUnicode(message, PR_BODY_W), std::u16string(u"\x6261\x0063"));
  EXPECT_EQ(stream->Write(nullptr, 1, &written), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(stream->Read(nullptr, 1, &written), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(stream->Stat(nullptr, 0), MAPI_E_INVALID_PARAMETER);
}

}  // namespace
}  // namespace mapi_test
