// StoreFixture: the smallest world a library test runs in, built by the shared world builder
// (tests/support/world). SetUp makes a plain device (the
// store's Root, IPM_SUBTREE, Inbox, Outbox, Sent Items, Deleted Items; shape it by overriding
// Options()), makes it current, turns the virtual clock on, runs process attach and, unless
// OpenOnSetUp() answers false, InitializeTransport. TearDown shuts the transport down if it
// is open (stopping an engine a test started), resets InitCount and the tags, runs process
// detach, and fails the test when store objects or buffers made since SetUp were leaked or
// MAPI was left initialised. The call log is cleared at the end of SetUp.
//
//   class MyTest : public tarnmail::testing::StoreFixture {};
//   TEST_F(MyTest, Something) { IMessage* m = OpenMessage(AddMessage(Inbox(), {...})); ...
//                               m->Release(); }
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/ce/testing.h"
#include "platform/mapi/admin.h"
#include "tests/support/world/store_world.h"

namespace tarnmail::testing {

class StoreFixture : public ::testing::Test {
 protected:
  using ObjectId = mapi::admin::ObjectId;

  void SetUp() override;
  void TearDown() override;

  // Override to shape the device (folders, omitted store properties).
  virtual mapi::admin::DeviceOptions Options() const { return {}; }
  // Override to false to start with the library attached but the transport closed.
  virtual bool OpenOnSetUp() const { return true; }

  ObjectId Folder(mapi::admin::Special which) const;
  ObjectId Inbox() const { return Folder(mapi::admin::Special::kInbox); }
  ObjectId Outbox() const { return Folder(mapi::admin::Special::kOutbox); }
  ObjectId DeletedItems() const { return Folder(mapi::admin::Special::kDeletedItems); }
  ObjectId StoreObject() const { return mapi::admin::StoreOf(device_); }

  // A silent message in the folder with the given properties.
  ObjectId AddMessage(ObjectId folder, std::vector<mapi::admin::Prop> props = {});

  // Opened through the library's session; the caller releases them. Null on failure (the
  // test is failed as well).
  IMessage* OpenMessage(ObjectId message);
  IMAPIFolder* OpenFolder(ObjectId folder);

  // Store buffers and objects made since SetUp and not yet freed or released.
  long BuffersSinceSetUp() const;
  long ObjectsSinceSetUp() const;

  mapi::admin::DeviceId device_ = 0;

 private:
  IUnknown* OpenEntry(ObjectId object, ULONG expectedType);

  std::optional<world::StoreWorld> world_;
};

}  // namespace tarnmail::testing
