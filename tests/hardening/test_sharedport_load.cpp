// The shared port under a burst of 100,000 datagrams with 8 members while
// other members join and leave: members that stay see no datagram twice, out
// of order or corrupted, and lose only what a receive buffer dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qvt.h"
#include "support/fixture.h"
#include "support/host_net.h"
#include "support/ports.h"

namespace {

// One burst is 100,000 datagrams numbered 0 to 99,999, so a member that misses nothing ends with
// received equal to this constant.
constexpr int kDatagrams = 100000;
constexpr int kPayload = 64;

constexpr char kMagic[8] = {'q', 'v', 't', 'l', 'o', 'a', 'd', '1'};

// Lays out 8 bytes of magic, 4 bytes of sequence number in host order, then 52 pattern bytes
// derived from that number. For seq 2, byte 12 is 2 * 31 + 12 = 74 and byte 13 is 75.
void Fill(unsigned char* p, uint32_t seq) {
    std::memcpy(p, kMagic, 8);
    std::memcpy(p + 8, &seq, 4);
    for (int i = 12; i < kPayload; ++i) p[i] = static_cast<unsigned char>(seq * 31 + i);
}

// Ours carry the magic; anything else reached the port from another test.
bool Ours(const unsigned char* p, int n) { return n >= 8 && std::memcmp(p, kMagic, 8) == 0; }

// Rebuilds the pattern from the sequence number found in the datagram itself, so no record of what
// was sent is needed. It does not look at the magic, so Ours() has to come first. With a wrong
// length, *seq is left unwritten.
bool Intact(const unsigned char* p, int n, uint32_t* seq) {
    if (n != kPayload) return false;
    std::memcpy(seq, p + 8, 4);
    for (int i = 12; i < kPayload; ++i)
        if (p[i] != static_cast<unsigned char>(*seq * 31 + i)) return false;
    return true;
}

// Datagrams the kernel dropped at the UDP socket bound to this local port;
// -1 where the host does not count them (Windows keeps no count per socket).
long DropsAtPort(int port) {
#if defined(_WIN32)
    (void)port;
    return -1;
#else
    std::ifstream f("/proc/net/udp");
    std::string line;
    // The first line holds the column headings.
    std::getline(f, line);
    long total = 0;
    char want[8];
    // The table gives each address as hex digits, a colon and the port as four upper-case hex
    // digits, so port 9000 is looked up as ":2328".
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string sl, local, rem;
        in >> sl >> local >> rem;
        // The length test keeps the subtraction from wrapping round on a short or missing field.
        if (local.size() < 5 || local.substr(local.size() - 5) != want) continue;
        std::string field;
        std::vector<std::string> rest;
        while (in >> field) rest.push_back(field);
        // The drop count is the last column, so the remaining fields are collected and the final
        // one taken. Rows are summed because several sockets can share a port; no matching row
        // gives 0.
        if (!rest.empty()) total += std::stol(rest.back());
    }
    return total;
#endif
}

int LocalPort(SOCKET s) {
    sockaddr_in a{};
    int len = sizeof a;
    QVT_getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return static_cast<int>(QVT_ntohs(a.sin_port));
}

int FreeSharedPort() { return qvt::testing::PickSharedPort(); }

// One receiver on the shared port. The counters are plain fields written by the reader thread, so
// another thread may read them only after finish() has joined it; only stop is shared while the
// reader runs.
struct Member {
    SOCKET socket = INVALID_SOCKET;
    SharedPortContext* ctx = nullptr;
    std::thread reader;
    std::atomic<bool> stop{false};
    long received = 0, duplicated = 0, reordered = 0, corrupted = 0, foreign = 0;
    uint32_t last = 0;
    // Sequence numbers start at 0, so last alone could not tell "nothing yet" from "datagram 0
    // seen".
    bool any = false;

