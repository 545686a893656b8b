#include "engine/sync_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/notification_engine.h"
#include "frame/allocation.h"
#include "platform/ce/loader_admin.h"
#include "platform/ce/registry_admin.h"
#include "platform/ce/runtime.h"
#include "platform/device/state_service.h"
#include "tests/engine/receive_fixture.h"

namespace tarnmail {
namespace {

using testing::ReceiveFixture;

// The registry road: an engine of its own, never started, on major version 5.
class RegistryRoadTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    testing::StoreFixture::SetUp();
    ce::admin::RegistryClear();
    engine_ = NewObject<NotificationEngine>(g_Transport.Session);
    ASSERT_NE(engine_, nullptr);
    engine_->AddRef();
    ASSERT_EQ(engine_->Sync.SyncStateId(), 0u);
  }
  void TearDown() override {
    if (engine_ != nullptr) engine_->Release();
    ce::admin::RegistryClear();
    testing::StoreFixture::TearDown();
  }
  NotificationEngine* engine_ = nullptr;
};

TEST_F(RegistryRoadTest, BusyOnlyForTheDwordOne) {
  struct Case {
    const char* name;
    DWORD type;
    std::vector<BYTE> data;  // empty: no value
    bool busy;
  };
  const Case cases[] = {
      {"dword 1", REG_DWORD, {1, 0, 0, 0}, true},
      {"dword 2", REG_DWORD, {2, 0, 0, 0}, false},
      {"dword 0", REG_DWORD, {0, 0, 0, 0}, false},
      {"binary 1", REG_BINARY, {1, 0, 0, 0}, false},
      {"string 1", REG_SZ, {'1', 0, 0, 0}, false},
      {"too long for the buffer", REG_DWORD, {1, 0, 0, 0, 0, 0, 0, 0}, false},
      {"missing", REG_NONE, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ce::admin::RegistryClear();
    if (!c.data.empty()) {
      ASSERT_EQ(ce::admin::RegistrySetValue(kSyncStateKey, kSyncStateValue, c.type, c.data.data(),
                                            static_cast<DWORD>(c.data.size())),
                ERROR_SUCCESS);
    }
    EXPECT_EQ(engine_->Sync.IsSyncBusy(), c.busy);
  }
  // Without the key at all.
  ce::admin::RegistryClear();
  EXPECT_FALSE(engine_->Sync.IsSyncBusy());
  // Another value under the key does not count.
  ce::admin::RegistrySetDword(kSyncStateKey, u"Synchronised", 1);
  EXPECT_FALSE(engine_->Sync.IsSyncBusy());
}

// The state road: a stand-in for the system library's state service.
struct FakeStateQuery final : IStateQuery {
  LONG refs = 0;
  HRESULT answer = S_OK;
  bool giveRecord = true;
  WORD flags = 0;
  short value = 1;
  std::vector<ULONG> asked;      // state ids, one per query
  LONG loadsAtLastRelease = -1;  // the library's load count when the last reference went

  HRESULT QueryInterface(const IID&, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs)); }
  ULONG Release() override {
    const LONG count = InterlockedDecrement(&refs);
    if (count == 0) loadsAtLastRelease = ce::admin::ModuleLoadCount(kStateServiceName);
    return static_cast<ULONG>(count);
  }
  HRESULT RegisterNotification() override { return E_FAIL; }
  HRESULT UnregisterNotification() override { return E_FAIL; }
  HRESULT CloseNotifications() override { return E_FAIL; }
  HRESULT QueryStates(ULONG count, const ULONG* ids, CEPROPVAL** record) override {
    for (ULONG i = 0; i < count; ++i) asked.push_back(ids[i]);
    if (giveRecord) {
      auto* made = static_cast<CEPROPVAL*>(LocalAlloc(LMEM_ZEROINIT, sizeof(CEPROPVAL)));
      made->propid = ids[0];
      made->wFlags = flags;
      made->val.iVal = value;
      *record = made;
    }
    return answer;
  }
};

FakeStateQuery g_stateQuery;
HRESULT g_factoryResult = S_OK;

HRESULT StateQueryExport(void** query) {
  g_stateQuery.AddRef();
  *query = static_cast<IStateQuery*>(&g_stateQuery);
  return g_factoryResult;
}

class StateRoadTest : public ReceiveFixture {
 protected:
  void SetUp() override {
    ReceiveFixture::SetUp();
    g_stateQuery = FakeStateQuery();
    g_factoryResult = S_OK;
    RegisterStateLibrary(true);
  }
  void TearDown() override {
    ReceiveFixture::TearDown();
    // The engine's destruction gave the interface's reference back and unloaded the library,
    // in this order: the interface lives in the library.
    EXPECT_EQ(g_stateQuery.refs, 0);
    if (g_stateQuery.loadsAtLastRelease >= 0) {
      EXPECT_EQ(g_stateQuery.loadsAtLastRelease, 1);
    }
    EXPECT_EQ(ce::admin::ModuleLoadCount(kStateServiceName), 0);
    ce::admin::UnregisterModule(kStateServiceName);
  }
  static void RegisterStateLibrary(bool withExport) {
    ce::admin::ModuleExports exports;
    if (withExport) {
      exports[kStateServiceOrdinal] = reinterpret_cast<FARPROC>(&StateQueryExport);
    }
    ce::admin::RegisterModule(kStateServiceName, exports);
  }
};

