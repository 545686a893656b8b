// The shared object's own load and unload: dlopen runs process attach, the exports open and
// close one session, dlclose runs process detach.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/ce/testing.h"
#include "platform/mapi/admin.h"
#include "tarnmail.h"
#include "tests/support/world/store_world.h"

namespace {

namespace admin = mapi::admin;
using admin::Op;

using InitializeFn = TarnmailResult (*)();
using UninitializeFn = void (*)();
using DeleteFn = TarnmailResult (*)(const void*, uint32_t, uint8_t);
using RegisterFn = ListenerHandle (*)(DeliveryCallback, FilterCallback, TarnmailResult*);
using UnregisterFn = void (*)(ListenerHandle);

// Both callbacks give RegisterListener something to hold; the test asserts registration and
// shutdown, not a delivery.
int32_t NotMine(const TarnmailChar*) {
  return 2;
}
int32_t Leave(IncomingMessage*, const TarnmailChar*, const TarnmailChar*, const TarnmailChar*,
              uint32_t, uint32_t, uint32_t) {
  return 0;
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override { world_.emplace(); }
  // Runs after the test has unloaded the library, so objects, buffers or a MAPI initialisation
  // left behind by process detach show up here. The world has to be alive to be asked, which is
  // why it is reset last.
  void TearDown() override {
    EXPECT_EQ(world_->ObjectsSinceStart(), 0);
    EXPECT_EQ(world_->BuffersSinceStart(), 0);
    EXPECT_EQ(admin::InitializeCount(), 0);
    world_.reset();
  }

  // The session-opening and -closing calls, in log order.
  static std::vector<Op> SessionCalls() {
    // Other logged calls are skipped, so property reads in between do not disturb the comparison,
    // while a repeated session call still shows up as an extra entry.
    std::vector<Op> ops;
    for (const admin::Call& call : admin::CallLog()) {
      if (call.op == Op::kMAPIInitialize || call.op == Op::kMAPILogonEx ||
          call.op == Op::kOpenMsgStore || call.op == Op::kGetIDsFromNames ||
          call.op == Op::kLogoff) {
        ops.push_back(call.op);
      }
    }
    return ops;
  }

  std::optional<tarnmail::world::StoreWorld> world_;
};

TEST_F(LoadTest, LoadInitializeUninitializeUnload) {
  // The second round repeats the same checks on a fresh load, so state left over from the first
  // unload would show as a different call list or count.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // The counts below are per round; without this the second round would also see the first one's
    // calls.
    admin::ClearCallLog();
    // RTLD_NOW resolves every function symbol here, so an unresolved one fails the load and not a
    // later call. RTLD_LOCAL keeps the library's symbols out of the global scope, so the test
    // reaches them through dlsym.
    void* library = dlopen(TARNMAIL_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // dlsym returns an untyped pointer, so the compiler cannot check the function aliases against
    // the exports; a changed signature must be changed in the alias too.
    auto initialize = reinterpret_cast<InitializeFn>(dlsym(library, "InitializeTransport"));
    auto uninitialize = reinterpret_cast<UninitializeFn>(dlsym(library, "UninitializeTransport"));
    ASSERT_NE(initialize, nullptr);
    ASSERT_NE(uninitialize, nullptr);
    // Internal names stay inside the library.
    EXPECT_EQ(dlsym(library, "_ZN8tarnmail17ShutdownTransportEv"), nullptr);

    EXPECT_EQ(admin::CallLog().size(), 0u) << "loading touches no store";
    EXPECT_EQ(initialize(), S_OK);
    // The second call succeeds without opening anything: the count stays 1 and each opening call
    // is logged once. It still has to be paired with its own uninitialize below.
    EXPECT_EQ(initialize(), S_OK);
    EXPECT_EQ(admin::InitializeCount(), 1);
    EXPECT_EQ(SessionCalls(), (std::vector<Op>{Op::kMAPIInitialize, Op::kMAPILogonEx,
                                               Op::kOpenMsgStore, Op::kGetIDsFromNames}))
        << admin::DumpCallLog();
    const std::vector<admin::Call> names = admin::FindCalls({Op::kGetIDsFromNames, {}, {}, {}});
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].size, 6u);

    // Process attach cleared ProcessDetaching: a failing property read with bound 0 is tried
    // twice (once only while detaching).
    auto remove = reinterpret_cast<DeleteFn>(dlsym(library, "DeleteMessageFromStore"));
    ASSERT_NE(remove, nullptr);
    const admin::ObjectId message =
        admin::AddMessage(admin::SpecialFolder(admin::CurrentDevice(), admin::Special::kInbox), {});
    const std::vector<BYTE> id = admin::EntryIdOf(message);
    const admin::FaultId fault = admin::PropertyError(message, PR_PARENT_ENTRYID, admin::kForever);
    // Failure codes are negative as signed results, so this accepts whichever error the library
    // passes on.
    EXPECT_LT(remove(id.data(), static_cast<uint32_t>(id.size()), 1), 0);
    admin::RemoveFault(fault);
    EXPECT_EQ(admin::CountCalls({Op::kGetProps, message, PR_PARENT_ENTRYID, {}}), 2u)
        << admin::DumpCallLog();
    // The parent could not be read, so the removal must have stopped before touching the message,
    // even though 1 asks for permanent deletion.
    EXPECT_TRUE(admin::Exists(message));

    // The listener registry was made at load: a listener registers (and starts the engine).
    auto registerListener = reinterpret_cast<RegisterFn>(dlsym(library, "RegisterListener"));
    auto unregisterListener = reinterpret_cast<UnregisterFn>(dlsym(library, "UnregisterListener"));
    ASSERT_NE(registerListener, nullptr);
    ASSERT_NE(unregisterListener, nullptr);
    // Starts as a failure so that S_OK can only have been written by the call.
    TarnmailResult registered = E_FAIL;
    ListenerHandle listener = registerListener(Leave, NotMine, &registered);
    EXPECT_EQ(registered, S_OK);
    EXPECT_NE(listener, nullptr);
    // Left registered on purpose in the first round: unloading frees it.
    if (round == 2) unregisterListener(listener);

    // Balances one of the two initialize calls, so the session stays open and no logoff is logged.
    // The next call balances the other and must log off once, with the engine's threads ended by
    // the time it returns, even in round 1 where the listener is still registered.
    uninitialize();
    EXPECT_EQ(admin::CountCalls(Op::kLogoff), 0u);
    uninitialize();
    EXPECT_EQ(SessionCalls().back(), Op::kLogoff);
    EXPECT_EQ(ce::testing::PlatformThreadCount(), 0u) << "the engine's threads ended";
    EXPECT_EQ(admin::CountCalls(Op::kLogoff), 1u);
    EXPECT_EQ(admin::InitializeCount(), 0);
    // The named property's ID belongs to the device's store, so it is still there after the
    // session has closed.
    EXPECT_EQ(admin::NamedPropId(admin::CurrentDevice(), PS_MAPI, u"Wavepost:DeleteAfterSend") != 0,
              true);

    // Every function pointer obtained above is invalid from here on; the next round looks them up
    // again.
    EXPECT_EQ(dlclose(library), 0) << dlerror();
  }
}

}  // namespace
