// Sources other than this host's loopback, and multicast, inside test
// namespaces: nothing here reaches this machine's own network.
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include "platform/local_peer.h"
#include "sharedport_helpers.h"
#include "support/fixture.h"
#include "support/netns.h"

namespace {

using namespace sptest;
using qvt::testing::EnterNamespace;

// In a fresh namespace every port is free.
constexpr uint16_t kPort = 40000;
// Runs shared port contexts inside fresh network namespaces and checks how they treat datagrams by
// where those came from. Each test enters a namespace before it creates sockets, because a socket
// belongs to the namespace its thread was in at that moment; traffic from the other end of a link
// is sent by a separate thread that enters the device's namespace. Genuine loopback traffic is
// used alongside the foreign kind, to show that what was ignored would otherwise have worked.
// LinkForger builds IPv4 packets by hand to give them a loopback source on a real link.
constexpr uint16_t kRegistryPort = kPort + 10000;

// Has no sender of its own: tests create theirs after entering a namespace, since one made in the
// fixture would belong to the wrong one.
class SharedPortNamespaces : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping leaves SetUp at once and the test body is not run. TearDown still is, with both
        // lists empty.
        if (!qvt::testing::NamespacesAvailable()) GTEST_SKIP() << "needs root and ip";
        ASSERT_EQ(lib_.startResult(), 0);
    }
    void TearDown() override {
        // The test's local objects, its namespace guards among them, are gone by now. The sockets
        // still work, as they stay tied to the namespace they were created in.
        for (SharedPortContext* c : contexts_) QVT_UnbindFromSharedPort(c);
        for (SOCKET s : sockets_) QVT_closesocket(s);
    }
    // Call it with the intended namespace entered, because the new data socket is created in the
    // current one. The result is null if the bind failed.
    SharedPortContext* Bind(uint16_t port, const char* group = nullptr) {
        SOCKET s = NewDataSocket();
        sockets_.push_back(s);
        SharedPortContext* c = nullptr;
        EXPECT_EQ(QVT_BindToSharedPort(s, port, group, &c), 0);
        if (c) contexts_.push_back(c);
        return c;
    }
    void Unbind(SharedPortContext* c) {
        // Removed first, so that TearDown does not unbind it again.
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
    // Namespaces are entered per thread, so the test thread stays on the host. A failure in here
    // simply returns and leaves devicePort 0, which is checked after the join; the join also makes
    // reading it free of a race.
    std::thread device([&] {
        EnterNamespace inDevice(pair.device);
        if (!inDevice.ok()) return;
        Udp u;
        if (!u.bind(pair.deviceAddr.c_str(), 0)) return;
        devicePort = u.port();
        // Goes directly to the data port and past the owner. It is sent before the datagram that
        // has to be forwarded, and the reads below expect this order.
        u.sendTo(pair.hostAddr.c_str(), dataPort, forged);
        u.sendTo(pair.hostAddr.c_str(), kPort, "to-the-shared-port");
    });
    device.join();
    ASSERT_NE(devicePort, 0);

    Received r = RecvShared(c);
    // The size includes the forged header: nothing was stripped, and the address reported is the
    // real source.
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
    // With both threads stopped, the datagrams below wait for the handler calls, and roles and
    // lists change only there.
    StopReceiver(owner);
    StopReceiver(member);
    ASSERT_EQ(owner->isOwner, 1);
    ASSERT_EQ(member->isOwner, 0);

    Udp data;
    ASSERT_TRUE(data.bind("0.0.0.0", 0));
    // The data port is held by a real socket, as a registration requires, so the source address is
    // all that can get it refused.
    const std::string reg = RegistrationBytes(2, "127.0.0.1", 1000, data.port());
    ASSERT_TRUE(foreign.sendTo("127.0.0.1", kRegistryPort, reg));
    EXPECT_EQ(qvt::HandleRegistryDatagram(owner), 1);
    EXPECT_EQ(owner->members, nullptr);
    // The same bytes from loopback are accepted, which shows that the first refusal was about the
    // source.
    ASSERT_TRUE(local.sendTo("127.0.0.1", kRegistryPort, reg));
    EXPECT_EQ(qvt::HandleRegistryDatagram(owner), 1);
    ASSERT_NE(owner->members, nullptr);
    // Nor does an unregistration from elsewhere remove anyone.
    ASSERT_TRUE(foreign.sendTo("127.0.0.1", kRegistryPort,
                               RegistrationBytes(3, "127.0.0.1", 1000, data.port())));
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
    // The port is already free at this point, so a member that listened to this notice would
    // become owner at once.
    ASSERT_TRUE(foreign.sendTo("127.0.0.1", control, &notice, 1));
    EXPECT_EQ(qvt::HandleControlDatagram(member), 1);
    EXPECT_EQ(member->isOwner, 0);
    // The same byte from loopback triggers the takeover, so nothing else had been standing in the
    // way.
    ASSERT_TRUE(local.sendTo("127.0.0.1", control, &notice, 1));
    EXPECT_EQ(qvt::HandleControlDatagram(member), 1);
    EXPECT_EQ(member->isOwner, 1);
}

