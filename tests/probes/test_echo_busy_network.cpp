// The echoes on a busy network: the library pings a silent device across a
// veth pair while another host on the device's side (a second address in the
// device namespace) sends ICMP and UDP traffic at 100 datagrams a second,
// some of it longer than the echo's receive. The time-out must still bound
// every try.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "noise.h"
#include "platform/seams.h"
#include "qvt.h"
#include "support/doubles.h"
#include "support/fixture.h"
#include "support/netns.h"

namespace {

using qvt::testing::EnterNamespace;
using qvt::testing::FakeClock;
using qvt::testing::Installed;
using qvt::testing::NoiseSender;
using qvt::testing::StartedLibrary;
using qvt::testing::VethPair;
using Clock = std::chrono::steady_clock;

constexpr const char* kOtherHost = "10.77.0.3";
constexpr int kNoiseRate = 100;      // datagrams a second
constexpr int kNoiseMaxCount = 600;  // at most 6 s of noise at that rate
constexpr int kNoiseMaxMs = 6000;
constexpr size_t kLongPacket = 1228;  // IPv4 packet, beyond the 1,024-byte receive
constexpr size_t kIpHeader = 20;

long MsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

sockaddr_in Inet(const char* dotted, uint16_t port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, dotted, &a.sin_addr);
    return a;
}

int Bound(int type, int protocol, const sockaddr_in& at) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// An ICMP echo reply of `size` message bytes, as another host's ping gets.
std::string EchoReply(size_t size, uint16_t identifier) {
    std::string m(size, 'n');
    m[0] = 0;
    m[1] = 0;
    m[2] = m[3] = 0;
    m[4] = static_cast<char>(identifier >> 8);
    m[5] = static_cast<char>(identifier & 0xFF);
    m[6] = 0;
    m[7] = 1;
    const uint16_t sum =
        qvt::testing::NetChecksum(reinterpret_cast<const unsigned char*>(m.data()), m.size());
    m[2] = static_cast<char>(sum >> 8);
    m[3] = static_cast<char>(sum & 0xFF);
    return m;
}

class BusyNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qvt::testing::NamespacesAvailable()) GTEST_SKIP() << "needs root and ip";
        pair_ = std::make_unique<VethPair>();
        ASSERT_TRUE(pair_->ok);
        // The other host shares the device's link; the device ignores pings.
        ASSERT_EQ(pair_->device.ip(
                      {"addr", "add", std::string(kOtherHost) + "/24", "dev", pair_->deviceIf}),
                  0);
        ASSERT_EQ(pair_->device.exec({"sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=1"}), 0);
        {
            EnterNamespace device(pair_->device);
            ASSERT_TRUE(device.ok());
            icmpNoise_ = Bound(SOCK_RAW, IPPROTO_ICMP, Inet(kOtherHost));
            udpNoise_ = Bound(SOCK_DGRAM, 0, Inet(kOtherHost, 161));
            // Silent on its SNMP port: it takes the request and says nothing.
            silentAgent_ = Bound(SOCK_DGRAM, 0, Inet(pair_->deviceAddr.c_str(), 161));
        }
        ASSERT_GE(icmpNoise_, 0);
        ASSERT_GE(udpNoise_, 0);
        ASSERT_GE(silentAgent_, 0);
        host_ = std::make_unique<EnterNamespace>(pair_->host);
        ASSERT_TRUE(host_->ok());
        library_ = std::make_unique<StartedLibrary>();
        ASSERT_EQ(library_->startResult(), 0);
    }
    void TearDown() override {
        library_.reset();
        host_.reset();
        for (int fd : {icmpNoise_, udpNoise_, silentAgent_})
            if (fd >= 0) ::close(fd);
        pair_.reset();
    }

    // Echo replies of another ping, and with `withLong` long ICMP packets
    // in between, to the host.
    std::unique_ptr<NoiseSender> IcmpNoise(bool withLong) {
        const sockaddr_in host = Inet(pair_->hostAddr.c_str());
        std::vector<NoiseSender::Datagram> datagrams = {{icmpNoise_, host, EchoReply(64, 0x4242)}};
        if (withLong)
            datagrams.push_back({icmpNoise_, host, EchoReply(kLongPacket - kIpHeader, 0x4343)});
        return std::make_unique<NoiseSender>(std::move(datagrams), kNoiseRate, kNoiseMaxCount,
                                             kNoiseMaxMs);
    }

    // UDP from another host's SNMP port to `port` of the host: short
    // datagrams, and with `withOdd` empty and long ones in between.
    std::unique_ptr<NoiseSender> UdpNoise(uint16_t port, bool withOdd,
                                          NoiseSender::BeforeEach before = {}) {
        const sockaddr_in to = Inet(pair_->hostAddr.c_str(), port);
        std::vector<NoiseSender::Datagram> datagrams = {{udpNoise_, to, "not for you"}};
        if (withOdd) {
            datagrams.push_back({udpNoise_, to, ""});
            datagrams.push_back({udpNoise_, to, std::string(kLongPacket, 'z')});
        }
        return std::make_unique<NoiseSender>(std::move(datagrams), kNoiseRate, kNoiseMaxCount,
                                             kNoiseMaxMs, std::move(before));
    }

    std::unique_ptr<VethPair> pair_;
    std::unique_ptr<EnterNamespace> host_;
    std::unique_ptr<StartedLibrary> library_;
    int icmpNoise_ = -1;
    int udpNoise_ = -1;
    int silentAgent_ = -1;
};

