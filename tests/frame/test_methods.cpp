// The method table, its port rules, and the protocol probe that answers
// QVT_GetHostSupportedProtocol.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "addressing/addressing.h"
#include "frame/state.h"
#include "platform/seams.h"
#include "qvt.h"
#include "support/doubles.h"
#include "support/fixture.h"

namespace {

using qvt::testing::StartedLibrary;

// One method's expected answer when asked with index 0. For a method with several ports, port
// holds the first of them.
struct Row {
    const char* name;
    int32_t family, type, protocol, port;
};

constexpr int32_t I = WS_AF_INET, X = WS_AF_IPX;
constexpr int32_t ST = WS_SOCK_STREAM, DG = WS_SOCK_DGRAM, RW = WS_SOCK_RAW, SP = WS_SOCK_SEQPACKET;

// Each name stands in lower case because the test derives the upper-case spelling from it. Several
// names share the same values, such as icmp and ping, so a lookup cannot be turned back into a
// name.
const Row kRows[] = {
    {"http", I, ST, 0, 80},
    {"arp", I, RW, 0, 0},
    {"comcheck", X, DG, 1000, 0x8008},
    {"diag", X, DG, 1000, 0x0456},
    {"dns", I, DG, 0, 53},
    {"ftp", I, ST, 0, 21},
    {"ipx", X, DG, 1000, 0},
    {"ipx0", X, DG, 1000, 0},
    {"ipx1", X, DG, 1001, 0},
    {"ipx4", X, DG, 1004, 0},
    {"raw", I, RW, 255, 0},
    {"icmp", I, RW, 1, 0},
    {"ping", I, RW, 1, 0},
    {"printspx", X, ST, 1256, 0x400C},
    {"printtcp", I, ST, 0, 9100},
    {"proxy", I, ST, 0, 8088},
    {"pserver", X, ST, 1256, 0x8060},
    {"rcfg", X, ST, 1256, 0x400C},
    {"diagconn", X, ST, 1256, 0},
    {"rip", X, DG, 1001, 0x0453},
    {"smtp", I, ST, 0, 25},
    {"snmpipx", X, DG, 1004, 0x900F},
    {"snmpudp", I, DG, 0, 161},
    {"slp", I, DG, 17, 427},
    {"spxstream", X, ST, 1256, 0},
    {"spxpacket", X, SP, 1256, 0},
    {"spx2stream", X, ST, 1257, 0},
    {"spx2packet", X, SP, 1257, 0},
    {"sqry", X, DG, 1000, 0x0452},
    {"tcp", I, ST, 0, 0},
    {"telnet", I, ST, 0, 23},
    {"tftp", I, DG, 0, 69},
    {"udp", I, DG, 0, 0},
    {"bootps", I, DG, 0, 67},
    {"ppsudp", I, DG, 0, 55554},
    {"ppstcp", I, ST, 0, 55554},
    {"scanspx", X, ST, 1256, 0x400D},
    {"scantcp", I, ST, 0, 9290},
};

// The -9 is a marker that no row uses: a field that still holds it after Lookup was not stored.
// Use a new Info for each call, or values from an earlier lookup would hide a missing store.
struct Info {
    int32_t family = -9, type = -9, protocol = -9, port = -9;
    int Lookup(const char* method, int index) {
        return QVT_GetSocketInfoByMethod(method, index, &family, &type, &protocol, &port);
    }
};

// Changes only the ASCII letters a to z, so the result does not depend on the locale and digits
// stay: ipx0 becomes IPX0.
std::string Upper(const char* s) {
    std::string u(s);
    for (char& c : u) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return u;
}

TEST(MethodTable, EveryRowInAnyCase) {
    StartedLibrary lib;
    ASSERT_EQ(lib.startResult(), 0);
    // Counts the expected rows above, not the library's own table, so this number must change
    // whenever a row is added or removed here.
    EXPECT_EQ(std::size(kRows), 38u);
    for (const Row& r : kRows) {
        for (const std::string& name : {std::string(r.name), Upper(r.name)}) {
            Info info;
            ASSERT_EQ(info.Lookup(name.c_str(), 0), 0) << name;
            EXPECT_EQ(info.family, r.family) << name;
            EXPECT_EQ(info.type, r.type) << name;
            EXPECT_EQ(info.protocol, r.protocol) << name;
            EXPECT_EQ(info.port, r.port) << name;
            EXPECT_EQ(qvt::MethodFamily(name.c_str()), r.family) << name;
        }
    }
}

TEST(MethodTable, PortIndexOfMultiPortMethods) {
    StartedLibrary lib;
    struct Case {
        const char* method;
        int index;
        int result;
        int32_t port;
    };
    // With several ports, indexes 0 and 1 both mean the first port, and 2 and 3 the next two. The
    // step is 1 for printtcp (9100, 9101, 9102) and 0x10 for rcfg (0x400C, 0x401C, 0x402C). Other
    // indexes give -1 and port 0. Methods with one port ignore the index, even the smallest int,
    // which is written as a difference because 2147483648 does not fit an int.
    const Case cases[] = {
        {"printtcp", 0, 0, 9100},   {"printtcp", 1, 0, 9100}, {"PrintTCP", 2, 0, 9101},
        {"printtcp", 3, 0, 9102},   {"printtcp", 4, -1, 0},   {"printtcp", -1, -1, 0},
        {"printspx", 2, 0, 0x401C}, {"rcfg", 3, 0, 0x402C},   {"RCFG", 1, 0, 0x400C},
        {"scantcp", 2, 0, 9291},    {"scantcp", 3, 0, 9292},  {"scanspx", 2, 0, 0x401D},
        {"scanspx", 3, 0, 0x402D},  {"scanspx", 100, -1, 0},  {"http", 7, 0, 80},
        {"http", -5, 0, 80},        {"tcp", 1000000, 0, 0},   {"snmpudp", -2147483647 - 1, 0, 161},
    };
    for (const Case& c : cases) {
        Info info;
        EXPECT_EQ(info.Lookup(c.method, c.index), c.result) << c.method << " " << c.index;
        EXPECT_EQ(info.port, c.port) << c.method << " " << c.index;
        // The row's other values are stored even when the index is refused.
        EXPECT_EQ(info.family, qvt::MethodFamily(c.method)) << c.method;
        // Only shows that the type was stored; its exact value is compared in EveryRowInAnyCase.
        EXPECT_NE(info.type, -9) << c.method;
    }
    // A refused index still overwrites the port: it becomes 0 and does not keep the marker -9.
    Info rcfg;
    EXPECT_EQ(rcfg.Lookup("rcfg", 9), -1);
    EXPECT_EQ(rcfg.family, WS_AF_IPX);
    EXPECT_EQ(rcfg.type, WS_SOCK_STREAM);
    EXPECT_EQ(rcfg.protocol, NSPROTO_SPX);
    EXPECT_EQ(rcfg.port, 0);
}

TEST(MethodTable, UnknownMethodsAndStoppedLibraryLeaveTheValues) {
    const char* words[] = {"printtcp", "http", "nosuch", ""};
    // This loop must stay ahead of the StartedLibrary below, since it shows that even known names
    // are refused before start-up.
    for (const char* w : words) {  // not started
        Info info;
        EXPECT_EQ(info.Lookup(w, 0), -1) << w;
        EXPECT_EQ(info.family, -9);
        EXPECT_EQ(info.port, -9);
    }
    StartedLibrary lib;
    // A name must match as a whole: a trailing space, an extra digit or a missing last letter
    // makes it unknown. The byte C8 is H (48) with the top bit set, so it catches a comparison
    // that drops that bit.
    const char* unknown[] = {"nosuch", "",      "printtcp ", "tcp\n",
                             "ipx01",  "http2", "htt",       "\xC8TTP"};
    for (const char* w : unknown) {
        Info info;
        EXPECT_EQ(info.Lookup(w, 0), -1) << w;
        EXPECT_EQ(info.family, -9);
        EXPECT_EQ(info.type, -9);
        EXPECT_EQ(info.protocol, -9);
        EXPECT_EQ(info.port, -9);
        EXPECT_EQ(qvt::MethodFamily(w), -1);
    }
    Info info;
    EXPECT_EQ(info.Lookup(nullptr, 0), -1);
    EXPECT_EQ(qvt::MethodFamily(nullptr), -1);
    // A caller may leave out what it does not need.
    int32_t port = 0;
    // Null output pointers are skipped, and index 3 gives 9290 + 2 = 9292.
    EXPECT_EQ(QVT_GetSocketInfoByMethod("scantcp", 3, nullptr, nullptr, nullptr, &port), 0);
    EXPECT_EQ(port, 9292);
}

TEST(HostProtocols, TcpIpWithoutIpx) {
    // These flags are global and outlive a clean-up, so without this reset the answers below could
    // come from an earlier test's probe.
    qvt::TcpIpAvailable = qvt::IpxAvailable = 0;  // as at load
    const char* methods[] = {"tcp", "ipx", "diag"};
    for (const char* m : methods) EXPECT_EQ(QVT_GetHostSupportedProtocol(m), 0) << m;
    {
        // The inner block ends the library's run before the last two checks.
        StartedLibrary lib;
        ASSERT_EQ(lib.startResult(), 0);
        struct Case {
            const char* method;
            int32_t supported;
        };
        const Case cases[] = {
            {"ipx", 0},      {"diag", 0}, {"printspx", 0}, {"snmpipx", 0},
            {"SNMPIPX", 0},  {"tcp", 1},  {"snmpudp", 1},  {"SNMPUDP", 1},
            {"printtcp", 1}, {"ping", 1}, {"nosuch", 0},   {"", 0},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(QVT_GetHostSupportedProtocol(c.method), c.supported) << c.method;
        }
        EXPECT_EQ(QVT_GetHostSupportedProtocol(nullptr), 0);
    }
    // Stopped again: still answers from the last probe.
    EXPECT_EQ(QVT_GetHostSupportedProtocol("printtcp"), 1);
    EXPECT_EQ(QVT_GetHostSupportedProtocol("diag"), 0);
}

using IpxInstalled = qvt::testing::Installed<qvt::seams::IpxNetwork, qvt::seams::setIpxNetwork>;
using FaultsInstalled =
    qvt::testing::Installed<const qvt::seams::SocketFaults, qvt::seams::setSocketFaults>;

// Any IPX address is unknown: enough for a socket to be made.
class NoIpxPeers : public qvt::seams::IpxNetwork {
public:
    bool toInet(const uint8_t*, const uint8_t*, uint16_t, uint32_t*, uint16_t*) override {
        return false;
    }
    bool fromInet(uint32_t, uint16_t, uint8_t*, uint8_t*, uint16_t*) override { return false; }
};

TEST(HostProtocols, ProbeRecordsWhatTheServiceCanMakeOnceAtFirstStartup) {
    NoIpxPeers ipx;
    // The refusal names stream sockets only, yet the datagram method snmpudp is expected to be
    // unsupported below as well.
    qvt::seams::SocketFaults noTcp;
    noTcp.refuseFamily = WS_AF_INET;
    noTcp.refuseType = WS_SOCK_STREAM;
    noTcp.refuseError = WSAEAFNOSUPPORT;
    {
        // The optionals let both doubles be removed while the library still runs. The doubles are
        // declared outside this block so that they outlive the guards that point to them.
        std::optional<IpxInstalled> ipxGuard(std::in_place, &ipx);
        std::optional<FaultsInstalled> faultsGuard(std::in_place, &noTcp);
        StartedLibrary lib;
        ASSERT_EQ(lib.startResult(), 0);
        EXPECT_EQ(QVT_GetHostSupportedProtocol("diag"), 1);
        EXPECT_EQ(QVT_GetHostSupportedProtocol("tcp"), 0);
        EXPECT_EQ(QVT_GetHostSupportedProtocol("snmpudp"), 0);  // the family decides
        // A further start-up does not probe again.
        ipxGuard.reset();
        faultsGuard.reset();
        // Without the doubles a new probe would give the opposite answers, so the unchanged ones
        // prove that none ran.
        ASSERT_EQ(QVT_startup(), 0);
        EXPECT_EQ(QVT_GetHostSupportedProtocol("tcp"), 0);
        EXPECT_EQ(QVT_GetHostSupportedProtocol("ipx"), 1);
        // Pairs with the second start-up, so that the end of the block brings the count to zero.
        // Otherwise the next start-up would not be a first one and would not probe.
        EXPECT_EQ(QVT_cleanup(), 0);
    }
    // A first start-up again, now without doubles: both answers flip, so the probe replaces the
    // old results and does not add to them.
    StartedLibrary again;
    EXPECT_EQ(QVT_GetHostSupportedProtocol("tcp"), 1);
    EXPECT_EQ(QVT_GetHostSupportedProtocol("ipx"), 0);
}

}  // namespace