// Frames put on the device's end of the link by hand: IPv4 datagrams with a
// loopback source, which the host accepts once route_localnet is set there.
class LinkForger {
public:
    // Reads the hardware address of the host's interface and relaxes that namespace's routing
    // checks. The pair is kept by reference and has to outlive this object. A failure shows in
    // ok(), which must be checked before sending.
    LinkForger(const qvt::testing::VethPair& pair) : pair_(pair) {
        {
            EnterNamespace inHost(pair.host);
            int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            ifreq ifr{};
            // The structure is zeroed and at most IFNAMSIZ - 1 characters are copied, so the name
            // stays terminated.
            std::strncpy(ifr.ifr_name, pair.hostIf.c_str(), IFNAMSIZ - 1);
            ok_ = inHost.ok() && ::ioctl(fd, SIOCGIFHWADDR, &ifr) == 0;
            std::memcpy(hostMac_, ifr.ifr_hwaddr.sa_data, 6);
            ::close(fd);
        }
        // Runs the commands only if the address was read. Reverse path filtering is turned off
        // both for "all" and for the interface, because Linux applies the higher of the two
        // values; left on, it would drop a loopback source arriving on a link.
        ok_ =
            ok_ &&
            pair.host.exec(
                {"sysctl", "-qw", "net.ipv4.conf." + pair.hostIf + ".route_localnet=1"}) == 0 &&
            pair.host.exec({"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0"}) == 0 &&
            pair.host.exec({"sysctl", "-qw", "net.ipv4.conf." + pair.hostIf + ".rp_filter=0"}) == 0;
    }
    bool ok() const { return ok_; }

    // Sends each datagram (to 127.0.0.1:port, from 127.0.0.2:sourcePort) out
    // of the device's interface.
    void send(const std::vector<std::pair<uint16_t, std::string>>& datagrams,
              uint16_t sourcePort = 40001) const {
        // A thread of its own, so that the caller keeps its namespace. It is joined before
        // returning: the references it captured stay valid, and the frames have been handed over
        // by then.
        std::thread device([&] {
            EnterNamespace inDevice(pair_.device);
            if (!inDevice.ok()) return;
            // With SOCK_DGRAM the kernel adds the Ethernet header from the address in to, so the
            // bytes given start at the IP header.
            const int fd = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
            sockaddr_ll to{};
            to.sll_family = AF_PACKET;
            to.sll_protocol = htons(ETH_P_IP);
            // Looked up after entering the namespace, because interface numbers belong to one
            // namespace.
            to.sll_ifindex = static_cast<int>(::if_nametoindex(pair_.deviceIf.c_str()));
            to.sll_halen = 6;
            // A packet socket does no address resolution, so the host's hardware address has to be
            // supplied.
            std::memcpy(to.sll_addr, hostMac_, 6);
            for (const auto& [port, bytes] : datagrams) {
                const std::string frame = Packet(sourcePort, port, bytes);
                ::sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to);
            }
            ::close(fd);
        });
        device.join();
    }

