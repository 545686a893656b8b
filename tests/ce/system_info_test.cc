/*
 * Checks the version query under the settings a test can give it, and the interlocked operations
 * by what they return and leave behind. The version settings outlive a call, so the test puts back
 * a readable 5.0 before it ends.
 */
#include <gtest/gtest.h>

#include "platform/ce/kernel.h"
#include "platform/ce/testing.h"

namespace {

TEST(Version, DefaultSettableAndUnreadable) {
  OSVERSIONINFOW info{};
  // The caller has to state the structure's size first; the same call with size 0 is refused
  // below.
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionExW(&info));
  EXPECT_EQ(info.dwMajorVersion, 5u);
  EXPECT_EQ(info.dwMinorVersion, 0u);
  ce::testing::SetOsVersion(4, 20);
  ASSERT_TRUE(GetVersionExW(&info));
  EXPECT_EQ(info.dwMajorVersion, 4u);
  EXPECT_EQ(info.dwMinorVersion, 20u);
  ce::testing::SetOsVersionUnreadable(true);
  EXPECT_FALSE(GetVersionExW(&info));
  ce::testing::SetOsVersionUnreadable(false);
  ce::testing::SetOsVersion(5, 0);
  info.dwOSVersionInfoSize = 0;
  EXPECT_FALSE(GetVersionExW(&info));
  EXPECT_FALSE(GetVersionExW(nullptr));
}

TEST(Interlocked, ReturnValues) {
  volatile LONG v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  // The answer is the value found, swapped or not, so a caller detects success by comparing it
  // with the expected value.
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 8), 9);  // no match: unchanged
  EXPECT_EQ(InterlockedRead(&v), 9);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);
  EXPECT_EQ(InterlockedRead(&v), 1);
  int a = 0;
  int b = 0;
  void* volatile p = &a;
  EXPECT_EQ(InterlockedExchangePointer(&p, &b), &a);
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, &a, &a), &b);
  EXPECT_EQ(InterlockedReadPointer(&p), &b);
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, &a, &b), &b);
  EXPECT_EQ(InterlockedReadPointer(&p), &a);
}

}  // namespace
