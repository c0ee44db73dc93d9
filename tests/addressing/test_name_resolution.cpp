// The lookup policy: the switch, the special addresses, the suspension after
// name-service failures and the reverse lookup of dotted texts.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame/state.h"
#include "lookup_fixture.h"

namespace qvt::testing {
namespace {

hostent* ByName(const char* name, hostent* out) { return QVT_gethostbyname(name, out, nullptr); }

hostent* ByAddr(const char* dotted, hostent* out) {
    uint32_t a = Net(dotted);
    return QVT_gethostbyaddr(reinterpret_cast<const char*>(&a), 4, WS_AF_INET, out, nullptr);
}

class Resolution : public ScriptedLookups {
protected:
    void SetUp() override {
        ScriptedLookups::SetUp();
        names.addHost("printer7", "printer7.lab.example", "198.51.100.7");
        names.addHost("localhost", "localhost", "127.0.0.1");
        names.addHost("127.0.0.1", "localhost", "127.0.0.1");
        names.failName("broken", WSAENETDOWN);
    }
};

TEST_F(Resolution, AnswersCopyTheRecordIntoTheCallersOwn) {
    hostent h{};
    ASSERT_EQ(ByName("printer7", &h), &h);
    EXPECT_STREQ(h.h_name, "printer7.lab.example");
    uint32_t first;
    std::memcpy(&first, h.h_addr_list[0], 4);
    EXPECT_EQ(first, Net("198.51.100.7"));

    hostent r{};
    ASSERT_EQ(ByAddr("198.51.100.7", &r), &r);
    EXPECT_STREQ(r.h_name, "printer7.lab.example");
    EXPECT_EQ(names.nameCalls(), 1);
    EXPECT_EQ(names.addrCalls(), 1);
}

TEST_F(Resolution, SpecialAddressesAreNeverLookedUp) {
    hostent h{};
    EXPECT_EQ(ByName("0.0.0.0", &h), nullptr);
    EXPECT_EQ(ByName(DefaultDeviceAddress, &h), nullptr);
    EXPECT_EQ(ByAddr("0.0.0.0", &h), nullptr);
    EXPECT_EQ(ByAddr(DefaultDeviceAddress, &h), nullptr);
    EXPECT_EQ(names.calls(), 0);

    EXPECT_EQ(IsDefaultOrZeroAddress(0), 1);
    EXPECT_EQ(IsDefaultOrZeroAddress(Net(DefaultDeviceAddress)), 1);
    EXPECT_EQ(IsDefaultOrZeroAddress(htonl(ntohl(Net(DefaultDeviceAddress)) + 1)), 0);
    EXPECT_EQ(IsDefaultOrZeroAddress(htonl(Net(DefaultDeviceAddress))), 0);  // bytes reversed
    EXPECT_EQ(IsDefaultOrZeroAddress(Net("127.0.0.1")), 0);

    // The address test reads only the first four bytes, whatever the length.
    unsigned char longer[16] = {};
    EXPECT_EQ(
        QVT_gethostbyaddr(reinterpret_cast<const char*>(longer), 16, WS_AF_INET6, &h, nullptr),
        nullptr);
    EXPECT_EQ(names.calls(), 0);
}

TEST_F(Resolution, AFailureSuspendsLookupsForSixtySecondsExceptTheLoopbackText) {
    hostent h{};
    ASSERT_EQ(ByName("broken", &h), nullptr);
    EXPECT_EQ(QVT_getlasterror(), WSAENETDOWN);
    EXPECT_EQ(names.calls(), 1);

    clock.advanceMs(59999);
    EXPECT_EQ(ByName("printer7", &h), nullptr);
    EXPECT_EQ(QVT_getlasterror(), WSATRY_AGAIN);  // the pause, not the old failure
    EXPECT_EQ(ByAddr("198.51.100.7", &h), nullptr);
    EXPECT_EQ(QVT_getlasterror(), WSATRY_AGAIN);
    EXPECT_EQ(names.calls(), 1);

    clock.advanceMs(1);
    ASSERT_EQ(ByName("printer7", &h), &h);
    EXPECT_EQ(names.calls(), 2);
    EXPECT_EQ(LookupFailureCount.load(), 0);
    EXPECT_EQ(LookupFailureTick.load(), 0u);
}

TEST_F(Resolution, TheLoopbackTextIsLookedUpWhileSuspendedAndItsAnswerResets) {
    hostent h{};
    ASSERT_EQ(ByName("broken", &h), nullptr);
    ASSERT_EQ(ByName("localhost", &h), nullptr);  // only the exact text passes
    EXPECT_EQ(names.calls(), 1);
    ASSERT_EQ(ByName("127.0.0.1", &h), &h);
    EXPECT_EQ(names.calls(), 2);
    // A record came back: lookups are allowed again at once.
    EXPECT_EQ(ByName("printer7", &h), &h);
}

TEST_F(Resolution, EachCallAfterTheQuietTimeTakesOneStepOff) {
    // Two counted failures in a row, as two threads could leave them.
    LookupFailureTick.store(clock.tick());
    LookupFailureCount.store(2);
    hostent h{};
    EXPECT_EQ(ByName("printer7", &h), nullptr);
    clock.advanceMs(60000);
    EXPECT_EQ(ByName("printer7", &h), nullptr);  // 2 -> 1: still suspended
    EXPECT_EQ(LookupFailureCount.load(), 1);
    EXPECT_EQ(names.calls(), 0);
    EXPECT_EQ(ByName("printer7", &h), &h);  // 1 -> 0: passes
    EXPECT_EQ(names.calls(), 1);

    // The unsigned tick difference survives a wrap of the counter.
    clock.setTick(0xFFFFFF00u);
    ASSERT_EQ(ByName("broken", &h), nullptr);
    clock.setTick(0x00000100u);
    EXPECT_EQ(ByName("printer7", &h), nullptr);
    clock.setTick(0xFFFFFF00u + kLookupQuietMs);
    EXPECT_EQ(ByName("printer7", &h), &h);
}

TEST_F(Resolution, ThreadsSteppingDownAtOnceTakeOneStepEach) {
    LookupFailureTick.store(clock.tick() - kLookupQuietMs);
    LookupFailureCount.store(4);
    std::atomic<int> ready{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < 8) std::this_thread::yield();
            hostent h{};
            if (!ByName("printer7", &h)) refused.fetch_add(1);
        });
    }
    for (auto& th : threads) th.join();
    // Three calls step 4 -> 1 and are refused; the fourth steps to 0 and
    // passes, and so does everyone after it.
    EXPECT_EQ(refused.load(), 3);
    EXPECT_EQ(names.calls(), 5);
    EXPECT_EQ(LookupFailureCount.load(), 0);
}

