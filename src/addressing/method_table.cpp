// The method table: a service named by a short word instead of family, type,
// protocol and port.
#include "addressing/addressing.h"
#include "addressing/ascii_text.h"
#include "frame/state.h"
#include "platform/errors.h"
#include "qvt.h"

namespace qvt {

namespace {

// Turns a service word into the numbers needed to open a socket, using two constant tables. A word
// is matched without regard to case against the method rows, which give family, type, protocol and
// a default port. If the word also appears in the multi-port table, the caller's port index
// selects the port, which replaces the default. The family can also be asked for alone, without
// the started check that the full query makes first.
struct MethodEntry {
    const char* name;
    int32_t family;
    int32_t type;
    int32_t protocol;
    int32_t port;  // host byte order; 0: none, or chosen by the port index
};

constexpr int32_t kInet = WS_AF_INET;
constexpr int32_t kIpx = WS_AF_IPX;
constexpr int32_t kStream = WS_SOCK_STREAM;
constexpr int32_t kDgram = WS_SOCK_DGRAM;
constexpr int32_t kRaw = WS_SOCK_RAW;
constexpr int32_t kSeqPacket = WS_SOCK_SEQPACKET;

// The row with a null name ends the scan in FindMethod, so it must stay last. Each word of
// kMultiPorts needs a row here too, because this table is searched first and an unknown word is
// refused there.
constexpr MethodEntry kMethods[] = {
    {"http", kInet, kStream, 0, 80},
    {"arp", kInet, kRaw, 0, 0},
    {"comcheck", kIpx, kDgram, NSPROTO_IPX, 0x8008},
    {"diag", kIpx, kDgram, NSPROTO_IPX, 0x0456},
    {"dns", kInet, kDgram, 0, 53},
    {"ftp", kInet, kStream, 0, 21},
    {"ipx", kIpx, kDgram, NSPROTO_IPX, 0},
    {"ipx0", kIpx, kDgram, NSPROTO_IPX, 0},
    {"ipx1", kIpx, kDgram, NSPROTO_IPX + 1, 0},
    {"ipx4", kIpx, kDgram, NSPROTO_IPX + 4, 0},
    {"raw", kInet, kRaw, WS_IPPROTO_RAW, 0},
    {"icmp", kInet, kRaw, WS_IPPROTO_ICMP, 0},
    {"ping", kInet, kRaw, WS_IPPROTO_ICMP, 0},
    {"printspx", kIpx, kStream, NSPROTO_SPX, 0},
    {"printtcp", kInet, kStream, 0, 0},
    {"proxy", kInet, kStream, 0, 8088},
    {"pserver", kIpx, kStream, NSPROTO_SPX, 0x8060},
    {"rcfg", kIpx, kStream, NSPROTO_SPX, 0},
    {"diagconn", kIpx, kStream, NSPROTO_SPX, 0},
    {"rip", kIpx, kDgram, NSPROTO_IPX + 1, 0x0453},
    {"smtp", kInet, kStream, 0, 25},
    {"snmpipx", kIpx, kDgram, NSPROTO_IPX + 4, 0x900F},
    {"snmpudp", kInet, kDgram, 0, 161},
    {"slp", kInet, kDgram, WS_IPPROTO_UDP, 427},
    {"spxstream", kIpx, kStream, NSPROTO_SPX, 0},
    {"spxpacket", kIpx, kSeqPacket, NSPROTO_SPX, 0},
    {"spx2stream", kIpx, kStream, NSPROTO_SPXII, 0},
    {"spx2packet", kIpx, kSeqPacket, NSPROTO_SPXII, 0},
    {"sqry", kIpx, kDgram, NSPROTO_IPX, 0x0452},
    {"tcp", kInet, kStream, 0, 0},
    {"telnet", kInet, kStream, 0, 23},
    {"tftp", kInet, kDgram, 0, 69},
    {"udp", kInet, kDgram, 0, 0},
    {"bootps", kInet, kDgram, 0, 67},
    {"ppsudp", kInet, kDgram, 0, 55554},
    {"ppstcp", kInet, kStream, 0, 55554},
    {"scanspx", kIpx, kStream, NSPROTO_SPX, 0},
    {"scantcp", kInet, kStream, 0, 0},
    {nullptr, 0, 0, 0, 0},
};

// Methods with three numbered ports; indices 0 and 1 both name the first.
struct MultiPort {
    const char* name;
    int32_t ports[3];
};

constexpr MultiPort kMultiPorts[] = {
    {"printtcp", {9100, 9101, 9102}},      {"printspx", {0x400C, 0x401C, 0x402C}},
    {"rcfg", {0x400C, 0x401C, 0x402C}},    {"scantcp", {9290, 9291, 9292}},
    {"scanspx", {0x400D, 0x401D, 0x402D}},
};

const MethodEntry* FindMethod(const char* method) {
    // A null word gives null here because MethodFamily passes its argument on unchecked.
    if (method == nullptr) return nullptr;
    for (const MethodEntry* e = kMethods; e->name != nullptr; ++e) {
        if (ascii::EqualNoCase(e->name, method)) return e;
    }
    return nullptr;
}

// Expects a non-null word. Null is the ordinary result for a method with a single port or none,
// not an error.
const MultiPort* FindMultiPort(const char* method) {
    for (const MultiPort& m : kMultiPorts) {
        if (ascii::EqualNoCase(m.name, method)) return &m;
    }
    return nullptr;
}

void Store(int32_t* out, int32_t value) {
    if (out != nullptr) *out = value;
}

}  // namespace

// An unknown or null word gives -1, and no error code is set here.
int MethodFamily(const char* method) {
    const MethodEntry* e = FindMethod(method);
    return e != nullptr ? e->family : -1;
}

}  // namespace qvt

// Out-pointers left null are skipped, so a caller may ask for part of a row.
extern "C" int QVT_GetSocketInfoByMethod(const char* method, int portIndex, int32_t* family,
                                         int32_t* type, int32_t* protocol, int32_t* port) {
    using namespace qvt;
    if (!IsStarted()) return -1;
    if (method == nullptr) return errors::refuse(WSAEFAULT);
    const MethodEntry* e = FindMethod(method);
    if (e == nullptr) return errors::refuse(WSAEINVAL);
    Store(family, e->family);
    Store(type, e->type);
    Store(protocol, e->protocol);
    // For a multi-port word this stores 0, which the block below replaces once the index is
    // accepted.
    Store(port, e->port);
    if (const MultiPort* m = FindMultiPort(method)) {
        // The index is checked only for multi-port words; "http" gives 80 whatever index is
        // passed.
        if (portIndex < 0 || portIndex > 3) return errors::refuse(WSAEINVAL);
        // For "printtcp", indices 0 and 1 give 9100, 2 gives 9101 and 3 gives 9102.
        Store(port, m->ports[portIndex < 2 ? 0 : portIndex - 1]);
    }
    return 0;
}
