// When the SearchThread searches next: a search wanted at once, or one delay that runs out,
// waited on a manual-reset event in pieces of at most 30000 ms. Of two delays the shorter one
// wins; an engine that nobody asks for a search never searches and never wakes.
#pragma once

#include "platform/ce/kernel.h"

namespace tarnmail {

inline constexpr LONG kLongestSearchWaitMs = 30000;  // one piece of a longer search delay

class SearchTimer {
 public:
  SearchTimer();
  ~SearchTimer();
  SearchTimer(const SearchTimer&) = delete;
  SearchTimer& operator=(const SearchTimer&) = delete;

  // delay <= 0: search at once; while such a search is still to start, a second request wakes
  // nobody. Otherwise the shorter of the pending and the new delay wins; an equal or longer one
  // changes nothing and wakes nobody.
  void Schedule(LONG delay);
  // Wakes the waiting SearchThread, so that it sees a stop.
  void Wake();
  // False when the event could not be made: the timer can then neither wait nor be woken.
  bool HasEvent() const { return SearchEvent != nullptr; }

  // On the SearchThread: returns once a search is due (wanted now, or the delay has run out)
  // or stopping() is true, and takes the due search off the timer; a delay still pending
  // keeps running.
  template <typename StopTest>
  void WaitUntilDue(StopTest stopping) {
    for (;;) {
      // The reset comes before the reads, so a request made in between is not lost.
      ResetEvent(SearchEvent);
      const LONG delay = InterlockedRead(&SearchDelay);
      const LONG wait = (delay < 0 || delay >= kLongestSearchWaitMs) ? kLongestSearchWaitMs : delay;
      if (InterlockedRead(&SearchNow) == 1) break;
      if (!stopping()) {
        if (delay > 0) {
          WaitPiece(delay, wait);
        } else {
          WaitForSingleObject(SearchEvent, INFINITE);
        }
      }
      // A wake that nobody asked for (a failed wait) searches nothing: a search is due only
      // when requested now, when the delay has run out, or to end the thread.
      if (InterlockedRead(&SearchNow) == 1 || InterlockedRead(&SearchDelay) == 0 || stopping()) {
        break;
      }
    }
    InterlockedExchange(&SearchNow, 0);
    InterlockedCompareExchange(&SearchDelay, -1, 0);  // a delay still pending keeps running
  }

  HANDLE SearchEvent;         // manual-reset: wakes the SearchThread
  volatile LONG SearchDelay;  // ms to the next search; -1 none; 0 due
  volatile LONG SearchNow;    // 1 = search at once

 private:
  // Waits one piece (wait ms) of the pending delay and takes what it spent off the delay,
  // unless a shorter one was scheduled meanwhile.
  void WaitPiece(LONG delay, LONG wait);
};

}  // namespace tarnmail
