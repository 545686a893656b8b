// Hierarchy, contents and attachment tables: columns, batches, their end and row counts.
#include <algorithm>
#include <thread>
#include <vector>

#include "tests/mapi/mapi_fixture.h"

namespace mapi_test {
namespace {

class TablesTest : public MapiTest {
 protected:
  IMAPITable* ContentsOf(ObjectId folder) {
    Ref<IMAPIFolder> opened(OpenFolder(folder));
    IMAPITable* table = nullptr;
    EXPECT_EQ(opened->GetContentsTable(0, &table), S_OK);
    return table;
  }
};

TEST_F(TablesTest, ContentsComeInBatchesAndEndWithAnEmptySet) {
  for (int i = 0; i < 23; ++i) AddMail(Inbox(), u"m" + std::u16string(1, u'a' + i));
  Ref<IMAPITable> table(ContentsOf(Inbox()));
  TagList columns(
      {PR_ENTRYID, PR_PARENT_ENTRYID, PR_SUBJECT_W, PR_SENDER_EMAIL_ADDRESS_W, PR_MESSAGE_CLASS_W});
  ASSERT_EQ(table->SetColumns(columns.get(), 0), S_OK);
  ULONG count = 0;
  ASSERT_EQ(table->GetRowCount(0, &count), S_OK);
  EXPECT_EQ(count, 23u);
  std::vector<ULONG> batches;
  std::vector<ObjectId> seen;
  for (;;) {
    Rows rows;
    ASSERT_EQ(table->QueryRows(10, 0, rows.out()), S_OK);
    ASSERT_NE(rows.get(), nullptr);
    if (rows->cRows == 0) break;
    batches.push_back(rows->cRows);
    for (ULONG r = 0; r < rows->cRows; ++r) {
      const SRow& row = rows->aRow[r];
      ASSERT_EQ(row.cValues, 5u);
      EXPECT_EQ(row.lpProps[0].ulPropTag, PR_ENTRYID);
      EXPECT_EQ(row.lpProps[1].ulPropTag, PR_PARENT_ENTRYID);
      EXPECT_EQ(row.lpProps[2].ulPropTag, PR_SUBJECT_W);
      // A column the row lacks comes back as an error value.
      EXPECT_EQ(row.lpProps[3].ulPropTag, PROP_TAG(PT_ERROR, 0x0C1F));
      seen.push_back(admin::FromEntryId(row.lpProps[0].Value.bin.lpb, row.lpProps[0].Value.bin.cb));
    }
  }
  EXPECT_EQ(batches, (std::vector<ULONG>{10, 10, 3}));
  EXPECT_EQ(seen, admin::Contents(Inbox()));
  Rows after;
  EXPECT_EQ(table->QueryRows(10, 0, after.out()), S_OK);
  EXPECT_EQ(after->cRows, 0u);
}

TEST_F(TablesTest, HierarchyListsSubfoldersInOrderAndCanEndWithAnError) {
  const ObjectId ipm = Special(admin::Special::kIpmSubtree);
  admin::CreateFolder(ipm, u"Service E-Mail");
  Ref<IMAPIFolder> subtree(OpenFolder(ipm));
  Ref<IMAPITable> table;
  ASSERT_EQ(subtree->GetHierarchyTable(MAPI_UNICODE, table.out()), S_OK);
  TagList columns({PR_ENTRYID, PR_DISPLAY_NAME_W});
  ASSERT_EQ(table->SetColumns(columns.get(), 0), S_OK);
  Rows rows;
  ASSERT_EQ(table->QueryRows(10, 0, rows.out()), S_OK);
  std::vector<std::u16string> names;
  for (ULONG r = 0; r < rows->cRows; ++r) names.push_back(rows->aRow[r].lpProps[1].Value.lpszW);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Inbox", u"Outbox", u"Sent Items",
                                                u"Deleted Items", u"Service E-Mail"}));
  const admin::FaultId end = admin::EndHierarchyTable(ipm);
  Rows last;
  EXPECT_EQ(table->QueryRows(10, 0, last.out()), MAPI_E_TABLE_END_3FA);
  EXPECT_EQ(last.get(), nullptr);
  EXPECT_EQ(admin::FaultHits(end), 1u);
}

TEST_F(TablesTest, RowsFollowTheFolderAndTheRowCountCanBeMadeToChange) {
  AddMail(Inbox(), u"one");
  Ref<IMAPITable> table(ContentsOf(Inbox()));
  ULONG before = 0, after = 0;
  ASSERT_EQ(table->GetRowCount(0, &before), S_OK);
  AddMail(Inbox(), u"two");  // arrives while the table is open
  Rows rows;
  ASSERT_EQ(table->QueryRows(10, 0, rows.out()), S_OK);
  EXPECT_EQ(rows->cRows, 2u);
  ASSERT_EQ(table->GetRowCount(0, &after), S_OK);
  EXPECT_EQ(before, 1u);
  EXPECT_EQ(after, 2u);

  Ref<IMAPITable> second(ContentsOf(Inbox()));
  admin::ChangeRowCountAfterRead(Inbox(), 3);
  ASSERT_EQ(second->GetRowCount(0, &before), S_OK);
  ASSERT_EQ(second->QueryRows(10, 0, rows.out()), S_OK);
  ASSERT_EQ(second->GetRowCount(0, &after), S_OK);
  EXPECT_EQ(before, 2u);  // unchanged until the table was read
  EXPECT_EQ(after, 5u);
}

