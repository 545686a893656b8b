// The handle table: a handle names a slot and the generation the slot had when the handle was
// made, so a closed or bogus handle is told apart without a lock and without touching the
// object it once named. Slots are never freed (only reused under a new generation), so a
// lookup may read any slot whatever other threads do. Each slot counts the calls that use its
// object at the moment; closing a handle makes further lookups fail at once, and the handle's
// reference on the object is dropped by the last of those calls to leave. Internal to
// platform/ce.
#pragma once

#include "platform/ce/types.h"

namespace ce::internal {

struct KernelObject;

// Registers object (which holds one reference for its handle) and answers its handle; null
// when the table is full. Takes the table's own lock, never the kernel lock.
HANDLE AddToHandleTable(KernelObject* object);
// The object of a live handle with one use of it counted, or null. No lock taken.
KernelObject* EnterHandle(HANDLE handle);
// Ends a use counted by EnterHandle. The last use of a closed handle drops its reference.
void LeaveHandle(HANDLE handle);
// Closes a live handle: false when it is not one. Its reference is dropped now or by the last
// call still using it.
bool CloseHandleSlot(HANDLE handle);

// One use of a handle's object, for the length of a call.
class HandleUse {
 public:
  explicit HandleUse(HANDLE handle) : handle_(handle), object_(EnterHandle(handle)) {}
  ~HandleUse() {
    if (object_) LeaveHandle(handle_);
  }
  HandleUse(const HandleUse&) = delete;
  HandleUse& operator=(const HandleUse&) = delete;
  KernelObject* get() const { return object_; }

 private:
  HANDLE handle_;
  KernelObject* object_;
};

}  // namespace ce::internal