TEST_F(Resolution, NotFoundAnswersSuspendNothing) {
    for (int code : {WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_RECOVERY, WSANO_DATA}) {
        names.failName("gone", code);
        hostent h{};
        // Start from a suspension whose quiet time is over, to see the reset.
        LookupFailureTick.store(clock.tick() - kLookupQuietMs);
        LookupFailureCount.store(1);
        EXPECT_EQ(ByName("gone", &h), nullptr) << code;
        EXPECT_EQ(QVT_getlasterror(), code);
        EXPECT_EQ(LookupFailureCount.load(), 0) << code;
        EXPECT_EQ(LookupFailureTick.load(), 0u) << code;
        int before = names.calls();
        EXPECT_EQ(ByName("printer7", &h), &h) << code;
        EXPECT_EQ(names.calls(), before + 1);
    }
    names.failAddr(Net("198.51.100.99"), WSANO_DATA);
    hostent h{};
    EXPECT_EQ(ByAddr("198.51.100.99", &h), nullptr);
    EXPECT_EQ(LookupFailureCount.load(), 0);
    names.failAddr(Net("198.51.100.98"), WSAETIMEDOUT);
    EXPECT_EQ(ByAddr("198.51.100.98", &h), nullptr);
    EXPECT_EQ(LookupFailureCount.load(), 1);
}

