// The ICMP echo over real raw sockets in a namespace of the test's own. The
// kernel there answers on loopback unless told to ignore echoes; a peer on a
// raw socket of its own records every request and, where the test scripts it,
// sends the reply itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "noise.h"
#include "os/os.h"
#include "platform/seams.h"
#include "probes/probes.h"
#include "qvt.h"
#include "support/doubles.h"
#include "support/fixture.h"
#include "support/netns.h"

namespace {

using qvt::testing::EnterNamespace;
using qvt::testing::FakeClock;
using qvt::testing::Installed;
using qvt::testing::NetChecksum;
using qvt::testing::NetNamespace;
using qvt::testing::StartedLibrary;
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;
using ClockInstalled = Installed<qvt::seams::Clock, qvt::seams::setClock>;

long MsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

TEST(InternetChecksum, KnownSums) {
    const struct {
        Bytes bytes;
        uint16_t sum;
    } cases[] = {
        {{0x08, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0}, 0xFDF7},
        {{0x08, 0, 0xF7, 0xFD, 0, 1, 0, 1, 0, 0, 0, 0}, 0},  // a request with its sum
        {{0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}, 0x0D22},
        {{0x12, 0x34, 0x56}, 0xCB97},  // odd length: the last byte is a low byte
        {{0x01}, 0xFFFE},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0x0000},  // the carry folds back in
        {{}, 0xFFFF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            qvt::ComputeInternetChecksum(c.bytes.data(), static_cast<uint16_t>(c.bytes.size())),
            c.sum);
    }
    // Every byte 0xFF over the longest length: the sum must not overflow.
    const Bytes ones(65535, 0xFF);
    EXPECT_EQ(qvt::ComputeInternetChecksum(ones.data(), 65535), 0xFF00);
}

// How a scripted reply departs from a proper one.
enum class Reply { kProper, kBadChecksum, kWrongIdentifier, kShort };

struct ScriptedReply {
    Reply kind = Reply::kProper;
    int32_t tickShift = 0;  // added to the echoed tick count
};

// A peer on a raw ICMP socket: sees every echo request in the namespace and
// answers the nth one with the replies of the script's nth entry.
class IcmpPeer {
public:
    using Script = std::vector<std::vector<ScriptedReply>>;

    explicit IcmpPeer(const char* source = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &at.sin_addr);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~IcmpPeer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void Start(Script script = {}) {
        script_ = std::move(script);
        thread_ = std::thread([this] { Serve(); });
    }
    // The ICMP messages of the echo requests seen so far.
    std::vector<Bytes> Requests() const {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }
    // Waits (bounded) until n requests were seen.
    std::vector<Bytes> AwaitRequests(size_t n) const {
        for (int i = 0; i < 100 && Requests().size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Requests();
    }

private:
    void Serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            unsigned char buf[2048];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 20) continue;
            const size_t header = static_cast<size_t>(buf[0] & 0x0F) * 4;
            if (static_cast<size_t>(n) < header + 8 || buf[header] != 8) continue;
            Bytes message(buf + header, buf + n);
            size_t index;
            {
                std::lock_guard<std::mutex> lock(mu_);
                requests_.push_back(message);
                index = requests_.size() - 1;
            }
            if (index < script_.size() && message.size() >= 12) {
                for (const ScriptedReply& r : script_[index]) Answer(message, r);
            }
        }
    }
    void Answer(const Bytes& request, const ScriptedReply& r) const {
        Bytes reply(request.begin(), request.begin() + 12);
        reply[0] = 0;
        reply[2] = reply[3] = 0;
        uint32_t tick;
        std::memcpy(&tick, &reply[8], 4);
        tick += static_cast<uint32_t>(r.tickShift);
        std::memcpy(&reply[8], &tick, 4);
        if (r.kind == Reply::kWrongIdentifier) reply[4] ^= 0x5A;
        if (r.kind == Reply::kShort) reply.resize(8);
        const uint16_t sum = NetChecksum(reply.data(), reply.size());
        reply[2] = static_cast<unsigned char>(sum >> 8);
        reply[3] = static_cast<unsigned char>(sum & 0xFF);
        if (r.kind == Reply::kBadChecksum) reply[3] ^= 0x01;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    int fd_ = -1;
    Script script_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<Bytes> requests_;
};

