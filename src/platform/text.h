// Text scanning that the host's C library does fastest.
#pragma once

#include <cstring>

namespace qvt::sys {

// The first `c` in `s`, or its terminating NUL.
inline const char* findByteOrEnd(const char* s, char c) {
#if defined(_WIN32)
    const char* hit = std::strchr(s, c);
    return hit ? hit : s + std::strlen(s);
#else
    return ::strchrnul(s, c);
#endif
}

}  // namespace qvt::sys
