// Classification of an address text into one of the four notations.
#include <cstddef>

#include "addressing/ascii_text.h"
#include "qvt.h"

// Classifies a text by shape: one pass gathers its length, separators and character classes, then
// the tests run from strictest to loosest. The order matters, since "ABCDEF012345" also starts
// with a letter but must count as a MAC number.
extern "C" QVT_API int QVT_GetTokenType(const char* text) {
    if (!text) return QVT_TOKEN_NONE;
    const auto* p = reinterpret_cast<const unsigned char*>(text);

    std::size_t length = 0;
    std::size_t dots = 0;
    std::size_t separators = 0;
    bool allHex = true;
    bool allDigits = true;
    for (; p[length] != 0; ++length) {
        unsigned char c = p[length];
        if (c == '.' || c == ':') {
            ++separators;
            if (c == '.') ++dots;
            continue;
        }
        if (qvt::ascii::HexValue(c) < 0) allHex = false;
        if (!qvt::ascii::IsDigit(c)) allDigits = false;
    }

    if (length == 12 && separators == 0 && allHex) return QVT_TOKEN_MAC;
    // Eight hex digits, one separator and twelve more make 21.
    if (length == 21 && separators == 1 && (p[8] == '.' || p[8] == ':') && allHex)
        return QVT_TOKEN_IPX;
    if (allDigits && dots == 3 && separators == 3) return QVT_TOKEN_IPV4;
    if (qvt::ascii::IsLetter(p[0])) return QVT_TOKEN_HOSTNAME;
    return QVT_TOKEN_NONE;
}
