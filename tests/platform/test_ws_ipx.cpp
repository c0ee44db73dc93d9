// The IPX stand-in: IPX datagram sockets carried by loopback UDP through a
// double that maps node 00:00:00:00:00:xx to 127.0.0.xx and the socket number
// to the port (save one port that it cannot name).
#include <cstring>
#include <string>

#include "platform/seams.h"
#include "support/doubles.h"
#include "test_ws_helpers.h"

namespace qvt::testing {
namespace {

constexpr uint8_t kNet[4] = {0, 0, 0, 0x0A};
constexpr int kLastMappedHost = 100;  // 127.0.0.101 and up have no IPX address

class LoopbackIpx : public seams::IpxNetwork {
public:
    bool toInet(const uint8_t net[4], const uint8_t node[6], uint16_t socketNumber, uint32_t* addr,
                uint16_t* port) override {
        if (std::memcmp(net, kNet, 4) != 0) return false;
        for (int i = 0; i < 5; ++i) {
            if (node[i] != 0) return false;
        }
        // Only the last node byte carries the host, from 1 to 100; fromInet keeps to the same
        // range.
        if (node[5] == 0 || node[5] > kLastMappedHost) return false;
        *addr = htonl(0x7F000000u | node[5]);
        *port = htons(socketNumber);
        return true;
    }
    bool fromInet(uint32_t addr, uint16_t port, uint8_t net[4], uint8_t node[6],
                  uint16_t* socketNumber) override {
        uint32_t a = ntohl(addr);
        if ((a >> 8) != 0x7F0000u || (a & 0xFF) == 0 || (a & 0xFF) > kLastMappedHost ||
            port == unnamedPort) {
            return false;
        }
        std::memcpy(net, kNet, 4);
        std::memset(node, 0, 6);
        node[5] = static_cast<uint8_t>(a & 0xFF);
        *socketNumber = ntohs(port);
        return true;
    }
    uint16_t unnamedPort = 0;  // network order; 0: every port has a name
};

using IpxInstalled = Installed<seams::IpxNetwork, seams::setIpxNetwork>;

// The order of the members matters: guard is given the address of network, so it is declared after
// it and destroyed before it. The service starts first and is cleaned up last.
struct IpxFixture : ::testing::Test {
    WsStarted started;
    LoopbackIpx network;
    IpxInstalled guard{&network};

