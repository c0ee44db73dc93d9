// Start-up and clean-up counting across both pairs, start-up failures, and
// the version query.
#include <gtest/gtest.h>

#include <cstring>

#include "frame/state.h"
#include "platform/seams.h"
#include "platform/ws.h"
#include "platform/ws_testing.h"
#include "qvt.h"
#include "support/doubles.h"
#include "support/fixture.h"

namespace {

using qvt::testing::DefaultSettingsText;
using qvt::testing::SettingsFile;

// True when the library and the socket service both run.
bool Running() { return qvt::StartCount > 0 && qvt::ws::started() && qvt::ArpRouteLock; }

bool FullyStopped() {
    return qvt::StartCount == 0 && !qvt::ws::started() && qvt::ArpRouteLock == nullptr;
}

TEST(Lifecycle, FullPairCountsAndTheLastCleanupStops) {
    SettingsFile settings(DefaultSettingsText());
    EXPECT_EQ(QVT_cleanup(), -1);
    ASSERT_EQ(QVT_startup(), 0);
    ASSERT_EQ(QVT_startup(), 0);
    EXPECT_EQ(qvt::StartCount, 2);
    EXPECT_EQ(QVT_cleanup(), 0);
    EXPECT_TRUE(Running());
    SOCKET s = QVT_socket(WS_AF_INET, WS_SOCK_STREAM, 0);
    EXPECT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(QVT_closesocket(s), 0);
    EXPECT_EQ(QVT_cleanup(), 0);
    EXPECT_TRUE(FullyStopped());
    EXPECT_EQ(QVT_cleanup(), -1);
    EXPECT_EQ(_QVT_cleanup(), -1);
    EXPECT_TRUE(FullyStopped());
}

TEST(Lifecycle, RawStartupFirstMeansNoSettingsAndNoProbe) {
    // Would turn the setting off if it were read.
    SettingsFile settings("[Software\\Tessarine\\Vantorel]\nDNSLookup=Disable\n");
    qvt::TcpIpAvailable = 0;  // as at load, whatever earlier tests of this process did
    ASSERT_EQ(_QVT_startup(), 0);
    EXPECT_TRUE(Running());
    ASSERT_EQ(QVT_startup(), 0);
    EXPECT_EQ(qvt::StartCount, 2);
    EXPECT_EQ(qvt::DnsLookupSetting, 1);
    EXPECT_EQ(qvt::TcpIpAvailable, 0);  // the probe did not run
    EXPECT_EQ(QVT_GetHostSupportedProtocol("tcp"), 0);
    EXPECT_EQ(settings.read(), "[Software\\Tessarine\\Vantorel]\nDNSLookup=Disable\n");
    EXPECT_EQ(_QVT_cleanup(), 0);
    EXPECT_TRUE(Running());
    EXPECT_EQ(QVT_cleanup(), 0);
    EXPECT_TRUE(FullyStopped());
}

TEST(Lifecycle, RawCleanupMayTakeTheLastStep) {
    SettingsFile settings(DefaultSettingsText());
    ASSERT_EQ(QVT_startup(), 0);
    ASSERT_EQ(_QVT_startup(), 0);
    EXPECT_EQ(_QVT_cleanup(), 0);
    EXPECT_EQ(_QVT_cleanup(), 0);  // the service's own clean-up result
    EXPECT_TRUE(FullyStopped());
    EXPECT_EQ(QVT_socket(WS_AF_INET, WS_SOCK_STREAM, 0), INVALID_SOCKET);
    // And the library starts again, with a new lock.
    ASSERT_EQ(QVT_startup(), 0);
    EXPECT_TRUE(Running());
    EXPECT_EQ(QVT_cleanup(), 0);
    EXPECT_TRUE(FullyStopped());
}

TEST(Lifecycle, ServiceStartupErrorIsReturnedAndNothingElseHappens) {
    SettingsFile settings("[Software\\Tessarine\\Vantorel]\n");  // both values missing
    qvt::seams::SocketFaults faults;
    faults.startupError = WSASYSNOTREADY;
    qvt::TcpIpAvailable = 0;
    qvt::seams::setSocketFaults(&faults);
    EXPECT_EQ(QVT_startup(), WSASYSNOTREADY);
    EXPECT_EQ(_QVT_startup(), WSASYSNOTREADY);
    qvt::seams::setSocketFaults(nullptr);
    EXPECT_TRUE(FullyStopped());
    EXPECT_EQ(QVT_getlasterror(), -1);
    EXPECT_EQ(qvt::TcpIpAvailable, 0);
    EXPECT_EQ(settings.read(), "[Software\\Tessarine\\Vantorel]\n");  // no defaults written
}

TEST(Lifecycle, LockCreationFailureUndoesTheStartup) {
    SettingsFile settings("[Software\\Tessarine\\Vantorel]\n");
    using StartFn = int32_t (*)();
    for (StartFn start : {StartFn{&QVT_startup}, StartFn{&_QVT_startup}}) {
        qvt::seams::failAllocationAfter(1);  // the lock is the first allocation
        EXPECT_EQ(start(), WSA_NOT_ENOUGH_MEMORY);
        qvt::seams::failAllocationAfter(0);
        EXPECT_TRUE(FullyStopped());
        EXPECT_EQ(QVT_cleanup(), -1);
    }
    EXPECT_EQ(settings.read(), "[Software\\Tessarine\\Vantorel]\n");
    ASSERT_EQ(QVT_startup(), 0);
    EXPECT_TRUE(Running());
    EXPECT_EQ(QVT_cleanup(), 0);
}

// Memory that runs out while the settings are read must not start the
// library on defaults that undo an administrator's Disable.
TEST(Lifecycle, SettingsThatCannotBeReadStopTheStartup) {
    const std::string text =
        "[Software\\Tessarine\\Vantorel]\nDNSLookup=Disable\nArpRouteExecution=Off\n";
    SettingsFile settings(text);
    int failures = 0;
    for (uint64_t n = 1; n < 1000; ++n) {
        qvt::DnsLookupSetting = 7;
        qvt::ArpRouteExecutionSetting = 7;
        qvt::seams::failAllocationAfter(n);
        const int32_t rc = QVT_startup();
        qvt::seams::failAllocationAfter(0);
        if (rc == 0) {
            EXPECT_EQ(qvt::DnsLookupSetting, 0) << "allocation " << n;
            EXPECT_EQ(qvt::ArpRouteExecutionSetting, 0) << "allocation " << n;
            EXPECT_EQ(QVT_cleanup(), 0);
            break;
        }
        ++failures;
        EXPECT_EQ(rc, WSA_NOT_ENOUGH_MEMORY) << "allocation " << n;
        EXPECT_TRUE(FullyStopped()) << "allocation " << n;
    }
    EXPECT_GT(failures, 1);  // the settings read was reached, not only the lock
    EXPECT_EQ(settings.read(), text);
}

TEST(Lifecycle, FlagsOutliveTheFinalCleanup) {
    SettingsFile settings("[Software\\Tessarine\\Vantorel]\nDNSLookup=off\nArpRouteExecution=0\n");
    ASSERT_EQ(QVT_startup(), 0);
    ASSERT_EQ(QVT_cleanup(), 0);
    EXPECT_EQ(qvt::DnsLookupSetting, 0);
    EXPECT_EQ(qvt::ArpRouteExecutionSetting, 0);
    EXPECT_EQ(QVT_GetHostSupportedProtocol("tcp"), 1);
}

TEST(Lifecycle, OnlyTheFullFinalCleanupEmptiesTheHostCache) {
    SettingsFile settings(DefaultSettingsText());
    qvt::testing::ScriptedNameService names;
    qvt::testing::Installed<qvt::seams::NameService, &qvt::seams::setNameService> guard(&names);
    names.addHost("printer1", "printer1.example", "192.0.2.5");
    auto lookUp = [] {
        char name[64];
        uint32_t addr = 0;
        EXPECT_EQ(QVT_HostCacheRetrieval(nullptr, "printer1", name, sizeof name, &addr), 0);
    };
    ASSERT_EQ(QVT_startup(), 0);
    lookUp();
    lookUp();
    EXPECT_EQ(names.nameCalls(), 1);
    ASSERT_EQ(QVT_cleanup(), 0);
    ASSERT_EQ(QVT_startup(), 0);
    lookUp();
    EXPECT_EQ(names.nameCalls(), 2);
    ASSERT_EQ(_QVT_cleanup(), 0);  // stops the service, keeps the cache
    EXPECT_TRUE(FullyStopped());
    ASSERT_EQ(QVT_startup(), 0);
    lookUp();
    EXPECT_EQ(names.nameCalls(), 2);
    ASSERT_EQ(QVT_cleanup(), 0);
}

TEST(Version, FieldsDependOnTheGivenSize) {
    struct Case {
        uint32_t size;
        int32_t result;
        uint32_t major, minor, revision, build;
    };
    constexpr uint32_t kUnset = 0xEEEEEEEEu;
    const Case cases[] = {
        {0, 0, kUnset, kUnset, kUnset, kUnset},
        {12, 0, kUnset, kUnset, kUnset, kUnset},
        {15, 0, kUnset, kUnset, kUnset, kUnset},
        {16, 1, 3, 0, 50, kUnset},
        {19, 1, 3, 0, 50, kUnset},
        {20, 1, 3, 0, 50, 166},
        {0xFFFFFFFFu, 1, 3, 0, 50, 166},
    };
    for (const Case& c : cases) {
        VersionInfo v{c.size, kUnset, kUnset, kUnset, kUnset};
        EXPECT_EQ(QVT_Version(&v), c.result) << c.size;
        EXPECT_EQ(v.size, c.size);
        EXPECT_EQ(v.major, c.major) << c.size;
        EXPECT_EQ(v.minor, c.minor) << c.size;
        EXPECT_EQ(v.revision, c.revision) << c.size;
        EXPECT_EQ(v.build, c.build) << c.size;
    }
    EXPECT_EQ(QVT_Version(nullptr), 1);
}

TEST(Version, SixteenBytesAreEnoughAndNothingPastThemIsWritten) {
    // A caller that knows only the first four fields provides 16 bytes.
    alignas(uint32_t) unsigned char raw[sizeof(VersionInfo)];
    std::memset(raw, 0xAB, sizeof raw);
    uint32_t size = 16;
    std::memcpy(raw, &size, sizeof size);
    ASSERT_EQ(QVT_Version(reinterpret_cast<VersionInfo*>(raw)), 1);
    for (std::size_t i = 16; i < sizeof raw; ++i) EXPECT_EQ(raw[i], 0xAB) << i;
}

}  // namespace

