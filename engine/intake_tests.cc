/*
 * Decides from subject and class text alone whether a message qualifies; neither test keeps state,
 * and null fails both.
 */
#include "engine/intake_tests.h"

#include "platform/ce/runtime.h"

namespace tarnmail {
namespace {

constexpr WCHAR kSubjectPrefix[] = u"SM:";
constexpr const WCHAR* kTransportClasses[] = {u"IPM.Note.Custom.ServiceEmail", u"IPM.Note"};

}  // namespace

bool HasTransportSubject(const WCHAR* subject) {
  // In "Re: SM:1" the prefix is found at offset 4, not 0, so the subject fails.
  return subject != nullptr && WideFind(subject, kSubjectPrefix) == subject;
}

bool HasTransportClass(const WCHAR* messageClass) {
  if (messageClass == nullptr) return false;
  for (const WCHAR* accepted : kTransportClasses) {
    if (WideCompareNoCase(messageClass, accepted) == 0) return true;
  }
  return false;
}

}  // namespace tarnmail
