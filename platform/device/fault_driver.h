// Transient store faults: a chosen share of the library's store calls fail with E_FAIL, each
// on its own, so that every failure is followed by calls that work. Built on the store's
// fault controls: for each operation a chain of single-call faults is armed at random
// distances (geometric, mean 1/share) and armed again once its last one has struck. Between
// the last strike and the next refresh the operation runs without faults, so the share is
// an upper bound.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "platform/mapi/admin.h"

namespace device {

class FaultDriver {
 public:
  explicit FaultDriver(std::uint32_t seed) : random_(seed) {}
  ~FaultDriver() { Clear(); }
  FaultDriver(const FaultDriver&) = delete;
  FaultDriver& operator=(const FaultDriver&) = delete;

  // share in [0, 1): 0 removes every fault this driver armed.
  void SetShare(double share);
  double Share() const { return share_; }
  // Arms again the chains that are used up.
  void Refresh();
  void Clear();
  // Calls failed so far, over the driver's life.
  std::uint64_t Hits() const;

  // The operations faulted: message and folder work, not the session's own life (logon,
  // store opening, named properties, advise), whose failure would end a run rather than
  // test its recovery.
  static const std::vector<mapi::admin::Op>& Operations();

 private:
  struct Chain {
    mapi::admin::Op op;
    std::vector<mapi::admin::FaultId> faults;
  };
  void Arm(Chain& chain);

  double share_ = 0.0;
  std::mt19937 random_;
  std::vector<Chain> chains_;
  std::uint64_t retiredHits_ = 0;
};

}  // namespace device
