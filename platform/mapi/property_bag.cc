/*
 * Converts property values between the store's admin::Prop, the SPropValue of MAPI calls and the
 * raw bytes of a stream. The type held in the tag decides which member carries the data: numbers,
 * booleans and times use number, 8-bit strings and binaries use bytes, and UTF-16 strings use
 * text. A tag and its filled member must therefore agree, because readers look only at the member
 * that the type selects. Data is copied in both directions, and nothing here reads the model or
 * takes a lock.
 */
#include "platform/mapi/property_bag.h"

#include <cstring>

#include "platform/mapi/buffers.h"

namespace mapi::detail {

// PT_ERROR is not in the list: ValueFromProp can hand an error to a caller, but PropFromValue
// refuses to take one in.
bool IsStorableType(ULONG type) {
  switch (type) {
    case PT_I2:
    case PT_LONG:
    case PT_BOOLEAN:
    case PT_I8:
    case PT_SYSTIME:
    case PT_STRING8:
    case PT_UNICODE:
    case PT_BINARY:
      return true;
    default:
      return false;
  }
}

bool IsStreamableType(ULONG type) {
  return type == PT_STRING8 || type == PT_UNICODE || type == PT_BINARY;
}

bool IsStringType(ULONG type) {
  return type == PT_STRING8 || type == PT_UNICODE;
}

admin::Prop AsStringType(const admin::Prop& prop, ULONG type) {
  // Anything that needs no conversion, including a property or a requested type that is not a
  // string, comes back as an unchanged copy, so callers need not test first.
  if (prop.type() == type || !IsStringType(prop.type()) || !IsStringType(type)) return prop;
  admin::Prop converted;
  converted.tag = CHANGE_PROP_TYPE(prop.tag, type);
  if (type == PT_UNICODE) {
    converted.text.reserve(prop.bytes.size());
    // BYTE is unsigned, so 0xE9 becomes the unit 0x00E9 without sign extension. Narrowing gives
    // 0xE9 back, whereas 0x20AC narrows to '?' and cannot be recovered.
    for (BYTE byte : prop.bytes) converted.text.push_back(static_cast<char16_t>(byte));
  } else {
    converted.bytes.reserve(prop.text.size());
    for (char16_t unit : prop.text)
      converted.bytes.push_back(unit < 0x100 ? static_cast<BYTE>(unit) : '?');
  }
  return converted;
}

HRESULT PropFromValue(const SPropValue& value, admin::Prop* prop) {
  // The value is built in a local and moved out at the end, so a failing call leaves the caller's
  // property as it was.
  admin::Prop result;
  result.tag = value.ulPropTag;
  switch (PROP_TYPE(value.ulPropTag)) {
    case PT_I2:
      result.number = value.Value.i;
      break;
    case PT_LONG:
      result.number = value.Value.l;
      break;
    case PT_BOOLEAN:
      // Every nonzero boolean is stored as 1, so stored values compare equal whatever form of true
      // the caller used.
      result.number = value.Value.b != 0 ? 1 : 0;
      break;
    case PT_I8:
    case PT_SYSTIME:
      result.number = value.Value.li;
      break;
    case PT_STRING8:
      if (!value.Value.lpszA) return MAPI_E_INVALID_PARAMETER;
      // The length comes from the terminator, which is not stored; ValueFromProp allocates room
      // for it again.
      result.bytes.assign(value.Value.lpszA, value.Value.lpszA + std::strlen(value.Value.lpszA));
      break;
    case PT_UNICODE: {
      if (!value.Value.lpszW) return MAPI_E_INVALID_PARAMETER;
      std::size_t length = 0;
      while (value.Value.lpszW[length] != 0) ++length;
      result.text.assign(value.Value.lpszW, length);
      break;
    }
    case PT_BINARY:
      // A null pointer is accepted with a zero count and gives an empty binary. With a nonzero
      // count there would be nothing to copy, so the value is refused.
      if (value.Value.bin.cb != 0 && !value.Value.bin.lpb) return MAPI_E_INVALID_PARAMETER;
      if (value.Value.bin.cb != 0) {
        result.bytes.assign(value.Value.bin.lpb, value.Value.bin.lpb + value.Value.bin.cb);
      }
      break;
    default:
      return MAPI_E_INVALID_PARAMETER;
  }
  *prop = std::move(result);
  return S_OK;
}

bool ValueFromProp(const admin::Prop& prop, SPropValue* value, void* parent) {
  // Clearing the whole structure first keeps the unused bytes of the union from carrying old data
  // to the caller.
  std::memset(value, 0, sizeof *value);
  value->ulPropTag = prop.tag;
  switch (prop.type()) {
    case PT_I2:
      value->Value.i = static_cast<short>(prop.number);
      return true;
    case PT_LONG:
      value->Value.l = static_cast<LONG>(prop.number);
      return true;
    case PT_BOOLEAN:
      value->Value.b = prop.number != 0 ? 1 : 0;
      return true;
    case PT_I8:
    case PT_SYSTIME:
      value->Value.li = prop.number;
      return true;
    case PT_ERROR:
      value->Value.err = static_cast<SCODE>(prop.number);
      return true;
    case PT_STRING8: {
      // The block is chained to parent, so it is released together with the parent and the caller
      // never frees the string by itself.
      auto* text = static_cast<char*>(AllocateChild(prop.bytes.size() + 1, parent));
      if (!text) return false;
      if (!prop.bytes.empty()) std::memcpy(text, prop.bytes.data(), prop.bytes.size());
      value->Value.lpszA = text;
      return true;
    }
    case PT_UNICODE: {
      auto* text =
          static_cast<WCHAR*>(AllocateChild((prop.text.size() + 1) * sizeof(WCHAR), parent));
      if (!text) return false;
      if (!prop.text.empty()) std::memcpy(text, prop.text.data(), prop.text.size() * sizeof(WCHAR));
      value->Value.lpszW = text;
      return true;
    }
    case PT_BINARY: {
      // Even an empty binary gets a block, so that the bytes are never null.
      auto* bytes = static_cast<BYTE*>(AllocateChild(prop.bytes.size() + 1, parent));
      if (!bytes) return false;
      if (!prop.bytes.empty()) std::memcpy(bytes, prop.bytes.data(), prop.bytes.size());
      // The count leaves out the extra byte of the block, so an empty binary reports cb 0 with a
      // pointer that is not null.
      value->Value.bin.cb = static_cast<ULONG>(prop.bytes.size());
      value->Value.bin.lpb = bytes;
      return true;
    }
    default:
      // An unsupported type is reported inside the value and still returns true, since false is
      // kept for a failed allocation.
      ErrorValue(prop.tag, MAPI_E_NO_SUPPORT, value);
      return true;
  }
}

void ErrorValue(ULONG tag, SCODE error, SPropValue* value) {
  std::memset(value, 0, sizeof *value);
  // The property id stays and only the type changes, so the caller can still tell which property
  // failed.
  value->ulPropTag = CHANGE_PROP_TYPE(tag, PT_ERROR);
  value->Value.err = error;
}

std::vector<BYTE> StreamBytes(const admin::Prop& prop) {
  if (prop.type() != PT_UNICODE) return prop.bytes;
  std::vector<BYTE> bytes(prop.text.size() * 2);
  for (std::size_t i = 0; i < prop.text.size(); ++i) {
    // The low byte goes first whatever the byte order of the host: the unit 0x20AC is written as
    // AC 20.
    bytes[2 * i] = static_cast<BYTE>(prop.text[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<BYTE>(prop.text[i] >> 8);
  }
  return bytes;
}

admin::Prop PropFromStreamBytes(ULONG tag, const std::vector<BYTE>& bytes) {
  admin::Prop prop;
  prop.tag = tag;
  if (PROP_TYPE(tag) != PT_UNICODE) {
    prop.bytes = bytes;
    return prop;
  }
  // Rounding up keeps an odd last byte: the three bytes 41 00 42 give two units, 0x0041 and
  // 0x0042.
  prop.text.resize((bytes.size() + 1) / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<char16_t>(bytes[i]);
    // Even positions fill the low half of a unit and odd ones the high half. The OR relies on
    // resize having set the units to zero.
    prop.text[i / 2] = static_cast<char16_t>(prop.text[i / 2] | (i % 2 ? byte << 8 : byte));
  }
  return prop;
}

}  // namespace mapi::detail

namespace mapi::admin {

// Like the other makers below, this stores the tag unchecked, so the caller must pass one whose
// type matches the member being filled.
Prop Prop::Long(ULONG tag, LONG value) {
  Prop prop;
  prop.tag = tag;
  prop.number = value;
  return prop;
}

Prop Prop::Bool(ULONG tag, bool value) {
  Prop prop;
  prop.tag = tag;
  prop.number = value ? 1 : 0;
  return prop;
}

Prop Prop::I8(ULONG tag, std::int64_t value) {
  Prop prop;
  prop.tag = tag;
  prop.number = value;
  return prop;
}

Prop Prop::Unicode(ULONG tag, std::u16string_view value) {
  Prop prop;
  prop.tag = tag;
  prop.text = value;
  return prop;
}

Prop Prop::String8(ULONG tag, std::string_view value) {
  Prop prop;
  prop.tag = tag;
  // The length is taken from the view, so zero bytes inside the text are kept, unlike in
  // PropFromValue, which stops at the first one.
  prop.bytes.assign(value.begin(), value.end());
  return prop;
}

Prop Prop::Binary(ULONG tag, std::vector<BYTE> value) {
  Prop prop;
  prop.tag = tag;
  prop.bytes = std::move(value);
  return prop;
}

Prop Prop::Binary(ULONG tag, std::string_view value) {
  return Binary(tag, std::vector<BYTE>(value.begin(), value.end()));
}

}  // namespace mapi::admin
