// Binding, forwarding and unbinding contexts inside one process, over loopback.
#include <gtest/gtest.h>

#include "platform/local_peer.h"
#include "platform/seams.h"
#include "sharedport_helpers.h"
#include "support/fixture.h"

namespace {

using namespace sptest;

// Binds contexts to one shared port through the public calls, sends loopback datagrams to it and
// checks what each context receives. Tests normally go from bind to Settle, which must succeed
// before exact deliveries are counted on, then send with sender_ and read with RecvShared. The
// fixture keeps two lists, contexts to unbind and sockets to close, and TearDown walks them in
// that order, so a test that unbinds by itself must keep the context off the list. A derived
// fixture makes the start of the receiver thread fail, to check that the bind leaves nothing
// behind.
class SharedPort : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT here ends SetUp and the test body is not run, but TearDown still is; it
        // then finds both lists empty.
        ASSERT_EQ(lib_.startResult(), 0);
        port_ = PickSharedPort();
        ASSERT_NE(port_, 0);
        ASSERT_TRUE(sender_.bind("127.0.0.1", 0));
    }
    void TearDown() override {
        // Contexts go first, as each may still be using its socket. Unbinding leaves the caller's
        // socket open, so closing it is a separate step.
        for (SharedPortContext* c : contexts_) QVT_UnbindFromSharedPort(c);
        for (SOCKET s : sockets_) QVT_closesocket(s);
    }
    // The socket is listed before the bind, so it gets closed even when the bind fails. Failures
    // are EXPECTs because ASSERT cannot be used in a function that returns a value; the test goes
    // on, and the caller has to check the result for null.
    SharedPortContext* Bind(int port, const char* group = nullptr) {
        SOCKET s = NewDataSocket();
        EXPECT_NE(s, INVALID_SOCKET);
        sockets_.push_back(s);
        SharedPortContext* c = nullptr;
        EXPECT_EQ(QVT_BindToSharedPort(s, port, group, &c), 0);
        if (c) contexts_.push_back(c);
        return c;
    }
    void Unbind(SharedPortContext* c) {
        // Off the list before the unbind, or TearDown would unbind the same context a second time.
        // The socket stays listed and open.
        std::erase(contexts_, c);
        EXPECT_EQ(QVT_UnbindFromSharedPort(c), 0);
    }

    // Declared first, so it is constructed before the other members and destroyed after them.
    qvt::testing::StartedLibrary lib_;
    uint16_t port_ = 0;
    Udp sender_;
    std::vector<SharedPortContext*> contexts_;
    std::vector<SOCKET> sockets_;
};

TEST_F(SharedPort, NullAndInvalidArguments) {
    EXPECT_EQ(QVT_UnbindFromSharedPort(nullptr), -1);
    EXPECT_EQ(QVT_GetSocketSharedPort(nullptr), INVALID_SOCKET);
    char buf[16];
    int len = 16;
    sockaddr_in from{};
    EXPECT_EQ(QVT_RecvSharedPort(nullptr, buf, sizeof buf, 0), -1);
    EXPECT_EQ(QVT_RecvFromSharedPort(nullptr, buf, sizeof buf, 0,
                                     reinterpret_cast<sockaddr*>(&from), &len),
              -1);

    // One socket serves all the failing binds and the good one at the end: had a failure bound it,
    // the last bind would be refused too.
    SOCKET s = NewDataSocket();
    sockets_.push_back(s);
    EXPECT_EQ(QVT_BindToSharedPort(s, port_, nullptr, nullptr), -1);
    // Ports that cannot be shared, 55536 among them: its registry port would be 0.
    for (int bad : {0, -1, 65536, 70000, 55536}) {
        // For the last value, 55536 + 10000 = 65536, which is 0 when cut to 16 bits.
        SCOPED_TRACE(bad);
        // Starts as a non-null address that is never dereferenced, so the null check below proves
        // that the failing bind cleared the pointer.
        SharedPortContext* c = reinterpret_cast<SharedPortContext*>(&len);
        EXPECT_EQ(QVT_BindToSharedPort(s, bad, nullptr, &c), -1);
        EXPECT_EQ(c, nullptr);
    }
    // The socket was left alone and can still be shared.
    SharedPortContext* c = nullptr;
    ASSERT_EQ(QVT_BindToSharedPort(s, port_, nullptr, &c), 0);
    // Listed by hand, since this bind did not go through the Bind helper.
    contexts_.push_back(c);
    EXPECT_EQ(QVT_GetSocketSharedPort(c), s);
    EXPECT_EQ(QVT_RecvSharedPort(c, nullptr, 16, 0), -1);
    EXPECT_EQ(QVT_RecvFromSharedPort(c, nullptr, 16, 0, nullptr, nullptr), -1);
}

