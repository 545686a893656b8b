/*
 * Checks loading a module by name, finding its functions by ordinal and counting its loads. The
 * fixture registers one module for each test and withdraws the registration afterwards.
 * Withdrawing it does not unload a module that is still loaded, so each test frees as many loads
 * as it made.
 */
#include <gtest/gtest.h>

#include "platform/ce/kernel.h"
#include "platform/ce/loader.h"
#include "platform/ce/loader_admin.h"

namespace {

int Answer() {
  return 167;
}

class Loader : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        ce::admin::RegisterModule(u"ossvcs.dll", {{167, reinterpret_cast<FARPROC>(&Answer)}}));
  }
  void TearDown() override { ce::admin::UnregisterModule(u"ossvcs.dll"); }
};

TEST_F(Loader, LoadsByNameAndResolvesByOrdinal) {
  HMODULE module = LoadLibraryW(u"OSSVCS.DLL");
  ASSERT_NE(module, nullptr);
  FARPROC proc = GetProcAddressOrdinal(module, 167);
  ASSERT_NE(proc, nullptr);
  // The pointer has to be cast back to the function's real type before the call.
  EXPECT_EQ(reinterpret_cast<int (*)()>(proc)(), 167);
  EXPECT_EQ(GetProcAddressOrdinal(module, 168), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(Loader, LoadsAreCounted) {
  HMODULE first = LoadLibraryW(u"ossvcs.dll");
  HMODULE second = LoadLibraryW(u"\\Windows\\OSSvcs");  // path and extension as the device
  EXPECT_EQ(first, second);
  EXPECT_EQ(ce::admin::ModuleLoadCount(u"ossvcs.dll"), 2);
  EXPECT_TRUE(FreeLibrary(first));
  // One of two loads is given back, so the handle still resolves; the second free brings the count
  // to 0 and ends it.
  EXPECT_NE(GetProcAddressOrdinal(second, 167), nullptr);
  EXPECT_TRUE(FreeLibrary(second));
  EXPECT_EQ(ce::admin::ModuleLoadCount(u"ossvcs.dll"), 0);
  EXPECT_FALSE(FreeLibrary(second));
  EXPECT_EQ(GetProcAddressOrdinal(second, 167), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Loader, UnregisteredNamesFail) {
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(u"missing.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
  HMODULE held = LoadLibraryW(u"ossvcs.dll");
  EXPECT_TRUE(ce::admin::UnregisterModule(u"ossvcs.dll"));
  // Found only because it is still loaded. This adds a second load, hence two frees before the
  // name fails.
  EXPECT_EQ(LoadLibraryW(u"ossvcs.dll"), held) << "a loaded module stays loaded";
  EXPECT_TRUE(FreeLibrary(held));
  EXPECT_TRUE(FreeLibrary(held));
  EXPECT_EQ(LoadLibraryW(u"ossvcs.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

}  // namespace
