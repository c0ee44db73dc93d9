// Lookups through the name-service double and the real resolver, and the
// IPv4 text conversions.
#include <cstring>
#include <string>
#include <thread>

#include "support/doubles.h"
#include "test_ws_helpers.h"

namespace qvt::testing {
namespace {

using NamesInstalled = Installed<seams::NameService, seams::setNameService>;

// The copy through memcpy avoids reading a uint32_t through a char pointer that may not be aligned
// for it. The bytes stay in network order, so the result compares directly with what inet_addr
// returns. Entry i must exist: the null that ends the list may not be read this way.
uint32_t Addr(const hostent* h, int i) {
    uint32_t a;
    std::memcpy(&a, h->h_addr_list[i], 4);
    return a;
}

// One scripted host serves both directions, and the double counts the calls that reach it. The
// counts are part of the check: they show which arguments are refused without a lookup.
TEST(WsLookup, HostByNameThroughTheNameService) {
    WsStarted started;
    ScriptedNameService names;
    ScriptedNameService::Host host;
    host.canonical = "printer.example";
    host.aliases = {"lp"};
    host.addresses = {ws::inet_addr("10.1.2.3"), ws::inet_addr("10.1.2.4")};
    names.addHost("printer", host);
    names.failName("busy", WSATRY_AGAIN);
    // Locals are destroyed in reverse order, so guard goes before names. Keep this order, or the
    // guard would hold a pointer to a double that is already gone.
    NamesInstalled guard(&names);

    hostent* h = ws::gethostbyname("printer");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "printer.example");
    EXPECT_STREQ(h->h_aliases[0], "lp");
    EXPECT_EQ(h->h_aliases[1], nullptr);
    EXPECT_EQ(h->h_addrtype, WS_AF_INET);
    EXPECT_EQ(h->h_length, 4);
    EXPECT_EQ(Addr(h, 0), ws::inet_addr("10.1.2.3"));
    EXPECT_EQ(Addr(h, 1), ws::inet_addr("10.1.2.4"));
    EXPECT_EQ(h->h_addr_list[2], nullptr);

    EXPECT_EQ(ws::gethostbyname("nowhere"), nullptr);
    EXPECT_EQ(ws::lastError(), WSAHOST_NOT_FOUND);
    EXPECT_EQ(ws::gethostbyname("busy"), nullptr);
    EXPECT_EQ(ws::lastError(), WSATRY_AGAIN);
    EXPECT_EQ(ws::gethostbyname(nullptr), nullptr);
    EXPECT_EQ(ws::lastError(), WSAEFAULT);

    uint32_t a = ws::inet_addr("10.1.2.4");
    // The address is the host's second one, so a reverse lookup has to match any entry of the
    // list, not just the first.
    h = ws::gethostbyaddr(reinterpret_cast<const char*>(&a), 4, WS_AF_INET);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "printer.example");
    names.failAddr(ws::inet_addr("10.9.9.9"), WSANO_DATA);
    a = ws::inet_addr("10.9.9.9");
    EXPECT_EQ(ws::gethostbyaddr(reinterpret_cast<const char*>(&a), 4, WS_AF_INET), nullptr);
    EXPECT_EQ(ws::lastError(), WSANO_DATA);
    // Four names were asked for above (printer, nowhere, busy and null) but three calls are
    // counted: the null name was refused with WSAEFAULT and never passed on.
    EXPECT_EQ(names.nameCalls(), 3);
    EXPECT_EQ(names.addrCalls(), 2);
    // Refused before the name service is asked.
    EXPECT_EQ(ws::gethostbyaddr(reinterpret_cast<const char*>(&a), 4, WS_AF_INET6), nullptr);
    EXPECT_EQ(ws::lastError(), WSAEAFNOSUPPORT);
    EXPECT_EQ(ws::gethostbyaddr(reinterpret_cast<const char*>(&a), 3, WS_AF_INET), nullptr);
    EXPECT_EQ(ws::lastError(), WSAEFAULT);
    EXPECT_EQ(names.addrCalls(), 2);
}

// The pointer from the first lookup is held while another thread does its own. With one record for
// the whole process, the second lookup would overwrite it and mine would read two.example.
TEST(WsLookup, RecordsBelongToTheCallingThread) {
    WsStarted started;
    ScriptedNameService names;
    names.addHost("one", "one.example", "10.0.0.1");
    names.addHost("two", "two.example", "10.0.0.2");
    NamesInstalled guard(&names);
    hostent* mine = ws::gethostbyname("one");
    ASSERT_NE(mine, nullptr);
    // ASSERT_NE in here returns from the lambda only; the test body goes on after the join either
    // way.
    std::thread t([] {
        hostent* h = ws::gethostbyname("two");
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(h->h_name, "two.example");
    });
    t.join();
    EXPECT_STREQ(mine->h_name, "one.example");
    EXPECT_EQ(Addr(mine, 0), ws::inet_addr("10.0.0.1"));
}

TEST(WsLookup, RealResolverFindsLocalhost) {
    WsStarted started;
    hostent* h = ws::gethostbyname("localhost");
    ASSERT_NE(h, nullptr) << ws::lastError();
    EXPECT_EQ(h->h_addrtype, WS_AF_INET);
    EXPECT_EQ(h->h_length, 4);
    ASSERT_NE(h->h_addr_list[0], nullptr);
    EXPECT_EQ(Addr(h, 0), htonl(INADDR_LOOPBACK));
    uint32_t lo = htonl(INADDR_LOOPBACK);
    h = ws::gethostbyaddr(reinterpret_cast<const char*>(&lo), 4, WS_AF_INET);
    ASSERT_NE(h, nullptr) << ws::lastError();
    EXPECT_NE(h->h_name, nullptr);
}

