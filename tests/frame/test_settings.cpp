// The two settings and the SNMP community, read from a real settings file at
// the first start-up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "addressing/addressing.h"
#include "frame/state.h"
#include "platform/system.h"
#include "qvt.h"
#include "support/doubles.h"
#include "support/fixture.h"
#include "support/in_child.h"

namespace {

using qvt::testing::InChild;
using qvt::testing::SettingsFile;
using qvt::testing::StartChild;
using qvt::testing::WaitChild;

const std::string kHeader = "[Software\\Tessarine\\Vantorel]\n";

// The value as the store holds it now, or "<absent>".
std::string StoredValue(const char* name) {
    qvt::sys::SettingsKey* key = nullptr;
    if (qvt::sys::settingsOpenKey(qvt::kSettingsKey, &key) != 0) return "<no key>";
    char buf[512];
    int rc = qvt::sys::settingsQueryValue(key, name, buf, sizeof buf);
    qvt::sys::settingsCloseKey(key);
    return rc == 0 ? std::string(buf) : "<absent>";
}

struct Flags {
    int dns, arp;
};

// One first start-up and its clean-up; the flags it left.
Flags StartOnce() {
    qvt::DnsLookupSetting = 7;  // proves they are written
    qvt::ArpRouteExecutionSetting = 7;
    EXPECT_EQ(QVT_startup(), 0);
    Flags f{qvt::DnsLookupSetting, qvt::ArpRouteExecutionSetting};
    EXPECT_EQ(QVT_cleanup(), 0);
    return f;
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
    SettingsFile settings(kHeader + "DNSLookup=\n# kept\nOther=x\n");
    Flags f = StartOnce();
    EXPECT_EQ(f.dns, 1);
    EXPECT_EQ(f.arp, 1);
    EXPECT_EQ(StoredValue("DNSLookup"), "Enable");
    EXPECT_EQ(StoredValue("ArpRouteExecution"), "Enable");
    EXPECT_EQ(StoredValue("Other"), "x");
    EXPECT_EQ(StoredValue("SnmpCommunity"), "<absent>");  // optional, never written
    EXPECT_NE(settings.read().find("# kept"), std::string::npos);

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

    SettingsFile none;  // no file at all: not created
    f = StartOnce();
    EXPECT_EQ(f.dns, 1);
    EXPECT_EQ(f.arp, 1);
    EXPECT_NE(::access(none.path().c_str(), F_OK), 0);
}

// A MAC-addressed send to the factory-default address after a first
// start-up; the command lines it tried to run. The runner refuses every
// line, so nothing is ever sent off this host.
std::vector<std::string> CommandsOfAMacAddressedSend() {
    qvt::testing::RecordingCommandRunner runner;
    runner.setResult(-1);
    qvt::testing::Installed<qvt::seams::CommandRunner, qvt::seams::setCommandRunner> g(&runner);
    if (QVT_startup() != 0) return {"<no start-up>"};
    SOCKET s = QVT_socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = WS_AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = ::inet_addr(qvt::DefaultDeviceAddress);
    const unsigned char mac[6] = {0x02, 0, 0, 0, 0, 1};
    int sent = QVT_sendto_addrORmac(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to, mac);
    QVT_closesocket(s);
    QVT_cleanup();
    std::vector<std::string> lines = runner.lines();
    if (sent != -1) lines.push_back("<sent>");
    return lines;
}

// An administrator's Disable counts whoever may write the file, also when
// the library may not write it back.
TEST(Settings, ReadOnlySettingsAreHonoured) {
    const std::string text = kHeader + "DNSLookup=Disable\nArpRouteExecution=Disable\n";
    struct Case {
        const char* what;
        mode_t file, folder;
        bool unprivileged;
    } cases[] = {
        {"file 0444", 0444, 0700, false},
        {"folder 0555", 0644, 0555, false},
        {"another user's file", 0644, 0755, true},
    };
    for (const Case& c : cases) {
        SettingsFile settings(text);
        const std::string folder = settings.path().substr(0, settings.path().rfind('/'));
        ASSERT_EQ(::chmod(settings.path().c_str(), c.file), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folder), 0);
        auto check = [] {
            Flags f = StartOnce();
            if (f.dns != 0 || f.arp != 0) return 1;
            return CommandsOfAMacAddressedSend().empty() ? 0 : 2;
        };
        int code = c.unprivileged ? InChild([&] {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
            return check();
        })
                                  : check();
        EXPECT_EQ(code, 0) << c.what;
        ::chmod(folder.c_str(), 0700);
        EXPECT_EQ(settings.read(), text) << c.what;
    }
    // The same send with the setting on does try the commands.
    SettingsFile on(kHeader + "ArpRouteExecution=Enable\n");
    EXPECT_FALSE(CommandsOfAMacAddressedSend().empty());
}

