// The call log as the store's objects write it: one record per library-facing call.
#pragma once

#include <string>

#include "platform/mapi/admin.h"

namespace mapi::detail {

// Collects one call's details and records it once, with its result, thread and time.
class CallScope {
 public:
  CallScope(admin::Op op, admin::ObjectId object);
  CallScope(admin::Op op, admin::ObjectId object, std::string objectName);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // Tags are kept only while the log is on: gathering them costs an allocation per call.
  void Tag(ULONG tag) {
    if (logging_) call_.tags.push_back(tag);
  }
  void Tags(const SPropTagArray* tags);
  void Flags(ULONG flags) { call_.flags = flags; }
  void Size(ULONG size) { call_.size = size; }
  void Options(ULONG options) { call_.options = options; }
  void Iid(const IID* iid) {
    if (iid) call_.iid = *iid;
  }
  void Done(ULONG done) { call_.done = done; }
  // Records the call and hands its result back. Takes no store lock, so it may be called
  // with the model's mutex held.
  HRESULT Return(HRESULT result);

 private:
  admin::Call call_;
  bool recorded_ = false;
  bool logging_ = false;  // the log was on when the call began
};

void RecordCall(admin::Call call);
// The log is on: a caller may skip gathering details nobody will read.
bool CallLogOn();

}  // namespace mapi::detail
