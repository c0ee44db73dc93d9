// The SNMP echo against a scripted device: a UDP socket on 127.0.0.1:161 in a
// namespace of the test's own (on Windows, which has none, on the host's own
// loopback), which records each request and
// answers (or not) as the test's script says. The tries, waits, draining and the source
// test of the shared echo skeleton are exercised here over real datagrams.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/seams.h"
#include "probes/probes.h"
#include "qvt.h"
#include "support/doubles.h"
#include "support/fixture.h"
#include "support/host_net.h"
#include "support/udp_peer.h"
#include "support/wait.h"
#if !defined(_WIN32)
#include "support/netns.h"
#endif

namespace {

using qvt::testing::StartedLibrary;
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

sockaddr_in Inet(const char* dotted, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, dotted, &a.sin_addr);
    return a;
}

long MsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A device on UDP: each request gets the replies the script lists for it,
// from the device's own socket or one of the extras.
using UdpDevice = qvt::testing::ScriptedUdpPeer;

Bytes Expected(const Bytes& head, const std::string& community) {
    static const Bytes tail = {0xA1, 0x12, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x02, 0x01,
                               0x00, 0x30, 0x07, 0x30, 0x05, 0x06, 0x01, 0x01, 0x05, 0x00};
    Bytes b = head;
    b.insert(b.end(), community.begin(), community.end());
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

#if defined(_WIN32)
// Port 161 of the host's own loopback: the tests of this file take it one
// at a time (a lock of theirs in tests/CMakeLists.txt).
struct DeviceHost {
    // The port of the test before may take a moment to be let go.
    bool ok() const {
        return qvt::testing::WaitUntil([this] { return UdpDevice(Inet(device.c_str(), 161)).ok(); },
                                       3000, 20);
    }
    const char* skip() const { return "port 161 of 127.0.0.1 is taken or needs privileges"; }
    std::string device = "127.0.0.1", stranger = "127.0.0.2";
};
#else
// Inside a namespace of the test's own, where nothing else has port 161.
struct DeviceHost {
    DeviceHost() {
        if (!qvt::testing::NamespacesAvailable()) return;
        ns = std::make_unique<qvt::testing::NetNamespace>();
        if (ns->ok()) enter = std::make_unique<qvt::testing::EnterNamespace>(*ns);
    }
    bool ok() const { return enter && enter->ok(); }
    const char* skip() const { return "needs root and ip"; }
    std::unique_ptr<qvt::testing::NetNamespace> ns;
    std::unique_ptr<qvt::testing::EnterNamespace> enter;
    std::string device = "127.0.0.1", stranger = "127.0.0.2";
};
#endif

class SnmpEcho : public ::testing::Test {
protected:
    void SetUp() override {
        host_ = std::make_unique<DeviceHost>();
        if (!host_->ok()) GTEST_SKIP() << host_->skip();
        library_ = std::make_unique<StartedLibrary>();
        ASSERT_EQ(library_->startResult(), 0);
        socket_ = QVT_socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
        ASSERT_NE(socket_, INVALID_SOCKET);
    }
    void TearDown() override {
        device_.reset();
        if (socket_ != INVALID_SOCKET) QVT_closesocket(socket_);
        library_.reset();
        host_.reset();
    }
    UdpDevice& Device(UdpDevice::Script script = {}, const std::vector<sockaddr_in>& extras = {}) {
        device_.reset();
        device_ = std::make_unique<UdpDevice>(Inet(DeviceAddress(), 161), extras);
        EXPECT_TRUE(device_->ok());
        device_->start(std::move(script));
        return *device_;
    }
    int Ping(int tries, uint32_t timeoutMs, uint32_t* responseMs = nullptr,
             const char* community = "public") {
        return _QVT_snmpping(socket_, community, DeviceAddress(), nullptr, tries, timeoutMs,
                             responseMs);
    }
    const char* DeviceAddress() const { return host_->device.c_str(); }

    // Texts that are no address must never reach a real name service.
    qvt::testing::ScriptedNameService names_;
    qvt::testing::Installed<qvt::seams::NameService, qvt::seams::setNameService> namesInstalled_{
        &names_};
    std::unique_ptr<DeviceHost> host_;
    std::unique_ptr<StartedLibrary> library_;
    std::unique_ptr<UdpDevice> device_;
    SOCKET socket_ = INVALID_SOCKET;
};

TEST_F(SnmpEcho, RequestBytesOnTheWire) {
    const std::string c200(200, 'k');
    const struct {
        std::string community;
        Bytes expected;
    } cases[] = {
        {"", Expected({0x30, 25, 0x02, 0x01, 0x00, 0x04, 0}, "")},
        {"public", Expected({0x30, 31, 0x02, 0x01, 0x00, 0x04, 6}, "public")},
        // Past 102 bytes the lengths take the long form.
        {c200, Expected({0x30, 0x81, 226, 0x02, 0x01, 0x00, 0x04, 0x81, 200}, c200)},
    };
    ASSERT_EQ(cases[0].expected.size(), 27u);
    ASSERT_EQ(cases[1].expected.size(), 33u);
    UdpDevice& device = Device({{{}}, {{}}, {{}}});
    for (const auto& c : cases) {
        EXPECT_EQ(Ping(1, 300, nullptr, c.community.c_str()), 0);
    }
    const auto requests = device.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(requests[i], cases[i].expected) << i;
}

TEST(SnmpRequest, LengthFormsAtTheBoundary) {
    const struct {
        size_t length;
        Bytes head;  // up to the community's bytes
    } cases[] = {
        {102, {0x30, 127, 0x02, 0x01, 0x00, 0x04, 102}},
        {103, {0x30, 0x81, 128, 0x02, 0x01, 0x00, 0x04, 103}},
        {128, {0x30, 0x81, 154, 0x02, 0x01, 0x00, 0x04, 0x81, 128}},
        {300, {0x30, 0x82, 0x01, 0x47, 0x02, 0x01, 0x00, 0x04, 0x82, 0x01, 0x2C}},
    };
    for (const auto& c : cases) {
        const std::string community(c.length, 'x');
        const Bytes expected = Expected(c.head, community);
        ASSERT_EQ(qvt::SnmpRequestLength(c.length), expected.size()) << c.length;
        Bytes out(expected.size() + 8, 0xEE);
        EXPECT_EQ(qvt::BuildSnmpRequest(out.data(), community.data(), c.length), expected.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(expected.size())), expected)
            << c.length;
        EXPECT_EQ(out[expected.size()], 0xEE) << "wrote past the request";
    }
    EXPECT_EQ(qvt::SnmpRequestLength(70000), 0u);
}

