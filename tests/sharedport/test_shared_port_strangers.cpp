// Another user on the same host (uid 65534, in a forked child) holding the
// ports or sending every kind of coordination datagram from loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>

#include "sharedport_helpers.h"
#include "support/fixture.h"

namespace {

using namespace sptest;

constexpr uid_t kNobody = 65534;

struct Datagram {
    uint16_t port;  // host order, on 127.0.0.1
    std::string bytes;
};

// A child of another user with one UDP socket bound to dotted:port. It sends
// the plan, then `flood` registrations of made-up members to floodPort,
// when told to; it lives until destroyed.
class Stranger {
public:
    Stranger(const char* dotted, uint16_t port, std::vector<Datagram> plan = {}, int flood = 0,
             uint16_t floodPort = 0)
        : plan_(std::move(plan)) {
        int up[2], down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0) return;
        const sockaddr_in at = Inet(dotted, port);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only plain system calls from here: the parent has threads.
            ::close(up[0]);
            ::close(down[1]);
            char status = 'x';
            int fd = -1;
            if (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
                fd = ::socket(AF_INET, SOCK_DGRAM, 0);
                if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0)
                    status = 'r';
            }
            ::write(up[1], &status, 1);
            char go;
            if (status == 'r' && ::read(down[0], &go, 1) == 1) {
                for (const Datagram& d : plan_) {
                    sockaddr_in to = Inet("127.0.0.1", d.port);
                    ::sendto(fd, d.bytes.data(), d.bytes.size(), 0,
                             reinterpret_cast<sockaddr*>(&to), sizeof to);
                }
                sockaddr_in to = Inet("127.0.0.1", floodPort);
                for (int i = 0; i < flood; ++i) {
                    unsigned char r[10] = {2, 127, 0, 0, 1, 0};
                    const uint16_t control = htons(static_cast<uint16_t>(1024 + i % 60000));
                    const uint16_t data = htons(static_cast<uint16_t>(1024 + (i * 7) % 60000));
                    std::memcpy(r + 6, &control, 2);
                    std::memcpy(r + 8, &data, 2);
                    ::sendto(fd, r, sizeof r, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                }
                status = 'd';
                ::write(up[1], &status, 1);
            }
            ::read(down[0], &go, 1);  // until the parent lets go
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        fromChild_ = up[0];
        toChild_ = down[1];
        char status = 0;
        ready_ = pid_ > 0 && ::read(fromChild_, &status, 1) == 1 && status == 'r';
    }
    ~Stranger() {
        if (toChild_ >= 0) ::close(toChild_);
        if (fromChild_ >= 0) ::close(fromChild_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Stranger(const Stranger&) = delete;
    Stranger& operator=(const Stranger&) = delete;

    bool ready() const { return ready_; }
    // Sends the plan and the flood; true once the child has.
    bool go() {
        const char g = 'g';
        char status = 0;
        return ::write(toChild_, &g, 1) == 1 && ::read(fromChild_, &status, 1) == 1 &&
               status == 'd';
    }

private:
    std::vector<Datagram> plan_;
    pid_t pid_ = -1;
    int toChild_ = -1, fromChild_ = -1;
    bool ready_ = false;
};

class SharedPortStrangers : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
        ASSERT_EQ(lib_.startResult(), 0);
        port_ = PickSharedPort();
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        for (SharedPortContext* c : contexts_) QVT_UnbindFromSharedPort(c);
        for (SOCKET s : sockets_) QVT_closesocket(s);
    }
    // The bind's result and, when it failed, its error code.
    int bind(SharedPortContext** c) {
        SOCKET s = NewDataSocket();
        sockets_.push_back(s);
        *c = nullptr;
        if (QVT_BindToSharedPort(s, port_, nullptr, c) != 0) return QVT_getlasterror();
        contexts_.push_back(*c);
        return 0;
    }

    qvt::testing::StartedLibrary lib_;
    uint16_t port_ = 0;
    std::vector<SharedPortContext*> contexts_;
    std::vector<SOCKET> sockets_;
};

