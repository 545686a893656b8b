#include "engine/search_timer.h"

namespace tarnmail {

SearchTimer::SearchTimer()
    : SearchEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)), SearchDelay(-1), SearchNow(0) {}

SearchTimer::~SearchTimer() {
  if (SearchEvent != nullptr) CloseHandle(SearchEvent);
}

void SearchTimer::Schedule(LONG delay) {
  if (delay <= 0) {
    // A search wanted now and not yet taken off the timer (WaitUntilDue clears SearchNow before
    // the search starts) covers this request as well; its requester sets the event, or has.
    if (InterlockedExchange(&SearchNow, 1) == 1) return;
  } else {
    // Of two callers the shorter delay wins; an equal or longer one wakes nobody.
    for (;;) {
      const LONG pending = InterlockedRead(&SearchDelay);
      if (pending >= 0 && delay >= pending) return;
      if (InterlockedCompareExchange(&SearchDelay, delay, pending) == pending) break;
    }
  }
  Wake();
}

void SearchTimer::Wake() {
  if (SearchEvent != nullptr) SetEvent(SearchEvent);
}

void SearchTimer::WaitPiece(LONG delay, LONG wait) {
  const DWORD began = GetTickCount();
  const DWORD result = WaitForSingleObject(SearchEvent, static_cast<DWORD>(wait));
  // A search wanted now spends the piece in full. Any other early wake counts only the time
  // it waited: the request that was read before the wait may have set the event after the
  // reset, and must not have its piece taken off unwaited.
  LONG spent = wait;
  if (result != WAIT_TIMEOUT && InterlockedRead(&SearchNow) != 1) {
    const DWORD elapsed = GetTickCount() - began;
    if (elapsed < static_cast<DWORD>(wait)) spent = static_cast<LONG>(elapsed);
  }
  // A shorter delay scheduled meanwhile is left alone; the next round waits for it.
  InterlockedCompareExchange(&SearchDelay, delay - spent, delay);
}

}  // namespace tarnmail
