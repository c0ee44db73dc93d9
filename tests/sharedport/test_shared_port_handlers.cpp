// The receiver thread's handlers driven one datagram at a time on contexts
// whose thread was stopped, so the member list can be read without a race.
#include <gtest/gtest.h>

#include <tuple>

#include "platform/local_peer.h"
#include "sharedport_helpers.h"
#include "support/fixture.h"

namespace {

using namespace sptest;

using Entry = std::tuple<std::string, uint16_t, uint16_t>;  // address, control, data

// Calls the receiver thread's handlers directly and checks their return value and the context's
// state after each datagram. BindStopped supplies a context whose thread no longer runs, so a
// datagram sent by peer_ waits in its socket until the test calls the handler for it. A handler
// returns 1 when it has read a datagram, even one it refuses, and 0 when there was nothing to
// read. Members copies the list, head first and with ports in host byte order, so that a whole
// list can be compared at once.
std::vector<Entry> Members(const SharedPortContext* c) {
    std::vector<Entry> out;
    for (const qvt::SharedPortMember* m = c->members; m; m = m->nextMember)
        out.emplace_back(Dotted(m->address), ntohs(m->controlPort), ntohs(m->dataPort));
    return out;
}

class Handlers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(lib_.startResult(), 0);
        port_ = PickSharedPort();
        ASSERT_NE(port_, 0);
        ASSERT_TRUE(peer_.bind("127.0.0.1", 0));
    }
    void TearDown() override {
        for (SharedPortContext* c : contexts_) QVT_UnbindFromSharedPort(c);
        for (SOCKET s : sockets_) QVT_closesocket(s);
    }
    // The first call on the port yields the owner; a call made while the port has an owner yields
    // a member. The thread is stopped before the context is returned, so from then on handlers run
    // when the test calls them. Returns null if the bind failed, which the caller has to check.
    SharedPortContext* BindStopped() {
        SOCKET s = NewDataSocket();
        sockets_.push_back(s);
        SharedPortContext* c = nullptr;
        EXPECT_EQ(QVT_BindToSharedPort(s, port_, nullptr, &c), 0);
        if (!c) return nullptr;
        contexts_.push_back(c);
        StopReceiver(c);
        return c;
    }
    // The sum is an int cut to 16 bits, so it wraps for high ports: 40000 gives 50000, while 60000
    // gives 4464.
    uint16_t registry() const { return static_cast<uint16_t>(port_ + 10000); }

    qvt::testing::StartedLibrary lib_;
    uint16_t port_ = 0;
    Udp peer_;
    std::vector<SharedPortContext*> contexts_;
    std::vector<SOCKET> sockets_;
};

