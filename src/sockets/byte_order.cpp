// Byte order conversions; no started test, they touch no service.
#include <bit>

#include "qvt.h"

namespace {

constexpr uint16_t ToNet16(uint16_t v) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap16(v);
    return v;
}

constexpr uint32_t ToNet32(uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(v);
    return v;
}

}  // namespace

extern "C" {

uint32_t QVT_htons(uint16_t v) { return ToNet16(v); }
uint32_t QVT_ntohs(uint16_t v) { return ToNet16(v); }
uint32_t QVT_htonl(uint32_t v) { return ToNet32(v); }
uint32_t QVT_ntohl(uint32_t v) { return ToNet32(v); }

}  // extern "C"
