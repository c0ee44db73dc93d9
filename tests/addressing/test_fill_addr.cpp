// Filling socket addresses from texts.
#include <cstring>
#include <string>
#include <vector>

#include "lookup_fixture.h"

namespace qvt::testing {
namespace {

// The record sits at the start of a larger buffer, to catch writes past its
// 16 bytes.
struct Guarded {
    unsigned char bytes[32];
    Guarded() { std::memset(bytes, 0xAA, sizeof bytes); }
    sockaddr* addr() { return reinterpret_cast<sockaddr*>(bytes); }
    const sockaddr_in* in() const { return reinterpret_cast<const sockaddr_in*>(bytes); }
    bool tailUntouched() const {
        for (std::size_t i = 16; i < sizeof bytes; ++i)
            if (bytes[i] != 0xAA) return false;
        return true;
    }
};

using FillAddr = ScriptedLookups;

TEST_F(FillAddr, DottedTextsAndLoopbackNamesNeedNoLookup) {
    struct Case {
        const char* text;
        int port;
        const char* address;  // expected, or null for a failure
    };
    const Case cases[] = {
        {"255.255.255.255", 161, "255.255.255.255"},
        {"0.0.0.0", 0, "0.0.0.0"},
        {"127.0.0.1", 9100, "127.0.0.1"},
        {"198.51.100.7", 80, "198.51.100.7"},
        {"localhost", 1, "127.0.0.1"},
        {"LocalHost", 2, "127.0.0.1"},
        {"LOCALHOST", 0x12345, "127.0.0.1"},  // only the low 16 bits of the port count
        {"10.1.2.300", 80, nullptr},          // dotted, but not convertible
        {"...", 80, nullptr},
    };
    for (const auto& c : cases) {
        Guarded g;
        int r = QVT_FillAddr(c.text, WS_AF_INET, c.port, g.addr());
        EXPECT_TRUE(g.tailUntouched()) << c.text;
        if (!c.address) {
            EXPECT_EQ(r, -1) << c.text;
            continue;
        }
        ASSERT_EQ(r, 0) << c.text;
        EXPECT_EQ(g.in()->sin_family, WS_AF_INET);
        EXPECT_EQ(g.in()->sin_port, htons(static_cast<uint16_t>(c.port))) << c.text;
        EXPECT_EQ(g.in()->sin_addr.s_addr, Net(c.address)) << c.text;
        for (unsigned char z : g.in()->sin_zero) EXPECT_EQ(z, 0);
    }
    // A dotted text never reaches the name service, nor does "localhost".
    EXPECT_EQ(names.calls(), 0);
}

TEST_F(FillAddr, HostNamesGoThroughTheCache) {
    names.addHost("printer7", "printer7.lab.example", "198.51.100.7");
    Guarded g;
    ASSERT_EQ(QVT_FillAddr("printer7", WS_AF_INET, 9100, g.addr()), 0);
    EXPECT_EQ(g.in()->sin_addr.s_addr, Net("198.51.100.7"));
    EXPECT_EQ(g.in()->sin_port, htons(9100));
    ASSERT_EQ(QVT_FillAddr("PRINTER7", WS_AF_INET, 9100, g.addr()), 0);
    EXPECT_EQ(names.calls(), 1);

    // Texts of other notations are names too, and fail when unknown.
    for (const char* text : {"nosuchhost", "0010835A1B2C", "0000000A.0010835A1B2C", "", "7x"}) {
        Guarded f;
        EXPECT_EQ(QVT_FillAddr(text, WS_AF_INET, 1, f.addr()), -1) << text;
        EXPECT_TRUE(f.tailUntouched());
    }
    // The empty text is refused without a lookup.
    EXPECT_EQ(names.nameCalls(), 5);
}

TEST_F(FillAddr, IpxAddresses) {
    Guarded g;
    ASSERT_EQ(QVT_FillAddr("0000000A.0010835A1B2C", WS_AF_IPX, 0x0456, g.addr()), 0);
    const unsigned char expected[16] = {WS_AF_IPX, 0,    0,    0,    0,    0x0A, 0x00, 0x10,
                                        0x83,      0x5A, 0x1B, 0x2C, 0x04, 0x56, 0,    0};
    EXPECT_EQ(std::memcmp(g.bytes, expected, 16), 0);
    EXPECT_TRUE(g.tailUntouched());

    // The separator is not examined and characters after the node are ignored.
    Guarded h;
    ASSERT_EQ(QVT_FillAddr("0000000ax0010835a1b2cTRAILING", WS_AF_IPX, 1, h.addr()), 0);
    EXPECT_EQ(std::memcmp(h.bytes + 2, expected + 2, 10), 0);

    for (const char* bad :
         {"0000000A.0010835A1B2", "0000000G.0010835A1B2C", "0000000A.0010835A1B2Z", "0.0.0.0", "",
          "0000000A.\xff"
          "010835A1B2C"}) {
        Guarded f;
        EXPECT_EQ(QVT_FillAddr(bad, WS_AF_IPX, 1, f.addr()), -1) << bad;
        EXPECT_TRUE(f.tailUntouched());
    }
    EXPECT_EQ(names.calls(), 0);
}

TEST_F(FillAddr, OtherFamiliesGetOnlyTheFamily) {
    Guarded g;
    ASSERT_EQ(QVT_FillAddr("198.51.100.7", WS_AF_INET6, 80, g.addr()), 0);
    const unsigned char expected[16] = {WS_AF_INET6, 0};
    EXPECT_EQ(std::memcmp(g.bytes, expected, 16), 0);
    EXPECT_TRUE(g.tailUntouched());
}

TEST_F(FillAddr, LongAndHighByteTexts) {
    struct Case {
        std::string text;
        int inet;  // expected results for AF_INET and AF_IPX
        int ipx;
    };
    // Long hexadecimal texts are IPX addresses: the separator is not examined
    // and the characters after the node are ignored.
    const Case cases[] = {
        {std::string(1 << 16, 'a'), -1, 0},
        {std::string(1 << 16, '9') + "...", -1, 0},
        {std::string(1 << 16, '\xe9'), -1, -1},
        {"\xc3\xa9l\xc3\xa8ve.example", -1, -1},
    };
    for (const auto& c : cases) {
        std::vector<char> exact(c.text.begin(), c.text.end());
        exact.push_back('\0');
        Guarded g;
        EXPECT_EQ(QVT_FillAddr(exact.data(), WS_AF_INET, 1, g.addr()), c.inet);
        EXPECT_TRUE(g.tailUntouched());
        Guarded h;
        EXPECT_EQ(QVT_FillAddr(exact.data(), WS_AF_IPX, 1, h.addr()), c.ipx);
        EXPECT_TRUE(h.tailUntouched());
    }
}

TEST(FillAddrNotStarted, RefusesAndLeavesTheRecord) {
    Guarded g;
    EXPECT_EQ(QVT_FillAddr("127.0.0.1", WS_AF_INET, 80, g.addr()), -1);
    EXPECT_EQ(QVT_FillAddr("localhost", WS_AF_INET, 80, g.addr()), -1);
    EXPECT_EQ(QVT_FillAddr("0000000A.0010835A1B2C", WS_AF_IPX, 80, g.addr()), -1);
    for (unsigned char b : g.bytes) EXPECT_EQ(b, 0xAA);
}

TEST_F(FillAddr, NullArguments) {
    Guarded g;
    EXPECT_EQ(QVT_FillAddr(nullptr, WS_AF_INET, 80, g.addr()), -1);
    EXPECT_EQ(QVT_FillAddr(nullptr, WS_AF_IPX, 80, g.addr()), -1);
    EXPECT_EQ(QVT_FillAddr("127.0.0.1", WS_AF_INET, 80, nullptr), -1);
}

}  // namespace
}  // namespace qvt::testing