TEST_F(Handlers, RegistryDatagrams) {
    SharedPortContext* c = BindStopped();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->isOwner, 1);
    // Starting from an empty list, each case below can state the complete list it expects.
    ASSERT_TRUE(Members(c).empty());

    // Members' data ports must be held by a socket of this user: three of them.
    Udp d0, d1, d2;
    ASSERT_TRUE(d0.bind("0.0.0.0", 0) && d1.bind("0.0.0.0", 0) && d2.bind("0.0.0.0", 0));
    const uint16_t p0 = d0.port(), p1 = d1.port(), p2 = d2.port();
    uint16_t nobody = 0;
    {
        // Bound and given up again when the scope ends, which leaves a valid port number that no
        // socket holds.
        Udp gone;
        ASSERT_TRUE(gone.bind("127.0.0.1", 0));
        nobody = gone.port();
    }

    const std::string reg = RegistrationBytes(2, "127.0.0.1", 1000, p0);
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<Entry> after;  // head first
    };
    const Case cases[] = {
        {"9 bytes", reg.substr(0, 9), {}},
        {"11 bytes", reg + '\0', {}},
        {"data port held by no socket", RegistrationBytes(2, "127.0.0.1", 1000, nobody), {}},
        {"register", reg, {{"127.0.0.1", 1000, p0}}},
        {"same again", reg, {{"127.0.0.1", 1000, p0}}},
        {"same control port",
         RegistrationBytes(2, "127.0.0.1", 1000, p1),
         {{"127.0.0.1", 1000, p0}}},
        {"same data port", RegistrationBytes(2, "127.0.0.1", 1999, p0), {{"127.0.0.1", 1000, p0}}},
        {"new member goes to the head",
         RegistrationBytes(2, "127.0.0.1", 1001, p1),
         {{"127.0.0.1", 1001, p1}, {"127.0.0.1", 1000, p0}}},
        {"other loopback address, same ports",
         RegistrationBytes(2, "127.0.0.2", 1000, p0),
         {{"127.0.0.2", 1000, p0}, {"127.0.0.1", 1001, p1}, {"127.0.0.1", 1000, p0}}},
        {"member elsewhere is refused",
         RegistrationBytes(2, "10.1.2.3", 1002, p2),
         {{"127.0.0.2", 1000, p0}, {"127.0.0.1", 1001, p1}, {"127.0.0.1", 1000, p0}}},
        {"unknown unregistration",
         RegistrationBytes(3, "127.0.0.1", 5000, 6000),
         {{"127.0.0.2", 1000, p0}, {"127.0.0.1", 1001, p1}, {"127.0.0.1", 1000, p0}}},
        {"other code",
         RegistrationBytes(7, "127.0.0.1", 3000, p2),
         {{"127.0.0.2", 1000, p0}, {"127.0.0.1", 1001, p1}, {"127.0.0.1", 1000, p0}}},
        {"unregister by control port",
         RegistrationBytes(3, "127.0.0.1", 1001, 9999),
         {{"127.0.0.2", 1000, p0}, {"127.0.0.1", 1000, p0}}},
        {"unregister by data port",
         RegistrationBytes(3, "127.0.0.1", 9999, p0),
         {{"127.0.0.2", 1000, p0}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(peer_.sendTo("127.0.0.1", registry(), k.bytes));
        // The result is 1 for refused datagrams as well; whether one was accepted shows only in
        // the list.
        EXPECT_EQ(qvt::HandleRegistryDatagram(c), 1);
        EXPECT_EQ(Members(c), k.after);
    }
    // An empty datagram and an empty queue both count as nothing read.
    ASSERT_TRUE(peer_.sendTo("127.0.0.1", registry(), "", 0));
    // This call consumes the empty datagram; the next one finds the queue empty.
    EXPECT_EQ(qvt::HandleRegistryDatagram(c), 0);
    EXPECT_EQ(qvt::HandleRegistryDatagram(c), 0);
}

// The list is capped; once full, registrations are read and refused.
TEST_F(Handlers, MemberListIsCapped) {
    SharedPortContext* c = BindStopped();
    ASSERT_TRUE(c);
    Udp data;
    ASSERT_TRUE(data.bind("0.0.0.0", 0));
    // Entries that differ in address only: one data socket on 0.0.0.0 serves them all.
    const int cap = qvt::kMaxSharedPortMembers;
    // Three more than fit, so the refusal is seen to hold repeatedly while each datagram is still
    // taken off the queue.
    for (int i = 0; i < cap + 3; ++i) {
        const std::string address =
            "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        ASSERT_TRUE(peer_.sendTo("127.0.0.1", registry(),
                                 RegistrationBytes(2, address.c_str(), 1000, data.port())));
        ASSERT_EQ(qvt::HandleRegistryDatagram(c), 1);
    }
    EXPECT_EQ(Members(c).size(), static_cast<size_t>(cap));
    // The counter must agree with the length of the list itself.
    EXPECT_EQ(c->memberCount, cap);
}

TEST_F(Handlers, ForwardingSendsOneCopyPerMember) {
    SharedPortContext* c = BindStopped();
    ASSERT_TRUE(c);
    Udp m1, m2;
    ASSERT_TRUE(m1.bind("127.0.0.1", 0));
    ASSERT_TRUE(m2.bind("127.0.0.1", 0));
    // m1 registers twice. The repeat must not add an entry, or m1 would get two copies of each
    // datagram.
    for (const Udp* m : {&m1, &m2, &m1}) {
        ASSERT_TRUE(peer_.sendTo("127.0.0.1", registry(),
                                 RegistrationBytes(2, "127.0.0.1", m->port(), m->port())));
        ASSERT_EQ(qvt::HandleRegistryDatagram(c), 1);
    }
    ASSERT_EQ(Members(c).size(), 2u);

    EXPECT_EQ(qvt::ForwardSharedDatagram(c), 0);  // nothing waiting
    ASSERT_TRUE(peer_.sendTo("127.0.0.1", port_, "payload"));
    ASSERT_EQ(qvt::ForwardSharedDatagram(c), 1);
    // Members get a header naming the original sender in front of the payload, since the source
    // address of the copy is the owner's.
    const std::string expect = ForwardedBytes("127.0.0.1", peer_.port(), "payload");
    for (const Udp* m : {&m1, &m2}) {
        char buf[4096];
        sockaddr_in from{};
        ASSERT_EQ(m->recv(buf, sizeof buf, 1000, &from), static_cast<int>(expect.size()));
        EXPECT_EQ(std::string(buf, expect.size()), expect);
        // Copies leave from the owner's fan-out socket.
        EXPECT_EQ(ntohs(from.sin_port), LocalPort(c->fanoutSocket));
        EXPECT_EQ(m->recv(buf, sizeof buf, 100), -1);  // exactly one copy
    }
}