class IcmpEcho : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qvt::testing::NamespacesAvailable()) GTEST_SKIP() << "needs root and ip";
        ns_ = std::make_unique<NetNamespace>();
        ASSERT_TRUE(ns_->ok());
        enter_ = std::make_unique<EnterNamespace>(*ns_);
        ASSERT_TRUE(enter_->ok());
        library_ = std::make_unique<StartedLibrary>();
        ASSERT_EQ(library_->startResult(), 0);
        socket_ = QVT_socket(WS_AF_INET, WS_SOCK_RAW, WS_IPPROTO_ICMP);
        ASSERT_NE(socket_, INVALID_SOCKET);
    }
    void TearDown() override {
        peer_.reset();
        if (socket_ != INVALID_SOCKET) QVT_closesocket(socket_);
        library_.reset();
        enter_.reset();
        ns_.reset();
    }
    // The kernel of the namespace stops answering echoes.
    void SilenceKernel() {
        ASSERT_EQ(ns_->exec({"sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=1"}), 0);
    }
    IcmpPeer& Peer(IcmpPeer::Script script = {}, const char* source = "127.0.0.1") {
        peer_.reset();
        peer_ = std::make_unique<IcmpPeer>(source);
        EXPECT_TRUE(peer_->ok());
        peer_->Start(std::move(script));
        return *peer_;
    }
    int Ping(const char* address, int tries, uint32_t timeoutMs, uint32_t* responseMs = nullptr) {
        return _QVT_icmpping(socket_, address, nullptr, tries, timeoutMs, responseMs);
    }

    // Texts that are no address must never reach a real name service.
    qvt::testing::ScriptedNameService names_;
    qvt::testing::Installed<qvt::seams::NameService, qvt::seams::setNameService> namesInstalled_{
        &names_};
    std::unique_ptr<NetNamespace> ns_;
    std::unique_ptr<EnterNamespace> enter_;
    std::unique_ptr<StartedLibrary> library_;
    std::unique_ptr<IcmpPeer> peer_;
    SOCKET socket_ = INVALID_SOCKET;
};

TEST_F(IcmpEcho, KernelAnswersLoopback) {
    uint32_t response = 99999;
    EXPECT_EQ(Ping("127.0.0.1", 1, 300, &response), 0);
    EXPECT_LT(response, 100u);
    EXPECT_EQ(Ping("localhost", 2, 300, nullptr), 0);
}

TEST_F(IcmpEcho, RequestBytesAndTheirNumbers) {
    IcmpPeer& peer = Peer();
    {
        // Identifier 1, sequence 1 and tick count 0.
        FakeClock clock(0);
        ClockInstalled installed(&clock);
        qvt::EchoIdentifier = 0;
        qvt::EchoSequence = 0;
        uint32_t response = 99999;
        EXPECT_EQ(Ping("127.0.0.1", 1, 300, &response), 0);
        EXPECT_EQ(response, 0u);
    }
    auto requests = peer.AwaitRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], (Bytes{0x08, 0x00, 0xF7, 0xFD, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0}));

    // The numbers wrap together, and the tick count goes low byte first.
    qvt::EchoIdentifier = 0xFFFF;
    qvt::EchoSequence = 0x1233;
    const uint32_t before = qvt::TickCount();
    EXPECT_EQ(Ping("127.0.0.1", 1, 300), 0);
    const uint32_t after = qvt::TickCount();
    requests = peer.AwaitRequests(2);
    ASSERT_EQ(requests.size(), 2u);
    const Bytes& r = requests[1];
    ASSERT_EQ(r.size(), 12u);
    EXPECT_EQ(r[0], 8);
    EXPECT_EQ(r[1], 0);
    EXPECT_EQ(NetChecksum(r.data(), r.size()), 0);
    EXPECT_EQ(r[4], 0x00);
    EXPECT_EQ(r[5], 0x00);
    EXPECT_EQ(r[6], 0x12);
    EXPECT_EQ(r[7], 0x34);
    const uint32_t tick = r[8] | r[9] << 8 | r[10] << 16 | static_cast<uint32_t>(r[11]) << 24;
    EXPECT_GE(tick, before);
    EXPECT_LE(tick, after);
    EXPECT_EQ(qvt::EchoIdentifier.load(), 0);
    EXPECT_EQ(qvt::EchoSequence.load(), 0x1234);
}

