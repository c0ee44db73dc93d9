// The IPX diagnostic echo over the IPX stand-in: a network double maps IPX
// addresses to UDP ports on loopback, and device sockets there answer the
// 2-byte request as the test scripts it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "noise.h"
#include "platform/seams.h"
#include "qvt.h"
#include "support/doubles.h"
#include "support/fixture.h"
#include "support/host_net.h"
#if !defined(_WIN32)
#include "support/netns.h"
#endif

namespace {

using qvt::testing::CloseHostSocket;
using qvt::testing::HostSocket;
using qvt::testing::Installed;
using qvt::testing::kNoHostSocket;
using qvt::testing::OpenHostSocket;
using qvt::testing::PollHostSockets;
using qvt::testing::StartedLibrary;
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;
using IpxInstalled = Installed<qvt::seams::IpxNetwork, qvt::seams::setIpxNetwork>;

// Checks the diagnostic ping end to end without real IPX. A test scripts the replies through the
// fixture, which opens the device's loopback sockets, fills the address table, installs it and
// only then starts the answering thread. A ping's target is looked up in the table to find a UDP
// port, and the source port of a reply is looked up the other way to tell which node sent it. The
// recorded requests then show how many tries went out.
constexpr uint16_t kDiagSocket = 0x0456;

// Rounds down to whole milliseconds, so 299.9 ms reads as 299; lower bounds on elapsed time need a
// little slack for that.
long MsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Network and node are compared byte by byte in wire order, while socketNumber is a plain
// host-order number.
struct IpxAddress {
    uint8_t net[4];
    uint8_t node[6];
    uint16_t socketNumber;
};

// IPX addresses on loopback UDP ports, one entry each way.
class TableIpxNetwork : public qvt::seams::IpxNetwork {
public:
    // Takes the lock because a test may add an entry after the table is installed and the device
    // is running.
    void Add(const IpxAddress& ipx, uint16_t port) {
        std::lock_guard<std::mutex> lock(mu_);
        entries_.push_back({ipx, port});
    }
    // All three parts must match, so a request to the right node with another socket number finds
    // nothing. The results are in network byte order, and on false they are left untouched.
    bool toInet(const uint8_t net[4], const uint8_t node[6], uint16_t socketNumber, uint32_t* addr,
                uint16_t* port) override {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto& e : entries_) {
            if (std::memcmp(e.ipx.net, net, 4) == 0 && std::memcmp(e.ipx.node, node, 6) == 0 &&
                e.ipx.socketNumber == socketNumber) {
                *addr = htonl(INADDR_LOOPBACK);
                *port = htons(e.port);
                return true;
            }
        }
        return false;
    }
    // The first entry with the port wins, so the order of Add calls matters when two addresses
    // share one.
    bool fromInet(uint32_t addr, uint16_t port, uint8_t net[4], uint8_t node[6],
                  uint16_t* socketNumber) override {
        std::lock_guard<std::mutex> lock(mu_);
        if (addr != htonl(INADDR_LOOPBACK)) return false;
        for (const auto& e : entries_) {
            if (e.port == ntohs(port)) {
                std::memcpy(net, e.ipx.net, 4);
                std::memcpy(node, e.ipx.node, 6);
                *socketNumber = e.ipx.socketNumber;
                return true;
            }
        }
        // Our own socket: an address of this host's node.
        std::memset(net, 0, 4);
        std::memset(node, 0, 6);
        // The fallback is network 0, node 000000000001, with the UDP port itself as socket number.
        // A caller that asks for its own name can therefore recover the real port from it.
        node[5] = 1;
        *socketNumber = ntohs(port);
        return true;
    }

private:
    struct Entry {
        IpxAddress ipx;
        uint16_t port;
    };
    std::mutex mu_;
    std::vector<Entry> entries_;
};

// The device's diagnostic socket; the nth request gets the replies of the
// script's nth entry, each from one of the responder sockets (0 = itself).
class IpxDevice {
public:
    using Script = std::vector<std::vector<int>>;