TEST_F(Resolution, ADottedTextThatTheServiceDoesNotKnowIsLookedUpInReverse) {
    hostent h{};
    ASSERT_EQ(ByName("198.51.100.7", &h), &h);
    EXPECT_STREQ(h.h_name, "printer7.lab.example");
    EXPECT_EQ(names.nameCalls(), 1);
    EXPECT_EQ(names.addrCalls(), 1);

    // Not convertible, or no dot: no reverse lookup, classified as it came.
    names.failName("10.1.2.300", WSAENETDOWN);
    EXPECT_EQ(ByName("10.1.2.300", &h), nullptr);
    EXPECT_EQ(LookupFailureCount.load(), 1);
    LookupFailureCount.store(0);
    names.failName("7printer", WSAENETDOWN);
    EXPECT_EQ(ByName("7printer", &h), nullptr);
    EXPECT_EQ(names.addrCalls(), 1);
    EXPECT_EQ(LookupFailureCount.load(), 1);
}

TEST_F(Resolution, TheReverseLookupAppliesItsOwnRules) {
    // The loopback text passes a suspension by name, but its reverse lookup
    // is suspended, and the failure by name is not classified.
    names.failName("127.0.0.1", WSAHOST_NOT_FOUND);
    hostent h{};
    ASSERT_EQ(ByName("broken", &h), nullptr);
    EXPECT_EQ(ByName("127.0.0.1", &h), nullptr);
    EXPECT_EQ(names.nameCalls(), 2);
    EXPECT_EQ(names.addrCalls(), 0);
    EXPECT_EQ(LookupFailureCount.load(), 1);
}

// Names no name service can know: longer than 255 bytes, or with a label
// longer than 63. Refused unasked as not found, and not a failure of the
// service, so every other name goes on resolving at once.
TEST_F(Resolution, OverlongNamesAreNotFoundUnaskedAndSuspendNothing) {
    const std::string label63(63, 'a');
    const std::string name255 =
        label63 + "." + label63 + "." + label63 + "." + std::string(63, 'b');
    ASSERT_EQ(name255.size(), 255u);
    const std::string refused[] = {
        std::string(9000, 'x'),
        name255 + "c",
        std::string(64, 'a') + ".example",
        "printer7." + std::string(64, 'a'),
    };
    hostent h{};
    for (const std::string& name : refused) {
        EXPECT_EQ(ByName(name.c_str(), &h), nullptr);
        EXPECT_EQ(QVT_getlasterror(), WSAHOST_NOT_FOUND);
        uint32_t a = 0;
        EXPECT_EQ(QVT_HostCacheRetrieval(nullptr, name.c_str(), nullptr, 0, &a), -1);
    }
    EXPECT_EQ(names.calls(), 0);
    EXPECT_EQ(LookupFailureCount.load(), 0);
    EXPECT_EQ(ByName("localhost", &h), &h);

    // A record too large for the lookup's buffer concerns that name alone.
    names.failName("huge-hosts-line", WSAENOBUFS);
    EXPECT_EQ(ByName("huge-hosts-line", &h), nullptr);
    EXPECT_EQ(QVT_getlasterror(), WSAENOBUFS);
    EXPECT_EQ(LookupFailureCount.load(), 0);
    EXPECT_EQ(ByName("localhost", &h), &h);

    // At the limits the name service is asked.
    EXPECT_EQ(ByName(name255.c_str(), &h), nullptr);
    EXPECT_EQ(ByName((label63 + ".example").c_str(), &h), nullptr);
    EXPECT_EQ(names.nameCalls(), 5);
}

// A refusal says nothing about the host: the cache keeps no failed entry
// for it, and asks as soon as lookups are allowed again.
TEST_F(Resolution, ARetrievalRefusedWhileSuspendedLeavesNoFailedEntry) {
    hostent h{};
    ASSERT_EQ(ByName("broken", &h), nullptr);
    uint32_t a = 0;
    const uint32_t printer = Net("198.51.100.7");
    EXPECT_EQ(QVT_HostCacheRetrieval(nullptr, "printer7", nullptr, 0, &a), -1);
    EXPECT_EQ(QVT_HostCacheRetrieval(&printer, nullptr, nullptr, 0, &a), -1);
    EXPECT_EQ(names.calls(), 1);
    clock.advanceSeconds(60);
    EXPECT_EQ(QVT_HostCacheRetrieval(nullptr, "printer7", nullptr, 0, &a), 0);
    EXPECT_EQ(a, printer);
    EXPECT_EQ(names.nameCalls(), 2);
}

