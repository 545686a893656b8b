/*
 * Makes a share of store calls fail by arming a chain of faults for each operation. SetShare drops
 * the old chains and arms new ones, and Refresh replaces a chain once its last fault has struck.
 * Nothing here runs by itself, so the owner must keep calling Refresh. Counts of removed faults
 * move into a running total, which Hits adds to those still armed.
 */
#include "platform/device/fault_driver.h"

namespace device {
namespace admin = mapi::admin;

namespace {
constexpr std::size_t kChainLength = 32;
}

const std::vector<admin::Op>& FaultDriver::Operations() {
  static const std::vector<admin::Op> ops = {
      admin::Op::kSessionOpenEntry,   admin::Op::kGetProps,      admin::Op::kSetProps,
      admin::Op::kOpenProperty,       admin::Op::kOpenEntry,     admin::Op::kGetContentsTable,
      admin::Op::kCreateMessage,      admin::Op::kCopyMessages,  admin::Op::kDeleteMessages,
      admin::Op::kGetAttachmentTable, admin::Op::kOpenAttach,    admin::Op::kCreateAttach,
      admin::Op::kModifyRecipients,   admin::Op::kSubmitMessage, admin::Op::kSetColumns,
      admin::Op::kQueryRows,          admin::Op::kGetRowCount,   admin::Op::kStreamRead,
      admin::Op::kStreamWrite,        admin::Op::kStreamCommit,  admin::Op::kStreamStat,
  };
  return ops;
}

void FaultDriver::SetShare(double share) {
  Clear();
  // Values outside the open range, NaN included, turn faults off; the geometric distribution in
  // Arm needs a probability strictly between 0 and 1.
  share_ = share > 0.0 && share < 1.0 ? share : 0.0;
  if (share_ == 0.0) return;
  for (admin::Op op : Operations()) {
    chains_.push_back({op, {}});
    Arm(chains_.back());
  }
}

void FaultDriver::Arm(Chain& chain) {
  std::geometric_distribution<unsigned> gap(share_);
  unsigned position = 0;
  for (std::size_t i = 0; i < kChainLength; ++i) {
    // The gap counts the calls that succeed before the next failure, and the 1 is the failing call
    // itself. Gaps of 3 and 0 give positions 4 and 5, so no two faults share a call. With a share
    // of 0.1 the mean step is 10, and the chain lasts about 320 calls.
    position += 1 + gap(random_);
    chain.faults.push_back(admin::FailCall(chain.op, admin::kAnyObject, position, E_FAIL));
  }
}

void FaultDriver::Refresh() {
  for (Chain& chain : chains_) {
    // The last fault has the highest position, so a hit on it means that the chain is used up.
    if (chain.faults.empty() || admin::FaultHits(chain.faults.back()) == 0) continue;
    for (admin::FaultId fault : chain.faults) {
      retiredHits_ += admin::FaultHits(fault);
      admin::RemoveFault(fault);
    }
    chain.faults.clear();
    Arm(chain);
  }
}

void FaultDriver::Clear() {
  for (Chain& chain : chains_) {
    for (admin::FaultId fault : chain.faults) {
      retiredHits_ += admin::FaultHits(fault);
      admin::RemoveFault(fault);
    }
  }
  chains_.clear();
  share_ = 0.0;
}

std::uint64_t FaultDriver::Hits() const {
  std::uint64_t hits = retiredHits_;
  for (const Chain& chain : chains_) {
    for (admin::FaultId fault : chain.faults) hits += admin::FaultHits(fault);
  }
  return hits;
}

}  // namespace device