    // Port 0 in the bind lets the system pick a free port, and getsockname reads back which one it
    // was.
    explicit IpxDevice(size_t responders) {
        for (size_t i = 0; i < responders; ++i) {
            HostSocket fd = OpenHostSocket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof at;
            if (fd == kNoHostSocket ||
                ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
                ok_ = false;
            }
            // Pushed even after a failure, so that fds_ and ports_ keep the same indices; the
            // destructor skips sockets that were never opened.
            fds_.push_back(fd);
            ports_.push_back(ntohs(at.sin_port));
        }
    }
    // The thread must be joined before the sockets are closed, since Serve may still be polling or
    // sending on them.
    ~IpxDevice() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (HostSocket fd : fds_)
            if (fd != kNoHostSocket) CloseHostSocket(fd);
    }
    bool ok() const { return ok_; }
    uint16_t Port(size_t i) const { return ports_[i]; }
    HostSocket Fd(size_t i) const { return fds_[i]; }
    // The script is stored before the thread exists, so Serve can read it without a lock. Call
    // this once per device: assigning over a thread that is still joinable ends the program.
    void Start(Script script) {
        script_ = std::move(script);
        thread_ = std::thread([this] { Serve(); });
    }
    std::vector<Bytes> Requests() const {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

private:
    void Serve() {
        while (!stop_) {
            pollfd p{fds_[0], POLLIN, 0};
            // The 20 ms limit bounds how long the destructor waits for stop_ to be noticed.
            if (PollHostSockets(&p, 1, 20) <= 0) continue;
            char buf[2048];
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const auto n =
                ::recvfrom(fds_[0], buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n < 0) continue;
            size_t index;
            {
                // The request is recorded before any reply goes out, so a test whose ping was
                // answered can read Requests() at once.
                std::lock_guard<std::mutex> lock(mu_);
                requests_.emplace_back(buf, buf + n);
                index = requests_.size() - 1;
            }
            // Requests beyond the script are still recorded but get no reply, which makes an empty
            // script a silent device.
            if (index >= script_.size()) continue;
            for (int responder : script_[index]) {
                ::sendto(fds_[static_cast<size_t>(responder)], "cfg", 3, 0,
                         reinterpret_cast<sockaddr*>(&from), fl);
            }
        }
    }

    bool ok_ = true;
    std::vector<HostSocket> fds_;
    std::vector<uint16_t> ports_;
    Script script_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // Guards requests_ alone, the one container that both threads use while the device runs.
    mutable std::mutex mu_;
    std::vector<Bytes> requests_;
};

// The text of kDeviceDiag without its socket number: a ping reaches the device only if the library
// looks up 0x0456 by itself.
constexpr const char* kDevice = "0000000A.00C0FFEE0042";
constexpr IpxAddress kDeviceDiag = {
    {0, 0, 0, 0x0A}, {0x00, 0xC0, 0xFF, 0xEE, 0x00, 0x42}, kDiagSocket};
// The device's node on another network and socket number.
constexpr IpxAddress kDeviceElsewhere = {
    {0, 0, 0, 0x0B}, {0x00, 0xC0, 0xFF, 0xEE, 0x00, 0x42}, 0x4000};
// Another node on the device's network.
constexpr IpxAddress kOtherNode = {
    {0, 0, 0, 0x0A}, {0x00, 0xC0, 0xFF, 0xEE, 0x00, 0x43}, kDiagSocket};
// A stranger on the device's network.
constexpr IpxAddress kStranger = {
    {0, 0, 0, 0x0A}, {0x00, 0xC0, 0xFF, 0xEE, 0x00, 0x44}, kDiagSocket};
// The device's node on the all-networks number.
constexpr IpxAddress kAllNetworks = {
    {0xFF, 0xFF, 0xFF, 0xFF}, {0x00, 0xC0, 0xFF, 0xEE, 0x00, 0x42}, kDiagSocket};