TEST_F(SharedPort, StreamSocketIsRefusedAndLeftUnbound) {
    SOCKET s = QVT_socket(WS_AF_INET, WS_SOCK_STREAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    sockets_.push_back(s);
    SharedPortContext* c = nullptr;
    EXPECT_EQ(QVT_BindToSharedPort(s, port_, nullptr, &c), -1);
    EXPECT_EQ(c, nullptr);
    // Port 0 means the socket has no local address yet: the refusal came without binding it.
    EXPECT_EQ(LocalPort(s), 0);
    EXPECT_TRUE(PortFree("0.0.0.0", port_));
    SharedPortContext* none = nullptr;
    EXPECT_EQ(QVT_BindToSharedPort(INVALID_SOCKET, port_, nullptr, &none), -1);
    EXPECT_EQ(none, nullptr);
}

TEST_F(SharedPort, AlreadyBoundSocketIsRefused) {
    SOCKET s = NewDataSocket();
    sockets_.push_back(s);
    // Port 0 lets the system choose, so the socket has a port of its own before it is offered for
    // sharing.
    sockaddr_in any = Inet("0.0.0.0", 0);
    ASSERT_EQ(QVT_bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    SharedPortContext* c = nullptr;
    EXPECT_EQ(QVT_BindToSharedPort(s, port_, nullptr, &c), -1);
    EXPECT_EQ(c, nullptr);
    // Nothing of the failed bind holds the shared or the registry port.
    EXPECT_TRUE(PortFree("0.0.0.0", port_));
    EXPECT_TRUE(PortFree("127.0.0.1", static_cast<uint16_t>(port_ + 10000)));
}

TEST_F(SharedPort, OwnerAndMemberReceiveEveryDatagramWithTheSender) {
    SharedPortContext* a = Bind(port_);
    SharedPortContext* b = Bind(port_);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(Settle(sender_, port_, {a, b}));
    for (int i = 0; i < 20; ++i) {
        const std::string text = "datagram-" + std::to_string(i);
        // The texts are numbered so that a lost, doubled or reordered datagram shows up: a second
        // copy of datagram-3 would be read where datagram-4 is expected.
        ASSERT_TRUE(sender_.sendTo("127.0.0.1", port_, text));
        for (SharedPortContext* c : {a, b}) {
            Received r = RecvShared(c);
            ASSERT_EQ(r.result, static_cast<int>(text.size()));
            EXPECT_EQ(r.data, text);
            EXPECT_EQ(r.from.sin_family, AF_INET);
            // Both contexts must report the original sender, although the datagram reaches them by
            // way of the owner.
            EXPECT_EQ(Dotted(r.from.sin_addr.s_addr), "127.0.0.1");
            EXPECT_EQ(ntohs(r.from.sin_port), sender_.port());
        }
    }
}

TEST_F(SharedPort, LargestForwardedDatagramAndOneByteMore) {
    SharedPortContext* a = Bind(port_);
    ASSERT_TRUE(a);
    ASSERT_TRUE(Settle(sender_, port_, {a}));
    const std::string largest(4084, 'L');
    ASSERT_TRUE(sender_.sendTo("127.0.0.1", port_, largest));
    Received r = RecvShared(a);
    EXPECT_EQ(r.result, 4084);
    EXPECT_EQ(r.data, largest);

    // 4085 bytes do not fit the forwarding buffer and are lost; the thread goes on.
    ASSERT_TRUE(sender_.sendTo("127.0.0.1", port_, std::string(4085, 'M')));
    // A marker behind the oversized datagram. As it is the next thing read, the 4085 bytes were
    // neither delivered nor cut down to 4084 and queued.
    ASSERT_TRUE(sender_.sendTo("127.0.0.1", port_, "after"));
    r = RecvShared(a);
    EXPECT_EQ(r.data, "after");
}

TEST_F(SharedPort, RegistryPortWrapsAboveFiftyFiveThousand) {
    const uint16_t port = PickWrappingSharedPort();
    ASSERT_NE(port, 0);
    // The sum is computed as int, so it does not wrap before the subtraction: port 60000 gives
    // 70000 - 65536 = 4464.
    const uint16_t registry = static_cast<uint16_t>(port + 10000 - 65536);
    SharedPortContext* a = Bind(port);
    ASSERT_TRUE(a);
    // The context keeps its ports in network byte order, hence the conversions.
    EXPECT_EQ(ntohs(a->registryPort), registry);
    EXPECT_EQ(ntohs(a->sharedPort), port);
    // The owner holds the registry port on loopback and served its own registration there.
    EXPECT_FALSE(PortFree("127.0.0.1", registry));
    ASSERT_TRUE(Settle(sender_, port, {a}));
}

TEST_F(SharedPort, CallerSocketStaysOpenAndBoundAfterUnbind) {
    SharedPortContext* a = Bind(port_);
    ASSERT_TRUE(a);
    // Fetched before the unbind, because the context must not be used after it.
    const SOCKET s = QVT_GetSocketSharedPort(a);
    const uint16_t dataPort = LocalPort(s);
    ASSERT_NE(dataPort, 0);
    Unbind(a);

    EXPECT_EQ(LocalPort(s), dataPort);
    // Sent straight to the data port and read with the plain call, so the 6 bytes come without any
    // forwarding header. There is no Settle in this test: its probes could still be queued on the
    // socket and be read first.
    ASSERT_TRUE(sender_.sendTo("127.0.0.1", dataPort, "direct"));
    ASSERT_TRUE(WaitReadable(s, 2000));
    char buf[64];
    sockaddr_in from{};
    int fromLen = sizeof from;
    ASSERT_EQ(QVT_recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen), 6);
    EXPECT_EQ(std::string(buf, 6), "direct");
    // The owner let go of both of its ports.
    EXPECT_TRUE(PortFree("0.0.0.0", port_));
    EXPECT_TRUE(PortFree("127.0.0.1", static_cast<uint16_t>(port_ + 10000)));
}

TEST_F(SharedPort, UnbindingOwnerHandsOverToRemainingMembers) {
    SharedPortContext* a = Bind(port_);
    SharedPortContext* b = Bind(port_);
    SharedPortContext* c = Bind(port_);
    ASSERT_TRUE(a && b && c);
    ASSERT_TRUE(Settle(sender_, port_, {a, b, c}));
    // The first context bound on a free port is the owner, so this takes the forwarder away while
    // two members still depend on it.
    Unbind(a);
    // One of them takes the port within a pass, the other registers 500 ms later.
    ASSERT_TRUE(Settle(sender_, port_, {b, c}));
    for (int i = 0; i < 5; ++i) {
        const std::string text = "after-" + std::to_string(i);
        ASSERT_TRUE(sender_.sendTo("127.0.0.1", port_, text));
        for (SharedPortContext* x : {b, c}) EXPECT_EQ(RecvShared(x).data, text);
    }
}

TEST_F(SharedPort, MemoryExhaustedAtEachStepOfBind) {
    // The record, the group copy and the thread handle, in that order.
    int failures = 0;
    // Round n makes the n-th allocation fail. Rounds 1 to 3 hit the three steps above; in later
    // rounds the bind may succeed.
    for (uint64_t n = 1; n <= 6; ++n) {
        SCOPED_TRACE(n);
        SOCKET s = NewDataSocket();
        sockets_.push_back(s);
        SharedPortContext* c = reinterpret_cast<SharedPortContext*>(&failures);
        qvt::seams::failAllocationAfter(n);
        const int result = QVT_BindToSharedPort(s, port_, "239.1.2.3", &c);
        // Switched off directly after the bind, so that neither the checks nor the unbind run into
        // the failure.
        qvt::seams::failAllocationAfter(0);
        if (result == 0) {
            ASSERT_NE(c, nullptr);
            // Never listed, so it is unbound here, which also has to happen before the port checks
            // below.
            EXPECT_EQ(QVT_UnbindFromSharedPort(c), 0);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(c, nullptr);
            ++failures;
        }
        // Checked after success and failure alike. A port still held would turn the next round's
        // bind into that of a member, with other steps to fail.
        EXPECT_TRUE(PortFree("0.0.0.0", port_));
        EXPECT_TRUE(PortFree("127.0.0.1", static_cast<uint16_t>(port_ + 10000)));
    }
    EXPECT_GE(failures, 3);
}

// An owner slow to accept: the member links, hears no announcement in time
// and registers while the registry port is not yet bound. Once the owner
// announces itself (it holds the registry port by then), the member
// registers again; linked, it would never renew.
TEST_F(SharedPort, LinkedMemberRegistersAgainOnItsOwnersAnnouncement) {
    namespace lp = qvt::localpeer;
    // Plain sockets play the owner: this one holds the shared port, so the context bound below has
    // to become a member.
    Udp shared;
    ASSERT_TRUE(shared.bind("0.0.0.0", port_));
    // Listening has to start before the bind, since the member links while binding. The port is
    // passed in network byte order.
    const int listener = lp::linkListen(htons(port_));
    ASSERT_GE(listener, 0);
    SharedPortContext* c = Bind(port_);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->isOwner, 0);
    EXPECT_GE(c->ownerLink, 0);

    Udp registry;
    // Bound only after the member's first registration was sent, so what arrives here must be the
    // repeated one.
    ASSERT_TRUE(registry.bind("127.0.0.1", static_cast<uint16_t>(port_ + 10000)));
    int link = -1;
    // Accepting does not wait, so it is tried up to 100 times, 10 ms apart: about one second.
    for (int i = 0; i < 100 && link < 0; ++i) {
        link = lp::linkAccept(listener);
        if (link < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(link, 0);
    // One byte for the kind of message, then the port in network byte order. It is copied with
    // memcpy because it starts at the odd offset 1.
    unsigned char announce[3] = {qvt::kLinkForwarder};
    const uint16_t from = htons(shared.port());
    std::memcpy(announce + 1, &from, 2);
    ASSERT_EQ(lp::linkSend(link, announce, sizeof announce, nullptr, 0, -1), 0);
    char buf[64];
    ASSERT_EQ(registry.recv(buf, sizeof buf, 2000), qvt::kRegistrationSize);
    EXPECT_EQ(static_cast<uint8_t>(buf[0]), qvt::kRegister);
    uint16_t dataPort;
    // The data port is the last two bytes of the registration, in network byte order like the
    // context's field, so the two compare without conversion.
    std::memcpy(&dataPort, buf + 8, 2);
    EXPECT_EQ(dataPort, c->dataPort);
    // The context goes before the link is closed, so it does not see its owner disappear.
    Unbind(c);
    lp::linkClose(link);
    lp::linkClose(listener);
}

// The receiver thread cannot start: the bind undoes itself and fails.
class ThreadRefused : public SharedPort {
protected:
    // Called by the tests and not from SetUp, so that a test can first bind a working owner.
    void refuse() {
        faults_.refuseThreadStart = true;
        qvt::seams::setSocketFaults(&faults_);
    }
    void TearDown() override {
        // Cleared before the base class unbinds and before faults_ is destroyed, because the seam
        // was given its address.
        qvt::seams::setSocketFaults(nullptr);
        SharedPort::TearDown();
    }
    qvt::seams::SocketFaults faults_;
};

TEST_F(ThreadRefused, WouldBeOwnerGivesThePortBack) {
    SOCKET s = NewDataSocket();
    sockets_.push_back(s);
    refuse();
    SharedPortContext* c = reinterpret_cast<SharedPortContext*>(&faults_);
    EXPECT_EQ(QVT_BindToSharedPort(s, port_, nullptr, &c), -1);
    EXPECT_EQ(c, nullptr);
    EXPECT_TRUE(PortFree("0.0.0.0", port_));
    EXPECT_TRUE(PortFree("127.0.0.1", static_cast<uint16_t>(port_ + 10000)));
    // The caller's socket is open and stays bound where the bind put it.
    EXPECT_NE(LocalPort(s), 0);
}

TEST_F(ThreadRefused, MemberWithdrawsItsRegistration) {
    SharedPortContext* a = Bind(port_);
    ASSERT_TRUE(a);
    ASSERT_TRUE(Settle(sender_, port_, {a}));
    SOCKET s = NewDataSocket();
    sockets_.push_back(s);
    refuse();
    SharedPortContext* c = nullptr;
    EXPECT_EQ(QVT_BindToSharedPort(s, port_, nullptr, &c), -1);
    EXPECT_EQ(c, nullptr);
    // Lifted once the bind has failed; what follows needs ordinary behaviour.
    qvt::seams::setSocketFaults(nullptr);
    const uint16_t dataPort = LocalPort(s);
    // The socket must still be bound: otherwise no datagram could reach it, and the silence
    // expected at the end would prove nothing.
    ASSERT_NE(dataPort, 0);

    // After two rounds of probes the owner has served both registrations;
    // whatever reached the socket before then is dropped.
    ASSERT_TRUE(Settle(sender_, port_, {a}));
    ASSERT_TRUE(Settle(sender_, port_, {a}));
    char buf[4096];
    while (WaitReadable(s, 0)) QVT_recv(s, buf, sizeof buf, 0);
    ASSERT_TRUE(sender_.sendTo("127.0.0.1", port_, "not-for-the-failed-one"));
    EXPECT_EQ(RecvShared(a).data, "not-for-the-failed-one");
    // The owner has its copy by now, so this datagram was forwarded; 300 ms leave time for a stray
    // copy to the withdrawn member.
    EXPECT_FALSE(WaitReadable(s, 300));
}

}  // namespace
