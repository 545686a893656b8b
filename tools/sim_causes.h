// Why an answer reached the application more than once, and why one never reached it: each
// duplicate and each missing answer counted under one cause, from what the device can see
// (the wire, the folders, where a delivered message lies now).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/device/simulated_device.h"

namespace sim {

struct DuplicateCauses {
  // The library handed one store message over again. Each of these it could have prevented.
  std::uint32_t failedRemovalSearch = 0;  // its removal had failed; a later search found it
  std::uint32_t failedRemovalRecord = 0;  // its removal had failed; an older record found it
  std::uint32_t staleRecord = 0;          // moved to the wastebasket; an older record found it
  std::uint32_t keptFoundAgain = 0;       // left where it was (the application answered 0)
  // Two store messages carried the same answer: the mail system's doing (at least once).
  std::uint32_t requestSentTwice = 0;   // the device put the request on the wire again
  std::uint32_t answerSentTwice = 0;    // the far end answered one request twice
  std::uint32_t answerStoredTwice = 0;  // one answer on the wire, stored twice

  std::uint32_t Library() const {
    return failedRemovalSearch + failedRemovalRecord + staleRecord + keptFoundAgain;
  }
  std::uint32_t Device() const { return requestSentTwice + answerSentTwice + answerStoredTwice; }
};

struct UndeliveredCauses {
  std::uint32_t inOutbox = 0;      // the request never left the device
  std::uint32_t notAnswered = 0;   // the request went out; no answer came over the wire
  std::uint32_t notStored = 0;     // the answer came over the wire; no store message holds it
  std::uint32_t incomplete = 0;    // stored, still partly on the server
  std::uint32_t complete = 0;      // stored whole in a searched folder, never handed over
  std::uint32_t deletedItems = 0;  // in the wastebasket without having been handed over
  std::uint32_t Total() const {
    return inOutbox + notAnswered + notStored + incomplete + complete + deletedItems;
  }
};

// What the application knew of one answer when it was handed over before.
struct EarlierDelivery {
  std::vector<char> entryId;
  std::int32_t answer = 0;  // what the application answered then
  DWORD at = 0;             // when, on the run's clock
};

// The cause of a delivery of an answer handed over before. entryId is the new delivery's.
void CountDuplicate(const device::SimulatedDevice& device, const std::u16string& subject,
                    const std::vector<EarlierDelivery>& earlier, const std::vector<char>& entryId,
                    DuplicateCauses* causes);
// The cause of one answer never handed over.
void CountUndelivered(const device::SimulatedDevice& device, const std::u16string& subject,
                      UndeliveredCauses* causes);

}  // namespace sim
