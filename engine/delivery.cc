// Placeholder until delivery lands (the intake/delivery work replaces this file): records are
// taken off the queues and freed, delivering nothing.
#include "engine/notification_engine.h"

namespace tarnmail {

void NotificationEngine::DrainPendingQueue(ULONG count) {
  for (ULONG i = 0; i < count && !PendingQueue.IsClosed(); ++i) {
    IncomingMessage* record = nullptr;
    if (PendingQueue.Pop(&record)) FreeIncomingMessage(record);
  }
}

void NotificationEngine::DrainRetryQueue() {
  IncomingMessage* record = nullptr;
  while (RetryQueue.Pop(&record)) FreeIncomingMessage(record);
}

}  // namespace tarnmail
