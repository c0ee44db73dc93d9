// Text scanning that the host's C library does fastest.
#pragma once

#include <cstring>

namespace qvt::sys {

// The first `c` in `s`, or its terminating NUL.
inline const char* findByteOrEnd(const char* s, char c) { return ::strchrnul(s, c); }

}  // namespace qvt::sys
