// The MAC-addressed send with a recording command runner: which command
// lines run, in which order around the datagram, and when nothing runs.
// The datagrams are real; they stay inside a namespace with only loopback,
// where 203.0.113.254 is a local address and the limited broadcast is routed
// to loopback, so a receiver there sees each datagram the moment it is sent.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/state.h"
#include "probes/probes.h"
#include "qvt.h"
#include "support/doubles.h"
#include "support/fixture.h"
#include "support/netns.h"

namespace {

using qvt::testing::EnterNamespace;
using qvt::testing::Installed;
using qvt::testing::NetNamespace;
using qvt::testing::RecordingCommandRunner;
using qvt::testing::ScriptedNameService;
using qvt::testing::StartedLibrary;
using Lines = std::vector<std::string>;

// The leading 00 and the 0A make the expected text "00-0A-FF-12-34-56" depend on two digits for
// each byte. The zero first byte also shows up code that treats a MAC as a C string, since such
// code would see it as empty.
const unsigned char kMacA[6] = {0x00, 0x0A, 0xFF, 0x12, 0x34, 0x56};
const unsigned char kMacB[6] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x9C};
const unsigned char kZeroMac[6] = {0, 0, 0, 0, 0, 0};
constexpr const char* kHostName = "qvt-test-host";
constexpr const char* kLocal = "10.77.0.1";
constexpr const char* kDatagram = "<datagram>";