// An administrator's editor rewrites the file in place, again and again,
// holding the file's lock while it writes, while other processes start up
// and write back the value that the editor leaves out. Each rewrite numbers
// itself, so a write-back made from an older reading would show.
TEST(Settings, EditsInPlaceDuringStartUpsAreNeitherLostNorIgnored) {
    auto version = [](int i) {
        return kHeader + "DNSLookup=Disable\nEdit=" + std::to_string(i) + "\n";
    };
    SettingsFile settings(version(0));
    const std::string path = settings.path();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    auto editor = [&] {
        int rewrites = 0;
        int writtenBack = 0;  // start-ups that wrote back between two rewrites
        while (std::chrono::steady_clock::now() < until) {
            int fd = ::open(path.c_str(), O_RDWR);
            if (fd < 0) return 3;
            struct stat held {
            }, named{};
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
                ::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino) {
                char buf[4096];
                ssize_t n = ::pread(fd, buf, sizeof buf, 0);
                const std::string found(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
                const std::string mine = version(rewrites);
                // Our last text, and at most the missing value added after it.
                if (found.compare(0, mine.size(), mine) != 0) return 1;
                if (found.size() > mine.size()) {
                    if (found.substr(mine.size()) != "ArpRouteExecution=Enable\n") return 1;
                    ++writtenBack;
                }
                const std::string next = version(rewrites + 1);
                if (::ftruncate(fd, 0) != 0 ||
                    ::pwrite(fd, next.data(), next.size(), 0) != static_cast<ssize_t>(next.size()))
                    return 3;
                ++rewrites;
            }
            ::close(fd);
        }
        return rewrites > 0 && writtenBack > 0 ? 0 : 2;
    };
    auto starter = [&] {
        int runs = 0;
        while (std::chrono::steady_clock::now() < until) {
            if (QVT_startup() != 0) return 3;
            const bool on = qvt::DnsLookupSetting != 0;
            QVT_cleanup();
            if (on) return 1;  // ran with lookups on while the file says Disable
            ++runs;
        }
        return runs > 0 ? 0 : 2;
    };
    qvt::testing::ChildProcess children[4] = {StartChild(editor), StartChild(starter),
                                              StartChild(starter), StartChild(starter)};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(WaitChild(children[i]), 0) << (i ? "start-ups" : "editor");
    EXPECT_NE(settings.read().find("DNSLookup=Disable\n"), std::string::npos);
}

// A FIFO (or a folder) in the file's place has nothing to read: start-up
// goes on at once with both settings on, and waits for no writer.
TEST(Settings, WhatIsNotARegularFileDoesNotHoldUpStartUp) {
    SettingsFile settings;
    ASSERT_EQ(::mkfifo(settings.path().c_str(), 0644), 0);
    EXPECT_EQ(InChild(
                  [] {
                      Flags f = StartOnce();
                      return f.dns == 1 && f.arp == 1 ? 0 : 1;
                  },
                  5000),
              0);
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
