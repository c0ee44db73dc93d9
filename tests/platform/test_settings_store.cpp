#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/system.h"
#include "support/fixture.h"

namespace {

using qvt::sys::SettingsKey;
using qvt::testing::SettingsFile;
using namespace std::string_literals;

constexpr const char* kKey = "Software\\Tessarine\\Vantorel";

std::string Query(SettingsKey* key, const char* name, uint32_t size = 128) {
    std::string buf(size, '@');
    if (qvt::sys::settingsQueryValue(key, name, buf.data(), size) != 0) return "<absent>";
    return buf.c_str();
}

TEST(SettingsStore, AbsentKeyOrFileCannotBeOpenedAndIsNotCreated) {
    SettingsFile none;  // no file at all
    SettingsKey* key = reinterpret_cast<SettingsKey*>(0x1);
    EXPECT_EQ(qvt::sys::settingsOpenKey(kKey, true, &key), 2);
    EXPECT_EQ(key, nullptr);
    EXPECT_NE(::access(none.path().c_str(), F_OK), 0);

    const std::string text = "[Other\\Key]\nDNSLookup=Disable\n";
    none.write(text);
    EXPECT_EQ(qvt::sys::settingsOpenKey(kKey, true, &key), 2);
    EXPECT_EQ(qvt::sys::settingsOpenKey(kKey, false, &key), 2);
    EXPECT_EQ(none.read(), text);
}

TEST(SettingsStore, ReadOnlyFileOrDirectoryRefusesFullAccess) {
    SettingsFile file("[" + std::string(kKey) + "]\nDNSLookup=Off\n");
    ::chmod(file.path().c_str(), 0444);
    SettingsKey* key = nullptr;
    EXPECT_EQ(qvt::sys::settingsOpenKey(kKey, true, &key), 5);
    ASSERT_EQ(qvt::sys::settingsOpenKey(kKey, false, &key), 0);
    EXPECT_EQ(Query(key, "DNSLookup"), "Off");
    EXPECT_EQ(qvt::sys::settingsSetValue(key, "DNSLookup", "Enable"), 5);
    qvt::sys::settingsCloseKey(key);

    ::chmod(file.path().c_str(), 0644);
    std::string dir = file.path().substr(0, file.path().rfind('/'));
    ::chmod(dir.c_str(), 0555);  // no room for the rewritten file
    EXPECT_EQ(qvt::sys::settingsOpenKey(kKey, true, &key), 5);
    ::chmod(dir.c_str(), 0700);
    ASSERT_EQ(qvt::sys::settingsOpenKey(kKey, true, &key), 0);
    qvt::sys::settingsCloseKey(key);
}

TEST(SettingsStore, LongValueIsCutToTheBuffer) {
    const std::string longValue(300, 'v');
    SettingsFile file("[" + std::string(kKey) + "]\nDNSLookup=" + longValue + "\n");
    SettingsKey* key = nullptr;
    ASSERT_EQ(qvt::sys::settingsOpenKey(kKey, true, &key), 0);
    uint32_t size = 0;
    EXPECT_EQ(qvt::sys::settingsQueryValueSize(key, "DNSLookup", &size), 0);
    EXPECT_EQ(size, 301u);
    std::string buf(140, '@');
    EXPECT_EQ(qvt::sys::settingsQueryValue(key, "DNSLookup", buf.data(), 128), 0);
    EXPECT_EQ(std::string(buf.c_str()), longValue.substr(0, 127));
    EXPECT_EQ(buf.substr(128), std::string(12, '@'));
    EXPECT_EQ(qvt::sys::settingsQueryValueSize(key, "Missing", &size), 2);
    EXPECT_EQ(Query(key, "Missing"), "<absent>");
    qvt::sys::settingsCloseKey(key);
    EXPECT_EQ(file.read().size(), longValue.size() + 11 + std::string(kKey).size() + 3);
}

TEST(SettingsStore, SetValueRoundTripKeepsEverythingElse) {
    const std::string text =
        "# comment = not an entry\r\n"
        "; another\n"
        "[Other]\n"
        "DNSLookup=other key\n"
        "[" +
        std::string(kKey) +
        "]\r\n"
        "  dnslookup = Disable  \r\n"
        "stray line without equals\n"
        "\n"
        "[Last]\n"
        "x=y";  // no newline at the end
    SettingsFile file(text);
    ::chmod(file.path().c_str(), 0640);
    SettingsKey* key = nullptr;
    ASSERT_EQ(qvt::sys::settingsOpenKey("software\\tessarine\\VANTOREL", true, &key), 0);
    EXPECT_EQ(Query(key, "DNSLookup"), "Disable");
    EXPECT_EQ(qvt::sys::settingsSetValue(key, "DNSLookup", "Enable"), 0);
    EXPECT_EQ(qvt::sys::settingsSetValue(key, "ArpRouteExecution", "Enable"), 0);
    EXPECT_EQ(Query(key, "DNSLookup"), "Enable");
    EXPECT_EQ(Query(key, "ArpRouteExecution"), "Enable");
    qvt::sys::settingsCloseKey(key);

    std::string expect = text;
    expect.replace(expect.find("  dnslookup = Disable  "), 23, "DNSLookup=Enable");
    expect.insert(expect.find("DNSLookup=Enable\r\n") + 18, "ArpRouteExecution=Enable\r\n");
    EXPECT_EQ(file.read(), expect);
    struct stat st {};
    ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(SettingsStore, NewValueInEmptyKeyAtEndOfFile) {
    SettingsFile file("a=b\n[" + std::string(kKey) + "]");
    SettingsKey* key = nullptr;
    ASSERT_EQ(qvt::sys::settingsOpenKey(kKey, true, &key), 0);
    EXPECT_EQ(qvt::sys::settingsSetValue(key, "DNSLookup", "Enable"), 0);
    qvt::sys::settingsCloseKey(key);
    EXPECT_EQ(file.read(), "a=b\n[" + std::string(kKey) + "]\nDNSLookup=Enable\n");
}

TEST(SettingsStore, TextsThatWouldAddLinesAreRefused) {
    const std::string text = "[" + std::string(kKey) + "]\n";
    SettingsFile file(text);
    SettingsKey* key = nullptr;
    ASSERT_EQ(qvt::sys::settingsOpenKey(kKey, true, &key), 0);
    EXPECT_EQ(qvt::sys::settingsSetValue(key, "DNSLookup", "Enable\n[Evil]"), 87);
    EXPECT_EQ(qvt::sys::settingsSetValue(key, "a=b", "x"), 87);
    EXPECT_EQ(qvt::sys::settingsSetValue(key, "[x]", "x"), 87);
    EXPECT_EQ(qvt::sys::settingsSetValue(key, "", "x"), 87);
    qvt::sys::settingsCloseKey(key);
    EXPECT_EQ(file.read(), text);
}

TEST(SettingsStore, GarbageFilesParseWithoutHarm) {
    std::string binary;
    for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 131 + 7) & 0xFF);
    const std::string cases[] = {
        binary,
        std::string(100000, 'x'),
        std::string(100000, '['),
        "[" + std::string(kKey) + "]\nDNSLookup=Dis\0able\n"s + binary,
        std::string("[") + kKey + "]\n" + std::string(70000, '=') + "\nDNSLookup",
        "\r\n\r\n[\r\n]\r\n[]\n=\n==\n[" + std::string(kKey) + "\n",
        std::string("\0\0\0[", 4) + kKey + "]\n",
    };
    for (const std::string& c : cases) {
        SettingsFile file(c);
        SettingsKey* key = nullptr;
        if (qvt::sys::settingsOpenKey(kKey, true, &key) == 0) {
            (void)Query(key, "DNSLookup", 16);
            EXPECT_EQ(qvt::sys::settingsSetValue(key, "ArpRouteExecution", "Enable"), 0);
            EXPECT_EQ(Query(key, "ArpRouteExecution"), "Enable");
            qvt::sys::settingsCloseKey(key);
        }
    }
    // A NUL ends the value.
    SettingsFile file(std::string("[") + kKey + "]\nDNSLookup=Dis\0able\n"s);
    SettingsKey* key = nullptr;
    ASSERT_EQ(qvt::sys::settingsOpenKey(kKey, false, &key), 0);
    EXPECT_EQ(Query(key, "DNSLookup"), "Dis");
    qvt::sys::settingsCloseKey(key);
}

}  // namespace