private:
    // Puts 20 bytes of IPv4 header and 8 of UDP header before the payload. For the 7 bytes of
    // "through" the total length is 35 and the UDP length 15.
    static std::string Packet(uint16_t sourcePort, uint16_t port, const std::string& payload) {
        std::string p(28, '\0');
        const uint16_t total = htons(static_cast<uint16_t>(28 + payload.size()));
        // IP version 4 with a header of 5 words of 4 bytes, which makes the 20 bytes summed below.
        p[0] = 0x45;
        std::memcpy(&p[2], &total, 2);
        p[6] = 0x40;  // don't fragment
        p[8] = 64;
        p[9] = IPPROTO_UDP;
        const uint32_t src = htonl(0x7F000002u), dst = htonl(0x7F000001u);
        std::memcpy(&p[12], &src, 4);
        std::memcpy(&p[16], &dst, 4);
        // The header checksum adds the ten 16-bit words, so the other IP fields have to be in
        // place and the checksum field still 0. Carries are folded back in until none is left:
        // 0x1A2B3 becomes 0xA2B3 + 1 = 0xA2B4. The complement of that is stored.
        uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2)
            sum += static_cast<uint32_t>(static_cast<unsigned char>(p[i]) << 8 |
                                         static_cast<unsigned char>(p[i + 1]));
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        const uint16_t check = htons(static_cast<uint16_t>(~sum));
        std::memcpy(&p[10], &check, 2);
        const uint16_t sp = htons(sourcePort), dp = htons(port);
        const uint16_t udpLen = htons(static_cast<uint16_t>(8 + payload.size()));
        std::memcpy(&p[20], &sp, 2);
        std::memcpy(&p[22], &dp, 2);
        std::memcpy(&p[24], &udpLen, 2);  // checksum 0: none, as IPv4 allows
        return p + payload;
    }

    // A reference and not a copy: the pair must live as long as this object.
    const qvt::testing::VethPair& pair_;
    unsigned char hostMac_[6] = {};
    bool ok_ = false;
};

