// Property values between the two sides: the store keeps admin::Prop values by tag; the
// library exchanges SPropValue arrays in MAPI buffers.
#pragma once

#include <map>
#include <vector>

#include "platform/mapi/store_values.h"

namespace mapi::detail {

using PropertyBag = std::map<ULONG, admin::Prop>;

// The types a property may be stored with.
bool IsStorableType(ULONG type);
// MAPI_E_INVALID_PARAMETER for a type the store does not keep or a value with null data.
HRESULT PropFromValue(const SPropValue& value, admin::Prop* prop);
// Writes the value; strings and binaries go in blocks chained to parent. False when a block
// cannot be allocated.
bool ValueFromProp(const admin::Prop& prop, SPropValue* value, void* parent);
void ErrorValue(ULONG tag, SCODE error, SPropValue* value);

// What a stream on the property reads: string8 bytes, UTF-16 code units (little-endian) or
// the binary.
std::vector<BYTE> StreamBytes(const admin::Prop& prop);
// The property a stream leaves behind. An odd last byte of a UTF-16 stream becomes a unit.
admin::Prop PropFromStreamBytes(ULONG tag, const std::vector<BYTE>& bytes);
bool IsStreamableType(ULONG type);
bool IsStringType(ULONG type);
// A string property in the other string type (the same id): 8-bit text widens byte by byte,
// UTF-16 narrows unit by unit, with '?' for a unit beyond 8 bits, as the device's store
// converts between its two string forms.
admin::Prop AsStringType(const admin::Prop& prop, ULONG type);

}  // namespace mapi::detail
