// The MAC-addressed send: a device that still has the factory-default address
// (or none, 0.0.0.0) is reached by giving the host a static neighbour entry
// and a host route for its MAC address before the datagram goes out.
#include <cstring>

#include "addressing/addressing.h"
#include "frame/state.h"
#include "os/os.h"
#include "platform/errors.h"
#include "probes/probes.h"
#include "qvt.h"

namespace qvt {

ArpRouteEntry LastArpRoute = {};

namespace {

constexpr const char* kBroadcastText = "255.255.255.255";
constexpr std::size_t kSetupLineSize = 1024;
constexpr std::size_t kRemovalLineSize = 128;
constexpr std::size_t kHostNameSize = 64;
constexpr std::size_t kAddressTextSize = 16;

// 0 when the setting lets the line run and it ran to its end.
// A refused or failed line leaves the device out of reach.
int RunWhenAllowed(const char* line) {
    if (ArpRouteExecutionSetting != 1) return errors::refuse(WSAEACCES);
    return RunCommand(line) == 0 ? 0 : errors::refuse(WSAEHOSTUNREACH);
}

// The dotted text of the first address of the host's own name.
bool LocalAddressText(char* out) {
    char name[kHostNameSize] = {};
    if (QVT_gethostname(name, static_cast<int>(sizeof name)) != 0) return false;
    name[sizeof name - 1] = '\0';
    if (name[0] == '\0') return errors::refuse(WSAEHOSTUNREACH, false);
    struct hostent record = {};
    const struct hostent* host = _QVT_gethostbyname(name, &record);
    if (!host) return false;
    if (host->h_length != 4 || !host->h_addr_list || !host->h_addr_list[0])
        return errors::refuse(WSAEHOSTUNREACH, false);
    uint32_t address = 0;
    std::memcpy(&address, host->h_addr_list[0], sizeof address);
    if (!QVT_inet_ntoa(address, out, static_cast<int>(kAddressTextSize))) return false;
    return out[0] != '\0';
}

}  // namespace

void FormatMacText(char* dst, const unsigned char* mac) {
    for (int i = 0; i < kMacLength; ++i) {
        BytesToHex(dst + 3 * i, mac + i, 1);
        if (i + 1 < kMacLength) dst[3 * i + 2] = '-';
    }
}

namespace {

// neighbourMade: set once the "arp -s" line has run, so that a failure after
// it can still take a broadcast entry away again.
int SetUpEntries(const char* deviceAddress, const unsigned char* mac, bool* neighbourMade) {
    if (!deviceAddress || !mac) return -1;
    const bool broadcast = std::strcmp(deviceAddress, kBroadcastText) == 0;
    if (!broadcast && std::strcmp(deviceAddress, LastArpRoute.address) == 0 &&
        std::memcmp(mac, LastArpRoute.mac, kMacLength) == 0)
        return 0;

    char local[kAddressTextSize] = {};
    if (!LocalAddressText(local)) return -1;

    char macText[18];
    FormatMacText(macText, mac);
    char line[kSetupLineSize];
    BoundedCopy(line, "arp -s ", sizeof line);
    BoundedConcat(line, deviceAddress, sizeof line);
    BoundedConcat(line, " ", sizeof line);
    BoundedConcat(line, macText, sizeof line);
    if (RunWhenAllowed(line) != 0) return -1;
    *neighbourMade = true;

    BoundedCopy(line, "route", sizeof line);
    BoundedConcat(line, " add ", sizeof line);
    BoundedConcat(line, deviceAddress, sizeof line);
    BoundedConcat(line, " ", sizeof line);
    BoundedConcat(line, local, sizeof line);
    if (RunWhenAllowed(line) != 0) return -1;

    if (!broadcast) {
        BoundedCopy(LastArpRoute.address, deviceAddress, sizeof LastArpRoute.address);
        std::memcpy(LastArpRoute.mac, mac, kMacLength);
    }
    return 0;
}

}  // namespace

int ArpRouteRemove(const char* deviceAddress) {
    if (!deviceAddress) return 0;
    char line[kRemovalLineSize];
    BoundedCopy(line, "route delete ", sizeof line);
    BoundedConcat(line, deviceAddress, sizeof line);
    (void)RunWhenAllowed(line);
    BoundedCopy(line, "arp -d ", sizeof line);
    BoundedConcat(line, deviceAddress, sizeof line);
    (void)RunWhenAllowed(line);
    return 0;
}

}  // namespace qvt

using qvt::kMacLength;

int QVT_sendto_addrORmac(SOCKET s, const char* buf, int len, int flags, struct sockaddr* to,
                         int tolen, const unsigned char* mac) {
    if (!qvt::IsStarted()) return -1;
    // A record too short to hold an IPv4 address is the plain send's to refuse.
    if (!to || tolen < static_cast<int>(sizeof(struct sockaddr_in)) || to->sa_family != WS_AF_INET)
        return _QVT_sendto(s, buf, len, flags, to, tolen);
    auto* inet = reinterpret_cast<struct sockaddr_in*>(to);
    const uint32_t address = inet->sin_addr.s_addr;
    if (qvt::IsDefaultOrZeroAddress(address) == 0)
        return _QVT_sendto(s, buf, len, flags, to, tolen);

    // Without a MAC address a device without an address is no destination.
    if (!mac || qvt::IsAllZero(mac, kMacLength)) return qvt::errors::refuse(WSAEADDRNOTAVAIL);

    const bool broadcast = address == 0;
    if (broadcast) {
        inet->sin_addr.s_addr = 0xFFFFFFFFu;
        const int32_t on = 1;
        (void)QVT_setsockopt(s, WS_SOL_SOCKET, WS_SO_BROADCAST, reinterpret_cast<const char*>(&on),
                             static_cast<int>(sizeof on));
    }
    char deviceAddress[24] = {};
    if (!QVT_inet_ntoa(inet->sin_addr.s_addr, deviceAddress,
                       static_cast<int>(sizeof deviceAddress)))
        return -1;

    qvt::LockEnter(qvt::ArpRouteLock);
    bool neighbourMade = false;
    if (qvt::SetUpEntries(deviceAddress, mac, &neighbourMade) != 0) {
        // A broadcast entry left behind would capture every later broadcast.
        if (broadcast && neighbourMade) qvt::ArpRouteRemove(deviceAddress);
        qvt::LockLeave(qvt::ArpRouteLock);
        return -1;
    }
    const int sent = _QVT_sendto(s, buf, len, flags, to, tolen);
    if (broadcast) qvt::ArpRouteRemove(deviceAddress);
    qvt::LockLeave(qvt::ArpRouteLock);
    return sent;
}