// Counts the ICMP datagrams from the other host that reach the host meanwhile.
class IcmpWitness {
public:
    IcmpWitness() : fd_(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)) {}
    ~IcmpWitness() {
        if (fd_ >= 0) ::close(fd_);
    }
    int Count(size_t* longest) const {
        int n = 0;
        *longest = 0;
        unsigned char buf[2048];
        for (int i = 0; i < 10000; ++i) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) break;
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t got =
                ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (got < 0) break;
            if (from.sin_addr.s_addr != Inet(kOtherHost).sin_addr.s_addr) continue;
            ++n;
            if (static_cast<size_t>(got) > *longest) *longest = static_cast<size_t>(got);
        }
        return n;
    }

private:
    int fd_;
};

TEST_F(BusyNetwork, IcmpTriesEndOnTimeWhileAnotherHostSends) {
    const SOCKET s = QVT_socket(WS_AF_INET, WS_SOCK_RAW, WS_IPPROTO_ICMP);
    ASSERT_NE(s, INVALID_SOCKET);
    IcmpWitness witness;
    auto noise = IcmpNoise(true);
    qvt::testing::ExpectTriesEndOnTime(
        [&](int tries, uint32_t timeoutMs) {
            return _QVT_icmpping(s, pair_->deviceAddr.c_str(), nullptr, tries, timeoutMs, nullptr);
        },
        500);
    // Once the device answers, its reply is found among the noise.
    ASSERT_EQ(pair_->device.exec({"sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=0"}), 0);
    uint32_t response = 99999;
    EXPECT_EQ(_QVT_icmpping(s, pair_->deviceAddr.c_str(), nullptr, 1, 1000, &response), 0);
    EXPECT_LT(response, 500u);
    QVT_closesocket(s);
    // The noise was there all along, long packets included.
    size_t longest = 0;
    EXPECT_GT(witness.Count(&longest), 50);  // as many as its queue holds
    EXPECT_EQ(longest, kLongPacket);
    EXPECT_GT(noise->sent(), 150);
}

TEST_F(BusyNetwork, QvtPingOfASilentDeviceIsBounded) {
    // Only well-formed replies of another ping: each used to start the wait
    // again, so that a steady stream kept the ping from ever returning.
    auto noise = IcmpNoise(false);
    uint32_t response = 777;
    const auto start = Clock::now();
    EXPECT_EQ(QVT_ping(pair_->deviceAddr.c_str(), nullptr, 1, 1000, &response), -1);
    EXPECT_LT(MsSince(start), 1200);
    EXPECT_EQ(QVT_getlasterror(), WSAETIMEDOUT);
    EXPECT_EQ(response, 777u);
}

class SnmpOnBusyNetwork : public BusyNetwork {
protected:
    void SetUp() override {
        BusyNetwork::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        socket_ = QVT_socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
        ASSERT_NE(socket_, INVALID_SOCKET);
        sockaddr_in any{};
        any.sin_family = WS_AF_INET;
        ASSERT_EQ(QVT_bind(socket_, reinterpret_cast<const sockaddr*>(&any), 16), 0);
        int length = 16;
        ASSERT_EQ(QVT_getsockname(socket_, reinterpret_cast<sockaddr*>(&any), &length), 0);
        port_ = QVT_ntohs(any.sin_port);
    }
    void TearDown() override {
        if (socket_ != INVALID_SOCKET) QVT_closesocket(socket_);
        BusyNetwork::TearDown();
    }
    int Ping(int tries, uint32_t timeoutMs) {
        return _QVT_snmpping(socket_, "public", pair_->deviceAddr.c_str(), nullptr, tries,
                             timeoutMs, nullptr);
    }
    SOCKET socket_ = INVALID_SOCKET;
    uint16_t port_ = 0;
};

TEST_F(SnmpOnBusyNetwork, TriesEndOnTimeUnderUdpNoiseToTheEchoPort) {
    auto noise = UdpNoise(port_, true);
    qvt::testing::ExpectTriesEndOnTime([this](int tries, uint32_t ms) { return Ping(tries, ms); },
                                       400);
    EXPECT_GT(noise->sent(), 150);
}

TEST_F(SnmpOnBusyNetwork, TheBoundIsTakenFromTheClock) {
    // A time-out of 20 s that the test clock spends in four datagrams of
    // noise: the try ends as soon as the clock says so, not 20 s later.
    FakeClock clock;
    Installed<qvt::seams::Clock, qvt::seams::setClock> installed(&clock);
    auto noise = UdpNoise(port_, false, [&clock] { clock.advanceMs(5000); });
    const auto start = Clock::now();
    EXPECT_EQ(Ping(1, 20000), -1);
    EXPECT_LT(MsSince(start), 2000);
    EXPECT_EQ(QVT_getlasterror(), WSAETIMEDOUT);
    noise.reset();
}

TEST_F(SnmpOnBusyNetwork, TheDeviceAnswersThroughTheNoise) {
    auto noise = UdpNoise(port_, true);
    // The silent agent answers once, well after the noise has begun.
    std::thread agent([this] {
        pollfd p{silentAgent_, POLLIN, 0};
        if (::poll(&p, 1, 3000) <= 0) return;
        char buf[512];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        if (::recvfrom(silentAgent_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl) <
            0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::sendto(silentAgent_, "ok", 2, 0, reinterpret_cast<sockaddr*>(&from), fl);
    });
    uint32_t response = 0;
    EXPECT_EQ(
        _QVT_snmpping(socket_, "public", pair_->deviceAddr.c_str(), nullptr, 1, 1000, &response),
        0);
    agent.join();
    EXPECT_GE(response, 290u);
    EXPECT_LT(response, 1000u);
}

}  // namespace
