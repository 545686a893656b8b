/*
 * Turns a message class into a newly allocated header line, swapping a leading custom prefix for
 * the content-class one; IPM.Note.Custom.Ab ends as custom.Ab.
 */
#include "send/content_class_line.h"

#include "frame/allocation.h"
#include "platform/ce/runtime.h"

namespace tarnmail {
namespace {

// sizeof counts the terminator too, hence the minus one.
constexpr std::size_t kCustomClassPrefixLength = sizeof(CustomClassPrefix) / sizeof(WCHAR) - 1;
constexpr std::size_t kContentClassPrefixLength = sizeof(ContentClassPrefix) / sizeof(WCHAR) - 1;

}  // namespace

WCHAR* BuildContentClassLine(const WCHAR* messageClass) {
  if (messageClass == nullptr) return nullptr;
  const WCHAR* suffix = messageClass;
  // A match further into the class doesn't count, so the result must be the start itself.
  if (WideFind(messageClass, CustomClassPrefix) == messageClass) {
    suffix = messageClass + kCustomClassPrefixLength;
  }
  const std::size_t suffixLength = WideLength(suffix);
  // A class that is nothing but the prefix ends here.
  if (suffixLength == 0) return nullptr;
  const std::size_t capacity = kContentClassPrefixLength + suffixLength + 1;
  WCHAR* line = NewArray<WCHAR>(capacity);
  if (line == nullptr) return nullptr;
  // The second copy starts on the first one's terminator, joining the two parts.
  if (WideCopyBounded(line, capacity, ContentClassPrefix, kContentClassPrefixLength) != 0 ||
      WideCopyBounded(line + kContentClassPrefixLength, capacity - kContentClassPrefixLength,
                      suffix, suffixLength) != 0) {
    DeleteArray(line);
    return nullptr;
  }
  return line;
}

}  // namespace tarnmail