// Rows removed after they were read move none of the unread rows past the cursor.
TEST_F(TablesTest, RemovingReadRowsSkipsNoUnreadOne) {
  std::vector<ObjectId> mail;
  for (int i = 0; i < 5; ++i) mail.push_back(AddMail(Inbox(), u"m" + std::u16string(1, u'a' + i)));
  Ref<IMAPITable> table(ContentsOf(Inbox()));
  TagList columns({PR_ENTRYID});
  ASSERT_EQ(table->SetColumns(columns.get(), 0), S_OK);
  std::vector<ObjectId> seen;
  auto read = [&] {
    Rows rows;
    EXPECT_EQ(table->QueryRows(2, 0, rows.out()), S_OK);
    for (ULONG r = 0; r < rows->cRows; ++r) {
      const SBinary& id = rows->aRow[r].lpProps[0].Value.bin;
      seen.push_back(admin::FromEntryId(id.lpb, id.cb));
    }
    return rows->cRows;
  };
  ASSERT_EQ(read(), 2u);
  admin::DeleteObject(mail[0]);
  admin::DeleteObject(mail[1]);
  while (read() != 0) {
  }
  EXPECT_EQ(seen, mail);
}

TEST_F(TablesTest, RowsAddedOrMovedBackWhileReadingAreEachReadOnce) {
  std::vector<ObjectId> mail;
  for (int i = 0; i < 4; ++i) mail.push_back(AddMail(Inbox(), u"m" + std::u16string(1, u'a' + i)));
  Ref<IMAPITable> table(ContentsOf(Inbox()));
  TagList columns({PR_ENTRYID});
  ASSERT_EQ(table->SetColumns(columns.get(), 0), S_OK);
  auto read = [&] {
    Rows rows;
    EXPECT_EQ(table->QueryRows(2, 0, rows.out()), S_OK);
    std::vector<ObjectId> seen;
    for (ULONG r = 0; r < rows->cRows; ++r) {
      const SBinary& id = rows->aRow[r].lpProps[0].Value.bin;
      seen.push_back(admin::FromEntryId(id.lpb, id.cb));
    }
    return seen;
  };
  EXPECT_EQ(read(), (std::vector<ObjectId>{mail[0], mail[1]}));
  mail.push_back(AddMail(Inbox(), u"late"));
  EXPECT_EQ(read(), (std::vector<ObjectId>{mail[2], mail[3]}));
  // A read row that leaves and comes back is listed last and is not read again; an unread one
  // that does the same is read where it now stands.
  const ObjectId sent = Special(admin::Special::kSentItems);
  for (ObjectId moved : {mail[0], mail[4]}) {
    admin::MoveMessage(moved, sent);
    admin::MoveMessage(moved, Inbox());
  }
  mail.push_back(AddMail(Inbox(), u"later"));
  EXPECT_EQ(read(), (std::vector<ObjectId>{mail[4], mail[5]}));
  EXPECT_EQ(read(), std::vector<ObjectId>{});
}

// Tables of a few rows and of many, read in batches of every size around the numbers a table
// keeps in place, with read rows leaving and coming back and unread ones removed: every row
// still there is read exactly once, and the columns set (more than a few of them, too) answer.
TEST_F(TablesTest, EveryRowIsReadOnceWhateverTheTableAndBatchSizes) {
  const ObjectId sent = Special(admin::Special::kSentItems);
  for (int total : {1, 8, 9, 17, 40}) {
    for (LONG batch : {1, 7, 8, 9, 16, 17, 50}) {
      SCOPED_TRACE(std::to_string(total) + " rows, batches of " + std::to_string(batch));
      ASSERT_TRUE(admin::Contents(Inbox()).empty());
      std::vector<ObjectId> mail;
      for (int i = 0; i < total; ++i) mail.push_back(AddMail(Inbox(), u"m"));
      Ref<IMAPITable> table(ContentsOf(Inbox()));
      const TagList columns({PR_ENTRYID, PR_SUBJECT_W, PR_SUBJECT_W, PR_SUBJECT_W, PR_SUBJECT_W,
                             PR_SUBJECT_W, PR_SUBJECT_W, PR_SUBJECT_W, PR_SUBJECT_W});
      ASSERT_EQ(table->SetColumns(columns.get(), 0), S_OK);
      std::vector<ObjectId> seen;
      for (int round = 0; round < 200; ++round) {
        Rows rows;
        ASSERT_EQ(table->QueryRows(batch, 0, rows.out()), S_OK);
        if (rows->cRows == 0) break;
        for (ULONG r = 0; r < rows->cRows; ++r) {
          ASSERT_EQ(rows->aRow[r].cValues, 9u);
          EXPECT_EQ(std::u16string(rows->aRow[r].lpProps[8].Value.lpszW), u"m");
          const SBinary& id = rows->aRow[r].lpProps[0].Value.bin;
          seen.push_back(admin::FromEntryId(id.lpb, id.cb));
        }
        if (round == 0) {
          // The first row read goes and comes back; the last row, if unread, goes for good.
          admin::MoveMessage(seen.front(), sent);
          admin::MoveMessage(seen.front(), Inbox());
          if (std::find(seen.begin(), seen.end(), mail.back()) == seen.end()) {
            admin::MoveMessage(mail.back(), sent);
            mail.pop_back();
          }
        }
      }
      std::sort(seen.begin(), seen.end());
      std::sort(mail.begin(), mail.end());
      EXPECT_EQ(seen, mail);
      for (ObjectId left : mail) admin::MoveMessage(left, sent);
    }
  }
}