TEST_F(SnmpEcho, AnswerToTheSecondTryIsTimedFromTheSecondSend) {
    UdpDevice& device = Device({{}, {{0, 60}}});
    uint32_t response = 0;
    const auto start = Clock::now();
    EXPECT_EQ(Ping(3, 400, &response), 0);
    EXPECT_GE(MsSince(start), 400 + 50);
    EXPECT_GE(response, 50u);
    EXPECT_LT(response, 300u);
    const auto requests = device.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], requests[1]);
}

TEST_F(SnmpEcho, SilentDeviceGetsOneIdenticalRequestPerTry) {
    UdpDevice& device = Device();
    uint32_t response = 12345;
    const auto start = Clock::now();
    EXPECT_EQ(Ping(3, 150, &response), -1);
    EXPECT_GE(MsSince(start), 3 * 150 - 10);
    EXPECT_EQ(QVT_getlasterror(), WSAETIMEDOUT);
    EXPECT_EQ(response, 12345u);
    ASSERT_TRUE(device.settle());
    const auto requests = device.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0], requests[1]);
    EXPECT_EQ(requests[1], requests[2]);
}

TEST_F(SnmpEcho, ZeroMeansOneTryOfOneSecondAndTheWaitKeepsItsMilliseconds) {
    UdpDevice& device = Device();
    const struct {
        uint32_t timeoutMs;
        long expectMs;
    } cases[] = {{0, 1000}, {1250, 1250}};
    size_t sent = 0;
    for (const auto& c : cases) {
        const auto start = Clock::now();
        EXPECT_EQ(Ping(0, c.timeoutMs), -1);
        const long took = MsSince(start);
        EXPECT_GE(took, c.expectMs - 10) << c.timeoutMs;
        EXPECT_LT(took, c.expectMs + 300) << c.timeoutMs;
        ASSERT_TRUE(device.settle());
        EXPECT_EQ(device.requests().size(), ++sent) << c.timeoutMs;
    }
}

TEST_F(SnmpEcho, NegativeTryCountSendsNothing) {
    UdpDevice& device = Device({{{0, 0}}});
    const auto start = Clock::now();
    EXPECT_EQ(Ping(-1, 300), -1);
    EXPECT_LT(MsSince(start), 200);
    EXPECT_EQ(QVT_getlasterror(), WSAEINVAL);
    ASSERT_TRUE(device.settle());
    EXPECT_TRUE(device.requests().empty());
}

