// The host cache: answers without a lookup, ageing, remembered failures,
// release, memory exhaustion, and many threads at once.
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lookup_fixture.h"
#include "platform/seams.h"
#include "platform/ws.h"

namespace qvt::testing {
namespace {

int ByName(const char* name, uint32_t* address = nullptr, char* buf = nullptr, uint32_t size = 0) {
    return QVT_HostCacheRetrieval(nullptr, name, buf, size, address);
}

class HostCache : public ScriptedLookups {
protected:
    void SetUp() override {
        ScriptedLookups::SetUp();
        names.addHost("Printer7", "printer7.lab.example", "198.51.100.7");
        names.addHost("scanner2", "scanner2.lab.example", "198.51.100.12");
    }
};

TEST_F(HostCache, AnswersByOtherCaseByCanonicalNameAndByAddressWithoutALookup) {
    uint32_t a = 0;
    char buf[64];
    ASSERT_EQ(ByName("Printer7", &a, buf, sizeof buf), 0);
    EXPECT_EQ(a, Net("198.51.100.7"));
    EXPECT_STREQ(buf, "printer7.lab.example");
    EXPECT_EQ(names.calls(), 1);

    for (const char* n :
         {"Printer7", "PRINTER7", "printer7", "printer7.lab.example", "PRINTER7.Lab.Example"}) {
        a = 0;
        buf[0] = '\0';
        ASSERT_EQ(ByName(n, &a, buf, sizeof buf), 0) << n;
        EXPECT_EQ(a, Net("198.51.100.7"));
        EXPECT_STREQ(buf, "printer7.lab.example");
    }
    const uint32_t byAddr = Net("198.51.100.7");
    buf[0] = '\0';
    ASSERT_EQ(QVT_HostCacheRetrieval(&byAddr, nullptr, buf, sizeof buf, &a), 0);
    EXPECT_STREQ(buf, "printer7.lab.example");
    EXPECT_EQ(names.calls(), 1);

    // Null outputs are fine; a short buffer is cut, a size of 0 leaves it.
    EXPECT_EQ(ByName("printer7"), 0);
    char small[5];
    EXPECT_EQ(ByName("printer7", nullptr, small, sizeof small), 0);
    EXPECT_STREQ(small, "prin");
    char untouched[4] = {'x', 'y', 'z', '\0'};
    EXPECT_EQ(ByName("printer7", nullptr, untouched, 0), 0);
    EXPECT_STREQ(untouched, "xyz");
    EXPECT_EQ(names.calls(), 1);
}

TEST_F(HostCache, EntriesAgeOutAtSixHundredSeconds) {
    ASSERT_EQ(ByName("Printer7"), 0);
    clock.advanceSeconds(599);
    ASSERT_EQ(ByName("Printer7"), 0);
    EXPECT_EQ(names.calls(), 1);
    clock.advanceSeconds(1);
    ASSERT_EQ(ByName("Printer7"), 0);
    EXPECT_EQ(names.calls(), 2);
    // The new entry's life starts at the retrieval that made it.
    clock.advanceSeconds(599);
    ASSERT_EQ(ByName("Printer7"), 0);
    EXPECT_EQ(names.calls(), 2);
}

TEST_F(HostCache, FailuresAreRememberedAndNothingIsStored) {
    uint32_t a = 0xDEADBEEF;
    char buf[8] = "keep";
    EXPECT_EQ(ByName("nosuchhost", &a, buf, sizeof buf), -1);
    EXPECT_EQ(QVT_getlasterror(), WSAHOST_NOT_FOUND);
    qvt::ws::setLastError(0);
    EXPECT_EQ(ByName("NOSUCHHOST", &a, buf, sizeof buf), -1);
    EXPECT_EQ(QVT_getlasterror(), WSAHOST_NOT_FOUND);  // remembered, and said again
    EXPECT_EQ(a, 0xDEADBEEF);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(names.calls(), 1);

    const uint32_t unknown = Net("198.51.100.200");
    EXPECT_EQ(QVT_HostCacheRetrieval(&unknown, nullptr, nullptr, 0, &a), -1);
    EXPECT_EQ(QVT_HostCacheRetrieval(&unknown, nullptr, nullptr, 0, &a), -1);
    EXPECT_EQ(names.addrCalls(), 1);

    clock.advanceSeconds(600);
    EXPECT_EQ(ByName("nosuchhost"), -1);
    EXPECT_EQ(names.nameCalls(), 2);
}

TEST_F(HostCache, AddressAndNameTogetherLookUpTheAddressAndRecordTheName) {
    const uint32_t addr = Net("198.51.100.12");
    char buf[64];
    ASSERT_EQ(QVT_HostCacheRetrieval(&addr, "frontdesk", buf, sizeof buf, nullptr), 0);
    EXPECT_STREQ(buf, "scanner2.lab.example");
    EXPECT_EQ(names.nameCalls(), 0);
    EXPECT_EQ(names.addrCalls(), 1);
    uint32_t a = 0;
    ASSERT_EQ(ByName("FrontDesk", &a), 0);
    EXPECT_EQ(a, addr);
    EXPECT_EQ(names.calls(), 1);
}

TEST_F(HostCache, EmptyOrMissingTextsAreRefusedWithoutALookup) {
    uint32_t a = 7;
    EXPECT_EQ(ByName("", &a), -1);
    EXPECT_EQ(QVT_HostCacheRetrieval(nullptr, nullptr, nullptr, 0, &a), -1);
    EXPECT_EQ(a, 7u);
    EXPECT_EQ(names.calls(), 0);
}

TEST_F(HostCache, TheOldestOfTwoMatchesAnswers) {
    const uint32_t addr = Net("198.51.100.7");
    names.failAddr(addr, WSAHOST_NOT_FOUND);
    ASSERT_EQ(QVT_HostCacheRetrieval(&addr, nullptr, nullptr, 0, nullptr), -1);
    clock.advanceSeconds(10);
    uint32_t a = 0;
    ASSERT_EQ(ByName("Printer7", &a), 0);  // a second entry with the same address
    EXPECT_EQ(a, addr);
    // By address both match, and the older, failed one answers.
    EXPECT_EQ(QVT_HostCacheRetrieval(&addr, nullptr, nullptr, 0, &a), -1);
    clock.advanceSeconds(591);  // the failure ages out, the answer stays
    EXPECT_EQ(QVT_HostCacheRetrieval(&addr, nullptr, nullptr, 0, &a), 0);
    EXPECT_EQ(names.calls(), 2);
}

TEST_F(HostCache, ReleaseEmptiesTheCacheAndALaterRetrievalStartsAgain) {
    ASSERT_EQ(ByName("nosuchhost"), -1);
    ASSERT_EQ(ByName("Printer7"), 0);
    HostCacheRelease();
    HostCacheRelease();  // twice is harmless
    ASSERT_EQ(ByName("Printer7"), 0);
    EXPECT_EQ(names.calls(), 3);

    // The final clean-up releases it too.
    started.reset();
    started = std::make_unique<StartedLibrary>();
    ASSERT_EQ(started->startResult(), 0);
    ASSERT_EQ(ByName("Printer7"), 0);
    EXPECT_EQ(ByName("nosuchhost"), -1);
    EXPECT_EQ(names.calls(), 5);
}

TEST_F(HostCache, MemoryExhaustionReturnsFailureAndLeavesTheListAlone) {
    ASSERT_EQ(ByName("Printer7"), 0);
    int nameCallsBefore = names.nameCalls();
    // Fail each allocation of a new entry in turn until one gets through.
    bool succeeded = false;
    for (uint64_t n = 1; n <= 16 && !succeeded; ++n) {
        seams::failAllocationAfter(n);
        uint32_t a = 0;
        int r = ByName("scanner2", &a);
        seams::failAllocationAfter(0);
        if (r == 0) {
            succeeded = true;
            EXPECT_EQ(a, Net("198.51.100.12"));
            break;
        }
        // The earlier entry still answers without a lookup.
        int before = names.calls();
        ASSERT_EQ(ByName("printer7.lab.example"), 0) << n;
        EXPECT_EQ(names.calls(), before);
    }
    ASSERT_TRUE(succeeded);
    // Every failed attempt asked again: none of them left an entry behind.
    EXPECT_GT(names.nameCalls() - nameCallsBefore, 1);
    int before = names.calls();
    EXPECT_EQ(ByName("scanner2"), 0);
    EXPECT_EQ(names.calls(), before);
}

TEST_F(HostCache, NoLockForLackOfMemoryIsAFailure) {
    HostCacheRelease();  // the lock slot is empty again
    seams::failAllocationAfter(1);
    EXPECT_EQ(ByName("Printer7"), -1);
    seams::failAllocationAfter(0);
    EXPECT_EQ(names.calls(), 0);
    EXPECT_EQ(ByName("Printer7"), 0);
}

TEST_F(HostCache, EightThreadsFromTheFirstUse) {
    HostCacheRelease();  // the first retrievals create the lock
    for (int i = 0; i < 8; ++i)
        names.addHost("dev" + std::to_string(i), "dev" + std::to_string(i) + ".lab.example",
                      "198.51.100." + std::to_string(20 + i));
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < 8) std::this_thread::yield();
            for (int round = 0; round < 200; ++round) {
                int i = (t + round) % 8;
                std::string n = "dev" + std::to_string(i);
                uint32_t a = 0;
                char buf[32];
                if (ByName(n.c_str(), &a, buf, sizeof buf) != 0 ||
                    a != Net(("198.51.100." + std::to_string(20 + i)).c_str()))
                    failures.fetch_add(1);
                if (ByName("nosuchhost") != -1) failures.fetch_add(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Misses of the same name at once may each look it up; far fewer than the
    // retrievals.
    EXPECT_LE(names.calls(), 8 * 9);
}

bool ListedInEtcHosts(const std::string& name) {
    std::ifstream f("/etc/hosts");
    std::string line;
    while (std::getline(f, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string address, word;
        words >> address;
        if (address.find(':') != std::string::npos) continue;  // IPv6 lines
        while (words >> word)
            if (word == name) return true;
    }
    return false;
}

TEST(HostCacheRealService, LocalhostAndThisHostsOwnName) {
    ResetLookupState();
    StartedLibrary lib;
    ASSERT_EQ(lib.startResult(), 0);

    hostent h{};
    ASSERT_EQ(QVT_gethostbyname("localhost", &h, nullptr), &h);
    uint32_t a = 0;
    char buf[256];
    ASSERT_EQ(QVT_HostCacheRetrieval(nullptr, "localhost", buf, sizeof buf, &a), 0);
    EXPECT_EQ(ntohl(a) >> 24, 127u);

    char self[256] = {};
    ASSERT_EQ(QVT_gethostname(self, sizeof self), 0);
    // Only a name the hosts file answers: nothing may leave this machine.
    if (!ListedInEtcHosts(self)) GTEST_SKIP() << self << " is not in /etc/hosts";
    ASSERT_EQ(QVT_HostCacheRetrieval(nullptr, self, buf, sizeof buf, &a), 0);
    EXPECT_NE(a, 0u);
    const uint32_t back = a;
    EXPECT_EQ(QVT_HostCacheRetrieval(&back, nullptr, nullptr, 0, &a), 0);
    EXPECT_EQ(a, back);
    ResetLookupState();
}

}  // namespace
}  // namespace qvt::testing
