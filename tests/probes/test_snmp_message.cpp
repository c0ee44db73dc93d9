// Reading agents' messages: the request-id and the first binding as text,
// for every value type an agent returns, and nothing read from broken ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probes/probes.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Tlv(unsigned char tag, const Bytes& body) {
    Bytes out{tag};
    if (body.size() < 0x80) {
        out.push_back(static_cast<unsigned char>(body.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(body.size() >> 8));
        out.push_back(static_cast<unsigned char>(body.size()));
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A GetResponse of request-id 12345 binding sysDescr.0 to value.
Bytes Response(const Bytes& value, unsigned char pdu = 0xA2) {
    const Bytes oid = {0x2B, 6, 1, 2, 1, 1, 1, 0};
    return Tlv(
        0x30,
        Cat({Tlv(0x02, {0}), Tlv(0x04, Text("public")),
             Tlv(pdu, Cat({Tlv(0x02, {0x00, 0x00, 0x30, 0x39}), Tlv(0x02, {0}), Tlv(0x02, {0}),
                           Tlv(0x30, Tlv(0x30, Cat({Tlv(0x06, oid), value})))}))}));
}

struct Read {
    bool ok;
    uint32_t id;
    std::string oid, value;
};

Read ReadOf(const Bytes& m, std::size_t valueSize = 256) {
    Read r{};
    char oid[128], value[256];
    r.ok = qvt::ReadSnmpMessage(m.data(), m.size(), &r.id, oid, sizeof oid, value, valueSize);
    if (r.ok) {
        r.oid = oid;
        r.value = value;
    }
    return r;
}

TEST(SnmpMessage, FirstBindingOfEachValueType) {
    const struct {
        Bytes value;
        const char* text;
    } cases[] = {
        {Tlv(0x04, Text("Printer 9 rev. 2")), "Printer 9 rev. 2"},
        {Tlv(0x04, Text("two\r\nlines\0\0")), "two  lines"},
        {Tlv(0x04, {0x00, 0x0A, 0xFF}), "00 0A FF"},
        {Tlv(0x02, {0x01, 0x00}), "256"},
        {Tlv(0x02, {0xFF}), "-1"},
        {Tlv(0x43, {0x00, 0xFF, 0xFF, 0xFF, 0xFF}), "4294967295"},
        {Tlv(0x40, {10, 0, 0, 7}), "10.0.0.7"},
        {Tlv(0x06, {0x2B, 6, 1, 4, 1, 0x82, 0x37, 1}), "1.3.6.1.4.1.311.1"},
        {Tlv(0x05, {}), ""},
        {Tlv(0x82, {}), "endOfMibView"},
        {Tlv(0x44, {1, 2}), "01 02"},
    };
    for (const auto& c : cases) {
        const Read r = ReadOf(Response(c.value));
        ASSERT_TRUE(r.ok) << c.text;
        EXPECT_EQ(r.id, 12345u);
        EXPECT_EQ(r.oid, "1.3.6.1.2.1.1.1.0");
        EXPECT_EQ(r.value, c.text);
    }
    // A long value is cut to the room given, never past it.
    const Read cut = ReadOf(Response(Tlv(0x04, Text(std::string(300, 'x')))), 10);
    ASSERT_TRUE(cut.ok);
    EXPECT_EQ(cut.value, std::string(9, 'x'));
}

TEST(SnmpMessage, OurOwnRequestReadsBackItsId) {
    const std::string community = "mivtor";
    Bytes request(qvt::SnmpRequestLength(community.size(), 0x7FFFFFFF));
    ASSERT_EQ(qvt::BuildSnmpRequest(request.data(), community.data(), community.size(), 0x12345678),
              request.size());
    const Read r = ReadOf(request);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.id, 0x12345678u);
    EXPECT_EQ(r.oid, "0.1");
    EXPECT_EQ(r.value, "");
    // Request-id 0 keeps the one-byte form: L + 27 bytes.
    EXPECT_EQ(qvt::SnmpRequestLength(community.size()), community.size() + 27);
}

TEST(SnmpMessage, BrokenMessagesAreNoMessages) {
    const Bytes good = Response(Tlv(0x04, Text("x")));
    for (std::size_t n = 0; n + 1 < good.size(); ++n) {
        const Bytes cut(good.begin(), good.begin() + static_cast<long>(n));
        const Read r = ReadOf(cut);
        // A message cut short is refused as a whole (its outer length lies).
        EXPECT_FALSE(r.ok) << n;
    }
    EXPECT_FALSE(ReadOf(Text("no SNMP at all")).ok);
    EXPECT_FALSE(ReadOf(Response(Tlv(0x04, Text("x")), 0x30)).ok);  // no PDU
    Bytes longLength = good;
    longLength[1] = 0x85;  // five length bytes: more than any datagram
    EXPECT_FALSE(ReadOf(longLength).ok);
}

}  // namespace
