// Text helpers of the platform layer: scanning that the host's C library does
// fastest, and the ASCII comparisons and names that both settings stores
// share, so that they take and refuse the same names.
#pragma once

#include <cstring>
#include <string_view>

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

inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

inline std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Locale-free: key paths and value names are compared as ASCII.
inline bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A value name a settings store writes: what the settings file can hold as
// the name of a name=value line.
inline bool validSettingName(std::string_view name) {
    if (name.empty() || name != trimBlanks(name)) return false;
    if (name.front() == '[' || name.front() == '#' || name.front() == ';') return false;
    return name.find_first_of("=\r\n") == std::string_view::npos;
}

// A default text a settings store writes: not empty, one line.
inline bool validSettingText(const char* text) {
    return *text != '\0' && std::strpbrk(text, "\r\n") == nullptr;
}

}  // namespace qvt::sys
