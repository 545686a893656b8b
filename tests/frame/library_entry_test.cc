/*
 * Drives LibraryMain through the loader's reason codes inside the test process and reads the
 * effect from IsProcessDetaching and the lock handles in g_Transport. That state is global and
 * shared by both tests, so each one expects to start detached and ends with a process detach.
 */
#include "frame/library_entry.h"

#include <gtest/gtest.h>

#include "frame/transport_state.h"
#include "platform/ce/kernel.h"

namespace tarnmail {
namespace {

TEST(LibraryEntry, AttachMakesTheLocksAndDetachDestroysThem) {
  ASSERT_TRUE(IsProcessDetaching()) << "1 until process attach";
  EXPECT_EQ(LibraryMain(DLL_PROCESS_ATTACH), TRUE);
  EXPECT_FALSE(IsProcessDetaching());
  ASSERT_NE(g_Transport.StoreWriteMutex, nullptr);
  ASSERT_NE(g_Transport.SendMutex, nullptr);
  EXPECT_NE(g_Transport.StoreWriteMutex, g_Transport.SendMutex);

  // Unnamed mutexes, not initially owned, recursive for their owner.
  EXPECT_EQ(WaitForSingleObject(g_Transport.StoreWriteMutex, 0), WAIT_OBJECT_0);
  // The second wait succeeds at once because this thread already owns the mutex. Each successful
  // wait needs its own ReleaseMutex, hence the two releases below.
  EXPECT_EQ(WaitForSingleObject(g_Transport.StoreWriteMutex, 0), WAIT_OBJECT_0);
  EXPECT_EQ(ReleaseMutex(g_Transport.StoreWriteMutex), TRUE);
  EXPECT_EQ(ReleaseMutex(g_Transport.StoreWriteMutex), TRUE);
  // The transport lock is a working, recursive critical section.
  EnterCriticalSection(&g_Transport.TransportLock);
  EnterCriticalSection(&g_Transport.TransportLock);
  LeaveCriticalSection(&g_Transport.TransportLock);
  LeaveCriticalSection(&g_Transport.TransportLock);

  EXPECT_EQ(LibraryMain(DLL_PROCESS_DETACH), TRUE);
  EXPECT_TRUE(IsProcessDetaching());
  EXPECT_EQ(g_Transport.StoreWriteMutex, nullptr);
  EXPECT_EQ(g_Transport.SendMutex, nullptr);
  // Detach does not touch the session.
  EXPECT_FALSE(IsStoreReady());
  EXPECT_EQ(g_Transport.InitCount, 0);
}

TEST(LibraryEntry, ThreadNotificationsAndUnknownReasonsDoNothing) {
  // The four loader reasons are 0 to 3, so 7 is a reason LibraryMain does not know.
  const DWORD reasons[] = {DLL_THREAD_ATTACH, DLL_THREAD_DETACH, 7};
  for (DWORD reason : reasons) {
    EXPECT_EQ(LibraryMain(reason), TRUE) << reason;
    EXPECT_TRUE(IsProcessDetaching()) << reason;
    EXPECT_EQ(g_Transport.StoreWriteMutex, nullptr) << reason;
  }
  ASSERT_EQ(LibraryMain(DLL_PROCESS_ATTACH), TRUE);
  // The handle must stay the same: a notification that made the mutexes again would lose the first
  // one.
  HANDLE storeWrite = g_Transport.StoreWriteMutex;
  for (DWORD reason : reasons) {
    EXPECT_EQ(LibraryMain(reason), TRUE) << reason;
    EXPECT_FALSE(IsProcessDetaching()) << reason;
    EXPECT_EQ(g_Transport.StoreWriteMutex, storeWrite) << reason;
  }
  LibraryMain(DLL_PROCESS_DETACH);
}

}  // namespace
}  // namespace tarnmail
