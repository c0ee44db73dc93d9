// Locale-free ASCII classification and case folding for address texts.
// Bytes above 127 are neither digits nor letters, whatever the signedness of
// char, so no ctype call ever sees a negative value.
#pragma once

#include <cstddef>

namespace qvt::ascii {

inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

inline bool IsLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Value 0 to 15 of a hexadecimal digit, or -1.
inline int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline unsigned char Fold(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Equal ignoring ASCII letter case.
inline bool EqualNoCase(const char* a, const char* b) {
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    for (;; ++x, ++y) {
        if (Fold(*x) != Fold(*y)) return false;
        if (*x == 0) return true;
    }
}

}  // namespace qvt::ascii
