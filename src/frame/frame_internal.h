// Internals shared by the files of the library frame.
#pragma once

#include <cstddef>

namespace qvt::frame {

// Every setting text is read into a buffer of this size (127 bytes and a NUL).
inline constexpr std::size_t kSettingTextSize = 128;

extern char SnmpCommunityText[kSettingTextSize];

// 0 for "Disable", "0", "Off" or "False" in any case, else 1.
int FlagFromText(const char* text);

}  // namespace qvt::frame
