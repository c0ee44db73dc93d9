// Address texts: classification and filling for both families must give a
// defined answer for any bytes, never touching more than the 16-byte record.
#include <cstdint>
#include <cstring>
#include <string>

#include "qvt.h"
#include "support_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvt::fuzz::EnsureStarted();
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    int type = QVT_GetTokenType(text.c_str());
    if (type < 0 || type > 4) __builtin_trap();

    // Guard bytes around the record catch any write past its 16 bytes.
    unsigned char area[48];
    for (int family : {WS_AF_INET, WS_AF_IPX, 99}) {
        std::memset(area, 0xA5, sizeof area);
        QVT_FillAddr(text.c_str(), family, static_cast<int>(size * 977),
                     reinterpret_cast<struct sockaddr*>(area + 16));
        for (int i = 0; i < 16; ++i)
            if (area[i] != 0xA5 || area[32 + i] != 0xA5) __builtin_trap();
    }
    return 0;
}
