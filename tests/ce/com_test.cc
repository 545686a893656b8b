/*
 * Checks the COM basics the platform layer offers: the per-thread count behind CoInitializeEx, its
 * argument checks, and interface id comparison.
 */
#include <gtest/gtest.h>

#include "platform/ce/com.h"
#include "platform/ce/kernel.h"
#include "tests/ce/test_thread.h"

namespace {

TEST(Com, InitialisationIsCountedPerThread) {
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  // S_FALSE is a success that also counts, so this thread owes two CoUninitialize calls.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
  HRESULT other = TestThread([] {
                    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                    CoUninitialize();
                    return static_cast<DWORD>(hr);
                  }).Join();
  // S_OK although the main thread's count stands at two: the new thread starts from zero.
  EXPECT_EQ(other, S_OK);
  CoUninitialize();
  CoUninitialize();
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);  // back to zero
  CoUninitialize();
  int reserved = 0;
  EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
  EXPECT_EQ(CoInitializeEx(nullptr, 0x2), E_INVALIDARG);  // apartment model: not on the device
}

TEST(Com, InterfaceIdsCompareAsSixteenBytes) {
  const IID unknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  EXPECT_TRUE(IsEqualIID(IID_IUnknown, unknown));
  EXPECT_FALSE(IsEqualIID(IID_IUnknown, IID_IStream));
  IID almost = unknown;
  // Differs in the last byte alone, which a comparison stopping short of sixteen bytes would miss.
  almost.Data4[7] = 0x47;
  EXPECT_FALSE(IsEqualIID(IID_IUnknown, almost));
  EXPECT_EQ(IID_IStream.Data1, 0x0000000Cu);
}

}  // namespace