namespace {

// The protocol probe's refused IPX socket must not become the caller's error:
// a failure a thread met before a new first start-up is still its last error.
TEST(Lifecycle, FirstStartupKeepsTheCallersLastError) {
    SettingsFile settings(DefaultSettingsText());
    ASSERT_EQ(QVT_startup(), 0);
    SOCKET s = QVT_socket(WS_AF_INET, WS_SOCK_STREAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    struct sockaddr_in closed {};
    closed.sin_family = WS_AF_INET;
    closed.sin_addr.s_addr = QVT_htonl(WS_INADDR_LOOPBACK);
    closed.sin_port = 0;  // port 0 is never listened on
    ASSERT_EQ(QVT_connect(s, reinterpret_cast<struct sockaddr*>(&closed), sizeof closed), -1);
    const int before = QVT_getlasterror();
    EXPECT_EQ(before, WSAECONNREFUSED);
    QVT_closesocket(s);
    ASSERT_EQ(QVT_cleanup(), 0);
    ASSERT_EQ(QVT_startup(), 0);  // a first start-up again: settings and probe run
    EXPECT_EQ(QVT_GetHostSupportedProtocol("ipx"), 0);  // the probe's socket was refused
    EXPECT_EQ(QVT_getlasterror(), before);
    EXPECT_EQ(QVT_cleanup(), 0);
}

}  // namespace
