// Address text classification and the hexadecimal conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "addressing/addressing.h"
#include "qvt.h"

namespace {

// A heap copy of exactly the text and its NUL, so that a read past the end
// is caught by the address sanitizer.
std::vector<char> Exact(const std::string& text) {
    std::vector<char> v(text.begin(), text.end());
    v.push_back('\0');
    v.shrink_to_fit();
    return v;
}

struct TokenCase {
    const char* text;
    int expected;
};

TEST(TokenType, ClassifiesEachNotation) {
    const TokenCase cases[] = {
        {"0010835A1B2C", QVT_TOKEN_MAC},
        {"0010835a1b2c", QVT_TOKEN_MAC},
        {"001083501234", QVT_TOKEN_MAC},  // decimal digits only, still a MAC address
        {"deadbeefcafe", QVT_TOKEN_MAC},  // would pass as a host name
        {"0010835A1B2", QVT_TOKEN_NONE},
        {"0010835A1B2C3", QVT_TOKEN_NONE},
        {"0010835A1B2G", QVT_TOKEN_NONE},
        {"0000000A.0010835A1B2C", QVT_TOKEN_IPX},
        {"0000000A:0010835A1B2C", QVT_TOKEN_IPX},
        {"0000000A-0010835A1B2C", QVT_TOKEN_NONE},
        {"0000000A0.010835A1B2C", QVT_TOKEN_NONE},  // 21 characters, dot elsewhere
        {"0000000A..010835A1B2C", QVT_TOKEN_NONE},
        {"aaaaaaaa.aaaaaaaaaaaa", QVT_TOKEN_IPX},
        {"10.1.2.3", QVT_TOKEN_IPV4},
        {"999.1.1.1", QVT_TOKEN_IPV4},
        {"...", QVT_TOKEN_IPV4},
        {"10.1.2.3:80", QVT_TOKEN_NONE},
        {"10.1.2", QVT_TOKEN_NONE},
        {"10.1.2.3.4", QVT_TOKEN_NONE},
        {"10.1.2.x", QVT_TOKEN_NONE},
        {"printer7", QVT_TOKEN_HOSTNAME},
        {"a.b.c.d", QVT_TOKEN_HOSTNAME},
        {"Z", QVT_TOKEN_HOSTNAME},
        {"localhost", QVT_TOKEN_HOSTNAME},
        {"7printer", QVT_TOKEN_NONE},
        {"-printer", QVT_TOKEN_NONE},
        {"", QVT_TOKEN_NONE},
        // Bytes above 127 are neither digits nor letters.
        {"\xe4printer", QVT_TOKEN_NONE},
        {"p\xe4nter", QVT_TOKEN_HOSTNAME},
        {"0010835A1B2\xc3", QVT_TOKEN_NONE},
        {"1\xb9.1.2.3", QVT_TOKEN_NONE},
        {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", QVT_TOKEN_NONE},
        {"0000000A.0010835A1B2\xaa", QVT_TOKEN_NONE},
    };
    for (const auto& c : cases) {
        auto text = Exact(c.text);
        EXPECT_EQ(QVT_GetTokenType(text.data()), c.expected) << '"' << c.text << '"';
    }
}

TEST(TokenType, LongTextsAndNull) {
    const std::size_t big = 1u << 20;
    auto name = Exact(std::string(big, 'a'));
    EXPECT_EQ(QVT_GetTokenType(name.data()), QVT_TOKEN_HOSTNAME);
    auto dotted = Exact(std::string(big, '1') + "...");
    EXPECT_EQ(QVT_GetTokenType(dotted.data()), QVT_TOKEN_IPV4);
    auto high = Exact(std::string(big, '\x80'));
    EXPECT_EQ(QVT_GetTokenType(high.data()), QVT_TOKEN_NONE);
    EXPECT_EQ(QVT_GetTokenType(nullptr), QVT_TOKEN_NONE);
}

TEST(HexText, BytesToHexWritesUpperCasePairsAndNul) {
    const unsigned char bytes[] = {0x00, 0x0A, 0xFF};
    char out[8];
    std::memset(out, 'x', sizeof out);
    qvt::BytesToHex(out, bytes, 3);
    EXPECT_STREQ(out, "000AFF");
    EXPECT_EQ(out[7], 'x');

    std::memset(out, 'x', sizeof out);
    qvt::BytesToHex(out, bytes, 0);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], 'x');
    qvt::BytesToHex(out, bytes, -4);
    EXPECT_EQ(out[0], '\0');
}

TEST(HexText, HexToBytesConvertsPairsAndStopsAtTheFirstBadDigit) {
    unsigned char out[6];
    auto mac = Exact("0010835a1B2C");
    ASSERT_EQ(qvt::HexToBytes(out, mac.data(), 12), out);
    const unsigned char expected[] = {0x00, 0x10, 0x83, 0x5A, 0x1B, 0x2C};
    EXPECT_EQ(std::memcmp(out, expected, 6), 0);

    struct Case {
        const char* text;
        int digits;
        bool ok;
        int written;  // bytes changed from the 0xEE fill
    };
    const Case cases[] = {
        {"0aF", 3, false, 1},  // the odd last digit fails, after 0A is written
        {"0aF", 2, true, 1},   // only the digits asked for are read
        {"0a", 4, false, 1},   // the NUL ends the text early: failure, no read past it
        {"", 2, false, 0},       {"zz", 2, false, 0}, {"1z", 2, false, 0},
        {"12\xff", 4, false, 1},  // a byte above 127 is no digit
        {"ab", 1, false, 0},     {"ab", 0, true, 0},  {"ab", -2, false, 0},
    };
    for (const auto& c : cases) {
        auto text = Exact(c.text);
        unsigned char buf[4];
        std::memset(buf, 0xEE, sizeof buf);
        unsigned char* r = qvt::HexToBytes(buf, text.data(), c.digits);
        EXPECT_EQ(r != nullptr, c.ok) << c.text << " / " << c.digits;
        if (c.ok) {
            EXPECT_EQ(r, buf);
        }
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(buf[i] != 0xEE, i < c.written) << c.text << " byte " << i;
    }
    unsigned char one[1];
    auto t = Exact("0aF");
    ASSERT_EQ(qvt::HexToBytes(one, t.data(), 3), nullptr);
    EXPECT_EQ(one[0], 0x0A);
}

TEST(HexText, IsAllZero) {
    const unsigned char zero[6] = {};
    const unsigned char last[6] = {0, 0, 0, 0, 0, 1};
    EXPECT_EQ(qvt::IsAllZero(zero, 6), 1);
    EXPECT_EQ(qvt::IsAllZero(last, 6), 0);
    EXPECT_EQ(qvt::IsAllZero(last, 5), 1);
    EXPECT_EQ(qvt::IsAllZero(last, 0), 1);
    EXPECT_EQ(qvt::IsAllZero(nullptr, 0), 1);
}

}  // namespace
