// Receiving through a context: forwarded datagrams and datagrams sent
// straight to the data socket.
#include <gtest/gtest.h>

#include <algorithm>

#include "sharedport_helpers.h"
#include "support/fixture.h"

namespace {

using namespace sptest;

// Sends UDP datagrams from one bound sender to a context by two routes and checks the payload,
// source address, result and error of each receive. SetUp picks a port, binds the data socket to
// it through a context and notes the data socket's own port. Datagrams sent to port_ arrive
// forwarded, with a 12-byte header that the receive call strips; those sent to dataPort_ arrive as
// they are. Tests that need a datagram to be present wait for the data socket to become readable
// first.
class SharedReceive : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(lib_.startResult(), 0);
        port_ = PickSharedPort();
        ASSERT_NE(port_, 0);
        ASSERT_TRUE(sender_.bind("127.0.0.1", 0));
        socket_ = NewDataSocket();
        ASSERT_EQ(QVT_BindToSharedPort(socket_, port_, nullptr, &c_), 0);
        dataPort_ = LocalPort(socket_);
        ASSERT_TRUE(Settle(sender_, port_, {c_}));
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, so c_ may still be null here. The
        // context goes before the socket it was bound to.
        if (c_) QVT_UnbindFromSharedPort(c_);
        QVT_closesocket(socket_);
    }
    // A failed ASSERT here leaves only this helper; the calling test carries on and fails at its
    // receive.
    void direct(const std::string& bytes) {
        ASSERT_TRUE(sender_.sendTo("127.0.0.1", dataPort_, bytes));
    }

    qvt::testing::StartedLibrary lib_;
    uint16_t port_ = 0;
    uint16_t dataPort_ = 0;
    Udp sender_;
    SOCKET socket_ = INVALID_SOCKET;
    SharedPortContext* c_ = nullptr;
};

TEST_F(SharedReceive, ForwardedPayloadNeedsRoomForTheHeader) {
    const std::string payload(100, 'p');
    ASSERT_TRUE(sender_.sendTo("127.0.0.1", port_, payload));
    // The header takes up room in the caller's buffer although it is not handed over: 12 + 100 =
    // 112 is the smallest size that works, and the result counts the payload only.
    Received r = RecvShared(c_, 112);
    ASSERT_EQ(r.result, 100);
    EXPECT_EQ(r.data, payload);
    EXPECT_EQ(Dotted(r.from.sin_addr.s_addr), "127.0.0.1");
    EXPECT_EQ(ntohs(r.from.sin_port), sender_.port());

    ASSERT_TRUE(sender_.sendTo("127.0.0.1", port_, payload));
    // One byte short of 112: the call fails and hands over no part of the payload.
    r = RecvShared(c_, 111);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(QVT_getlasterror(), WSAEMSGSIZE);
    // That datagram is gone.
    EXPECT_EQ(RecvShared(c_, 4096, 200).result, -2);
}

