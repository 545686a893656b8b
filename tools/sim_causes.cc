/*
 * Sorts each repeated or missing answer under exactly one cause by asking the simulated device
 * where its messages are. Both functions only read the device and add one to a counter, so the
 * order of their tests decides which cause wins.
 */
#include "sim_causes.h"

namespace sim {

using Place = device::SimulatedDevice::Place;

void CountDuplicate(const device::SimulatedDevice& device, const std::u16string& subject,
                    const std::vector<EarlierDelivery>& earlier, const std::vector<char>& entryId,
                    DuplicateCauses* causes) {
  const EarlierDelivery* same = nullptr;
  for (const EarlierDelivery& delivery : earlier) {
    // No break: if an entry was handed over several times, the last matching record is the one
    // compared below.
    if (delivery.entryId == entryId) same = &delivery;
  }
  if (same == nullptr) {
    const device::SimulatedDevice::Census census = device.Count(subject);
    if (census.requestsOnWire > 1) {
      ++causes->requestSentTwice;
    } else if (census.answersOnWire > 1) {
      ++causes->answerSentTwice;
    } else {
      ++causes->answerStoredTwice;
    }
    return;
  }
  // Asked while the callback runs: the message is still where the library found it.
  const Place place = device.PlaceOf(entryId.data(), entryId.size());
  if (place != Place::kIncoming) {
    // The searches read only the incoming folders: a record older than the move found it.
    ++causes->staleRecord;
    return;
  }
  if (same->answer != 1 && same->answer != 2) {
    ++causes->keptFoundAgain;
    return;
  }
  DWORD scanned = 0;
  // The signed difference survives a wrap of the 32-bit clock: a scan at 5 after a delivery at
  // 0xFFFFFFFB gives 10, so it counts as later.
  const bool searched = device.LatestScan(&scanned) && static_cast<LONG>(scanned - same->at) > 0;
  ++(searched ? causes->failedRemovalSearch : causes->failedRemovalRecord);
}

void CountUndelivered(const device::SimulatedDevice& device, const std::u16string& subject,
                      UndeliveredCauses* causes) {
  const device::SimulatedDevice::Census census = device.Count(subject);
  // Tested from the store back to the outbox, so the furthest stage reached is counted.
  if (census.incomplete > 0) {
    ++causes->incomplete;
  } else if (census.incoming > 0) {
    ++causes->complete;
  } else if (census.deletedItems > 0) {
    ++causes->deletedItems;
  } else if (census.answersOnWire > 0) {
    ++causes->notStored;
  } else if (census.requestsOnWire > 0) {
    ++causes->notAnswered;
  } else {
    ++causes->inOutbox;
  }
}

}  // namespace sim
