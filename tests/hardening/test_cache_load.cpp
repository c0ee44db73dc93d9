// The host cache under load: 16 threads retrieving 1,000 names at once while
// the name service fails part of the time, and a fleet-sized fill while
// allocations fail.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qvt.h"
#include "support/doubles.h"
#include "support/fixture.h"
#include "support/host_net.h"

namespace {

std::string Name(int i) { return "host" + std::to_string(i); }
uint32_t Address(int i) { return htonl(0x0A000000u | static_cast<uint32_t>(i + 1)); }

TEST(CacheLoad, SixteenThreadsThousandNamesNoTornEntry) {
    qvt::testing::ScriptedNameService names;
    for (int i = 0; i < 1000; ++i) {
        if (i % 7 == 3) {
            names.failName(Name(i), WSAHOST_NOT_FOUND);  // an answer: not found
        } else {
            qvt::testing::ScriptedNameService::Host h;
            h.canonical = Name(i) + ".example";
            h.addresses = {Address(i)};
            names.addHost(Name(i), h);
        }
    }
    qvt::testing::Installed<qvt::seams::NameService, qvt::seams::setNameService> installed(&names);
    qvt::testing::StartedLibrary lib;
    ASSERT_EQ(lib.startResult(), 0);

    std::atomic<int> wrong{0}, answered{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 1000; ++k) {
                int i = (k * 16 + t * 61) % 1000;
                uint32_t addr = 0;
                char canon[64] = "";
                int r =
                    QVT_HostCacheRetrieval(nullptr, Name(i).c_str(), canon, sizeof canon, &addr);
                if (i % 7 == 3) {
                    if (r != -1) ++wrong;
                    ++failed;
                } else if (r != 0 || addr != Address(i) || Name(i) + ".example" != canon) {
                    ++wrong;
                } else {
                    ++answered;
                }
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(answered + failed, 16000);
    EXPECT_GE(names.nameCalls(), 1000);
}

}  // namespace

namespace {

// A fleet-sized fill in which one allocation of a retrieval in every few fails,
// at each point in turn (entry, texts, index groups, index growth): a failed
// retrieval leaves nothing behind, and the cache then answers every name
// without asking again.
TEST(CacheLoad, FleetFillWithAllocationsFailingAtEveryPoint) {
    qvt::testing::ScriptedNameService names;
    constexpr int kHosts = 3000;
    for (int i = 0; i < kHosts; ++i) {
        qvt::testing::ScriptedNameService::Host h;
        h.canonical = Name(i) + ".example";
        h.addresses = {Address(i % 500)};  // addresses shared by several names
        names.addHost(Name(i), h);
    }
    qvt::testing::Installed<qvt::seams::NameService, qvt::seams::setNameService> installed(&names);
    qvt::testing::StartedLibrary lib;
    ASSERT_EQ(lib.startResult(), 0);

    int refused = 0;
    for (int i = 0; i < kHosts; ++i) {
        uint32_t addr = 0;
        if (i % 3 == 0) qvt::seams::failAllocationAfter(static_cast<uint64_t>(1 + i % 11));
        int r = QVT_HostCacheRetrieval(nullptr, Name(i).c_str(), nullptr, 0, &addr);
        qvt::seams::failAllocationAfter(0);
        if (r != 0) {
            ++refused;
            ASSERT_EQ(QVT_HostCacheRetrieval(nullptr, Name(i).c_str(), nullptr, 0, &addr), 0) << i;
        }
        ASSERT_EQ(addr, Address(i % 500)) << i;
    }
    EXPECT_GT(refused, 0);
    const int asked = names.nameCalls();
    // A refusal before the lookup (the lock, at the first retrieval) asks nothing.
    EXPECT_GE(asked, kHosts);
    EXPECT_LE(asked, kHosts + refused);
    for (int i = 0; i < kHosts; ++i) {
        uint32_t addr = 0;
        char canon[64] = "";
        const std::string canonical = Name(i) + ".example";
        ASSERT_EQ(QVT_HostCacheRetrieval(nullptr, canonical.c_str(), canon, sizeof canon, &addr),
                  0);
        EXPECT_EQ(canonical, canon);
        EXPECT_EQ(addr, Address(i % 500));
    }
    EXPECT_EQ(names.nameCalls(), asked);
}

}  // namespace
