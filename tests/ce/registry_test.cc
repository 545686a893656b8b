/*
 * Checks reading the registry through open keys: value types and sizes, key lookup, deletion and
 * bad arguments. The fixture seeds one key with a number and a string and opens it for the test.
 * The admin calls then change the store underneath that open key, and the tests look at what the
 * handle reports. The store is shared between tests, so it is cleared both before and after each
 * one.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/ce/registry.h"
#include "platform/ce/registry_admin.h"

namespace {

constexpr const WCHAR* kKey = u"System\\State\\Cradlelink";

class Registry : public testing::Test {
 protected:
  void SetUp() override {
    ce::admin::RegistryClear();
    ASSERT_EQ(ce::admin::RegistrySetDword(kKey, u"Synchronizing", 1), ERROR_SUCCESS);
    ASSERT_EQ(ce::admin::RegistrySetString(kKey, u"Name", u"abc"), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key_), ERROR_SUCCESS);
  }
  void TearDown() override {
    // Null when SetUp stopped before the key was open, or when a test closed the key itself.
    if (key_) RegCloseKey(key_);
    ce::admin::RegistryClear();
  }
  HKEY key_ = nullptr;
};

struct QueryCase {
  const WCHAR* value;
  DWORD bufferSize;  // 0xFFFFFFFF: no buffer, ask for the size
  LONG result;
  DWORD type;
  // Expected size after the call: the stored size on success and also when the buffer is too
  // small, but the caller's own number when the value is missing.
  DWORD sizeOut;
};

// Registry already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class RegistryQuery : public Registry, public testing::WithParamInterface<QueryCase> {};

TEST_P(RegistryQuery, TypeAndSize) {
  const QueryCase& c = GetParam();
  BYTE buffer[16];
  std::memset(buffer, 0xAB, sizeof buffer);
  // A marker that must survive a query for a missing value, where the type is not written.
  DWORD type = 0xDEAD;
  DWORD size = c.bufferSize == 0xFFFFFFFF ? 0 : c.bufferSize;
  BYTE* data = c.bufferSize == 0xFFFFFFFF ? nullptr : buffer;
  EXPECT_EQ(RegQueryValueExW(key_, c.value, nullptr, &type, data, &size), c.result);
  EXPECT_EQ(type, c.type);
  EXPECT_EQ(size, c.sizeOut);
  if (c.result != ERROR_SUCCESS) {
    EXPECT_EQ(buffer[0], 0xAB) << "buffer touched";
  }
}

// "abc" takes 8 bytes: three characters and the terminator at two bytes each. A buffer of 6 would
// hold the letters alone and is refused, with 8 reported as the size needed.
INSTANTIATE_TEST_SUITE_P(
    Values, RegistryQuery,
    testing::Values(QueryCase{u"Synchronizing", 4, ERROR_SUCCESS, REG_DWORD, 4},
                    QueryCase{u"SYNCHRONIZING", 16, ERROR_SUCCESS, REG_DWORD, 4},
                    QueryCase{u"Synchronizing", 2, ERROR_MORE_DATA, REG_DWORD, 4},
                    QueryCase{u"Synchronizing", 0xFFFFFFFF, ERROR_SUCCESS, REG_DWORD, 4},
                    QueryCase{u"Name", 8, ERROR_SUCCESS, REG_SZ, 8},
                    QueryCase{u"Name", 6, ERROR_MORE_DATA, REG_SZ, 8},
                    QueryCase{u"Missing", 4, ERROR_FILE_NOT_FOUND, 0xDEAD, 4}));

TEST_F(Registry, ReadsTheDwordItHolds) {
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = 0;
  ASSERT_EQ(RegQueryValueExW(key_, u"Synchronizing", nullptr, &type,
                             reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(ce::admin::RegistrySetDword(kKey, u"Synchronizing", 0), ERROR_SUCCESS);
  // size still holds the 4 that the first query wrote back, which is what this one needs.
  ASSERT_EQ(RegQueryValueExW(key_, u"Synchronizing", nullptr, nullptr,
                             reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 0u);
}

TEST_F(Registry, KeysOpenCaseInsensitivelyAndOnlyWhenPresent) {
  HKEY other = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"system\\STATE", 0, KEY_READ, &other),
            ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(other), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\Nothing", 0, KEY_READ, &other),
            ERROR_FILE_NOT_FOUND);
  // The failed open sets the output to null; otherwise it would still hold the handle closed
  // above.
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 1, KEY_READ, &other), ERROR_INVALID_PARAMETER);
}

TEST_F(Registry, DeletedValuesAndKeysReadAsGone) {
  DWORD size = 4;
  BYTE data[4];
  EXPECT_EQ(ce::admin::RegistryDeleteValue(kKey, u"Name"), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(key_, u"Name", nullptr, nullptr, data, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ce::admin::RegistryDeleteValue(kKey, u"Name"), ERROR_FILE_NOT_FOUND);
  // Takes the subkey holding the values with it. The handle already open then reports a deleted
  // key, while a new open just finds nothing; the parent "System" stays.
  EXPECT_EQ(ce::admin::RegistryDeleteKey(u"System\\State"), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(key_, u"Synchronizing", nullptr, nullptr, data, &size),
            ERROR_KEY_DELETED);
  HKEY other = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &other), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System", 0, KEY_READ, &other), ERROR_SUCCESS);
  RegCloseKey(other);
}

TEST_F(Registry, BadArgumentsAndHandles) {
  DWORD size = 4;
  DWORD reserved = 0;
  BYTE data[4];
  EXPECT_EQ(RegQueryValueExW(key_, u"Synchronizing", &reserved, nullptr, data, &size),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(key_, u"Synchronizing", nullptr, nullptr, data, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCloseKey(key_), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key_), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueExW(key_, u"Synchronizing", nullptr, nullptr, data, &size),
            ERROR_INVALID_HANDLE);
  // Keeps TearDown from closing the handle again.
  key_ = nullptr;
}

}  // namespace
