// The synchronisation service's names are shared with programs outside this tree: fixed.
#include "platform/ce/sync_signals.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/ce/state_query.h"

namespace {

TEST(SyncSignalsTest, NamesAndNumbersAreTheServices) {
  EXPECT_EQ(std::u16string(kSyncWindowClass), u"Cradlelink");
  EXPECT_EQ(kSyncWindowMessage, 0x80D9u);
  EXPECT_EQ(std::u16string(kSyncStateKey), u"System\\State\\Cradlelink");
  EXPECT_EQ(std::u16string(kSyncStateValue), u"Synchronizing");
  EXPECT_EQ(kSyncStateId420, 0x00240013u);
  EXPECT_EQ(kSyncStateId4x, 0x002B0013u);
  EXPECT_EQ(std::u16string(kStateServiceName), u"ossvcs.dll");
  EXPECT_EQ(kStateServiceOrdinal, 167);
}

}  // namespace