TEST(WsLookup, HostName) {
    WsStarted started;
    char buf[256];
    // This call comes before the double is installed and gives the machine's real name, which can
    // only be checked for not being empty.
    ASSERT_EQ(ws::gethostname(buf, sizeof buf), 0);
    EXPECT_GT(std::strlen(buf), 0u);
    ScriptedNameService names;
    names.setHostName("scanner-host");
    NamesInstalled guard(&names);
    ASSERT_EQ(ws::gethostname(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "scanner-host");
    // The name has 12 characters and needs a 13th byte for its terminator, so this buffer is one
    // byte short. The fill shows that a refused call leaves the first byte alone instead of
    // storing a cut-off name.
    char small[12];
    std::memset(small, 'z', sizeof small);
    EXPECT_EQ(ws::gethostname(small, sizeof small), SOCKET_ERROR);  // needs 13
    EXPECT_EQ(ws::lastError(), WSAEFAULT);
    EXPECT_EQ(small[0], 'z');
    // The other side of the limit: 12 characters and the terminator fill the buffer exactly.
    char exact[13];
    EXPECT_EQ(ws::gethostname(exact, sizeof exact), 0);
    EXPECT_STREQ(exact, "scanner-host");
    EXPECT_EQ(ws::gethostname(nullptr, 10), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAEFAULT);
}

TEST(WsLookup, ServicesAndProtocols) {
    WsStarted started;
    servent* s = ws::getservbyname("snmp", "udp");
    if (s == nullptr) GTEST_SKIP() << "no services database";
    // Port 161 is 0x00A1, which a little-endian host holds as 0xA100 in network order. As a signed
    // short that is negative, so both sides are compared as unsigned 16-bit values.
    EXPECT_EQ(static_cast<uint16_t>(s->s_port), htons(161));  // a short on some hosts
    EXPECT_STREQ(s->s_proto, "udp");
    s = ws::getservbyport(htons(161), "udp");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->s_name, "snmp");
    EXPECT_EQ(ws::getservbyname("no-such-service", "udp"), nullptr);
    EXPECT_EQ(ws::lastError(), WSANO_DATA);
    protoent* p = ws::getprotobyname("udp");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->p_proto, WS_IPPROTO_UDP);
    p = ws::getprotobynumber(WS_IPPROTO_ICMP);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->p_name, "icmp");
    EXPECT_EQ(ws::getprotobynumber(254), nullptr);
    EXPECT_EQ(ws::lastError(), WSANO_DATA);
}

// The expected values are in host order for reading and are converted when compared. The last part
// fills all the bytes left over: 167772161 is 10 * 16777216 + 1, hence 10.0.0.1. The limits are
// tested one step beyond: 4294967296 needs 33 bits and 16777216 needs 25. Text after a space is
// ignored, but a leading space or a letter joined to the number is refused.
TEST(WsLookup, InetAddrForms) {
    struct {
        const char* text;
        uint32_t hostOrder;
    } cases[] = {
        {"192.168.100.200", 0xC0A864C8u},
        {"0.0.0.0", 0},
        {"255.255.255.255", 0xFFFFFFFFu},
        {"10.1", 0x0A000001u},         // a.b: b fills 24 bits
        {"10.1.2", 0x0A010002u},       // a.b.c: c fills 16 bits
        {"167772161", 0x0A000001u},    // one number
        {"0x7f.0.0.1", 0x7F000001u},   // hexadecimal part
        {"0177.0.0.01", 0x7F000001u},  // octal parts
        {"1.2.3.4 trailing", 0x01020304u},
        {"", 0xFFFFFFFFu},
        {"1.2.3.256", 0xFFFFFFFFu},
        {"1.2.3.4.5", 0xFFFFFFFFu},
        {"1..2.3", 0xFFFFFFFFu},
        {"1.2.3.", 0xFFFFFFFFu},
        {"08.1.1.1", 0xFFFFFFFFu},  // 8 is no octal digit
        {"0x", 0xFFFFFFFFu},
        {"a.b.c.d", 0xFFFFFFFFu},
        {" 1.2.3.4", 0xFFFFFFFFu},
        {"1.2.3.4x", 0xFFFFFFFFu},
        {"4294967296", 0xFFFFFFFFu},
        {"10.16777216", 0xFFFFFFFFu},
    };
    for (auto c : cases) EXPECT_EQ(ws::inet_addr(c.text), htonl(c.hostOrder)) << c.text;
    EXPECT_EQ(ws::inet_addr(nullptr), WS_INADDR_NONE);
}

// The returned text lives in storage that belongs to the thread, so mine must survive the other
// thread's conversion.
TEST(WsLookup, InetNtoaIsPerThread) {
    char* mine = ws::inet_ntoa(htonl(0xC0A864C8u));
    EXPECT_STREQ(mine, "192.168.100.200");
    std::thread t([] { EXPECT_STREQ(ws::inet_ntoa(htonl(0x01020304u)), "1.2.3.4"); });
    t.join();
    EXPECT_STREQ(mine, "192.168.100.200");
    // All bits are set, so byte order makes no difference here. A second call on this thread may
    // reuse the storage, which is why mine is not read after it.
    EXPECT_STREQ(ws::inet_ntoa(0xFFFFFFFFu), "255.255.255.255");
}

}  // namespace
}  // namespace qvt::testing
