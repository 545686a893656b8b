/*
 * Compares GUIDs bytewise, which works because the struct has no padding.
 */
#include "platform/ce/types.h"

#include <cstring>

bool IsEqualGUID(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
