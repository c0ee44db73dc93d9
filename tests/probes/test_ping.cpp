// The ping dispatcher: the echo chosen by the kind of address, against the
// host's own kernel on loopback, and the results when no echo can be tried.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/seams.h"
#include "probes/probes.h"
#include "qvt.h"
#include "support/doubles.h"
#include "support/fixture.h"
#include "support/host_net.h"

namespace {

using qvt::testing::Installed;
using qvt::testing::StartedLibrary;
using FaultsInstalled = Installed<const qvt::seams::SocketFaults, qvt::seams::setSocketFaults>;

TEST(Ping, KernelAnswersOnLoopback) {
    StartedLibrary library;
    ASSERT_EQ(library.startResult(), 0);
    for (const char* address : {"127.0.0.1", "localhost"}) {
        // The start value lies far above the bound checked below, so a ping that returns 0 without
        // writing the response fails the test.
        uint32_t response = 99999;
        EXPECT_EQ(QVT_ping(address, nullptr, 1, 1000, &response), 0) << address;
        EXPECT_LT(response, 500u) << address;
        // Zero tries, zero timeout and a null response are all accepted, and the ping still has to
        // succeed.
        EXPECT_EQ(QVT_ping(address, nullptr, 0, 0, nullptr), 0) << address;
    }
}

TEST(Ping, ConcurrentPingsAllAnswerAndNumberEveryRequest) {
    StartedLibrary library;
    ASSERT_EQ(library.startResult(), 0);
    constexpr int kThreads = 4;
    constexpr int kPings = 50;
    // The baseline is read before any thread starts, so the difference at the end covers the pings
    // of this test alone.
    const uint16_t first = qvt::EchoSequence.load();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPings; ++i) {
                uint32_t response = 0;
                if (QVT_ping("127.0.0.1", nullptr, 2, 1000, &response) != 0) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // The cast keeps the difference right when the 16-bit counter wraps: from 65500, 200 requests
    // lead to 164, and 164 - 65500 is 200 modulo 65536. Each ping may try twice, but the exact
    // total leaves no room for an extra number.
    EXPECT_EQ(static_cast<uint16_t>(qvt::EchoSequence.load() - first), kThreads * kPings);
}

TEST(Ping, AddressesThatNameNoDevice) {
    qvt::testing::ScriptedNameService names;
    // The script is declared before the guard that holds its address, so it is destroyed after it.
    Installed<qvt::seams::NameService, qvt::seams::setNameService> installed(&names);
    StartedLibrary library;
    ASSERT_EQ(library.startResult(), 0);
    for (const char* address : {"", "#bad#", "1.2.3", "-host", "no-such-printer"}) {
        EXPECT_EQ(QVT_ping(address, nullptr, 1, 100, nullptr), -1) << address;
    }
    EXPECT_EQ(QVT_ping(nullptr, nullptr, 1, 100, nullptr), -1);
}

TEST(Ping, NoSocketIsNoAnswer) {
    StartedLibrary library;
    ASSERT_EQ(library.startResult(), 0);
    qvt::seams::SocketFaults faults;
    // -1 matches any family and any type, so neither address below can get a socket. The faults go
    // in after the start, which has already succeeded.
    faults.refuseFamily = -1;
    faults.refuseType = -1;
    faults.refuseError = WSAENOBUFS;
    FaultsInstalled installed(&faults);
    EXPECT_EQ(QVT_ping("127.0.0.1", nullptr, 1, 100, nullptr), -1);
    EXPECT_EQ(QVT_ping("0000000A.00C0FFEE0042", nullptr, 1, 100, nullptr), -1);
}

TEST(Ping, NotStartedReturnsTheMethodLookupResult) {
    // No library is started here. The expected code comes from the lookup itself, and it must not
    // be 0, or the comparisons could pass on a successful ping.
    const int expected = QVT_GetSocketInfoByMethod("ping", 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(expected, 0);
    EXPECT_EQ(QVT_ping("127.0.0.1", nullptr, 1, 100, nullptr), expected);
    EXPECT_EQ(_QVT_icmpping(1, "127.0.0.1", nullptr, 1, 100, nullptr), expected);
}

}  // namespace
