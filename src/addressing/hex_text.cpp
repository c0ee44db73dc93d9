// Conversions between hexadecimal text and bytes (MAC and IPX numbers).
#include "addressing/addressing.h"
#include "addressing/ascii_text.h"

namespace qvt {

unsigned char* HexToBytes(unsigned char* dst, const char* text, int digits) {
    if (digits == 0) return dst;
    if (!dst || !text || digits < 0) return nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    unsigned char* out = dst;
    int left = digits;
    // Each digit is checked before the next is read, so a NUL ends the walk
    // with a failure and nothing past it is touched.
    while (left >= 2) {
        int high = ascii::HexValue(p[0]);
        if (high < 0) return nullptr;
        int low = ascii::HexValue(p[1]);
        if (low < 0) return nullptr;
        *out++ = static_cast<unsigned char>((high << 4) | low);
        p += 2;
        left -= 2;
    }
    return left == 0 ? dst : nullptr;
}

void BytesToHex(char* dst, const unsigned char* bytes, int count) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    if (!dst) return;
    int i = 0;
    if (bytes) {
        for (; i < count; ++i) {
            dst[2 * i] = kDigits[bytes[i] >> 4];
            dst[2 * i + 1] = kDigits[bytes[i] & 0x0F];
        }
    }
    dst[2 * i] = '\0';
}

int IsAllZero(const unsigned char* bytes, int count) {
    if (count <= 0) return 1;
    // No bytes to look at is not a zero number.
    if (!bytes) return 0;
    for (int i = 0; i < count; ++i)
        if (bytes[i] != 0) return 0;
    return 1;
}

}  // namespace qvt
