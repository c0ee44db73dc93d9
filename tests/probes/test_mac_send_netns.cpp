// The MAC-addressed send for real: the library runs in the host namespace of
// a veth pair and makes its neighbour entries and routes there with the real
// command runner; the device namespace captures what arrives on its veth.
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "qvt.h"
#include "support/doubles.h"
#include "support/fixture.h"
#include "support/netns.h"

namespace {

using qvt::testing::EnterNamespace;
using qvt::testing::Installed;
using qvt::testing::ScriptedNameService;
using qvt::testing::StartedLibrary;
using qvt::testing::VethPair;

constexpr const char* kHostName = "qvt-test-host";

// Identifies the calling thread's namespace; SetUp compares readings to make sure each entry
// really changed it.
ino_t NetNamespaceInode() {
    struct stat st {};
    return ::stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

// Lower case with colons is the form "ip neigh" prints, so the result can be searched for in its
// output. Six pairs and five colons take 17 characters, and the terminator fills the 18th byte.
std::string MacText(const unsigned char* m) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
    return text;
}

struct Frame {
    std::string destinationMac;
    std::string destinationIp;
};

// Only the name service is replaced here; the commands change the host namespace for real. The
// test thread lives in the host namespace, while the capture socket listens in the device's.
class MacSendOnVeth : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qvt::testing::NamespacesAvailable()) GTEST_SKIP() << "needs root and ip";
        pair_ = std::make_unique<VethPair>();
        ASSERT_TRUE(pair_->ok);
        const ino_t home = NetNamespaceInode();
        {
            // The thread is in the device namespace only for this block. The socket opened here
            // stays tied to that namespace after the thread has left it.
            EnterNamespace device(pair_->device);
            ASSERT_TRUE(device.ok());
            ASSERT_NE(NetNamespaceInode(), home);
            // A raw packet socket delivers whole frames including the Ethernet header, which is
            // where the destination MAC is read from.
            capture_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
            ASSERT_GE(capture_, 0);
            sockaddr_ll ll{};
            ll.sll_family = AF_PACKET;
            ll.sll_protocol = htons(ETH_P_ALL);
            // Interface names are looked up in the current namespace, so this has to happen inside
            // the block. An unknown name gives index 0, which would bind to all interfaces; hence
            // the check below.
            ll.sll_ifindex = static_cast<int>(::if_nametoindex(pair_->deviceIf.c_str()));
            ASSERT_GT(ll.sll_ifindex, 0);
            ASSERT_EQ(::bind(capture_, reinterpret_cast<sockaddr*>(&ll), sizeof ll), 0);
        }
        host_ = std::make_unique<EnterNamespace>(pair_->host);
        ASSERT_TRUE(host_->ok());
        ASSERT_NE(NetNamespaceInode(), home);

        // As on many hosts, the host's own name resolves to loopback.
        names_.setHostName(kHostName);
        names_.addHost(kHostName, kHostName, "127.0.1.1");
        library_ = std::make_unique<StartedLibrary>();
        ASSERT_EQ(library_->startResult(), 0);
        nameGuard_ = std::make_unique<NameGuard>(&names_);
        socket_ = QVT_socket(WS_AF_INET, WS_SOCK_DGRAM, WS_IPPROTO_UDP);
        ASSERT_NE(socket_, INVALID_SOCKET);
    }
    // The thread leaves the host namespace before pair_ destroys both, and the name service is
    // restored before the library goes.
    void TearDown() override {
        if (socket_ != INVALID_SOCKET) QVT_closesocket(socket_);
        nameGuard_.reset();
        library_.reset();
        host_.reset();
        if (capture_ >= 0) ::close(capture_);
        pair_.reset();
    }

    int Send(const char* dotted, const unsigned char* mac, const std::string& payload) {
        sockaddr_in d{};
        d.sin_family = WS_AF_INET;
        d.sin_port = htons(9);
        d.sin_addr.s_addr = QVT_inet_addr(dotted);
        return QVT_sendto_addrORmac(socket_, payload.data(), static_cast<int>(payload.size()), 0,
                                    reinterpret_cast<sockaddr*>(&d), sizeof d, mac);
    }

    // The first IPv4/UDP frame on the device's veth that carries payload.
    std::optional<Frame> Captured(const std::string& payload, int timeoutMs = 2000) {
        // One deadline for the whole search: unrelated frames use up the time but never extend it.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return std::nullopt;
            pollfd p{capture_, POLLIN, 0};
            // A timeout or an interrupted wait goes back to the deadline check, which decides
            // whether to go on.
            if (::poll(&p, 1, static_cast<int>(left)) != 1) continue;
            unsigned char f[2048];
            const ssize_t n = ::recv(capture_, f, sizeof f, 0);
            // 34 bytes are the Ethernet header (14) plus the shortest IPv4 header (20), so the
            // fixed offsets used here exist. Bytes 12 and 13 hold the type 0x0800 for IPv4; byte
            // 23 is the protocol, at offset 9 of the IP header.
            if (n < 34 || f[12] != 0x08 || f[13] != 0x00 || f[23] != IPPROTO_UDP) continue;
            // The low four bits of the first IP byte give the header length in 32-bit words. For
            // 0x45 that is 5 * 4 = 20, so UDP starts at 34 and the payload, after 8 bytes of UDP
            // header, at 42.
            const std::size_t udp = 14 + static_cast<std::size_t>(f[14] & 0x0F) * 4;
            const std::size_t data = udp + 8;
            // The length is checked first, so memcmp never compares bytes beyond those received.
            if (static_cast<std::size_t>(n) < data + payload.size() ||
                std::memcmp(f + data, payload.data(), payload.size()) != 0)
                continue;
            char ip[16];
            // The destination address lies at offset 16 of the IP header, 14 + 16 = 30. A frame
            // begins with the destination MAC, so MacText can take f itself.
            std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", f[30], f[31], f[32], f[33]);
            return Frame{MacText(f), ip};
        }
    }

    std::string HostIp(const std::vector<std::string>& args) {
        std::string out;
        pair_->host.ip(args, &out);
        return out;
    }

    using NameGuard = Installed<qvt::seams::NameService, qvt::seams::setNameService>;
    std::unique_ptr<VethPair> pair_;
    std::unique_ptr<EnterNamespace> host_;
    std::unique_ptr<StartedLibrary> library_;
    std::unique_ptr<NameGuard> nameGuard_;
    ScriptedNameService names_;
    int capture_ = -1;
    SOCKET socket_ = INVALID_SOCKET;
};

