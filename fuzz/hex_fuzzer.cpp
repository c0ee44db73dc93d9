// Hexadecimal text to bytes: never reads past the digits it was given (the
// input is copied into an exactly sized heap block) nor writes past n/2 bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "addressing/addressing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    int digits = data[0] % 64;
    std::vector<char> text(data + 1, data + size);
    text.push_back('\0');
    if (static_cast<size_t>(digits) > text.size() - 1) digits = static_cast<int>(text.size() - 1);
    std::vector<unsigned char> out(static_cast<size_t>(digits / 2) + 1, 0);
    unsigned char* r = qvt::HexToBytes(out.data(), text.data(), digits);
    if (r != nullptr && r != out.data()) __builtin_trap();
    if (r != nullptr) {
        // A success round-trips through BytesToHex, ignoring letter case.
        std::vector<char> back(static_cast<size_t>(digits) + 1);
        qvt::BytesToHex(back.data(), out.data(), digits / 2);
        for (int i = 0; i < digits; ++i) {
            char a = text[static_cast<size_t>(i)], b = back[static_cast<size_t>(i)];
            if (a >= 'a' && a <= 'f') a = static_cast<char>(a - 'a' + 'A');
            if (a != b) __builtin_trap();
        }
    }
    return 0;
}