TEST_F(IcmpEcho, SilentHostGetsIdenticalRequestsAndNoAnswer) {
    SilenceKernel();
    IcmpPeer& peer = Peer();
    const auto start = Clock::now();
    // Our own requests come back on the raw socket: they are no answer.
    EXPECT_EQ(Ping("127.0.0.1", 3, 150), -1);
    EXPECT_GE(MsSince(start), 3 * 150 - 10);
    EXPECT_EQ(QVT_getlasterror(), WSAETIMEDOUT);
    const auto requests = peer.AwaitRequests(3);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0], requests[1]);
    EXPECT_EQ(requests[1], requests[2]);
}

TEST_F(IcmpEcho, AnswerToALaterTryIncludesTheEarlierWaits) {
    SilenceKernel();
    Peer({{}, {{}}});
    uint32_t response = 0;
    EXPECT_EQ(Ping("127.0.0.1", 3, 200, &response), 0);
    EXPECT_GE(response, 195u);
    EXPECT_LT(response, 400u);
}

TEST_F(IcmpEcho, ResponseTimeComesFromAProperReplyOnly) {
    SilenceKernel();
    FakeClock clock(50000);
    ClockInstalled installed(&clock);
    const struct {
        Reply kind;
        uint32_t expected;
    } cases[] = {
        {Reply::kProper, 500},  // the reply's own tick count, 500 before now
        {Reply::kBadChecksum, 0},
        {Reply::kWrongIdentifier, 0},
        {Reply::kShort, 0},  // still an answer, timed from the request
    };
    for (const auto& c : cases) {
        Peer({{{c.kind, -500}}});
        uint32_t response = 99999;
        EXPECT_EQ(Ping("127.0.0.1", 1, 300, &response), 0) << static_cast<int>(c.kind);
        EXPECT_EQ(response, c.expected) << static_cast<int>(c.kind);
    }
}

TEST_F(IcmpEcho, RepliesFromAnotherAddressAreDiscarded) {
    SilenceKernel();
    // The replies come from 127.0.0.3: the same first bytes as the device.
    Peer({{{}}, {{}}}, "127.0.0.3");
    EXPECT_EQ(Ping("127.0.0.2", 2, 150), -1);
    Peer({{{}}}, "127.0.0.2");
    EXPECT_EQ(Ping("127.0.0.2", 1, 300), 0);
}

TEST_F(IcmpEcho, FailuresStopAtOnce) {
    const uint16_t identifier = qvt::EchoIdentifier.load();
    // An address that cannot be filled leaves the numbers alone.
    EXPECT_EQ(Ping("#bad#", 1, 100), -1);
    EXPECT_EQ(Ping(nullptr, 1, 100), -1);
    EXPECT_EQ(qvt::EchoIdentifier.load(), identifier);
    // No route inside the namespace: the first send fails, no more tries.
    const auto start = Clock::now();
    EXPECT_EQ(Ping("10.9.9.9", 3, 1000), -1);
    EXPECT_LT(MsSince(start), 500);
    // A try count below 1 sends nothing.
    IcmpPeer& peer = Peer();
    EXPECT_EQ(Ping("127.0.0.1", -1, 300), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_TRUE(peer.Requests().empty());
}

}  // namespace
