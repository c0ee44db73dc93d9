// Transfers over real loopback sockets: the poll before send and recv, the
// partial-send loop, out-of-band data, and errors passed through.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/ws.h"
#include "qvt.h"
#include "support/fixture.h"
#include "support/loopback.h"

namespace {

using qvt::testing::BoundLoopbackSocket;
using qvt::testing::BoundPort;
using qvt::testing::LoopbackAddress;
using qvt::testing::StartedLibrary;
using qvt::testing::TcpPair;

std::vector<char> Pattern(std::size_t n) {
    std::vector<char> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return v;
}

void SetMillis(SOCKET s, int option, uint32_t ms) {
    ASSERT_EQ(
        QVT_setsockopt(s, WS_SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms), 0);
}

// Ready for reading within the wait, through the interface's select.
int WaitReadable(SOCKET s, int32_t ms) {
    WS_fd_set r;
    QVT_FD_ZERO(&r);
    QVT_FD_SET(s, &r);
    WS_timeval tv{ms / 1000, (ms % 1000) * 1000};
    return QVT_select(0, &r, nullptr, nullptr, &tv);
}

int WaitUrgent(SOCKET s, int32_t ms) {
    WS_fd_set e;
    QVT_FD_ZERO(&e);
    QVT_FD_SET(s, &e);
    WS_timeval tv{ms / 1000, (ms % 1000) * 1000};
    return QVT_select(0, nullptr, nullptr, &e, &tv);
}

// Takes the stream in small pieces with pauses, so that a blocking send with
// a send time-out returns early. Stops at the end of the stream or at the
// deadline. Optionally sends one urgent byte back after the first piece.
class SlowReader {
public:
    SlowReader(SOCKET s, bool urgentBack) : s_(s), urgentBack_(urgentBack) {
        thread_ = std::thread([this] { Run(); });
    }
    ~SlowReader() { Join(); }
    const std::vector<char>& Join() {
        if (thread_.joinable()) thread_.join();
        return got_;
    }

private:
    void Run() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char piece[2048];
        while (std::chrono::steady_clock::now() < deadline) {
            int n = qvt::ws::recv(s_, piece, sizeof piece, 0);
            if (n <= 0) break;
            got_.insert(got_.end(), piece, piece + n);
            if (urgentBack_) {
                urgentBack_ = false;
                qvt::ws::send(s_, "!", 1, WS_MSG_OOB);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
    }
    SOCKET s_;
    bool urgentBack_;
    std::vector<char> got_;
    std::thread thread_;
};

constexpr int kSmallBuffer = 4096;
constexpr int kBigSend = 256 * 1024;
constexpr uint32_t kSendTimeoutMs = 100;

#if defined(_WIN32)
// Winsock fails a blocking send whose SO_SNDTIMEO ends part-way, without the
// count of what went: the two tests below, which need a send that stops
// early with its count, cannot be arranged there.
constexpr const char* kNoPartialSend =
    "a timed-out blocking send on Winsock reports no partial count";
#endif

TEST(Transfer, SendLoopsUntilASlowPeerHasTakenEverything) {
#if defined(_WIN32)
    GTEST_SKIP() << kNoPartialSend;
#endif
    StartedLibrary lib;
    ASSERT_EQ(lib.startResult(), 0);
    const std::vector<char> data = Pattern(kBigSend);
    {
        // The arrangement makes a single send of the service stop early...
        TcpPair pair(kSmallBuffer, kSmallBuffer);
        ASSERT_TRUE(pair.ok());
        SetMillis(pair.client, WS_SO_SNDTIMEO, kSendTimeoutMs);
        SetMillis(pair.server, WS_SO_RCVTIMEO, 2000);
        SlowReader reader(pair.server, false);
        int once = qvt::ws::send(pair.client, data.data(), kBigSend, 0);
        EXPECT_GT(once, 0);
        EXPECT_LT(once, kBigSend);
        QVT_shutdown(pair.client, SD_SEND);
        reader.Join();
    }
    // ...while QVT_send goes on until all of it is through.
    TcpPair pair(kSmallBuffer, kSmallBuffer);
    ASSERT_TRUE(pair.ok());
    SetMillis(pair.client, WS_SO_SNDTIMEO, kSendTimeoutMs);
    SetMillis(pair.server, WS_SO_RCVTIMEO, 2000);
    SlowReader reader(pair.server, false);
    EXPECT_EQ(QVT_send(pair.client, data.data(), kBigSend, 0), kBigSend);
    QVT_shutdown(pair.client, SD_SEND);
    const std::vector<char>& got = reader.Join();
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

TEST(Transfer, SendStopsWhenUrgentDataArrivesBetweenPasses) {
#if defined(_WIN32)
    GTEST_SKIP() << kNoPartialSend;
#endif
    StartedLibrary lib;
    TcpPair pair(kSmallBuffer, kSmallBuffer);
    ASSERT_TRUE(pair.ok());
    SetMillis(pair.client, WS_SO_SNDTIMEO, kSendTimeoutMs);
    SetMillis(pair.server, WS_SO_RCVTIMEO, 2000);
    const std::vector<char> data = Pattern(kBigSend);
    SlowReader reader(pair.server, true);
    // Earlier passes sent bytes, yet the result is a failure.
    EXPECT_EQ(QVT_send(pair.client, data.data(), kBigSend, 0), SOCKET_ERROR);
    QVT_shutdown(pair.client, SD_SEND);
    const std::vector<char>& got = reader.Join();
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), data.size());
}

TEST(Transfer, UrgentDataMakesSendAndRecvFailUntilItIsRead) {
    StartedLibrary lib;
    TcpPair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_EQ(QVT_send(pair.client, "data", 4, 0), 4);
    ASSERT_EQ(QVT_send(pair.client, "U", 1, WS_MSG_OOB), 1);
    ASSERT_EQ(WaitUrgent(pair.server, 2000), 1);

    char buf[16];
    qvt::ws::setLastError(0);
    EXPECT_EQ(QVT_recv(pair.server, buf, sizeof buf, 0), SOCKET_ERROR);
    EXPECT_EQ(QVT_getlasterror(), WSAEOPNOTSUPP);  // the urgent byte stands in the way
    EXPECT_EQ(QVT_recv(pair.server, buf, sizeof buf, WS_MSG_OOB), SOCKET_ERROR);
    qvt::ws::setLastError(0);
    EXPECT_EQ(QVT_send(pair.server, "reply", 5, 0), SOCKET_ERROR);
    EXPECT_EQ(QVT_getlasterror(), WSAEOPNOTSUPP);
    EXPECT_EQ(WaitReadable(pair.client, 50), 0);  // nothing went out

    char urgent = 0;
    ASSERT_EQ(qvt::ws::recv(pair.server, &urgent, 1, WS_MSG_OOB), 1);
    EXPECT_EQ(urgent, 'U');
    ASSERT_EQ(QVT_recv(pair.server, buf, sizeof buf, 0), 4);
    EXPECT_EQ(std::memcmp(buf, "data", 4), 0);
    EXPECT_EQ(QVT_send(pair.server, "reply", 5, 0), 5);
}

TEST(Transfer, RecvReturnsWhatOneCallGivesAndZeroAfterThePeerClosed) {
    StartedLibrary lib;
    TcpPair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_EQ(QVT_send(pair.client, "abcdef", 6, 0), 6);
    ASSERT_EQ(WaitReadable(pair.server, 2000), 1);
    char buf[4];
    EXPECT_EQ(QVT_recv(pair.server, buf, 3, WS_MSG_PEEK), 3);
    EXPECT_EQ(QVT_recv(pair.server, buf, 4, 0), 4);
    EXPECT_EQ(std::memcmp(buf, "abcd", 4), 0);
    EXPECT_EQ(QVT_closesocket(pair.client), 0);
    pair.client = INVALID_SOCKET;
    EXPECT_EQ(QVT_recv(pair.server, buf, 4, 0), 2);
    EXPECT_EQ(QVT_recv(pair.server, buf, 4, 0), 0);
}

TEST(Transfer, SendOfNothingFailsWithoutTouchingTheSocket) {
    StartedLibrary lib;
    TcpPair pair;
    ASSERT_TRUE(pair.ok());
    for (int len : {0, -1, -2147483647 - 1}) {
        qvt::ws::setLastError(4242);
        EXPECT_EQ(QVT_send(pair.client, "x", len, 0), SOCKET_ERROR) << len;
        EXPECT_EQ(QVT_getlasterror(), WSAEINVAL) << len;
    }
    EXPECT_EQ(WaitReadable(pair.server, 50), 0);
}

TEST(Transfer, ErrorsArriveAsTheServiceCodes) {
    StartedLibrary lib;
    // Bound but not listening: the connect is answered with a reset.
    SOCKET closed = BoundLoopbackSocket(WS_SOCK_STREAM);
    ASSERT_NE(closed, INVALID_SOCKET);
    sockaddr_in to = LoopbackAddress(BoundPort(closed));
    SOCKET s = QVT_socket(WS_AF_INET, WS_SOCK_STREAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(QVT_connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to), SOCKET_ERROR);
    EXPECT_EQ(QVT_getlasterror(), WSAECONNREFUSED);
    EXPECT_EQ(QVT_closesocket(s), 0);
    EXPECT_EQ(QVT_closesocket(closed), 0);

    // A socket that is no longer there fails in the poll.
    char buf[4];
    EXPECT_EQ(QVT_recv(s, buf, sizeof buf, 0), SOCKET_ERROR);
    EXPECT_EQ(QVT_getlasterror(), WSAENOTSOCK);
    EXPECT_EQ(QVT_send(s, "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(QVT_getlasterror(), WSAENOTSOCK);
    EXPECT_EQ(QVT_closesocket(INVALID_SOCKET), SOCKET_ERROR);
    EXPECT_EQ(QVT_getlasterror(), WSAENOTSOCK);

    // A non-blocking socket with nothing to read.
    TcpPair pair;
    ASSERT_TRUE(pair.ok());
    uint32_t on = 1;
    ASSERT_EQ(QVT_ioctlsocket(pair.server, WS_FIONBIO, &on), 0);
    EXPECT_EQ(QVT_recv(pair.server, buf, sizeof buf, 0), SOCKET_ERROR);
    EXPECT_EQ(QVT_getlasterror(), WSAEWOULDBLOCK);
}

TEST(Transfer, DatagramsThroughSendtoAndRecvfrom) {
    StartedLibrary lib;
    SOCKET a = BoundLoopbackSocket(WS_SOCK_DGRAM);
    SOCKET b = BoundLoopbackSocket(WS_SOCK_DGRAM);
    ASSERT_NE(a, INVALID_SOCKET);
    ASSERT_NE(b, INVALID_SOCKET);
    sockaddr_in to = LoopbackAddress(BoundPort(b));
    ASSERT_EQ(_QVT_sendto(a, "ping", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 4);
    ASSERT_EQ(WaitReadable(b, 2000), 1);
    char buf[8];
    sockaddr_in from;
    int fromLen = sizeof from;
    EXPECT_EQ(QVT_recvfrom(b, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen), 4);
    EXPECT_EQ(fromLen, 16);
    EXPECT_EQ(QVT_ntohs(from.sin_port), BoundPort(a));
    EXPECT_EQ(from.sin_addr.s_addr, QVT_htonl(WS_INADDR_LOOPBACK));
    EXPECT_EQ(QVT_closesocket(a), 0);
    EXPECT_EQ(QVT_closesocket(b), 0);
}

}  // namespace
