// Lookups copied into the caller's records, and the address texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/seams.h"
#include "platform/ws.h"
#include "qvt.h"
#include "support/doubles.h"
#include "support/fixture.h"

namespace {

using qvt::testing::ScriptedNameService;
using qvt::testing::StartedLibrary;

using NameServiceGuard =
    qvt::testing::Installed<qvt::seams::NameService, &qvt::seams::setNameService>;

// Checks that host, service and protocol lookups fill the caller's record and return its address,
// or return null on failure, and that address texts and byte order convert correctly. Host tests
// install a scripted name service, so their names and errors are fixed in advance; service and
// protocol tests use the usual entries such as http and udp. Each test starts the library before
// its first call. Addresses and ports are in network byte order throughout.
uint32_t FirstAddress(const hostent& h) {
    uint32_t a = 0;
    std::memcpy(&a, h.h_addr_list[0], sizeof a);
    return a;
}

TEST(Lookups, HostRecordsAreCopiedShallowAndFailuresLeaveThemAlone) {
    StartedLibrary lib;
    ScriptedNameService names;
    // Declared after names, so the guard is destroyed first and the scripted service outlives its
    // installation.
    NameServiceGuard guard(&names);
    names.addHost("printer1", "printer1.example", "192.0.2.5");
    names.failName("flaky", WSATRY_AGAIN);

    hostent h;
    std::memset(&h, 0, sizeof h);
    ASSERT_EQ(_QVT_gethostbyname("printer1", &h), &h);
    EXPECT_STREQ(h.h_name, "printer1.example");
    EXPECT_EQ(h.h_addrtype, WS_AF_INET);
    EXPECT_EQ(h.h_length, 4);
    EXPECT_EQ(FirstAddress(h), QVT_inet_addr("192.0.2.5"));
    // The fields point into the service's storage of this thread.
    hostent* service = qvt::ws::gethostbyname("printer1");
    ASSERT_NE(service, nullptr);
    // Equal pointers, not just equal texts: only the record itself is copied, so the name and
    // address list belong to the service and must not be freed or kept as the caller's own.
    EXPECT_EQ(h.h_name, service->h_name);
    EXPECT_EQ(h.h_addr_list, service->h_addr_list);

    // Taken after a successful lookup, so the comparison below shows that two different failures
    // both keep the earlier answer.
    hostent before = h;
    EXPECT_EQ(_QVT_gethostbyname("flaky", &h), nullptr);
    EXPECT_EQ(QVT_getlasterror(), WSATRY_AGAIN);
    EXPECT_EQ(_QVT_gethostbyname("unknown", &h), nullptr);
    EXPECT_EQ(QVT_getlasterror(), WSAHOST_NOT_FOUND);
    EXPECT_EQ(std::memcmp(&before, &h, sizeof h), 0);

    const uint32_t addr = QVT_inet_addr("192.0.2.5");
    hostent byAddr;
    // The address is passed as its 4 raw bytes in network order, just as QVT_inet_addr returned
    // it.
    ASSERT_EQ(_QVT_gethostbyaddr(reinterpret_cast<const char*>(&addr), 4, WS_AF_INET, &byAddr),
              &byAddr);
    EXPECT_EQ(FirstAddress(byAddr), addr);

    // No record to fill: refused with the fault code, not a crash.
    EXPECT_EQ(_QVT_gethostbyname("printer1", nullptr), nullptr);
    EXPECT_EQ(QVT_getlasterror(), WSAEFAULT);
}

TEST(Lookups, ServiceAndProtocolRecords) {
    StartedLibrary lib;
    protoent p;
    ASSERT_EQ(QVT_getprotobyname("tcp", &p), &p);
    EXPECT_EQ(p.p_proto, 6);
    ASSERT_EQ(QVT_getprotobynumber(17, &p), &p);
    EXPECT_STREQ(p.p_name, "udp");

    servent sv;
    ASSERT_EQ(QVT_getservbyname("http", "tcp", &sv), &sv);
    // s_port holds the port in network order, so it is compared with the converted 80, not with 80
    // itself.
    EXPECT_EQ(static_cast<uint32_t>(sv.s_port), QVT_htons(80));
    EXPECT_STREQ(sv.s_proto, "tcp");
    servent byPort;
    // The port to look up must be converted too; a plain 161 would name another port on a
    // little-endian host.
    ASSERT_EQ(QVT_getservbyport(static_cast<int>(QVT_htons(161)), "udp", &byPort), &byPort);
    EXPECT_STREQ(byPort.s_name, "snmp");

    servent untouched;
    // The pattern makes a write to the record by the failed lookup visible.
    std::memset(&untouched, 0x5A, sizeof untouched);
    servent copy = untouched;
    EXPECT_EQ(QVT_getservbyname("no-such-service", "tcp", &untouched), nullptr);
    EXPECT_EQ(QVT_getprotobyname("no-such-protocol", &p), nullptr);
    EXPECT_EQ(std::memcmp(&copy, &untouched, sizeof copy), 0);
    // Missing texts are the service's to refuse.
    hostent h;
    EXPECT_EQ(_QVT_gethostbyname(nullptr, &h), nullptr);
    EXPECT_EQ(_QVT_gethostbyaddr(nullptr, 4, WS_AF_INET, &h), nullptr);
    EXPECT_EQ(QVT_getservbyname(nullptr, "tcp", &sv), nullptr);
    EXPECT_EQ(QVT_getprotobyname(nullptr, &p), nullptr);
    EXPECT_EQ(QVT_inet_addr(nullptr), WS_INADDR_NONE);
    // Protocol 6 exists, as the tcp lookup above shows, so the null result comes from the missing
    // record alone.
    EXPECT_EQ(QVT_getprotobynumber(6, nullptr), nullptr);
    EXPECT_EQ(QVT_getservbyport(80, "tcp", nullptr), nullptr);
}

TEST(Lookups, HostNameComesFromTheService) {
    StartedLibrary lib;
    ScriptedNameService names;
    NameServiceGuard guard(&names);
    names.setHostName("qvt-test-host");
    char buf[64];
    ASSERT_EQ(QVT_gethostname(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "qvt-test-host");
    // The name has 13 characters and needs 14 bytes with its terminator; 4 are refused with an
    // error.
    EXPECT_EQ(QVT_gethostname(buf, 4), SOCKET_ERROR);
    EXPECT_EQ(QVT_getlasterror(), WSAEFAULT);
}

TEST(AddressTexts, NtoaFillsTheCallersBufferWithinItsLength) {
    StartedLibrary lib;
    const uint32_t addr = QVT_inet_addr("192.168.100.200");
    struct Case {
        int length;
        const char* text;  // null: returns null
    };
    // The full text is 15 characters, so 16 bytes are the least that hold it whole. With 15 the
    // last digit is lost and the result still reads as an address, 192.168.100.20. With 1 only the
    // terminator fits, and zero or negative lengths write nothing.
    const Case cases[] = {
        {64, "192.168.100.200"},
        {16, "192.168.100.200"},
        {15, "192.168.100.20"},
        {8, "192.168"},
        {1, ""},
        {0, nullptr},
        {-1, nullptr},
    };
    for (const Case& c : cases) {
        char buf[80];
        // The filler exposes both a write past the given length and a write on a refused call. The
        // buffer is larger than the longest length, 64, so buf[c.length] is a valid place to look.
        std::memset(buf, 'z', sizeof buf);
        char* r = QVT_inet_ntoa(addr, buf, c.length);
        if (c.text == nullptr) {
            EXPECT_EQ(r, nullptr) << c.length;
            EXPECT_EQ(buf[0], 'z');
            continue;
        }
        ASSERT_EQ(r, buf) << c.length;
        EXPECT_STREQ(buf, c.text) << c.length;
        EXPECT_EQ(buf[c.length], 'z') << c.length;  // nothing past the buffer
    }
    EXPECT_EQ(QVT_inet_ntoa(addr, nullptr, 16), nullptr);
}

TEST(AddressTexts, InetAddrAndByteOrder) {
    StartedLibrary lib;
    // This valid address has the same value as WS_INADDR_NONE, so the return value alone cannot
    // tell it from a text that failed to parse.
    EXPECT_EQ(QVT_inet_addr("255.255.255.255"), 0xFFFFFFFFu);
    EXPECT_EQ(QVT_inet_addr("not an address"), WS_INADDR_NONE);
    // Converting to host order first makes the expected number the same on hosts of either byte
    // order.
    EXPECT_EQ(QVT_ntohl(QVT_inet_addr("1.2.3.4")), 0x01020304u);
    EXPECT_EQ(QVT_inet_addr("127.0.0.1"), QVT_htonl(WS_INADDR_LOOPBACK));
    // The 16-bit conversions come back widened with zeros.
    EXPECT_EQ(QVT_htons(0xFF00), 0x00FFu);
    // The result has its top bit set; widening it with the sign would give 0xFFFFFF00 instead.
    EXPECT_EQ(QVT_ntohs(0x00FF), 0xFF00u);
    EXPECT_EQ(QVT_htons(QVT_ntohs(0x8001)), 0x8001u);
}

}  // namespace