    bool bind(int port) {
        socket = QVT_socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
        // Asks for 8 MiB to ride out the burst. The system may grant less, which is why the test
        // allows for counted drops.
        int size = 8 << 20;
        QVT_setsockopt(socket, WS_SOL_SOCKET, WS_SO_RCVBUF, reinterpret_cast<char*>(&size),
                       sizeof size);
        return QVT_BindToSharedPort(socket, port, nullptr, &ctx) == 0;
    }
    void start() {
        reader = std::thread([this] {
            unsigned char buf[4096];
            // select() changes the set it is given, so set and timeout are rebuilt on each pass.
            // The 50 ms timeout lets the loop notice stop even when no traffic arrives.
            while (!stop.load()) {
                WS_fd_set set;
                QVT_FD_ZERO(&set);
                QVT_FD_SET(socket, &set);
                WS_timeval tv{0, 50000};
                if (QVT_select(0, &set, nullptr, nullptr, &tv) <= 0) continue;
                int n = QVT_RecvSharedPort(ctx, reinterpret_cast<char*>(buf), sizeof buf, 0);
                uint32_t seq;
                if (n < 0) continue;
                // Stray traffic is sorted out before the integrity check, or it would count as
                // corruption.
                if (!Ours(buf, n)) {
                    ++foreign;
                    continue;
                }
                if (!Intact(buf, n, &seq)) {
                    ++corrupted;
                    continue;
                }
                // Each datagram is compared only with the one before it. After 5, 6, 9 nothing is
                // counted, since gaps are losses; another 9 is a duplicate, and a 7 is out of
                // order. A late repeat such as 5, 6, 5 counts as reordered.
                if (any && seq == last)
                    ++duplicated;
                else if (any && seq < last)
                    ++reordered;
                last = seq;
                any = true;
                ++received;
            }
        });
    }
    // The reader uses both ctx and socket, so it is joined before either is given up. This also
    // works after a failed bind(), when no reader was started.
    void finish() {
        stop = true;
        if (reader.joinable()) reader.join();
        if (ctx) QVT_UnbindFromSharedPort(ctx);
        if (socket != INVALID_SOCKET) QVT_closesocket(socket);
    }
};

TEST(SharedPortLoad, BurstWithMembersJoiningAndLeaving) {
    qvt::testing::StartedLibrary lib;
    ASSERT_EQ(lib.startResult(), 0);
    int port = FreeSharedPort();
    ASSERT_NE(port, 0);

    // Held by pointer because the reader thread captures this and the atomic cannot be moved; a
    // Member must keep its address while the vector grows.
    std::vector<std::unique_ptr<Member>> members;
    for (int i = 0; i < 8; ++i) {
        members.push_back(std::make_unique<Member>());
        ASSERT_TRUE(members.back()->bind(port)) << i;
        members.back()->start();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // registrations land

    std::atomic<bool> burstOver{false};
    std::thread churn([&] {
        // Members that come and go during the burst.
        for (int round = 0; round < 40 && !burstOver.load(); ++round) {
            Member m;
            if (m.bind(port)) m.start();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            m.finish();
        }
    });

    SOCKET tx = QVT_socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
    sockaddr_in to{};
    ASSERT_EQ(QVT_FillAddr("127.0.0.1", WS_AF_INET, port, reinterpret_cast<sockaddr*>(&to)), 0);
    unsigned char payload[kPayload];
    auto start = std::chrono::steady_clock::now();
    for (int seq = 0; seq < kDatagrams; ++seq) {
        Fill(payload, static_cast<uint32_t>(seq));
        _QVT_sendto(tx, reinterpret_cast<char*>(payload), kPayload, 0,
                    reinterpret_cast<sockaddr*>(&to), sizeof to);
        // A pause of at least 2 ms after every 50 datagrams makes 2,000 pauses, so the burst lasts
        // at least 4 s and overlaps the joins and leaves.
        if (seq % 50 == 49) std::this_thread::sleep_for(std::chrono::microseconds(2000));
    }
    burstOver = true;
    churn.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the queues drain
    // The time printed also covers the wait for the churn thread and the 500 ms drain.
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    QVT_closesocket(tx);

    long sharedDrops = DropsAtPort(port);
    for (size_t i = 0; i < members.size(); ++i) {
        // Read before finish(), which closes the socket and with it ends its row in the kernel's
        // table.
        long ownDrops = DropsAtPort(LocalPort(members[i]->socket));
        members[i]->finish();
        const Member& m = *members[i];
        long lost = kDatagrams - m.received;
        std::printf(
            "member %zu: received %ld, lost %ld (drops: own %ld, shared socket %ld), foreign %ld\n",
            i, m.received, lost, ownDrops, sharedDrops, m.foreign);
        EXPECT_EQ(m.duplicated, 0) << i;
        EXPECT_EQ(m.reordered, 0) << i;
        EXPECT_EQ(m.corrupted, 0) << i;
        // A member that received 99,990 has lost 10, which passes only if the two drop counts add
        // up to 10 or more. Where drops are not counted, both are -1 and the loss is only printed.
        if (ownDrops >= 0 && sharedDrops >= 0) {
            EXPECT_LE(lost, ownDrops + sharedDrops) << "member " << i << " lost datagrams that no "
                                                    << "receive buffer dropped";
        }
    }
    std::printf("burst of %d datagrams in %.1f s\n", kDatagrams, secs);
}

}  // namespace