TEST_F(StateRoadTest, AsksTheStateIdOfTheVersion) {
  struct Case {
    DWORD minor;
    ULONG id;
  };
  for (const Case& c : {Case{20, 0x00240013}, Case{21, 0x002B0013}}) {
    SCOPED_TRACE(c.minor);
    ce::testing::SetOsVersion(4, c.minor);
    NotificationEngine* engine = NewObject<NotificationEngine>(g_Transport.Session);
    ASSERT_NE(engine, nullptr);
    engine->AddRef();
    EXPECT_EQ(engine->Sync.SyncStateId(), c.id);
    EXPECT_EQ(engine->RetryWaitInterval(), 10000u);
    // Not started: the library is not loaded and the answer is no.
    EXPECT_FALSE(engine->Sync.IsSyncBusy());
    EXPECT_EQ(ce::admin::ModuleLoadCount(kStateServiceName), 0);
    EXPECT_TRUE(g_stateQuery.asked.empty());
    engine->Release();
  }
  ce::testing::SetOsVersion(4, 20);
  StartListening();
  g_stateQuery.asked.clear();
  EXPECT_TRUE(Engine()->Sync.IsSyncBusy());
  ASSERT_FALSE(g_stateQuery.asked.empty());
  EXPECT_EQ(g_stateQuery.asked.back(), 0x00240013u);
}

TEST_F(StateRoadTest, BusyOnlyForAFoundStateOfOne) {
  ce::testing::SetOsVersion(4, 21);
  StartListening();
  struct Case {
    const char* name;
    HRESULT answer;
    bool giveRecord;
    WORD flags;
    short value;
    bool busy;
  };
  const Case cases[] = {
      {"one", S_OK, true, 0, 1, true},
      {"zero", S_OK, true, 0, 0, false},
      {"two", S_OK, true, 0, 2, false},
      {"not found", S_OK, true, CEDB_PROPNOTFOUND, 1, false},
      {"other flags", S_OK, true, 0x0001, 1, true},
      {"query failed", E_FAIL, true, 0, 1, false},
      {"no record", S_OK, false, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_stateQuery.answer = c.answer;
    g_stateQuery.giveRecord = c.giveRecord;
    g_stateQuery.flags = c.flags;
    g_stateQuery.value = c.value;
    EXPECT_EQ(Engine()->Sync.IsSyncBusy(), c.busy);
  }
  // Loaded once for the engine's life, however often it is asked; every record was freed
  // (the leak checker of the sanitizer builds watches the local heap).
  EXPECT_EQ(ce::admin::ModuleLoadCount(kStateServiceName), 1);
  EXPECT_EQ(g_stateQuery.refs, 1);
}

TEST_F(StateRoadTest, WithoutTheExportTheAnswerIsNo) {
  RegisterStateLibrary(false);
  ce::testing::SetOsVersion(4, 21);
  StartListening();
  EXPECT_FALSE(Engine()->Sync.IsSyncBusy());
  EXPECT_FALSE(Engine()->Sync.IsSyncBusy());
  // The failed attempt kept the library loaded and is not repeated.
  EXPECT_EQ(ce::admin::ModuleLoadCount(kStateServiceName), 1);
  EXPECT_TRUE(g_stateQuery.asked.empty());
}

TEST_F(StateRoadTest, WithoutTheLibraryTheAnswerIsNo) {
  ce::admin::UnregisterModule(kStateServiceName);
  ce::testing::SetOsVersion(4, 21);
  StartListening();
  EXPECT_FALSE(Engine()->Sync.IsSyncBusy());
  // Registered later, it is not looked for again by this engine.
  RegisterStateLibrary(true);
  EXPECT_FALSE(Engine()->Sync.IsSyncBusy());
  EXPECT_EQ(ce::admin::ModuleLoadCount(kStateServiceName), 0);
  EXPECT_EQ(g_stateQuery.refs, 0);
}

TEST_F(StateRoadTest, AFailedFactoryAnswersNo) {
  g_factoryResult = E_FAIL;
  ce::testing::SetOsVersion(4, 21);
  StartListening();
  // Whatever a failing factory stored is given back at once and never asked.
  EXPECT_FALSE(Engine()->Sync.IsSyncBusy());
  EXPECT_EQ(g_stateQuery.refs, 0);
  EXPECT_TRUE(g_stateQuery.asked.empty());
  EXPECT_FALSE(Engine()->Sync.IsSyncBusy());
  EXPECT_EQ(ce::admin::ModuleLoadCount(kStateServiceName), 1);
}

// The device's own state service answers through the same table slot and record layout.
class DeviceStateServiceTest : public ReceiveFixture {
 protected:
  void TearDown() override {
    ReceiveFixture::TearDown();
    EXPECT_EQ(device::LiveStateQueries(), 0);
    device::SetSynchronizingState(false);
    device::UnregisterStateService();
  }
};

TEST_F(DeviceStateServiceTest, FollowsTheDevicesSynchronisingState) {
  ASSERT_TRUE(device::RegisterStateService());
  ce::testing::SetOsVersion(4, 20);
  StartListening();
  device::SetSynchronizingState(true);
  EXPECT_TRUE(Engine()->Sync.IsSyncBusy());
  device::SetSynchronizingState(false);
  EXPECT_FALSE(Engine()->Sync.IsSyncBusy());
  EXPECT_EQ(device::LiveStateQueries(), 1);
}

}  // namespace
}  // namespace tarnmail
