// The burst of the benchmarks: an application that sends 2,000 messages to its own device
// from 8 threads at once, through the exports, on the real clock and the default device. It
// runs in a child process of the bench (`tarnmail_bench --burst-child`), so that the default
// device and a transport of its own do not meet the store world of the other benchmarks.
#pragma once

namespace tarnmail::bench {

inline constexpr const char kBurstChildFlag[] = "--burst-child";

// The child's whole run; prints one line "delivered=N duplicates=N seconds=S" and returns the
// process's exit status.
int RunBurstChild();

}  // namespace tarnmail::bench
