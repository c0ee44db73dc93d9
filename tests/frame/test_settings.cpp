// The two settings and the SNMP community, read from the real settings store
// (the settings file, or the registry on Windows) at the first start-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addressing/addressing.h"
#include "frame/state.h"
#include "platform/system.h"
#include "qvt.h"
#include "support/fixture.h"
#include "test_settings_helpers.h"

namespace {

using qvt::testing::SettingsFile;
using namespace qvt::testing::settings;

// The value as the store holds it now, or "<absent>".
std::string StoredValue(const char* name) {
    qvt::sys::SettingsKey* key = nullptr;
    if (qvt::sys::settingsOpenKey(qvt::kSettingsKey, &key) != 0) return "<no key>";
    char buf[512];
    int rc = qvt::sys::settingsQueryValue(key, name, buf, sizeof buf);
    qvt::sys::settingsCloseKey(key);
    return rc == 0 ? std::string(buf) : "<absent>";
}

TEST(Settings, TextsTurnIntoFlags) {
    struct Case {
        const char* text;
        int flag;
    };
    const Case cases[] = {
        {"Disable", 0},
        {"dIsAbLe", 0},
        {"DISABLE", 0},
        {"0", 0},
        {"off", 0},
        {"OfF", 0},
        {"False", 0},
        {"fALSE", 0},
        {"Enable", 1},
        {"enable", 1},
        {"1", 1},
        {"no", 1},
        {"Disabled", 1},
        {"00", 1},
        {"Of", 1},
        {"yes", 1},
        {"F", 1},
        {"Off!", 1},
        {"\xC3\x96"
         "ff",
         1},
    };
    SettingsFile settings;
    for (const Case& c : cases) {
        // The other value holds the same text, so both flags are checked.
        settings.write(kHeader + "DNSLookup=" + c.text + "\nArpRouteExecution=" + c.text + "\n");
        Flags f = StartOnce();
        EXPECT_EQ(f.dns, c.flag) << c.text;
        EXPECT_EQ(f.arp, c.flag) << c.text;
        EXPECT_EQ(StoredValue("DNSLookup"), c.text);  // present values are not rewritten
    }
}

TEST(Settings, EmptyAndMissingValuesAreWrittenBackAsEnable) {
    SettingsFile settings(kHeader + "DNSLookup=\nOther=x\n");
    Flags f = StartOnce();
    EXPECT_EQ(f.dns, 1);
    EXPECT_EQ(f.arp, 1);
    EXPECT_EQ(StoredValue("DNSLookup"), "Enable");
    EXPECT_EQ(StoredValue("ArpRouteExecution"), "Enable");
    EXPECT_EQ(StoredValue("Other"), "x");
    EXPECT_EQ(StoredValue("SnmpCommunity"), "<absent>");  // optional, never written

    // Only the missing one is added when the other holds a text.
    settings.write(kHeader + "DNSLookup=False\n");
    f = StartOnce();
    EXPECT_EQ(f.dns, 0);
    EXPECT_EQ(f.arp, 1);
    EXPECT_EQ(StoredValue("DNSLookup"), "False");
    EXPECT_EQ(StoredValue("ArpRouteExecution"), "Enable");
}

TEST(Settings, AbsentKeyIsLeftAloneAndBothFlagsAreOn) {
    SettingsFile settings;
    const std::string other = "[Software\\Other]\nDNSLookup=Disable\n";
    settings.write(other);
    Flags f = StartOnce();
    EXPECT_EQ(f.dns, 1);
    EXPECT_EQ(f.arp, 1);
    EXPECT_EQ(settings.read(), other);

    SettingsFile none;  // nothing at all: not created
    f = StartOnce();
    EXPECT_EQ(f.dns, 1);
    EXPECT_EQ(f.arp, 1);
    EXPECT_FALSE(none.exists());
}

// An administrator's Disable counts also when the library may not write
// the settings back.
TEST(Settings, LockedSettingsAreHonoured) {
    const std::string text = kHeader + "DNSLookup=Disable\nArpRouteExecution=Disable\n";
    SettingsFile settings(text);
    ASSERT_TRUE(settings.lockAgainstWrites());
    Flags f = StartOnce();
    EXPECT_EQ(f.dns, 0);
    EXPECT_EQ(f.arp, 0);
    EXPECT_TRUE(CommandsOfAMacAddressedSend().empty());
    EXPECT_EQ(settings.read(), text);
    // The same send with the setting on does try the commands.
    SettingsFile on(kHeader + "ArpRouteExecution=Enable\n");
    EXPECT_FALSE(CommandsOfAMacAddressedSend().empty());
}

TEST(Settings, ChangedValueTakesEffectOnlyAtTheNextFirstStartup) {
    SettingsFile settings(kHeader + "DNSLookup=Enable\nArpRouteExecution=Enable\n");
    ASSERT_EQ(QVT_startup(), 0);
    EXPECT_EQ(qvt::DnsLookupSetting, 1);
    settings.write(kHeader + "DNSLookup=Disable\nArpRouteExecution=Off\n");
    ASSERT_EQ(QVT_startup(), 0);
    EXPECT_EQ(qvt::DnsLookupSetting, 1);
    EXPECT_EQ(qvt::ArpRouteExecutionSetting, 1);
    EXPECT_EQ(QVT_cleanup(), 0);
    EXPECT_EQ(QVT_cleanup(), 0);
    Flags f = StartOnce();
    EXPECT_EQ(f.dns, 0);
    EXPECT_EQ(f.arp, 0);
}

TEST(Settings, OverlongValuesAreCutNotReplaced) {
    const std::string longText(300, 'x');
    const std::string longCommunity = std::string(200, 'c') + "tail";
    const std::string text = kHeader + "DNSLookup=" + longText + "\nArpRouteExecution=Disable" +
                             std::string(200, ' ') + "y\nSnmpCommunity=" + longCommunity + "\n";
    SettingsFile settings(text);
    Flags f = StartOnce();
    EXPECT_EQ(f.dns, 1);
    EXPECT_EQ(f.arp, 1);
    EXPECT_EQ(settings.read(), text);  // nothing overwritten with the default
    EXPECT_EQ(std::string(qvt::SnmpCommunity()), longCommunity.substr(0, 127));
}

TEST(Settings, SnmpCommunityIsReadWhenPresentAndDefaultsOtherwise) {
    struct Case {
        std::string file;
        const char* community;
    };
    const Case cases[] = {
        {kHeader + "SnmpCommunity=private\n", "private"},
        {kHeader + "snmpcommunity=Mixed Case\n", "Mixed Case"},
        {kHeader + "SnmpCommunity=\n", "mivtor"},
        {kHeader, "mivtor"},
        {"[Software\\Other]\nSnmpCommunity=elsewhere\n", "mivtor"},
    };
    SettingsFile settings;
    for (const Case& c : cases) {
        // The previous case's community must not linger.
        settings.write(kHeader + "SnmpCommunity=stale\n");
        StartOnce();
        settings.write(c.file);
        StartOnce();
        EXPECT_STREQ(qvt::SnmpCommunity(), c.community) << c.file;
        EXPECT_EQ(settings.read().find("SnmpCommunity=mivtor"), std::string::npos);
    }
}

}  // namespace