TEST_F(SharedPortStrangers, AStrangersPortIsNeverJoined) {
    struct Case {
        const char* what;
        const char* dotted;
        int offset;  // from the shared port
    };
    const Case cases[] = {
        {"registry port on loopback", "127.0.0.1", 10000},
        {"registry port on every address", "0.0.0.0", 10000},
        {"shared port", "0.0.0.0", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Stranger stranger(k.dotted, static_cast<uint16_t>(port_ + k.offset));
        ASSERT_TRUE(stranger.ready());
        const auto start = std::chrono::steady_clock::now();
        SharedPortContext* c = nullptr;
        EXPECT_EQ(bind(&c), WSAEACCES);
        EXPECT_EQ(c, nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    }
    // With the stranger gone the port is ours again.
    SharedPortContext* c = nullptr;
    ASSERT_EQ(bind(&c), 0);
    EXPECT_EQ(c->isOwner, 1);
}

// A plain socket of this user on either port shares nothing: the bind says so.
TEST_F(SharedPortStrangers, APlainSocketOnEitherPortFailsTheBind) {
    for (int offset : {0, 10000}) {
        SCOPED_TRACE(offset);
        Udp plain;
        ASSERT_TRUE(
            plain.bind(offset ? "127.0.0.1" : "0.0.0.0", static_cast<uint16_t>(port_ + offset)));
        SharedPortContext* c = nullptr;
        EXPECT_EQ(bind(&c), WSAEADDRINUSE);
    }
}

TEST_F(SharedPortStrangers, ForgeriesFromAnotherUserChangeNothing) {
    SharedPortContext* owner = nullptr;
    SharedPortContext* member = nullptr;
    ASSERT_EQ(bind(&owner), 0);
    ASSERT_EQ(bind(&member), 0);
    ASSERT_EQ(owner->isOwner, 1);
    Udp sender, witness;
    ASSERT_TRUE(sender.bind("127.0.0.1", 0));
    ASSERT_TRUE(witness.bind("127.0.0.1", 0));
    ASSERT_TRUE(Settle(sender, port_, {owner, member}));

    const uint16_t registry = static_cast<uint16_t>(port_ + 10000);
    const std::string forged = ForwardedBytes("8.8.8.8", 53, "FORGED");
    std::vector<Datagram> plan = {
        // A witness that would receive every copy.
        {registry, RegistrationBytes(2, "127.0.0.1", witness.port(), witness.port())},
        // Both real members away.
        {registry,
         RegistrationBytes(3, "127.0.0.1", ntohs(owner->controlPort), ntohs(owner->dataPort))},
        {registry,
         RegistrationBytes(3, "127.0.0.1", ntohs(member->controlPort), ntohs(member->dataPort))},
        // The owner leaving, and a forwarded datagram naming another sender.
        {ntohs(member->controlPort), std::string(1, '\x01')},
        {ntohs(member->dataPort), forged},
    };
    Stranger stranger("127.0.0.1", 0, plan, 20000, registry);
    ASSERT_TRUE(stranger.ready());
    ASSERT_TRUE(stranger.go());

    // The forged header comes whole, with its real source.
    Received r = RecvShared(member);
    EXPECT_EQ(r.data, forged);
    EXPECT_EQ(Dotted(r.from.sin_addr.s_addr), "127.0.0.1");
    EXPECT_NE(ntohs(r.from.sin_port), 53);

    // Both still receive everything, the witness nothing.
    for (int i = 0; i < 200; ++i) {
        const std::string text = "after-" + std::to_string(i);
        ASSERT_TRUE(sender.sendTo("127.0.0.1", port_, text));
        for (SharedPortContext* c : {owner, member}) {
            Received got = RecvShared(c, 4096, 2000);
            ASSERT_EQ(got.data, text);
        }
    }
    char buf[4096];
    EXPECT_EQ(witness.recv(buf, sizeof buf, 100), -1);
    EXPECT_EQ(member->isOwner, 0);
}

// Another user binds the port that a linked owner announced for its copies
// as soon as the owner lets it go, and forges a header before the member
// has seen the owner's link go: it still holds the port when the member
// does, so nothing it sent is believed.
TEST_F(SharedPortStrangers, AStrangerOnADepartedForwardersPortIsNotBelieved) {
    SharedPortContext* c = nullptr;
    ASSERT_EQ(bind(&c), 0);
    StopReceiver(c);  // the test plays the receiver thread's part
    uint16_t port = 0;
    {
        Udp probe;
        ASSERT_TRUE(probe.bind("127.0.0.1", 0));
        port = probe.port();
    }
    qvt::ForwarderAnnounced(c, htons(port));
    const std::string forged = ForwardedBytes("10.1.2.3", 99, "FORGED");
    Stranger stranger("127.0.0.1", port, {{ntohs(c->dataPort), forged}});
    ASSERT_TRUE(stranger.ready());
    ASSERT_TRUE(stranger.go());
    ASSERT_TRUE(WaitReadable(QVT_GetSocketSharedPort(c), 2000));
    qvt::ForwarderGone(c);
    Received r = RecvShared(c);
    EXPECT_EQ(r.data, forged);
    EXPECT_EQ(Dotted(r.from.sin_addr.s_addr), "127.0.0.1");
    EXPECT_EQ(ntohs(r.from.sin_port), port);
}

// A context of another user finds a root owner: it is told so at once
// (root would refuse its registration).
TEST_F(SharedPortStrangers, AnotherUsersContextDoesNotJoinRootsPort) {
    SharedPortContext* owner = nullptr;
    ASSERT_EQ(bind(&owner), 0);
    const std::string prog = qvt::testing::TestProgram("prog_sharedport_member");
    const std::string port = std::to_string(port_);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        char* argv[] = {const_cast<char*>(prog.c_str()), const_cast<char*>(port.c_str()),
                        const_cast<char*>("--seconds"), const_cast<char*>("2"), nullptr};
        char* envp[] = {const_cast<char*>("QVT_SETTINGS_FILE=/nonexistent/qvt.conf"), nullptr};
        if (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) ::execve(argv[0], argv, envp);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(text, "bind failed " + std::to_string(WSAEACCES) + "\n");
}

// The owner's sweep: an entry whose data port is now another socket's, of
// another user or of this one, leaves the list; a live member stays.
TEST_F(SharedPortStrangers, SweepDropsEntriesWhosePortChangedHands) {
    SharedPortContext* owner = nullptr;
    ASSERT_EQ(bind(&owner), 0);
    StopReceiver(owner);
    Udp peer, live;
    ASSERT_TRUE(peer.bind("127.0.0.1", 0));
    ASSERT_TRUE(live.bind("0.0.0.0", 0));
    auto registered = [&](uint16_t control, uint16_t data) {
        peer.sendTo("127.0.0.1", static_cast<uint16_t>(port_ + 10000),
                    RegistrationBytes(2, "127.0.0.1", control, data));
        EXPECT_EQ(qvt::HandleRegistryDatagram(owner), 1);
        for (const qvt::SharedPortMember* m = owner->members; m; m = m->nextMember)
            if (ntohs(m->dataPort) == data) return true;
        return false;
    };
    ASSERT_TRUE(registered(1000, live.port()));
    for (bool stranger : {true, false}) {
        SCOPED_TRACE(stranger ? "another user" : "this user, another socket");
        uint16_t port = 0;
        {
            Udp gone;
            ASSERT_TRUE(gone.bind("0.0.0.0", 0));
            port = gone.port();
            ASSERT_TRUE(registered(1001, port));
        }
        std::unique_ptr<Stranger> other;
        Udp mine;
        if (stranger) {
            other = std::make_unique<Stranger>("0.0.0.0", port);
            ASSERT_TRUE(other->ready());
        } else {
            ASSERT_TRUE(mine.bind("0.0.0.0", port));
        }
        qvt::SweepMembers(owner);
        ASSERT_EQ(owner->memberCount, 1);
        EXPECT_EQ(ntohs(owner->members->dataPort), live.port());
    }
}

}  // namespace
