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
#include "platform/errors.h"
#include "platform/ws.h"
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

// Answers about one name, not failures of the service. WSAENOBUFS is one
// too: the service found a record (a hosts-file line of several kilobytes)
// too large for our buffer, which says nothing about any other name.
bool IsNotFoundCode(int code) {
    return code == 0 || code == WSAHOST_NOT_FOUND || code == WSATRY_AGAIN ||
           code == WSANO_RECOVERY || code == WSANO_DATA || code == WSAENOBUFS;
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

// Longer names and labels than DNS allows: no name service can know them,
// and a lookup of one may fail in ways that look like a broken service.
bool IsOverlongName(const char* name) {
    std::size_t label = 0;
    std::size_t i = 0;
    for (; name[i] != '\0'; ++i) {
        if (i >= kMaxHostNameBytes) return true;
        label = name[i] == '.' ? 0 : label + 1;
        if (label > kMaxLabelBytes) return true;
    }
    return false;
}

}  // namespace

int IsDefaultOrZeroAddress(uint32_t addressNetOrder) {
    return (addressNetOrder == 0 || addressNetOrder == kDefaultDeviceNetOrder) ? 1 : 0;
}

// Refusals of the policy: lookups switched off or the special addresses are
// not found; a pause after failures asks to come back later.
hostent* LookUpByAddr(const char* addr, int len, int type, hostent* out, bool* refused) {
    *refused = false;
    if (!addr || !out) return errors::refuse(WSAEFAULT, nullptr);
    if (DnsLookupSetting == 0) {
        *refused = true;
        return errors::refuse(WSAHOST_NOT_FOUND, nullptr);
    }
    uint32_t first4;
    std::memcpy(&first4, addr, sizeof first4);
    if (IsDefaultOrZeroAddress(first4)) return errors::refuse(WSAHOST_NOT_FOUND, nullptr);
    if (SuspensionStep() >= 1) {
        *refused = true;
        return errors::refuse(WSATRY_AGAIN, nullptr);
    }
    hostent* result = _QVT_gethostbyaddr(addr, len, type, out);
    Classify(result);
    return result;
}

hostent* LookUpByName(const char* name, hostent* out, bool* refused) {
    *refused = false;
    if (!name || !out) return errors::refuse(WSAEFAULT, nullptr);
    // Refused before anything else, as the name service would: not found,
    // and not a failure of the service.
    if (IsOverlongName(name)) {
        ws::setLastError(WSAHOST_NOT_FOUND);
        return nullptr;
    }
    if (DnsLookupSetting == 0) {
        *refused = true;
        return errors::refuse(WSAHOST_NOT_FOUND, nullptr);
    }
    if (std::strcmp(name, DefaultDeviceAddress) == 0 || std::strcmp(name, "0.0.0.0") == 0)
        return errors::refuse(WSAHOST_NOT_FOUND, nullptr);
    const int32_t count = SuspensionStep();
    // The loopback text is always looked up, suspended or not.
    if (count >= 1 && std::strcmp(name, "127.0.0.1") != 0) {
        *refused = true;
        return errors::refuse(WSATRY_AGAIN, nullptr);
    }
    hostent* result = _QVT_gethostbyname(name, out);
    if (!result && ascii::IsDigit(static_cast<unsigned char>(name[0])) && std::strchr(name, '.')) {
        const int lookupError = ws::lastError();
        uint32_t address = QVT_inet_addr(name);
        if (address != WS_INADDR_NONE)
            return LookUpByAddr(reinterpret_cast<const char*>(&address), 4, WS_AF_INET, out,
                                refused);
        ws::setLastError(lookupError);  // the lookup's reason, not the text's
    }
    Classify(result);
    return result;
}

}  // namespace qvt

extern "C" QVT_API struct hostent* QVT_gethostbyaddr(const char* addr, int len, int type,
                                                     struct hostent* out, void* spare) {
    (void)spare;
    bool refused = false;
    return qvt::LookUpByAddr(addr, len, type, out, &refused);
}

extern "C" QVT_API struct hostent* QVT_gethostbyname(const char* name, struct hostent* out,
                                                     void* spare) {
    (void)spare;
    bool refused = false;
    return qvt::LookUpByName(name, out, &refused);
}
