// Sources other than this host's loopback, and multicast, inside test
// namespaces: nothing here reaches this machine's own network.
#include <gtest/gtest.h>

#include "platform/local_peer.h"
#include "sharedport_helpers.h"
#include "support/fixture.h"
#include "support/netns.h"

namespace {

using namespace sptest;
using qvt::testing::EnterNamespace;

// In a fresh namespace every port is free.
constexpr uint16_t kPort = 40000;
constexpr uint16_t kRegistryPort = kPort + 10000;

class SharedPortNamespaces : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qvt::testing::NamespacesAvailable()) GTEST_SKIP() << "needs root and ip";
        ASSERT_EQ(lib_.startResult(), 0);
    }
    void TearDown() override {
        for (SharedPortContext* c : contexts_) QVT_UnbindFromSharedPort(c);
        for (SOCKET s : sockets_) QVT_closesocket(s);
    }
    SharedPortContext* Bind(uint16_t port, const char* group = nullptr) {
        SOCKET s = NewDataSocket();
        sockets_.push_back(s);
        SharedPortContext* c = nullptr;
        EXPECT_EQ(QVT_BindToSharedPort(s, port, group, &c), 0);
        if (c) contexts_.push_back(c);
        return c;
    }
    void Unbind(SharedPortContext* c) {
        std::erase(contexts_, c);
        EXPECT_EQ(QVT_UnbindFromSharedPort(c), 0);
    }

    qvt::testing::StartedLibrary lib_;
    std::vector<SharedPortContext*> contexts_;
    std::vector<SOCKET> sockets_;
};

TEST_F(SharedPortNamespaces, ForgedHeaderFromADeviceIsDeliveredWhole) {
    qvt::testing::VethPair pair;
    ASSERT_TRUE(pair.ok);
    EnterNamespace inHost(pair.host);
    ASSERT_TRUE(inHost.ok());
    SharedPortContext* c = Bind(kPort);
    ASSERT_TRUE(c);
    Udp local;
    ASSERT_TRUE(local.bind("127.0.0.1", 0));
    ASSERT_TRUE(Settle(local, kPort, {c}));

    const uint16_t dataPort = ntohs(c->dataPort);
    const std::string forged = ForwardedBytes("127.0.0.1", 9, "forged");
    uint16_t devicePort = 0;
    std::thread device([&] {
        EnterNamespace inDevice(pair.device);
        if (!inDevice.ok()) return;
        Udp u;
        if (!u.bind(pair.deviceAddr.c_str(), 0)) return;
        devicePort = u.port();
        u.sendTo(pair.hostAddr.c_str(), dataPort, forged);
        u.sendTo(pair.hostAddr.c_str(), kPort, "to-the-shared-port");
    });
    device.join();
    ASSERT_NE(devicePort, 0);

    Received r = RecvShared(c);
    ASSERT_EQ(r.result, static_cast<int>(forged.size()));
    EXPECT_EQ(r.data, forged);
    EXPECT_EQ(Dotted(r.from.sin_addr.s_addr), pair.deviceAddr);
    EXPECT_EQ(ntohs(r.from.sin_port), devicePort);
    // What the device sent to the shared port arrives forwarded, naming the device.
    r = RecvShared(c);
    EXPECT_EQ(r.data, "to-the-shared-port");
    EXPECT_EQ(Dotted(r.from.sin_addr.s_addr), pair.deviceAddr);
    EXPECT_EQ(ntohs(r.from.sin_port), devicePort);
}