TEST_F(Handlers, OwnerLeavingNoticeMakesAnUnlinkedMemberTakeOver) {
    SOCKET s = NewDataSocket();
    sockets_.push_back(s);
    // Bound without the helper because its thread has to keep running. It is not listed in
    // contexts_, as the test unbinds it itself.
    SharedPortContext* owner = nullptr;
    ASSERT_EQ(QVT_BindToSharedPort(s, port_, nullptr, &owner), 0);
    SharedPortContext* m = BindStopped();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->isOwner, 0);
    // 0 stands for a socket that is not held: a member has neither of the owner's two sockets.
    EXPECT_EQ(m->sharedSocket, 0u);
    EXPECT_EQ(m->registrySocket, 0u);
    ASSERT_GE(m->ownerLink, 0);

    const uint16_t control = ntohs(m->controlPort);
    const char notice = 1;
    // A linked member leaves it to the link: the notice changes nothing.
    ASSERT_TRUE(peer_.sendTo("127.0.0.1", control, &notice, 1));
    EXPECT_EQ(qvt::HandleControlDatagram(m), 1);
    EXPECT_EQ(m->isOwner, 0);
    EXPECT_GE(m->ownerLink, 0);

    // As a member of an owner that speaks only the wire formats would be.
    qvt::localpeer::linkClose(m->ownerLink);
    // A negative value means no link. Left as it was, the context would still count as linked and
    // would refer to a closed descriptor.
    m->ownerLink = -1;
    // Anything but the single byte 1 is read and ignored.
    for (const std::string& other :
         {std::string("x"), std::string("\x01\x01"), std::string("\x02"), std::string(1, '\0')}) {
        ASSERT_TRUE(peer_.sendTo("127.0.0.1", control, other));
        EXPECT_EQ(qvt::HandleControlDatagram(m), 1);
        EXPECT_EQ(m->isOwner, 0);
    }
    // The queue is empty, so each datagram above was used up by one call and none can be mistaken
    // for the notice that follows.
    EXPECT_EQ(qvt::HandleControlDatagram(m), 0);

    // Once the port is free, a notice from a socket of this user makes the member take it.
    ASSERT_TRUE(Settle(peer_, port_, {owner}));
    // The port has to be free before the handler runs, because the member takes it over within
    // that single call.
    ASSERT_EQ(QVT_UnbindFromSharedPort(owner), 0);
    ASSERT_TRUE(peer_.sendTo("127.0.0.1", control, &notice, 1));
    ASSERT_EQ(qvt::HandleControlDatagram(m), 1);
    EXPECT_EQ(m->isOwner, 1);
    EXPECT_NE(m->sharedSocket, 0u);
    EXPECT_NE(m->registrySocket, 0u);
    // It registered with itself.
    ASSERT_EQ(qvt::HandleRegistryDatagram(m), 1);
    // The control port is the one noted before the takeover: changing roles keeps it, and the new
    // owner lists itself under it.
    EXPECT_EQ(Members(m), (std::vector<Entry>{{"127.0.0.1", control, ntohs(m->dataPort)}}));
}

TEST(SharedPortGroup, MembershipOperations) {
    qvt::testing::StartedLibrary lib;
    ASSERT_EQ(lib.startResult(), 0);
    SOCKET s = NewDataSocket();
    EXPECT_EQ(qvt::SetGroupMembership(s, "239.1.2.3", 2), -1);
    EXPECT_EQ(qvt::SetGroupMembership(s, "239.1.2.3", -1), -1);
    EXPECT_EQ(qvt::SetGroupMembership(s, nullptr, 0), -1);
    QVT_closesocket(s);
}

}  // namespace