TEST_F(SharedReceive, DirectDatagrams) {
    struct Case {
        const char* what;
        std::string bytes;
        int result;
        std::string data;
        const char* sender;  // null: the real source
        uint16_t senderPort;
    };
    const std::string looksForwarded = ForwardedBytes("10.9.8.7", 4321, "abc");
    // A header is taken off only if the first byte is 4, at least 12 bytes came and the length
    // field equals the bytes after the header. Otherwise the whole datagram is payload: "abc" with
    // a length field of 4 comes back as 12 + 3 = 15 bytes. An empty payload is a success with
    // result 0, not an error.
    const Case cases[] = {
        {"first byte not 4", "\x05hello-world-", 13, "\x05hello-world-", nullptr, 0},
        {"header with matching length, from this host", looksForwarded, 3, "abc", "10.9.8.7", 4321},
        {"header and no payload", ForwardedBytes("10.1.1.1", 7, ""), 0, "", "10.1.1.1", 7},
        {"length field too large", ForwardedBytes("10.9.8.7", 4321, "abc", 4), 15,
         ForwardedBytes("10.9.8.7", 4321, "abc", 4), nullptr, 0},
        {"length field too small", ForwardedBytes("10.9.8.7", 4321, "abc", 2), 15,
         ForwardedBytes("10.9.8.7", 4321, "abc", 2), nullptr, 0},
        {"shorter than a header", looksForwarded.substr(0, 11), 11, looksForwarded.substr(0, 11),
         nullptr, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        direct(k.bytes);
        Received r = RecvShared(c_);
        ASSERT_EQ(r.result, k.result);
        EXPECT_EQ(r.data, k.data);
        EXPECT_EQ(r.from.sin_family, AF_INET);
        // A header that was accepted supplies the source; one that was not leaves the address and
        // port of sender_.
        if (k.sender) {
            EXPECT_EQ(Dotted(r.from.sin_addr.s_addr), k.sender);
            EXPECT_EQ(ntohs(r.from.sin_port), k.senderPort);
        } else {
            EXPECT_EQ(Dotted(r.from.sin_addr.s_addr), "127.0.0.1");
            EXPECT_EQ(ntohs(r.from.sin_port), sender_.port());
        }
    }
}

// A header whose sender has closed its socket can no longer be checked:
// its payload comes out with the real source. The port a linked owner
// announced is believed for what arrived before the member saw that
// owner's link go, and only for that.
TEST_F(SharedReceive, HeadersFromSocketsThatHaveGone) {
    StopReceiver(c_);  // the test plays the receiver thread's part
    // The socket closes when the lambda returns, so by the time the test reads, nobody holds the
    // sending port. Port 0 lets the system choose; passing an earlier port again makes a new
    // socket look like the same forwarder.
    auto sendAndClose = [&](const std::string& bytes, uint16_t port = 0) {
        Udp gone;
        EXPECT_TRUE(gone.bind("127.0.0.1", port));
        EXPECT_TRUE(gone.sendTo("127.0.0.1", dataPort_, bytes));
        EXPECT_TRUE(WaitReadable(socket_, 2000));
        return gone.port();
    };
    // The label doubles as the expected payload, so each datagram must carry its own label as its
    // text.
    auto expect = [&](const char* what, const char* sender, uint16_t senderPort) {
        SCOPED_TRACE(what);
        Received r = RecvShared(c_);
        EXPECT_EQ(r.data, what);
        EXPECT_EQ(Dotted(r.from.sin_addr.s_addr), sender);
        EXPECT_EQ(ntohs(r.from.sin_port), senderPort);
    };
    const uint16_t plain = sendAndClose(ForwardedBytes("10.9.8.7", 4321, "unannounced"));
    expect("unannounced", "127.0.0.1", plain);
    // The check above holds without arrival times; the ones below depend on them, so the skip has
    // to stand between the two.
    if (!ArrivalTimesReported())
        GTEST_SKIP() << "the host reports no arrival times: what an announced forwarder sent "
                        "before its link went is not told from what came after";

    // All three datagrams are queued before the first is read, and the link has already gone by
    // then. Only the arrival time can therefore separate them, not the state at the time of
    // reading. This first one even arrives before the announcement and is still believed.
    const uint16_t forwarder = sendAndClose(ForwardedBytes("10.1.2.3", 99, "while-linked"));
    qvt::ForwarderAnnounced(c_, htons(forwarder));
    sendAndClose(ForwardedBytes("10.1.2.4", 98, "before-the-end"), forwarder);
    // This call sets the boundary: moving it before or after a neighbouring send changes which
    // source that datagram is expected to show.
    qvt::ForwarderGone(c_);
    sendAndClose(ForwardedBytes("10.1.2.5", 97, "after-the-end"), forwarder);
    expect("while-linked", "10.1.2.3", 99);
    expect("before-the-end", "10.1.2.4", 98);
    expect("after-the-end", "127.0.0.1", forwarder);
}

TEST_F(SharedReceive, LengthIsCappedAtTheBufferSize) {
    direct(std::string(4096, 'A'));
    // The caller offers 10000 bytes, yet 4096 is the most one receive takes: 4096 bytes fit
    // exactly, and 4097 fail with WSAEMSGSIZE instead of being cut short.
    Received r = RecvShared(c_, 10000);
    EXPECT_EQ(r.result, 4096);
    EXPECT_EQ(r.data, std::string(4096, 'A'));
    direct(std::string(4097, 'B'));
    EXPECT_EQ(RecvShared(c_, 10000).result, -1);
    EXPECT_EQ(QVT_getlasterror(), WSAEMSGSIZE);
}

TEST_F(SharedReceive, WithoutSourceRecord) {
    ASSERT_TRUE(sender_.sendTo("127.0.0.1", port_, "no-source"));
    ASSERT_TRUE(WaitReadable(socket_, 2000));
    char buf[64];
    // The 64-byte buffer leaves room for the header as well: 12 + 9 = 21 bytes are needed, and 9
    // are reported.
    EXPECT_EQ(QVT_RecvSharedPort(c_, buf, sizeof buf, 0), 9);
    EXPECT_EQ(std::string(buf, 9), "no-source");
    direct("plain");
    ASSERT_TRUE(WaitReadable(socket_, 2000));
    EXPECT_EQ(QVT_RecvFromSharedPort(c_, buf, sizeof buf, 0, nullptr, nullptr), 5);
    EXPECT_EQ(std::string(buf, 5), "plain");
    // A source record without its length is refused before anything is read.
    direct("kept");
    // Waiting first makes sure the datagram is queued, so the read after the refused call proves
    // that the refusal left it there.
    ASSERT_TRUE(WaitReadable(socket_, 2000));
    sockaddr_in from{};
    EXPECT_EQ(
        QVT_RecvFromSharedPort(c_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), nullptr),
        -1);
    EXPECT_EQ(RecvShared(c_).data, "kept");
}

}  // namespace