TEST_F(SharedPortNamespaces, RegistrationAndNoticeOnlyFromLoopback) {
    qvt::testing::VethPair pair;
    ASSERT_TRUE(pair.ok);
    EnterNamespace inHost(pair.host);
    ASSERT_TRUE(inHost.ok());
    // A socket of this host on its network address: not a loopback source.
    Udp foreign, local;
    ASSERT_TRUE(foreign.bind(pair.hostAddr.c_str(), 0));
    ASSERT_TRUE(local.bind("127.0.0.1", 0));

    SharedPortContext* owner = Bind(kPort);
    SharedPortContext* member = Bind(kPort);
    ASSERT_TRUE(owner && member);
    StopReceiver(owner);
    StopReceiver(member);
    ASSERT_EQ(owner->isOwner, 1);
    ASSERT_EQ(member->isOwner, 0);

    Udp data;
    ASSERT_TRUE(data.bind("0.0.0.0", 0));
    const std::string reg = RegistrationBytes(2, "127.0.0.1", 1000, data.port());
    ASSERT_TRUE(foreign.sendTo("127.0.0.1", kRegistryPort, reg));
    EXPECT_EQ(qvt::HandleRegistryDatagram(owner), 1);
    EXPECT_EQ(owner->members, nullptr);
    ASSERT_TRUE(local.sendTo("127.0.0.1", kRegistryPort, reg));
    EXPECT_EQ(qvt::HandleRegistryDatagram(owner), 1);
    ASSERT_NE(owner->members, nullptr);
    // Nor does an unregistration from elsewhere remove anyone.
    ASSERT_TRUE(
        foreign.sendTo("127.0.0.1", kRegistryPort, RegistrationBytes(3, "127.0.0.1", 1000, data.port())));
    EXPECT_EQ(qvt::HandleRegistryDatagram(owner), 1);
    EXPECT_NE(owner->members, nullptr);

    // The owner leaves without notices (its list holds only the entry above),
    // so the port is free and only a notice decides whether the member takes it.
    qvt::ReleaseMembers(owner);
    // As a member of an owner that speaks only the wire formats: no link.
    qvt::localpeer::linkClose(member->ownerLink);
    member->ownerLink = -1;
    Unbind(owner);
    const char notice = 1;
    const uint16_t control = ntohs(member->controlPort);
    ASSERT_TRUE(foreign.sendTo("127.0.0.1", control, &notice, 1));
    EXPECT_EQ(qvt::HandleControlDatagram(member), 1);
    EXPECT_EQ(member->isOwner, 0);
    ASSERT_TRUE(local.sendTo("127.0.0.1", control, &notice, 1));
    EXPECT_EQ(qvt::HandleControlDatagram(member), 1);
    EXPECT_EQ(member->isOwner, 1);
}

TEST_F(SharedPortNamespaces, GroupMembershipBringsMulticastDatagrams) {
    qvt::testing::NetNamespace ns;
    ASSERT_TRUE(ns.ok());
    ASSERT_EQ(ns.ip({"link", "set", "lo", "multicast", "on"}), 0);
    ASSERT_EQ(ns.ip({"route", "add", "224.0.0.0/4", "dev", "lo"}), 0);
    EnterNamespace inside(ns);
    ASSERT_TRUE(inside.ok());
    const char* group = "239.77.1.2";
    Udp sender;
    ASSERT_TRUE(sender.bind("127.0.0.1", 0));

    // Without the group the datagram sent to it does not arrive.
    SharedPortContext* plain = Bind(kPort);
    ASSERT_TRUE(plain);
    ASSERT_TRUE(Settle(sender, kPort, {plain}));
    ASSERT_TRUE(sender.sendTo(group, kPort, "to-the-group"));
    EXPECT_EQ(RecvShared(plain, 4096, 300).result, -2);
    Unbind(plain);

    SharedPortContext* c = Bind(kPort, group);
    ASSERT_TRUE(c);
    ASSERT_TRUE(Settle(sender, kPort, {c}));
    ASSERT_TRUE(sender.sendTo(group, kPort, "to-the-group"));
    Received r = RecvShared(c);
    EXPECT_EQ(r.data, "to-the-group");
    EXPECT_EQ(ntohs(r.from.sin_port), sender.port());
}

}  // namespace
