// What the simulated device has done, counted as it happens. Counters are atomic: the
// device's threads count, any thread may read.
#pragma once

#include <atomic>
#include <cstdint>

namespace device {

struct DeviceStats {
  std::uint64_t submitted = 0;  // messages the store handed to the transport
  std::uint64_t sent = 0;       // rendered as MIME and handed to their recipients
  std::uint64_t deletedAfterSend = 0;
  std::uint64_t movedToSentItems = 0;
  std::uint64_t vanished = 0;  // submitted, but gone before the transport came to it
  std::uint64_t farEndReceived = 0;
  std::uint64_t farEndAnswered = 0;
  std::uint64_t nonDeliveryReports = 0;
  std::uint64_t received = 0;            // MIME arrived for the device's own mailbox
  std::uint64_t imported = 0;            // became store messages
  std::uint64_t unreadable = 0;          // imported as raw text because they could not be read
  std::uint64_t partial = 0;             // imported with parts left on the server
  std::uint64_t downloadsRequested = 0;  // messages on which a download was asked for
  std::uint64_t downloadsCompleted = 0;  // parts brought down on request
  std::uint64_t repairs = 0;             // status words put right after a stale write
  std::uint64_t passes = 0;              // synchronisation passes
  std::uint64_t windowMessages = 0;      // 0x80D9 received by the synchronisation window
  std::uint64_t faultsInjected = 0;
};

struct DeviceCounters {
  std::atomic<std::uint64_t> submitted{0}, sent{0}, deletedAfterSend{0}, movedToSentItems{0},
      vanished{0}, farEndReceived{0}, farEndAnswered{0}, nonDeliveryReports{0}, received{0},
      imported{0}, unreadable{0}, partial{0}, downloadsRequested{0}, downloadsCompleted{0},
      repairs{0}, passes{0}, windowMessages{0}, faultsInjected{0};

  DeviceStats Snapshot() const {
    DeviceStats s;
    s.submitted = submitted;
    s.sent = sent;
    s.deletedAfterSend = deletedAfterSend;
    s.movedToSentItems = movedToSentItems;
    s.vanished = vanished;
    s.farEndReceived = farEndReceived;
    s.farEndAnswered = farEndAnswered;
    s.nonDeliveryReports = nonDeliveryReports;
    s.received = received;
    s.imported = imported;
    s.unreadable = unreadable;
    s.partial = partial;
    s.downloadsRequested = downloadsRequested;
    s.downloadsCompleted = downloadsCompleted;
    s.repairs = repairs;
    s.passes = passes;
    s.windowMessages = windowMessages;
    s.faultsInjected = faultsInjected;
    return s;
  }
};

}  // namespace device