// The owner's own copies stay in the process; what reached the data socket
// before them comes first, a peek leaves them, and once all are read the
// socket is quiet again (a select waits, a non-blocking read says so).
namespace {

TEST_F(SharedReceive, OwnCopiesKeepTheirPlaceAmongDirectDatagrams) {
    // Keeping copies inside the process applies to the owner only, so the rest of the test means
    // nothing for another member.
    ASSERT_EQ(c_->isOwner, 1);
    direct("direct-1");
    ASSERT_TRUE(sender_.sendTo("127.0.0.1", port_, "copy-1"));
    ASSERT_TRUE(sender_.sendTo("127.0.0.1", port_, "copy-2"));
    direct("direct-2");
    std::vector<std::string> got;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(WaitReadable(socket_, 2000));
        char peeked[64];
        // Each round peeks and then reads; equal length and bytes show that the peek took the
        // front entry and did not remove it.
        const int n =
            QVT_RecvFromSharedPort(c_, peeked, sizeof peeked, WS_MSG_PEEK, nullptr, nullptr);
        Received r = RecvShared(c_);
        ASSERT_EQ(n, r.result);
        EXPECT_EQ(std::string(peeked, static_cast<size_t>(n)), r.data);
        got.push_back(r.data);
    }
    // direct-1 was there before any copy; the copies keep their order.
    EXPECT_EQ(got[0], "direct-1");
    // Where direct-2 lands relative to the copies is not fixed, so the copies are compared among
    // themselves and direct-2 only has to be present.
    std::vector<std::string> copies;
    for (const std::string& g : got)
        if (g.rfind("copy", 0) == 0) copies.push_back(g);
    EXPECT_EQ(copies, (std::vector<std::string>{"copy-1", "copy-2"}));
    EXPECT_NE(std::find(got.begin(), got.end(), "direct-2"), got.end());
    // Four sends and four reads: a socket still readable here would mean that a wake-up outlived
    // its copy.
    EXPECT_FALSE(WaitReadable(socket_, 100));
    uint32_t on = 1;
    // Without non-blocking mode the next receive would wait for a datagram that never comes.
    ASSERT_EQ(QVT_ioctlsocket(socket_, WS_FIONBIO, &on), 0);
    char buf[64];
    EXPECT_EQ(QVT_RecvFromSharedPort(c_, buf, sizeof buf, 0, nullptr, nullptr), -1);
    EXPECT_EQ(QVT_getlasterror(), WSAEWOULDBLOCK);
}

}  // namespace
