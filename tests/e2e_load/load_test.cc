// The shared object's own load and unload: dlopen runs process attach, the exports open and
// close one session, dlclose runs process detach.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <vector>

#include "platform/ce/testing.h"
#include "platform/mapi/admin.h"
#include "tarnmail.h"

namespace {

namespace admin = mapi::admin;
using admin::Op;

using InitializeFn = TarnmailResult (*)();
using UninitializeFn = void (*)();

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin::Reset();
    baseObjects_ = admin::LiveObjects();
    baseBuffers_ = admin::LiveBuffers();
    admin::SetCurrentDevice(admin::CreateDevice());
  }
  void TearDown() override {
    EXPECT_EQ(admin::LiveObjects(), baseObjects_);
    EXPECT_EQ(admin::LiveBuffers(), baseBuffers_);
    EXPECT_EQ(admin::InitializeCount(), 0);
    admin::Reset();
  }

  // The session-opening and -closing calls, in log order.
  static std::vector<Op> SessionCalls() {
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

  long baseObjects_ = 0;
  long baseBuffers_ = 0;
};

TEST_F(LoadTest, LoadInitializeUninitializeUnload) {
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    admin::ClearCallLog();
    void* library = dlopen(TARNMAIL_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto initialize = reinterpret_cast<InitializeFn>(dlsym(library, "InitializeTransport"));
    auto uninitialize = reinterpret_cast<UninitializeFn>(dlsym(library, "UninitializeTransport"));
    ASSERT_NE(initialize, nullptr);
    ASSERT_NE(uninitialize, nullptr);
    // Internal names stay inside the library.
    EXPECT_EQ(dlsym(library, "_ZN8tarnmail17ShutdownTransportEv"), nullptr);

    EXPECT_EQ(admin::CallLog().size(), 0u) << "loading touches no store";
    EXPECT_EQ(initialize(), S_OK);
    EXPECT_EQ(initialize(), S_OK);
    EXPECT_EQ(admin::InitializeCount(), 1);
    EXPECT_EQ(SessionCalls(), (std::vector<Op>{Op::kMAPIInitialize, Op::kMAPILogonEx,
                                               Op::kOpenMsgStore, Op::kGetIDsFromNames}))
        << admin::DumpCallLog();
    const std::vector<admin::Call> names = admin::FindCalls({Op::kGetIDsFromNames, {}, {}, {}});
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].size, 6u);

    uninitialize();
    EXPECT_EQ(admin::CountCalls(Op::kLogoff), 0u);
    uninitialize();
    EXPECT_EQ(SessionCalls().back(), Op::kLogoff);
    EXPECT_EQ(admin::CountCalls(Op::kLogoff), 1u);
    EXPECT_EQ(admin::InitializeCount(), 0);
    EXPECT_EQ(admin::NamedPropId(admin::CurrentDevice(), PS_MAPI, u"Wavepost:DeleteAfterSend") != 0,
              true);

    EXPECT_EQ(dlclose(library), 0) << dlerror();
  }
}

}  // namespace