// Everything the coordination hears, forged with a loopback source on the
// link: it arrives (a plain socket proves it), and changes nothing.
TEST_F(SharedPortNamespaces, ForgedLoopbackSourcesFromTheLinkChangeNothing) {
    qvt::testing::VethPair pair;
    ASSERT_TRUE(pair.ok);
    LinkForger forger(pair);
    ASSERT_TRUE(forger.ok());
    EnterNamespace inHost(pair.host);
    ASSERT_TRUE(inHost.ok());

    Udp witness, sender;
    ASSERT_TRUE(witness.bind("127.0.0.1", 0));
    ASSERT_TRUE(sender.bind("127.0.0.1", 0));
    // Shows first that forged frames reach an ordinary socket. Without this, a test expecting no
    // effect would pass on a link that drops them.
    forger.send({{witness.port(), "through"}});
    char buf[4096];
    sockaddr_in from{};
    ASSERT_EQ(witness.recv(buf, sizeof buf, 1000, &from), 7) << "forged frames do not arrive";
    ASSERT_EQ(Dotted(from.sin_addr.s_addr), "127.0.0.2");

    SharedPortContext* owner = Bind(kPort);
    SharedPortContext* member = Bind(kPort);
    ASSERT_TRUE(owner && member);
    // Both contexts are receiving before anything is forged, so a later loss can be put down to
    // the forged traffic.
    ASSERT_TRUE(Settle(sender, kPort, {owner, member}));

    const std::string forged = ForwardedBytes("8.8.8.8", 53, "FORGED");
    // Each entry would leave a trace if it were obeyed: a registration brings the witness copies
    // of the stream, an unregistration cuts a context off from it, and the notice is checked
    // through isOwner.
    std::vector<std::pair<uint16_t, std::string>> all = {
        {kRegistryPort, RegistrationBytes(2, "127.0.0.1", witness.port(), witness.port())},
        {kRegistryPort, RegistrationBytes(2, "127.0.0.2", witness.port(), witness.port())},
        {kRegistryPort,
         RegistrationBytes(3, "127.0.0.1", ntohs(owner->controlPort), ntohs(owner->dataPort))},
        {kRegistryPort,
         RegistrationBytes(3, "127.0.0.1", ntohs(member->controlPort), ntohs(member->dataPort))},
        {ntohs(member->controlPort), std::string(1, '\x01')},
        {ntohs(member->dataPort), forged},
    };
    // From the port of a socket of this user that listens on every address,
    // so that only where the datagrams came in tells them apart.
    const uint16_t trustedPort = ntohs(member->dataPort);
    forger.send(all, trustedPort);
    // The forged data datagram reaches the application as an ordinary one: header included, and
    // with the source it really had instead of 8.8.8.8.
    Received r = RecvShared(member);
    EXPECT_EQ(r.data, forged) << "a forged header must come whole";
    EXPECT_EQ(Dotted(r.from.sin_addr.s_addr), "127.0.0.2");

    // A flood of registrations meanwhile: forwarding goes on at its pace.
    std::vector<std::pair<uint16_t, std::string>> flood;
    // The ports run from 1024 to 21023, all within 16 bits and all different, so no entry repeats
    // an earlier one.
    for (int i = 0; i < 20000; ++i)
        flood.emplace_back(kRegistryPort,
                           RegistrationBytes(2, "127.0.0.1", static_cast<uint16_t>(1024 + i),
                                             static_cast<uint16_t>(1024 + i)));
    constexpr int kStream = 2000;
    int got[2] = {0, 0};
    std::vector<std::thread> readers;
    SharedPortContext* both[2] = {owner, member};
    for (int k = 0; k < 2; ++k) {
        // k is captured by value because the loop changes it. Each thread counts in its own
        // element, and the totals are read after the joins, so no lock is needed.
        readers.emplace_back([&, k] {
            for (int i = 0; i < kStream; ++i) {
                Received x = RecvShared(both[k], 4096, 2000);
                // Stops at the first datagram that is missing or out of order, so a full count
                // means the whole stream came complete and in sequence.
                if (x.data != "stream-" + std::to_string(i)) break;
                ++got[k];
            }
        });
    }
    // Runs beside the stream, so that the owner has registrations to refuse while it forwards.
    std::thread flooder([&] { forger.send(flood, trustedPort); });
    for (int sent = 0; sent < kStream; ++sent) {
        ASSERT_TRUE(sender.sendTo("127.0.0.1", kPort, "stream-" + std::to_string(sent)));
        // Pauses after each 20 datagrams, at 19, 39 and so on, so that the receive queues are not
        // overrun by the sender itself.
        if (sent % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    flooder.join();
    for (auto& t : readers) t.join();
    EXPECT_EQ(got[0], kStream) << "owner";
    EXPECT_EQ(got[1], kStream) << "member";
    // Any accepted registration of the witness's port would have brought it copies of the stream,
    // so silence here covers them all.
    EXPECT_EQ(witness.recv(buf, sizeof buf, 100), -1) << "a forged registration was taken";
    EXPECT_EQ(member->isOwner, 0);
    EXPECT_EQ(owner->isOwner, 1);
}

TEST_F(SharedPortNamespaces, GroupMembershipBringsMulticastDatagrams) {
    qvt::testing::NetNamespace ns;
    ASSERT_TRUE(ns.ok());
    // The loopback interface of a new namespace is not set up for multicast, so it needs both the
    // flag and a route for the group range.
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
    // Shows that ordinary datagrams get through, so the silence that follows is due to the missing
    // group.
    ASSERT_TRUE(Settle(sender, kPort, {plain}));
    ASSERT_TRUE(sender.sendTo(group, kPort, "to-the-group"));
    // -2 is the result when nothing has arrived within the 300 ms.
    EXPECT_EQ(RecvShared(plain, 4096, 300).result, -2);
    // Gone before the next bind, so that the context with the group takes the shared port itself
    // and does not join this one as a member.
    Unbind(plain);

    SharedPortContext* c = Bind(kPort, group);
    ASSERT_TRUE(c);
    ASSERT_TRUE(Settle(sender, kPort, {c}));
    ASSERT_TRUE(sender.sendTo(group, kPort, "to-the-group"));
    Received r = RecvShared(c);
    EXPECT_EQ(r.data, "to-the-group");
    // Multicast datagrams are forwarded like others and still name the original sender.
    EXPECT_EQ(ntohs(r.from.sin_port), sender.port());
}

}  // namespace