    SOCKET BoundIpx(int protocol = NSPROTO_IPX) {
        SOCKET s = ws::socket(WS_AF_IPX, WS_SOCK_DGRAM, protocol);
        EXPECT_NE(s, INVALID_SOCKET) << ws::lastError();
        // All zero but the family, so no particular node or socket number is asked for. The bind
        // must succeed although toInet itself refuses node 0.
        WS_sockaddr_ipx any{};
        any.sa_family = WS_AF_IPX;
        uint8_t record[16] = {};
        std::memcpy(record, &any, sizeof any);
        EXPECT_EQ(ws::bind(s, reinterpret_cast<sockaddr*>(record), 16), 0) << ws::lastError();
        return s;
    }
    static WS_sockaddr_ipx IpxName(SOCKET s) {
        uint8_t record[16];
        int len = sizeof record;
        EXPECT_EQ(ws::getsockname(s, reinterpret_cast<sockaddr*>(record), &len), 0)
            << ws::lastError();
        // There is room for 16 bytes, but the length given back is that of the IPX address, 14.
        EXPECT_EQ(len, 14);
        WS_sockaddr_ipx a;
        std::memcpy(&a, record, sizeof a);
        return a;
    }
};

TEST_F(IpxFixture, DatagramsTravelBetweenIpxAddresses) {
    // The two sockets differ in protocol number, which must not keep them from reaching each
    // other. An offset of 4 is accepted here; 256 is refused further down.
    SOCKET a = BoundIpx(NSPROTO_IPX + 4);
    SOCKET b = BoundIpx();
    WS_sockaddr_ipx nameB = IpxName(b);
    EXPECT_EQ(nameB.sa_family, WS_AF_IPX);
    EXPECT_EQ(std::memcmp(nameB.sa_netnum, kNet, 4), 0);
    // The node that stands for 127.0.0.1.
    const uint8_t node1[6] = {0, 0, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(nameB.sa_nodenum, node1, 6), 0);
    EXPECT_NE(nameB.sa_socket, 0);
    int type = 0, len = sizeof type;
    ASSERT_EQ(ws::getsockopt(a, WS_SOL_SOCKET, WS_SO_TYPE, reinterpret_cast<char*>(&type), &len),
              0);
    EXPECT_EQ(type, WS_SOCK_DGRAM);

    // The payload is two zero bytes, so its length can come only from the count and not from a
    // terminator.
    ASSERT_EQ(ws::sendto(a, "\0\0", 2, 0, reinterpret_cast<sockaddr*>(&nameB), 14), 2)
        << ws::lastError();
    char buf[8];
    uint8_t from[16];
    int fromlen = sizeof from;
    ASSERT_EQ(ws::recvfrom(b, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(from), &fromlen), 2);
    EXPECT_EQ(fromlen, 14);
    WS_sockaddr_ipx src;
    std::memcpy(&src, from, sizeof src);
    WS_sockaddr_ipx nameA = IpxName(a);
    // The sender's address must be the very name that the sending socket gives for itself, in all
    // its fields.
    EXPECT_EQ(std::memcmp(&src, &nameA, sizeof src), 0);
    // The record was not initialised and the reported length is 14, so these two bytes are zero
    // only if the receive cleared them.
    EXPECT_EQ(from[14], 0);
    EXPECT_EQ(from[15], 0);

    // Over-long datagrams fail the same way as on an inet socket.
    ASSERT_EQ(ws::sendto(a, "0123456789", 10, 0, reinterpret_cast<sockaddr*>(&nameB), 14), 10);
    // The datagram has 10 bytes and the buffer takes 4: the receive fails instead of handing over
    // a part.
    EXPECT_EQ(ws::recv(b, buf, 4, 0), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAEMSGSIZE);
    ws::closesocket(a);
    ws::closesocket(b);
}

TEST_F(IpxFixture, SendersWithoutAnIpxAddressAreDropped) {
    SOCKET ipx = BoundIpx();
    SOCKET mapped = BoundIpx();
    WS_sockaddr_ipx target = IpxName(ipx);
    // A plain UDP sender whose port the network cannot name. (Its address
    // cannot make it a stranger: some hosts send from 127.0.0.1 whatever
    // loopback address a UDP socket is bound to.)
    SOCKET stranger = BoundUdp();
    // From here on fromInet refuses this sender. sin_port is already in the network order that
    // unnamedPort needs.
    network.unnamedPort = NameOf(stranger).sin_port;
    // The double uses the socket number as the UDP port, so a plain UDP socket can reach the IPX
    // socket by that number on loopback.
    sockaddr_in inetTarget = LoopbackAddress(ntohs(target.sa_socket));
    // The stranger sends first, so its datagram is ahead in the queue and has to be skipped to get
    // at "ok".
    ASSERT_EQ(ws::sendto(stranger, "bad", 3, 0, Sa(inetTarget), sizeof inetTarget), 3);
    ASSERT_EQ(ws::sendto(mapped, "ok", 2, 0, reinterpret_cast<sockaddr*>(&target), 14), 2);
    char buf[8] = {};
    uint8_t src[16];
    int srclen = sizeof src;
    // A peek must pass over the stranger's datagram too, and must leave "ok" in place for the real
    // receive that follows.
    ASSERT_EQ(
        ws::recvfrom(ipx, buf, sizeof buf, WS_MSG_PEEK, reinterpret_cast<sockaddr*>(src), &srclen),
        2);
    EXPECT_EQ(std::string(buf, 2), "ok");
    ASSERT_EQ(ws::recvfrom(ipx, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(src), &srclen), 2);
    for (SOCKET s : {ipx, mapped, stranger}) ws::closesocket(s);
}

TEST_F(IpxFixture, WhatTheStandInRefuses) {
    struct {
        int type, protocol, code;
    } cases[] = {
        {WS_SOCK_STREAM, NSPROTO_SPX, WSAEPROTONOSUPPORT},
        {WS_SOCK_SEQPACKET, NSPROTO_SPXII, WSAEPROTONOSUPPORT},
        {WS_SOCK_DGRAM, NSPROTO_IPX + 256, WSAEPROTONOSUPPORT},
        {WS_SOCK_DGRAM, WS_IPPROTO_UDP, WSAEPROTONOSUPPORT},
    };
    // The first two rows are refused for stream and sequenced types, the last two for protocol
    // numbers that no IPX datagram socket takes.
    for (auto c : cases) {
        EXPECT_EQ(ws::socket(WS_AF_IPX, c.type, c.protocol), INVALID_SOCKET) << c.protocol;
        EXPECT_EQ(ws::lastError(), c.code) << c.protocol;
    }
    SOCKET s = ws::socket(WS_AF_IPX, WS_SOCK_DGRAM, NSPROTO_IPX);
    ASSERT_NE(s, INVALID_SOCKET);
    // toInet has no counterpart for this address: the network number stays zero, unlike kNet, and
    // the second node byte is not zero. Binding to it and sending to it fail with the same error.
    WS_sockaddr_ipx unknown{};
    unknown.sa_family = WS_AF_IPX;
    unknown.sa_nodenum[0] = 0x00;
    unknown.sa_nodenum[1] = 0x10;
    unknown.sa_socket = htons(0x0456);
    EXPECT_EQ(ws::bind(s, reinterpret_cast<sockaddr*>(&unknown), 16), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAEADDRNOTAVAIL);
    EXPECT_EQ(ws::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&unknown), 16), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAEADDRNOTAVAIL);
    sockaddr_in inet = LoopbackAddress();
    EXPECT_EQ(ws::bind(s, Sa(inet), sizeof inet), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAEAFNOSUPPORT);
    // The same unmappable address, but 12 bytes are too few for one of 14. The error changes to
    // WSAEFAULT, so the length is judged before the address is looked up.
    EXPECT_EQ(ws::bind(s, reinterpret_cast<sockaddr*>(&unknown), 12), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAEFAULT);
    uint8_t record[16];
    int len = sizeof record;
    // Every bind above failed, and so did the send, so the socket still has no name to give.
    EXPECT_EQ(ws::getsockname(s, reinterpret_cast<sockaddr*>(record), &len), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAEINVAL);  // not bound yet
    ws::closesocket(s);
}

// A plain test without the fixture, so no network double is installed. SPX now gives the address
// family error instead of the protocol error seen above: the missing family is reported ahead of
// the type.
TEST(WsIpx, WithoutTheNetworkThereIsNoIpx) {
    WsStarted started;
    EXPECT_EQ(ws::socket(WS_AF_IPX, WS_SOCK_DGRAM, NSPROTO_IPX), INVALID_SOCKET);
    EXPECT_EQ(ws::lastError(), WSAEAFNOSUPPORT);
    EXPECT_EQ(ws::socket(WS_AF_IPX, WS_SOCK_STREAM, NSPROTO_SPX), INVALID_SOCKET);
    EXPECT_EQ(ws::lastError(), WSAEAFNOSUPPORT);
}

}  // namespace
}  // namespace qvt::testing
