// The content-class header line written beside the message class of a sent message.
#pragma once

#include "platform/ce/types.h"

namespace tarnmail {

inline constexpr WCHAR CustomClassPrefix[] = u"IPM.Note.Custom.";
inline constexpr WCHAR ContentClassPrefix[] = u"Content-Class: urn:content-class:custom.";

// ContentClassPrefix followed by the class without a leading CustomClassPrefix (matched
// exactly, case included), or the whole class when it has no such prefix. Null when that
// suffix is empty or memory runs out. Freed with DeleteArray.
WCHAR* BuildContentClassLine(const WCHAR* messageClass);

}  // namespace tarnmail