// Reads thread-self because on Linux a network namespace belongs to a thread, not to the whole
// process. Two threads or moments in the same namespace give the same inode. A failed stat gives
// 0, so if both readings fail they are equal and the ASSERT_NE in SetUp stops the test.
ino_t NetNamespaceInode() {
    struct stat st {};
    return ::stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

// compare() clamps the length to what s holds, so a string shorter than the prefix compares
// unequal and nothing is read past its end. An empty prefix matches every string, which is why
// run() tests failPrefix_ for emptiness first.
bool StartsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Records each line and, before it, a marker for every datagram that reached
// the receiver since the previous line; can fail lines of a given start.
class SendWatchingRunner : public RecordingCommandRunner {
public:
    // Arrived datagrams are noted before the line itself is appended, so the order in events_ is
    // the order on the wire relative to the commands. An append made first would put the marker
    // behind the removal that follows the send.
    int run(const char* line) override {
        // The first removal follows the send at once; give loopback delivery a
        // moment.
        NoteDatagrams(StartsWith(line, "route delete") ? 300 : 0);
        // Sleeps without holding mu_, so another thread can get its own line in during the pause
        // if the sends are not serialised by the library.
        if (delayMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
        {
            std::lock_guard<std::mutex> g(mu_);
            events_.emplace_back(line);
        }
        const int result = RecordingCommandRunner::run(line);
        // The line is already in events_ when the failure is reported, so a test sees the failing
        // command as well as the ones before it.
        if (!failPrefix_.empty() && StartsWith(line, failPrefix_)) return -1;
        return result;
    }
    // Waits up to waitMs for a first datagram, then takes all that are there.
    void NoteDatagrams(int waitMs) {
        // A negative descriptor switches the watching off; then events_ holds command lines only.
        if (receiver_ < 0) return;
        pollfd p{receiver_, POLLIN, 0};
        int timeout = waitMs;
        // poll returns 1 only while a datagram is waiting. A timeout (0) or an error (-1) ends the
        // loop.
        while (::poll(&p, 1, timeout) == 1) {
            char buf[64];
            // MSG_DONTWAIT keeps the runner from hanging should the socket turn out to be empty
            // after poll reported it readable. The content is not compared, so a datagram cut to
            // 64 bytes would count just the same.
            if (::recv(receiver_, buf, sizeof buf, MSG_DONTWAIT) < 0) break;
            std::lock_guard<std::mutex> g(mu_);
            events_.emplace_back(kDatagram);
            // Only the first datagram is worth waiting for; from here on the loop drains what is
            // queued and stops at once when nothing is left.
            timeout = 0;
        }
    }
    Lines events() {
        std::lock_guard<std::mutex> g(mu_);
        return events_;
    }
    // Hands over the events and leaves the list empty, so each call shows only what happened since
    // the one before. NoteDatagrams must run before the lock is taken: it locks mu_ itself, and a
    // std::mutex cannot be locked twice by one thread.
    Lines take(int waitMs) {
        NoteDatagrams(waitMs);
        std::lock_guard<std::mutex> g(mu_);
        Lines e;
        e.swap(events_);
        return e;
    }
    void setReceiver(int fd) { receiver_ = fd; }
    void setFailPrefix(const std::string& prefix) { failPrefix_ = prefix; }
    void setDelayMs(int ms) { delayMs_ = ms; }

private:
    std::mutex mu_;
    Lines events_;
    // Borrowed from the fixture, which opens and closes it.
    int receiver_ = -1;
    std::string failPrefix_;
    int delayMs_ = 0;
};

// Gives each test a namespace of its own, a started library, and a scripted name service and
// command runner in place of the real ones. The thread stays inside the namespace from SetUp to
// TearDown, so sockets opened in between belong to it.
class MacSend : public ::testing::Test {
protected:
    void SetUp() override {
        // After a skip or a fatal failure here the test body does not run but TearDown still does,
        // which is why TearDown has to cope with members that were never set.
        if (!qvt::testing::NamespacesAvailable()) GTEST_SKIP() << "needs root and ip";
        ns_ = std::make_unique<NetNamespace>();
        ASSERT_TRUE(ns_->ok());
        ASSERT_EQ(ns_->ip({"addr", "add", "203.0.113.254/32", "dev", "lo"}), 0);
        ASSERT_EQ(ns_->ip({"route", "add", "255.255.255.255/32", "dev", "lo"}), 0);
        const ino_t home = NetNamespaceInode();
        inside_ = std::make_unique<EnterNamespace>(*ns_);
        ASSERT_TRUE(inside_->ok());
        ASSERT_NE(NetNamespaceInode(), home);

        // Opened after entering, because a socket belongs to the namespace its creating thread is
        // in at that moment.
        receiver_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(receiver_, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        ASSERT_EQ(::bind(receiver_, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        socklen_t len = sizeof any;
        ASSERT_EQ(::getsockname(receiver_, reinterpret_cast<sockaddr*>(&any), &len), 0);
        port_ = ntohs(any.sin_port);

        qvt::LastArpRoute = {};  // as at load, whatever an earlier test left
        names_.setHostName(kHostName);
        names_.addHost(kHostName, kHostName, kLocal);
        runner_.setReceiver(receiver_);
        library_ = std::make_unique<StartedLibrary>(settings_);
        ASSERT_EQ(library_->startResult(), 0);
        // The doubles go in after the library has started, so the names and lines they record
        // start with the test's own calls and not with start-up.
        nameGuard_ = std::make_unique<NameGuard>(&names_);
        runnerGuard_ = std::make_unique<RunnerGuard>(&runner_);
        socket_ = QVT_socket(WS_AF_INET, WS_SOCK_DGRAM, WS_IPPROTO_UDP);
        ASSERT_NE(socket_, INVALID_SOCKET);
    }
    // Undoes SetUp in reverse: the doubles come out while the library still runs, and the thread
    // leaves the namespace before the namespace object is destroyed.
    void TearDown() override {
        if (socket_ != INVALID_SOCKET) QVT_closesocket(socket_);
        runnerGuard_.reset();
        nameGuard_.reset();
        library_.reset();
        if (receiver_ >= 0) ::close(receiver_);
        inside_.reset();
        ns_.reset();
    }

    sockaddr_in Destination(const char* dotted) const {
        sockaddr_in d{};
        d.sin_family = WS_AF_INET;
        d.sin_port = htons(port_);
        d.sin_addr.s_addr = QVT_inet_addr(dotted);
        return d;
    }
    // Returns what the library call returns: 5, the length of "probe", on success and -1 on
    // refusal. The call may rewrite the address it is given, so used receives the record as it
    // stands afterwards. INVALID_SOCKET for s selects the fixture's own socket.
    int Send(const char* dotted, const unsigned char* mac, sockaddr_in* used = nullptr,
             SOCKET s = INVALID_SOCKET) {
        sockaddr_in d = Destination(dotted);
        int r = QVT_sendto_addrORmac(s == INVALID_SOCKET ? socket_ : s, "probe", 5, 0,
                                     reinterpret_cast<sockaddr*>(&d), sizeof d, mac);
        if (used) *used = d;
        return r;
    }
    // Joins address and MAC into one comparable string. The explicit length 6 matters: kMacA
    // starts with a zero byte, and a conversion that stops at zero would drop the whole MAC.
    static std::string Last() {
        return std::string(qvt::LastArpRoute.address) + " " +
               std::string(reinterpret_cast<const char*>(qvt::LastArpRoute.mac), 6);
    }
    static std::string Entry(const char* address, const unsigned char* mac) {
        return std::string(address) + " " + std::string(reinterpret_cast<const char*>(mac), 6);
    }

    using NameGuard = Installed<qvt::seams::NameService, qvt::seams::setNameService>;
    using RunnerGuard = Installed<qvt::seams::CommandRunner, qvt::seams::setCommandRunner>;
    // SetUp passes this text to the library, so a derived fixture has to change it in its
    // constructor; later is too late.
    std::string settings_ = qvt::testing::DefaultSettingsText();
    std::unique_ptr<NetNamespace> ns_;
    std::unique_ptr<EnterNamespace> inside_;
    std::unique_ptr<StartedLibrary> library_;
    std::unique_ptr<NameGuard> nameGuard_;
    std::unique_ptr<RunnerGuard> runnerGuard_;
    ScriptedNameService names_;
    SendWatchingRunner runner_;
    int receiver_ = -1;
    uint16_t port_ = 0;
    SOCKET socket_ = INVALID_SOCKET;
};

TEST_F(MacSend, DefaultAddressSetsUpOncePerMac) {
    EXPECT_EQ(Send("203.0.113.254", kMacA), 5);
    EXPECT_EQ(runner_.take(1000), (Lines{"arp -s 203.0.113.254 00-0A-FF-12-34-56",
                                         "route add 203.0.113.254 10.77.0.1", kDatagram}));
    EXPECT_EQ(Last(), Entry("203.0.113.254", kMacA));

    // Address and MAC equal the pair in LastArpRoute, so the commands are skipped and only the
    // datagram goes out.
    EXPECT_EQ(Send("203.0.113.254", kMacA), 5);
    EXPECT_EQ(runner_.take(1000), Lines{kDatagram});

    // A new MAC for the same address counts as a change and runs both commands again.
    EXPECT_EQ(Send("203.0.113.254", kMacB), 5);
    EXPECT_EQ(runner_.take(1000), (Lines{"arp -s 203.0.113.254 DE-AD-BE-EF-01-9C",
                                         "route add 203.0.113.254 10.77.0.1", kDatagram}));
    EXPECT_EQ(Last(), Entry("203.0.113.254", kMacB));

    // The local address is looked up afresh at every setup, never otherwise.
    EXPECT_EQ(names_.askedNames(), (Lines{kHostName, kHostName}));
}

TEST_F(MacSend, ZeroAddressBroadcastsBetweenSetupAndRemoval) {
    // Fills LastArpRoute first, so that the loop can check that a broadcast leaves the record
    // alone.
    ASSERT_EQ(Send("203.0.113.254", kMacA), 5);
    runner_.take(1000);

    // Removal mirrors setup: the route goes first, then the neighbour entry, and the datagram must
    // lie between the two halves.
    const Lines broadcast{"arp -s 255.255.255.255 DE-AD-BE-EF-01-9C",
                          "route add 255.255.255.255 10.77.0.1", kDatagram,
                          "route delete 255.255.255.255", "arp -d 255.255.255.255"};
    // The second round uses the same MAC and still expects all five events: unlike the default
    // address, a broadcast setup is not remembered.
    for (int round = 0; round < 2; ++round) {
        sockaddr_in used{};
        EXPECT_EQ(Send("0.0.0.0", kMacB, &used), 5);
        // No wait is needed here, because run() already waited up to 300 ms for the datagram when
        // "route delete" came.
        EXPECT_EQ(runner_.take(0), broadcast) << "round " << round;
        EXPECT_EQ(used.sin_addr.s_addr, 0xFFFFFFFFu);
        EXPECT_EQ(Last(), Entry("203.0.113.254", kMacA));
    }
    int on = 0;
    int len = sizeof on;
    ASSERT_EQ(
        QVT_getsockopt(socket_, WS_SOL_SOCKET, WS_SO_BROADCAST, reinterpret_cast<char*>(&on), &len),
        0);
    // The test never sets this option itself, so a value other than 0 was put there by the
    // library.
    EXPECT_NE(on, 0);

    // The broadcast never replaced the entries for the default address.
    EXPECT_EQ(Send("203.0.113.254", kMacA), 5);
    EXPECT_EQ(runner_.take(1000), Lines{kDatagram});
}

TEST_F(MacSend, RefusalsSendNothingAndRunNothing) {
    // A host that is known but has an empty address list, as opposed to "qvt-unknown-host", which
    // is not known at all.
    ScriptedNameService::Host noAddresses;
    noAddresses.canonical = "qvt-empty-host";
    names_.addHost("qvt-empty-host", noAddresses);
    struct Case {
        const char* address;
        const unsigned char* mac;
        const char* hostName;
        bool recordKept;  // refused before the broadcast address was written
    } cases[] = {
        {"203.0.113.254", nullptr, kHostName, true},
        {"203.0.113.254", kZeroMac, kHostName, true},
        {"0.0.0.0", nullptr, kHostName, true},
        {"0.0.0.0", kZeroMac, kHostName, true},
        {"203.0.113.254", kMacA, "qvt-unknown-host", true},
        {"0.0.0.0", kMacA, "qvt-unknown-host", false},
        {"203.0.113.254", kMacA, "qvt-empty-host", true},
        {"0.0.0.0", kMacA, "qvt-empty-host", false},
    };
    for (const Case& c : cases) {
        names_.setHostName(c.hostName);
        sockaddr_in used{};
        EXPECT_EQ(Send(c.address, c.mac, &used), -1) << c.address << " " << c.hostName;
        EXPECT_EQ(runner_.take(100), Lines{}) << c.address << " " << c.hostName;
        EXPECT_EQ(used.sin_addr.s_addr,
                  c.recordKept ? QVT_inet_addr(c.address) : QVT_inet_addr("255.255.255.255"));
    }
    // SetUp cleared the record, and no refused send may fill it; otherwise a later send would skip
    // commands that never ran.
    EXPECT_EQ(qvt::LastArpRoute.address[0], '\0');
}

TEST_F(MacSend, FailedSetupIsRetriedAndLeavesNoBroadcastEntry) {
    // Lets "arp -s" succeed and the second step fail, which leaves a half-made setup.
    runner_.setFailPrefix("route add");
    // Round two expects "arp -s" again, which shows that the failed pair was not recorded as done.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(Send("203.0.113.254", kMacA), -1);
        EXPECT_EQ(runner_.take(100), (Lines{"arp -s 203.0.113.254 00-0A-FF-12-34-56",
                                            "route add 203.0.113.254 10.77.0.1"}));
    }
    EXPECT_EQ(qvt::LastArpRoute.address[0], '\0');

    // The broadcast entry made before the failure must not outlive the call.
    EXPECT_EQ(Send("0.0.0.0", kMacA), -1);
    // Both removals run although the route was never added, and no datagram lies between setup and
    // removal.
    EXPECT_EQ(runner_.take(100), (Lines{"arp -s 255.255.255.255 00-0A-FF-12-34-56",
                                        "route add 255.255.255.255 10.77.0.1",
                                        "route delete 255.255.255.255", "arp -d 255.255.255.255"}));

    // Now the first step fails: "route add" is not tried, and with nothing made there is nothing
    // to remove.
    runner_.setFailPrefix("arp -s");
    EXPECT_EQ(Send("0.0.0.0", kMacA), -1);
    EXPECT_EQ(runner_.take(100), Lines{"arp -s 255.255.255.255 00-0A-FF-12-34-56"});

    // An empty prefix ends the failures. The full setup still runs, since none of the failed
    // attempts reached the record.
    runner_.setFailPrefix("");
    EXPECT_EQ(Send("203.0.113.254", kMacA), 5);
    EXPECT_EQ(runner_.take(1000), (Lines{"arp -s 203.0.113.254 00-0A-FF-12-34-56",
                                         "route add 203.0.113.254 10.77.0.1", kDatagram}));
}

TEST_F(MacSend, OrdinaryDestinationIgnoresMac) {
    // The cast gives the null entry the pointer type the arrays decay to; a bare nullptr would
    // make the deduced element types differ and the list would not compile.
    for (const unsigned char* mac : {kMacA, kZeroMac, static_cast<const unsigned char*>(nullptr)}) {
        EXPECT_EQ(Send("127.0.0.1", mac), 5);
        EXPECT_EQ(runner_.take(1000), Lines{kDatagram});
    }

    // Not an IPv4 record, or one too short to hold the address: the plain
    // send answers, the MAC is not looked at.
    sockaddr_in ipx = Destination("0.0.0.0");
    ipx.sin_family = WS_AF_IPX;
    EXPECT_EQ(QVT_sendto_addrORmac(socket_, "probe", 5, 0, reinterpret_cast<sockaddr*>(&ipx),
                                   sizeof ipx, kMacA),
              _QVT_sendto(socket_, "probe", 5, 0, reinterpret_cast<sockaddr*>(&ipx), sizeof ipx));
    // Length 8 is half of the 16 bytes of a sockaddr_in. The broadcast path is not taken, which
    // the check for a still-zero address confirms.
    sockaddr_in zero = Destination("0.0.0.0");
    EXPECT_EQ(
        QVT_sendto_addrORmac(socket_, "probe", 5, 0, reinterpret_cast<sockaddr*>(&zero), 8, kMacA),
        _QVT_sendto(socket_, "probe", 5, 0, reinterpret_cast<sockaddr*>(&zero), 8));
    EXPECT_EQ(zero.sin_addr.s_addr, 0u);
    EXPECT_EQ(QVT_sendto_addrORmac(socket_, "probe", 5, 0, nullptr, 16, kMacA), -1);

    // Covers the odd calls above: none ran a command or delivered a datagram.
    EXPECT_EQ(runner_.take(100), Lines{});
    EXPECT_EQ(names_.calls(), 0);
}

TEST_F(MacSend, ConcurrentSendsNeverInterleaveTheirCommands) {
    // Only command lines matter here, so the runner does not look at the receiver.
    runner_.setReceiver(-1);
    // One millisecond per command stretches each setup, which gives the other thread a real chance
    // to cut in if nothing holds it back.
    runner_.setDelayMs(1);
    SOCKET second = QVT_socket(WS_AF_INET, WS_SOCK_DGRAM, WS_IPPROTO_UDP);
    ASSERT_NE(second, INVALID_SOCKET);
    constexpr int kRounds = 10;
    // Alternating MACs make every send a change, so ten sends give ten pairs; with one MAC only
    // the first would run commands. Both threads start in the test's namespace, since a new thread
    // inherits that of its creator.
    std::thread unicast([&] {
        for (int i = 0; i < kRounds; ++i) Send("203.0.113.254", i % 2 ? kMacB : kMacA);
    });
    std::thread broadcast([&] {
        for (int i = 0; i < kRounds; ++i) Send("0.0.0.0", kMacB, nullptr, second);
    });
    unicast.join();
    broadcast.join();
    QVT_closesocket(second);

    const Lines lines = runner_.lines();
    int pairs = 0, quads = 0;
    // Takes the log apart group by group: a default-address line opens a group of two, anything
    // else must open a group of four. An undisturbed run is 10 * 2 + 10 * 4 = 60 lines; a line
    // from the other thread inside a group breaks the comparison there.
    for (std::size_t i = 0; i < lines.size();) {
        if (StartsWith(lines[i], "arp -s 203.0.113.254 ")) {
            ASSERT_LT(i + 1, lines.size());
            EXPECT_EQ(lines[i + 1], "route add 203.0.113.254 10.77.0.1") << i;
            ++pairs;
            i += 2;
        } else {
            // Stops before the slice below could reach past the end of the log.
            ASSERT_LT(i + 3, lines.size());
            EXPECT_EQ(Lines(lines.begin() + static_cast<long>(i),
                            lines.begin() + static_cast<long>(i + 4)),
                      (Lines{"arp -s 255.255.255.255 DE-AD-BE-EF-01-9C",
                             "route add 255.255.255.255 10.77.0.1", "route delete 255.255.255.255",
                             "arp -d 255.255.255.255"}))
                << i;
            ++quads;
            i += 4;
        }
    }
    EXPECT_EQ(pairs, kRounds);
    EXPECT_EQ(quads, kRounds);
}

class MacSendDisabled : public MacSend {
protected:
    MacSendDisabled() {
        // Runs before SetUp starts the library with this text. Only the second setting is meant to
        // differ in effect: it turns the commands off.
        settings_ =
            "[Software\\Tessarine\\Vantorel]\nDNSLookup=Enable\nArpRouteExecution=Disable\n";
    }
};

TEST_F(MacSendDisabled, NoCommandRunsAndNothingIsSent) {
    // Confirms that the setting reached the library, so the refusals below are not down to
    // something else.
    ASSERT_EQ(qvt::ArpRouteExecutionSetting, 0);
    for (const char* address : {"203.0.113.254", "0.0.0.0"}) {
        EXPECT_EQ(Send(address, kMacA), -1) << address;
        EXPECT_EQ(QVT_getlasterror(), WSAEACCES) << address;
        EXPECT_EQ(runner_.take(100), Lines{}) << address;
    }
    // The setting blocks only the two addresses that need commands; an ordinary destination is
    // still served.
    EXPECT_EQ(Send("127.0.0.1", kMacA), 5);
    EXPECT_EQ(runner_.take(1000), Lines{kDatagram});
}

// No fixture here, so the library is not started. Loopback would otherwise be an ordinary
// destination that needs no commands.
TEST(MacSendFrame, RefusedBeforeStartUp) {
    sockaddr_in d{};
    d.sin_family = WS_AF_INET;
    d.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(QVT_sendto_addrORmac(1, "x", 1, 0, reinterpret_cast<sockaddr*>(&d), sizeof d, kMacA),
              -1);
}

// Six pairs and five dashes are 17 characters, plus the terminator 18 bytes, at indexes 0 to 17.
// The filling of 'x' means the terminator must come from the function, and index 18 must still
// hold 'x' afterwards.
TEST(MacText, SixUpperCasePairs) {
    struct Case {
        unsigned char mac[6];
        const char* text;
    } cases[] = {
        {{0x00, 0x0A, 0xFF, 0x12, 0x34, 0x56}, "00-0A-FF-12-34-56"},
        {{0xab, 0xcd, 0xef, 0x01, 0x90, 0x0f}, "AB-CD-EF-01-90-0F"},
    };
    for (const Case& c : cases) {
        char buf[20];
        std::memset(buf, 'x', sizeof buf);
        qvt::FormatMacText(buf, c.mac);
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(buf[18], 'x');
    }
}

}  // namespace