class ResolutionSwitchedOff : public ScriptedLookups {
protected:
    std::string Settings() const override {
        return "[Software\\Tessarine\\Vantorel]\nDNSLookup=Disable\nArpRouteExecution=Enable\n";
    }
};

TEST_F(ResolutionSwitchedOff, NothingIsLookedUp) {
    names.addHost("127.0.0.1", "localhost", "127.0.0.1");
    names.addHost("printer7", "printer7.lab.example", "198.51.100.7");
    hostent h{};
    EXPECT_EQ(ByName("127.0.0.1", &h), nullptr);
    EXPECT_EQ(ByName("printer7", &h), nullptr);
    EXPECT_EQ(QVT_getlasterror(), WSAHOST_NOT_FOUND);
    EXPECT_EQ(ByAddr("198.51.100.7", &h), nullptr);
    EXPECT_EQ(QVT_getlasterror(), WSAHOST_NOT_FOUND);
    uint32_t a = 0;
    EXPECT_EQ(QVT_HostCacheRetrieval(nullptr, "printer7", nullptr, 0, &a), -1);
    EXPECT_EQ(QVT_HostCacheRetrieval(nullptr, "printer7", nullptr, 0, &a), -1);
    EXPECT_EQ(QVT_getlasterror(), WSAHOST_NOT_FOUND);
    EXPECT_EQ(names.calls(), 0);
    EXPECT_EQ(LookupFailureCount.load(), 0);
    // Nothing was remembered of the refusals.
    DnsLookupSetting = 1;
    EXPECT_EQ(QVT_HostCacheRetrieval(nullptr, "printer7", nullptr, 0, &a), 0);
    EXPECT_EQ(names.calls(), 1);
}

TEST(ResolutionRealService, AnOverlongNameLeavesLocalhostResolvable) {
    ResetLookupState();
    StartedLibrary lib;
    ASSERT_EQ(lib.startResult(), 0);
    const std::string name(9000, 'x');
    hostent h{};
    EXPECT_EQ(ByName(name.c_str(), &h), nullptr);
    EXPECT_EQ(QVT_getlasterror(), WSAHOST_NOT_FOUND);
    EXPECT_EQ(LookupFailureCount.load(), 0);
    EXPECT_EQ(ByName("localhost", &h), &h);
    uint32_t a = 0;
    EXPECT_EQ(QVT_HostCacheRetrieval(nullptr, "localhost", nullptr, 0, &a), 0);
    ResetLookupState();
}

TEST(ResolutionNotStarted, ALookupBeforeStartUpSuspendsLookups) {
    FakeClock clock;
    ScriptedNameService names;
    names.addHost("printer7", "printer7.lab.example", "198.51.100.7");
    Installed<seams::Clock, seams::setClock> c(&clock);
    Installed<seams::NameService, seams::setNameService> n(&names);
    ResetLookupState();
    // The setting outlives a clean-up; an earlier test of this process may
    // have switched it off.
    DnsLookupSetting = 1;

    hostent h{};
    EXPECT_EQ(ByName("printer7", &h), nullptr);  // the raw lookup refuses: code -1
    EXPECT_EQ(names.calls(), 0);
    EXPECT_EQ(LookupFailureCount.load(), 1);
    {
        StartedLibrary lib;
        ASSERT_EQ(lib.startResult(), 0);
        EXPECT_EQ(ByName("printer7", &h), nullptr);
        EXPECT_EQ(names.calls(), 0);
        clock.advanceSeconds(60);
        EXPECT_EQ(ByName("printer7", &h), &h);
        EXPECT_EQ(names.calls(), 1);
    }
    ResetLookupState();
}

}  // namespace
}  // namespace qvt::testing