class IpxEcho : public ::testing::Test {
protected:
    // Each call starts afresh with an empty request list and the script at its first entry.
    // Responder 0 is the device, 1 its node elsewhere, 2 another node.
    IpxDevice& Device(IpxDevice::Script script) {
        device_.reset();
        device_ = std::make_unique<IpxDevice>(3);
        EXPECT_TRUE(device_->ok());
        network_ = std::make_unique<TableIpxNetwork>();
        // Must come before kAllNetworks, which shares this port: replies from socket 0 are then
        // reported as coming from network 0000000A, not FFFFFFFF.
        network_->Add(kDeviceDiag, device_->Port(0));
        network_->Add(kAllNetworks, device_->Port(0));
        network_->Add(kDeviceElsewhere, device_->Port(1));
        network_->Add(kOtherNode, device_->Port(2));
        // Released first because a plain assignment would construct the new installation before
        // destroying the old one.
        installed_.reset();
        installed_ = std::make_unique<IpxInstalled>(network_.get());
        device_->Start(std::move(script));
        return *device_;
    }
    void TearDown() override {
        device_.reset();
        installed_.reset();
    }

    // Members are destroyed from the bottom up, so network_ outlives installed_, which was given
    // its pointer.
    StartedLibrary library_;
    std::unique_ptr<TableIpxNetwork> network_;
    std::unique_ptr<IpxInstalled> installed_;
    std::unique_ptr<IpxDevice> device_;
};

TEST_F(IpxEcho, PingSendsTheDiagnosticRequestAndTakesTheAnswer) {
    ASSERT_EQ(library_.startResult(), 0);
    IpxDevice& device = Device({{0}});
    // A value no quick answer could produce, so the check below also shows that the ping wrote it.
    uint32_t response = 99999;
    EXPECT_EQ(QVT_ping(kDevice, nullptr, 1, 300, &response), 0);
    EXPECT_LT(response, 100u);
    const auto requests = device.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], (Bytes{0, 0}));
}

// The first request gets silence and the second an answer. With waits of 200 ms the time must be
// about 200, counted from the first send, and the third try is never used.
TEST_F(IpxEcho, AnswerToTheSecondTryIncludesTheFirstWait) {
    ASSERT_EQ(library_.startResult(), 0);
    IpxDevice& device = Device({{}, {0}});
    uint32_t response = 0;
    EXPECT_EQ(QVT_ping(kDevice, nullptr, 3, 200, &response), 0);
    EXPECT_GE(response, 195u);
    EXPECT_LT(response, 400u);
    EXPECT_EQ(device.Requests().size(), 2u);
}

TEST_F(IpxEcho, OnlyTheNodeCounts) {
    ASSERT_EQ(library_.startResult(), 0);
    const struct {
        int responder;
        int expected;
    } cases[] = {
        {1, 0},   // the device's node from another network and socket number
        {2, -1},  // another node
    };
    for (const auto& c : cases) {
        // Both tries get the same responder, so a wrong node is turned down twice before the ping
        // gives up.
        Device({{c.responder}, {c.responder}});
        EXPECT_EQ(QVT_ping(kDevice, nullptr, 2, 150, nullptr), c.expected) << c.responder;
    }
}

TEST_F(IpxEcho, SilentNodeGetsOneRequestPerTry) {
    ASSERT_EQ(library_.startResult(), 0);
    IpxDevice& device = Device({});
    const auto start = Clock::now();
    EXPECT_EQ(QVT_ping(kDevice, nullptr, 3, 100, nullptr), -1);
    EXPECT_GE(MsSince(start), 3 * 100 - 10);
    EXPECT_EQ(QVT_getlasterror(), WSAETIMEDOUT);
    // With no answer to wait for, the ping may return before the device thread has recorded the
    // last request; the pause also lets a surplus one show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    const auto requests = device.Requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) EXPECT_EQ(r, (Bytes{0, 0}));
}

