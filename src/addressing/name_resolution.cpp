// The library's policy in front of the platform's name service: a switch, two
// addresses that are never looked up, and a pause after name-service
// failures so that a broken service is asked about once a minute.
#include <array>
#include <bit>
#include <cstring>

#include "addressing/addressing.h"
#include "addressing/ascii_text.h"
#include "addressing/name_resolution_internal.h"
#include "frame/state.h"
#include "os/os.h"
#include "qvt.h"

namespace qvt {

std::atomic<int32_t> LookupFailureCount{0};
std::atomic<uint32_t> LookupFailureTick{0};

namespace {

// Network-order form of a dotted text, worked out at compile time.
constexpr uint32_t DottedToNetOrder(const char* text) {
    std::array<unsigned char, 4> bytes{};
    int part = 0;
    unsigned value = 0;
    for (const char* p = text;; ++p) {
        if (*p == '.' || *p == '\0') {
            bytes[static_cast<std::size_t>(part++)] = static_cast<unsigned char>(value);
            value = 0;
            if (*p == '\0') break;
        } else {
            value = value * 10 + static_cast<unsigned>(*p - '0');
        }
    }
    return std::bit_cast<uint32_t>(bytes);
}

constexpr uint32_t kDefaultDeviceNetOrder = DottedToNetOrder(DefaultDeviceAddress);

bool IsNotFoundCode(int code) {
    return code == 0 || code == WSAHOST_NOT_FOUND || code == WSATRY_AGAIN ||
           code == WSANO_RECOVERY || code == WSANO_DATA;
}

// After the quiet time, each call takes one step off the count. The
// compare-exchange keeps two threads from taking the same step, and the
// count this call left decides whether it may look up, so of several calls
// at once exactly as many are refused as there were steps above 1.
int32_t SuspensionStep() {
    int32_t count = LookupFailureCount.load();
    while (count > 0) {
        uint32_t elapsed = TickCount() - LookupFailureTick.load();
        if (elapsed < kLookupQuietMs) return count;
        if (LookupFailureCount.compare_exchange_weak(count, count - 1)) return count - 1;
    }
    return count;
}

void Classify(const hostent* result) {
    int code = QVT_getlasterror();
    if (!result && !IsNotFoundCode(code)) {
        // The tick goes first, so whoever sees the raised count sees the new
        // quiet period with it.
        LookupFailureTick.store(TickCount());
        LookupFailureCount.fetch_add(1);
        return;
    }
    LookupFailureCount.store(0);
    LookupFailureTick.store(0);
}

}  // namespace

int IsDefaultOrZeroAddress(uint32_t addressNetOrder) {
    return (addressNetOrder == 0 || addressNetOrder == kDefaultDeviceNetOrder) ? 1 : 0;
}

}  // namespace qvt

extern "C" QVT_API struct hostent* QVT_gethostbyaddr(const char* addr, int len, int type,
                                                     struct hostent* out, void* spare) {
    (void)spare;
    if (!addr || !out) return nullptr;
    if (qvt::DnsLookupSetting == 0) return nullptr;
    uint32_t first4;
    std::memcpy(&first4, addr, sizeof first4);
    if (qvt::IsDefaultOrZeroAddress(first4)) return nullptr;
    if (qvt::SuspensionStep() >= 1) return nullptr;
    hostent* result = _QVT_gethostbyaddr(addr, len, type, out);
    qvt::Classify(result);
    return result;
}

extern "C" QVT_API struct hostent* QVT_gethostbyname(const char* name, struct hostent* out,
                                                     void* spare) {
    if (!name || !out) return nullptr;
    if (qvt::DnsLookupSetting == 0) return nullptr;
    if (std::strcmp(name, qvt::DefaultDeviceAddress) == 0 || std::strcmp(name, "0.0.0.0") == 0)
        return nullptr;
    const int32_t count = qvt::SuspensionStep();
    // The loopback text is always looked up, suspended or not.
    if (count >= 1 && std::strcmp(name, "127.0.0.1") != 0) return nullptr;
    hostent* result = _QVT_gethostbyname(name, out);
    if (!result && qvt::ascii::IsDigit(static_cast<unsigned char>(name[0])) &&
        std::strchr(name, '.')) {
        uint32_t address = QVT_inet_addr(name);
        if (address != WS_INADDR_NONE)
            return QVT_gethostbyaddr(reinterpret_cast<const char*>(&address), 4, WS_AF_INET, out,
                                     spare);
    }
    qvt::Classify(result);
    return result;
}