// One table read from two threads at once: each row is handed to one of them, once.
TEST_F(TablesTest, ATableSharedByTwoThreadsHandsEachRowOutOnce) {
  std::vector<ObjectId> mail;
  for (int i = 0; i < 300; ++i) mail.push_back(AddMail(Inbox(), u"m"));
  Ref<IMAPITable> table(ContentsOf(Inbox()));
  TagList columns({PR_ENTRYID});
  ASSERT_EQ(table->SetColumns(columns.get(), 0), S_OK);
  std::vector<ObjectId> seen[2];
  auto read = [&table](std::vector<ObjectId>* into) {
    for (;;) {
      Rows rows;
      if (table->QueryRows(3, 0, rows.out()) != S_OK || rows->cRows == 0) return;
      for (ULONG r = 0; r < rows->cRows; ++r) {
        const SBinary& id = rows->aRow[r].lpProps[0].Value.bin;
        into->push_back(admin::FromEntryId(id.lpb, id.cb));
      }
    }
  };
  std::thread other(read, &seen[1]);
  read(&seen[0]);
  other.join();
  std::vector<ObjectId> all = seen[0];
  all.insert(all.end(), seen[1].begin(), seen[1].end());
  std::sort(all.begin(), all.end());
  std::sort(mail.begin(), mail.end());
  EXPECT_EQ(all, mail);
}

TEST_F(TablesTest, AttachmentTableShowsNumberStatusAndSize) {
  admin::MessageSpec spec;
  spec.attachments.push_back(Attachment(u"message.dat", std::nullopt, 0x00080000u));
  spec.attachments.push_back(Attachment(u"b.bin", Bytes("1234")));
  const ObjectId message = admin::AddMessage(Inbox(), spec);
  Ref<IMessage> opened(OpenMessage(message));
  Ref<IMAPITable> table;
  ASSERT_EQ(opened->GetAttachmentTable(MAPI_UNICODE, table.out()), S_OK);
  TagList columns({PR_ATTACH_NUM, PR_MSG_STATUS, PR_ATTACH_SIZE, PR_ATTACH_FILENAME_W});
  ASSERT_EQ(table->SetColumns(columns.get(), 0), S_OK);
  Rows first;
  ASSERT_EQ(table->QueryRows(1, 0, first.out()), S_OK);
  ASSERT_EQ(first->cRows, 1u);
  const SPropValue* row = first->aRow[0].lpProps;
  EXPECT_EQ(row[0].Value.l, 0);
  EXPECT_EQ(row[1].Value.l, 0x00080000);
  EXPECT_EQ(row[2].ulPropTag, PROP_TAG(PT_ERROR, 0x0E20));
  EXPECT_EQ(std::u16string(row[3].Value.lpszW), u"message.dat");
  Rows second;
  ASSERT_EQ(table->QueryRows(1, 0, second.out()), S_OK);
  ASSERT_EQ(second->cRows, 1u);
  EXPECT_EQ(second->aRow[0].lpProps[1].ulPropTag, PROP_TAG(PT_ERROR, 0x0E17));
  EXPECT_EQ(second->aRow[0].lpProps[2].Value.l, 4);
}

TEST_F(TablesTest, BadArgumentsAreRefused) {
  Ref<IMAPITable> table(ContentsOf(Inbox()));
  SRowSet* rows = reinterpret_cast<SRowSet*>(0x1);
  EXPECT_EQ(table->QueryRows(0, 0, &rows), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(rows, nullptr);
  EXPECT_EQ(table->QueryRows(-1, 0, &rows), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(table->QueryRows(1, 0, nullptr), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(table->SetColumns(nullptr, 0), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(table->GetRowCount(0, nullptr), MAPI_E_INVALID_PARAMETER);
  // Without SetColumns the table has columns of its own.
  AddMail(Inbox(), u"x");
  Rows some;
  ASSERT_EQ(table->QueryRows(5, 0, some.out()), S_OK);
  ASSERT_EQ(some->cRows, 1u);
  EXPECT_EQ(some->aRow[0].lpProps[0].ulPropTag, PR_ENTRYID);
}

}  // namespace
}  // namespace mapi_test