TEST_F(IpxEcho, TriesEndOnTimeWhileAnotherNodeSends) {
    ASSERT_EQ(library_.startResult(), 0);
    // In a namespace of its own where one can be made; loopback otherwise.
#if !defined(_WIN32)
    std::unique_ptr<qvt::testing::NetNamespace> ns;
    std::unique_ptr<qvt::testing::EnterNamespace> inside;
    // A socket belongs to the namespace its thread is in when it is created, so this comes before
    // the device, the stranger and the pinging socket are opened.
    if (qvt::testing::NamespacesAvailable()) {
        ns = std::make_unique<qvt::testing::NetNamespace>();
        ASSERT_TRUE(ns->ok());
        inside = std::make_unique<qvt::testing::EnterNamespace>(*ns);
        ASSERT_TRUE(inside->ok());
    }
#endif
    IpxDevice& device = Device({});  // silent
    IpxDevice stranger(1);
    ASSERT_TRUE(stranger.ok());
    // Added after Device(), which replaces the table. Without this entry the noise would appear to
    // come from the fallback node instead of a neighbour of the device.
    network_->Add(kStranger, stranger.Port(0));

    const SOCKET s = QVT_socket(WS_AF_IPX, WS_SOCK_DGRAM, NSPROTO_IPX);
    ASSERT_NE(s, INVALID_SOCKET);
    // The 16-byte record that every address of the interface takes.
    struct sockaddr record {};
    record.sa_family = WS_AF_IPX;
    // Bound before the first ping so that the noise has a port to aim at.
    ASSERT_EQ(QVT_bind(s, &record, 16), 0);
    int length = 16;
    ASSERT_EQ(QVT_getsockname(s, &record, &length), 0);
    WS_sockaddr_ipx local;
    std::memcpy(&local, &record, sizeof local);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = local.sa_socket;  // the stand-in's UDP port
    // The short datagram has the same bytes as the device's answer, so only its source tells them
    // apart.
    qvt::testing::NoiseSender noise(
        {{stranger.Fd(0), to, "cfg"}, {stranger.Fd(0), to, std::string(1228, 'z')}}, 100, 600,
        6000);
    qvt::testing::ExpectTriesEndOnTime(
        [s](int tries, uint32_t ms) {
            return _QVT_diagping(s, kDevice, nullptr, tries, ms, nullptr);
        },
        400);
    QVT_closesocket(s);
    // Shows that the tries really ran under noise rather than on a quiet socket.
    EXPECT_GT(noise.sent(), 150);
    // The noise must not cause extra sends or swallow any: the whole run of the helper makes four.
    EXPECT_EQ(device.Requests().size(), 4u);
}

TEST_F(IpxEcho, AllNetworksAddressIsRefusedWithAPointOnly) {
    ASSERT_EQ(library_.startResult(), 0);
    // The all-networks address is in the table and leads to this device, so a request that got out
    // would be recorded and answered.
    IpxDevice& device = Device({{0}, {0}});
    for (const char* address :
         {"FFFFFFFF.00C0FFEE0042", "ffffffff.00C0FFEE0042", "fFfFFfFf.00c0ffee0042"}) {
        EXPECT_EQ(QVT_ping(address, nullptr, 1, 100, nullptr), -1) << address;
        EXPECT_EQ(QVT_getlasterror(), WSAEINVAL) << address;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_TRUE(device.Requests().empty());
    // With a colon it is an ordinary address here.
    EXPECT_EQ(QVT_ping("FFFFFFFF:00C0FFEE0042", nullptr, 1, 300, nullptr), 0);
    // The refused pings used up no script entry, so this one got the first.
    EXPECT_EQ(device.Requests().size(), 1u);
}

TEST_F(IpxEcho, NoTriesAndNoNetwork) {
    ASSERT_EQ(library_.startResult(), 0);
    IpxDevice& device = Device({{0}});
    // The script would answer a request, so -1 here comes from the try count and not from a silent
    // device.
    EXPECT_EQ(QVT_ping(kDevice, nullptr, -1, 100, nullptr), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_TRUE(device.Requests().empty());
    // Without an IPX network no socket can be made: that is no answer.
    installed_.reset();
    EXPECT_EQ(QVT_ping(kDevice, nullptr, 1, 100, nullptr), -1);
}

// The expected code is asked of the library itself, and must not be 0 or the comparison could pass
// on a success. Both entry points return it, even though socket 1 was never opened here.
TEST(IpxEchoNotStarted, ReturnsTheMethodLookupResult) {
    const int expected = QVT_GetSocketInfoByMethod("diag", 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(expected, 0);
    EXPECT_EQ(QVT_ping(kDevice, nullptr, 1, 100, nullptr), expected);
    EXPECT_EQ(_QVT_diagping(1, kDevice, nullptr, 1, 100, nullptr), expected);
}

}  // namespace