TEST_F(MacSendOnVeth, DefaultAddressFrameGoesToTheMac) {
    const unsigned char first[6] = {0x02, 0x51, 0x56, 0x00, 0x00, 0x01};
    const unsigned char second[6] = {0x02, 0x51, 0x56, 0x00, 0x00, 0x02};

    // The two sends carry different payloads, so a frame left over from the first cannot pass for
    // the second.
    ASSERT_EQ(Send("203.0.113.254", first, "qvt-default-1"), 13);
    std::optional<Frame> frame = Captured("qvt-default-1");
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->destinationMac, MacText(first));
    EXPECT_EQ(frame->destinationIp, "203.0.113.254");

    std::string neigh = HostIp({"-4", "neigh", "show", "to", "203.0.113.254"});
    EXPECT_NE(neigh.find("dev qvh0 lladdr 02:51:56:00:00:01 PERMANENT"), std::string::npos)
        << neigh;
    // The loopback address of the host's name stands for the veth's address.
    const std::string route = HostIp({"-4", "route", "show", "203.0.113.254/32"});
    EXPECT_NE(route.find("dev qvh0"), std::string::npos) << route;
    EXPECT_NE(route.find("src 10.77.0.1"), std::string::npos) << route;

    // Another device at the same address: the entry is replaced, not doubled.
    ASSERT_EQ(Send("203.0.113.254", second, "qvt-default-2"), 13);
    frame = Captured("qvt-default-2");
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->destinationMac, MacText(second));
    neigh = HostIp({"-4", "neigh", "show", "to", "203.0.113.254"});
    EXPECT_NE(neigh.find("lladdr 02:51:56:00:00:02 PERMANENT"), std::string::npos) << neigh;
    EXPECT_EQ(neigh.find("02:51:56:00:00:01"), std::string::npos) << neigh;
}

TEST_F(MacSendOnVeth, ZeroAddressBroadcastReachesTheMacAndLeavesNothing) {
    const unsigned char mac[6] = {0x02, 0x51, 0x56, 0x00, 0x00, 0x03};
    // The second round starts from whatever the first left behind, so an incomplete removal would
    // show up here too.
    for (int round = 0; round < 2; ++round) {
        const std::string payload = "qvt-broadcast-" + std::to_string(round);
        ASSERT_EQ(Send("0.0.0.0", mac, payload), static_cast<int>(payload.size()));
        std::optional<Frame> frame = Captured(payload);
        ASSERT_TRUE(frame.has_value()) << round;
        // The permanent entry outranks the broadcast hardware address.
        EXPECT_EQ(frame->destinationMac, MacText(mac));
        EXPECT_EQ(frame->destinationIp, "255.255.255.255");

        // Looks for the permanent state and the MAC rather than for empty output, so an entry the
        // kernel itself may keep in another state does not fail the test.
        const std::string neigh = HostIp({"-4", "neigh", "show", "to", "255.255.255.255"});
        EXPECT_EQ(neigh.find("PERMANENT"), std::string::npos) << neigh;
        EXPECT_EQ(neigh.find(MacText(mac)), std::string::npos) << neigh;
        // The route, by contrast, must be gone altogether: no output at all.
        EXPECT_EQ(HostIp({"-4", "route", "show", "255.255.255.255/32"}), "");
    }
    // Nothing stays that a later plain broadcast would follow.
    EXPECT_EQ(HostIp({"-4", "neigh", "show", "nud", "permanent"}), "");
}

}  // namespace
