// The handle table: a handle names a slot and the generation the slot had when the handle was
// made, so a closed or bogus handle is told apart without a lock and without touching the
// object it once named. Slots are never freed (only reused under a new generation), so a
// lookup may read any slot whatever other threads do.
//
// A call using a handle writes nothing shared: it names the slot in its thread's hazard (a
// word of the thread's own) and then checks that the slot is still open under the handle's
// generation. A close marks the slot closed and then looks at every thread's hazard: each
// use it finds it counts in the slot's word, tagging the hazard so that its leave takes the
// count back. The handle's reference on the object is dropped, and the slot freed, by
// whoever takes the last count back: the close itself when nobody used the handle, or else
// the last call to leave. A second handle entered by a thread whose hazard is in use is
// counted in the slot's word at once. Internal to platform/ce.
#pragma once

#include <cstddef>

#include "platform/ce/types.h"

namespace ce::internal {

struct KernelObject;
struct HandleSlot;
struct HazardRecord;

// What a call holds of a handle it uses: the slot, and the hazard that names it (null when
// the use is counted in the slot's word).
struct HandleEntry {
  HandleSlot* slot = nullptr;
  HazardRecord* hazard = nullptr;
};

// Registers object (which holds one reference for its handle) and answers its handle; null
// when the table is full. Takes the table's own lock, never the kernel lock.
HANDLE AddToHandleTable(KernelObject* object);
// The object of a live handle with one use of it held in entry, or null. No lock taken.
KernelObject* EnterHandle(HANDLE handle, HandleEntry* entry);
// Ends a use held by EnterHandle. The last use of a closed handle drops its reference.
void LeaveHandle(const HandleEntry& entry);
// Closes a live handle: false when it is not one. Its reference is dropped now or by the last
// call still using it.
bool CloseHandleSlot(HANDLE handle);
// The slots the table has made: it makes one only when none is free.
std::size_t HandleSlotCount();
// The hazard records made so far: one for each thread that used a handle while the others
// were taken, given back when its thread ends.
std::size_t HazardRecordCount();

// One use of a handle's object, for the length of a call.
class HandleUse {
 public:
  explicit HandleUse(HANDLE handle) : object_(EnterHandle(handle, &entry_)) {}
  ~HandleUse() {
    if (object_) LeaveHandle(entry_);
  }
  HandleUse(const HandleUse&) = delete;
  HandleUse& operator=(const HandleUse&) = delete;
  KernelObject* get() const { return object_; }

 private:
  HandleEntry entry_;
  KernelObject* object_;
};

}  // namespace ce::internal