TEST_F(SnmpEcho, StaleAnswersAreDrainedFirst) {
    const sockaddr_in local = Inet(DeviceAddress(), 0);
    ASSERT_EQ(QVT_bind(socket_, reinterpret_cast<const sockaddr*>(&local), 16), 0);
    sockaddr_in name{};
    int nameLength = 16;
    ASSERT_EQ(QVT_getsockname(socket_, reinterpret_cast<sockaddr*>(&name), &nameLength), 0);
    UdpDevice& device = Device();
    // Late answers to an earlier ping, queued before this one starts; one
    // too long for the receive must not stop the draining.
    device.sendTo(name, "stale one");
    device.sendTo(name, std::string(1500, 'L'));
    device.sendTo(name, "stale two");
    uint32_t queued = 0;
    for (int i = 0; i < 100 && queued == 0; ++i) {
        ASSERT_EQ(QVT_ioctlsocket(socket_, WS_FIONREAD, &queued), 0);
        if (queued == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(queued, 0u);
    EXPECT_EQ(Ping(1, 150), -1);
    EXPECT_EQ(device.requests().size(), 1u);
}

TEST_F(SnmpEcho, AnswersFromAnotherSourceAreDiscarded) {
    // Another port of the device's address, and the device's port on another
    // address that shares its first two bytes.
    const sockaddr_in foreign[] = {Inet(DeviceAddress(), 0), Inet(host_->stranger.c_str(), 161)};
    for (const sockaddr_in& other : foreign) {
        SCOPED_TRACE(ntohl(other.sin_addr.s_addr));
        if (other.sin_port != 0 && qvt::testing::UnderWine())
            GTEST_SKIP() << "wine sends from 127.0.0.1 whatever loopback address a socket has";
        // Only the stranger answers: no answer at all.
        Device({{{1, 0}}}, {other});
        EXPECT_EQ(Ping(1, 150), -1);
        // The stranger first, the device 80 ms later in the same wait.
        Device({{{1, 0}, {0, 80}}}, {other});
        uint32_t response = 0;
        EXPECT_EQ(Ping(1, 400, &response), 0);
        EXPECT_GE(response, 70u);
    }
}

TEST_F(SnmpEcho, DatagramsTooLongForTheReceiveAreDroppedAndTheWaitGoesOn) {
    // 1,025 bytes, then 1,024, which still fit, in the same wait.
    Device({{{0, 0, 1025}, {0, 60, 1024}}, {{0, 0, 1025}}});
    uint32_t response = 0;
    EXPECT_EQ(Ping(1, 1000, &response), 0);
    EXPECT_GE(response, 50u);
    const auto start = Clock::now();
    EXPECT_EQ(Ping(1, 300), -1);
    EXPECT_GE(MsSince(start), 290);
    EXPECT_EQ(QVT_getlasterror(), WSAETIMEDOUT);
}

TEST_F(SnmpEcho, FailuresBeforeAndDuringTheSend) {
    UdpDevice& device = Device({{{0, 0}}});
#if !defined(_WIN32)
    // No route to this address inside the namespace: the first send fails.
    // (On Windows the host's own routes would carry it off this machine.)
    const auto start = Clock::now();
    EXPECT_EQ(_QVT_snmpping(socket_, "public", "10.9.9.9", nullptr, 3, 1000, nullptr), -1);
    EXPECT_LT(MsSince(start), 500);
#endif
    // A text that names no address, and no community at all.
    EXPECT_EQ(_QVT_snmpping(socket_, "public", "#bad#", nullptr, 1, 100, nullptr), -1);
    EXPECT_EQ(_QVT_snmpping(socket_, nullptr, DeviceAddress(), nullptr, 1, 100, nullptr), -1);
    EXPECT_EQ(QVT_getlasterror(), WSAEFAULT);
    EXPECT_EQ(_QVT_snmpping(socket_, "public", nullptr, nullptr, 1, 100, nullptr), -1);
    ASSERT_TRUE(device.settle());
    EXPECT_TRUE(device.requests().empty());
}

TEST(SnmpEchoNotStarted, ReturnsTheMethodLookupResult) {
    const int expected =
        QVT_GetSocketInfoByMethod("snmpudp", 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(expected, 0);
    EXPECT_EQ(_QVT_snmpping(1, "public", "127.0.0.1", nullptr, 1, 100, nullptr), expected);
}

}  // namespace
