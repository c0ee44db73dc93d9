// What any settings store does: keys opened, never created; values read,
// cut to the buffer; only missing or empty values filled, and only where the
// caller may write. Runs over the settings file on POSIX and over the
// registry on Windows (test_settings_file.cpp has the file's own mechanics).
#include <gtest/gtest.h>

#include <string>

#include "platform/seams.h"
#include "platform/system.h"
#include "support/fixture.h"
#include "test_settings_helpers.h"

namespace {

using qvt::sys::SettingsKey;
using qvt::testing::SettingsFile;
using namespace std::string_literals;
using namespace qvt::testing::settings;

// The values of a key as a fresh open reads them, or "<open N>".
std::string Stored(const char* keyPath, const char* names) {
    SettingsKey* key = nullptr;
    int rc = qvt::sys::settingsOpenKey(keyPath, &key);
    if (rc != 0) return "<open " + std::to_string(rc) + ">";
    // The separator is put in only once something has been gathered, so "DNSLookup,Missing" on a
    // filled key gives "Enable,<absent>".
    std::string v, all = names;
    for (std::size_t start = 0; start <= all.size();) {
        std::size_t comma = all.find(',', start);
        // The last name has no comma after it, so the end of the list stands in for one. For "a,b"
        // (size 3) start goes 0, 2, 4, and 4 is past the size, which ends the loop.
        if (comma == std::string::npos) comma = all.size();
        if (!v.empty()) v += ",";
        v += Query(key, all.substr(start, comma - start).c_str());
        start = comma + 1;
    }
    qvt::sys::settingsCloseKey(key);
    return v;
}

TEST(SettingsStore, AbsentKeyCannotBeOpenedAndIsNotCreated) {
    SettingsFile none;  // nothing at all
    // Starts as a non-null value that is never followed, so the null check below shows that the
    // failed open itself cleared the pointer.
    SettingsKey* key = reinterpret_cast<SettingsKey*>(0x1);
    EXPECT_EQ(qvt::sys::settingsOpenKey(kKey, &key), 2);
    EXPECT_EQ(key, nullptr);
    EXPECT_FALSE(none.exists());

    const std::string text = "[Other\\Key]\nDNSLookup=Disable\n";
    // The file is there now but holds another key with the same value name. The open must still
    // answer 2, and must not add the missing section to the file.
    none.write(text);
    EXPECT_EQ(qvt::sys::settingsOpenKey(kKey, &key), 2);
    EXPECT_EQ(none.read(), text);
}

// An administrator locked the settings: they are read, nothing is written.
TEST(SettingsStore, LockedSettingsAreReadButNotWritten) {
    const std::string text = kHeader + "DNSLookup=Off\n";
    SettingsFile file(text);
    ASSERT_TRUE(file.lockAgainstWrites());
    int set = 0;
    // The fill is refused with 5 and leaves no trace in the open key either, so ArpRouteExecution
    // still reads as absent afterwards.
    EXPECT_EQ(OpenFillAndRead(&set), "Off,<absent>");
    EXPECT_EQ(set, 5);
    EXPECT_EQ(file.read(), text);
}

TEST(SettingsStore, OnlyMissingOrEmptyValuesAreFilledAndTheRestIsKept) {
    // The other key comes first and has a DNSLookup of its own, so a search that ignored sections
    // would find the wrong value. The value name under test is in lower case.
    SettingsFile file("[Other]\nDNSLookup=other key\n"s + kHeader +
                      "dnslookup=\nSnmpCommunity=kept\n");
    SettingsKey* key = nullptr;
    // Key path and value names are matched whatever their case: this spelling opens the section
    // written from kKey.
    ASSERT_EQ(qvt::sys::settingsOpenKey("software\\tessarine\\VANTOREL", &key), 0);
    // An empty value is present, so the query succeeds with "" and does not give "<absent>". It is
    // still one that the default below may fill.
    EXPECT_EQ(Query(key, "DNSLookup"), "");
    // The answer is 0 for SnmpCommunity too, although nothing is filled there: 0 means the value
    // is in place, not that it was written.
    for (const char* name : {"DNSLookup", "ArpRouteExecution", "SnmpCommunity"})
        EXPECT_EQ(qvt::sys::settingsSetDefaultValue(key, name, "Enable"), 0) << name;
    EXPECT_EQ(Query(key, "DNSLookup"), "Enable");
    EXPECT_EQ(Query(key, "ArpRouteExecution"), "Enable");
    EXPECT_EQ(Query(key, "SnmpCommunity"), "kept");
    qvt::sys::settingsCloseKey(key);

    // The queries above went through the key that did the writing. Stored opens the key anew,
    // which shows that the values reached the store.
    EXPECT_EQ(Stored(kKey, "DNSLookup,ArpRouteExecution,SnmpCommunity"), "Enable,Enable,kept");
    EXPECT_EQ(Stored("Other", "DNSLookup,ArpRouteExecution"), "other key,<absent>");
}

TEST(SettingsStore, AValueWrittenSinceTheKeyWasOpenedIsKept) {
    SettingsFile file(kHeader);
    SettingsKey* key = nullptr;
    ASSERT_EQ(qvt::sys::settingsOpenKey(kKey, &key), 0);
    EXPECT_EQ(Query(key, "DNSLookup"), "<absent>");
    file.write(kHeader + "DNSLookup=Disable\n");     // the administrator, meanwhile
    EXPECT_EQ(Query(key, "DNSLookup"), "<absent>");  // the key holds what it read
    // The default is decided on what the store holds now, not on what the key read when it was
    // opened. The key still says absent, yet Disable is found and kept, and the key takes it over
    // for the next query.
    EXPECT_EQ(qvt::sys::settingsSetDefaultValue(key, "DNSLookup", "Enable"), 0);
    EXPECT_EQ(Query(key, "DNSLookup"), "Disable");
    qvt::sys::settingsCloseKey(key);
    EXPECT_EQ(file.read(), kHeader + "DNSLookup=Disable\n");
}

TEST(SettingsStore, LongValueIsCutToTheBuffer) {
    const std::string longValue(300, 'v');
    SettingsFile file(kHeader + "DNSLookup=" + longValue + "\n");
    SettingsKey* key = nullptr;
    ASSERT_EQ(qvt::sys::settingsOpenKey(kKey, &key), 0);
    uint32_t size = 0;
    EXPECT_EQ(qvt::sys::settingsQueryValueSize(key, "DNSLookup", &size), 0);
    // The size counts the ending NUL: 300 characters and one more.
    EXPECT_EQ(size, 301u);
    // The buffer has 140 bytes but the call is told 128, so the last 12 serve as guard bytes.
    std::string buf(140, '@');
    EXPECT_EQ(qvt::sys::settingsQueryValue(key, "DNSLookup", buf.data(), 128), 0);
    // A cut value is still ended by a NUL inside the given size, so 127 of the 300 characters fit
    // in 128 bytes, and the call reports success.
    EXPECT_EQ(std::string(buf.c_str()), longValue.substr(0, 127));
    EXPECT_EQ(buf.substr(128), std::string(12, '@'));
    EXPECT_EQ(qvt::sys::settingsQueryValueSize(key, "Missing", &size), 2);
    EXPECT_EQ(Query(key, "Missing"), "<absent>");
    EXPECT_EQ(qvt::sys::settingsSetDefaultValue(key, "DNSLookup", "Enable"), 0);
    qvt::sys::settingsCloseKey(key);
    // Cutting happens only on the way into the caller's buffer. The stored text keeps its full
    // length, also after a default was offered for it.
    EXPECT_EQ(file.read(), kHeader + "DNSLookup=" + longValue + "\n");
}

TEST(SettingsStore, ANulEndsTheValue) {
    // The s suffix keeps the whole literal, the NUL included. Without it the text would stop at
    // "Dis" and the file would hold no NUL at all.
    SettingsFile file(kHeader + "DNSLookup=Dis\0able\n"s);
    SettingsKey* key = nullptr;
    ASSERT_EQ(qvt::sys::settingsOpenKey(kKey, &key), 0);
    uint32_t size = 0;
    EXPECT_EQ(qvt::sys::settingsQueryValueSize(key, "DNSLookup", &size), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(Query(key, "DNSLookup"), "Dis");
    qvt::sys::settingsCloseKey(key);
}

// Names and texts that the settings file could not hold as one line are
// refused by every store alike.
TEST(SettingsStore, TextsThatWouldAddLinesAreRefused) {
    SettingsFile file(kHeader);
    SettingsKey* key = nullptr;
    ASSERT_EQ(qvt::sys::settingsOpenKey(kKey, &key), 0);
    // The first text would start a new section, and "a=b" would read back as a value named a. The
    // first pair is spelled out because it gives the list its element type.
    for (auto [name, text] : {std::pair{"DNSLookup", "Enable\n[Evil]"},
                              {"DNSLookup", "a\rb"},
                              {"DNSLookup", ""},
                              {"a=b", "x"},
                              {"[x]", "x"},
                              {"", "x"}}) {
        EXPECT_EQ(qvt::sys::settingsSetDefaultValue(key, name, text), 87) << name << text;
    }
    qvt::sys::settingsCloseKey(key);
    EXPECT_EQ(file.read(), kHeader);
}

TEST(SettingsStore, OutOfMemoryFailsCleanlyAndLeavesTheStoreAlone) {
    // The 100 characters of padding fit the 128-byte buffer of Query, so the check at the end can
    // compare them whole.
    const std::string text = kHeader + "DNSLookup=Disable\nPadding=" + std::string(100, 'c') + "\n";
    SettingsFile file;
    bool done = false;
    // Each round makes a later allocation fail, starting from a freshly written file, until open
    // and fill both get through.
    for (uint64_t n = 1; n < 1000 && !done; ++n) {
        file.write(text);
        const std::string before = file.read();
        qvt::seams::failAllocationAfter(n);
        SettingsKey* key = nullptr;
        int rc = qvt::sys::settingsOpenKey(kKey, &key);
        if (rc == 0) {
            rc = qvt::sys::settingsSetDefaultValue(key, "ArpRouteExecution", "Enable");
            qvt::sys::settingsCloseKey(key);
        }
        // Switched off before anything else runs, as the checks and the file reads below allocate
        // memory too.
        qvt::seams::failAllocationAfter(0);
        if (rc == 0) {
            EXPECT_EQ(Stored(kKey, "DNSLookup,ArpRouteExecution,Padding"),
                      "Disable,Enable," + std::string(100, 'c'));
            done = true;
        } else {
            ASSERT_EQ(rc, 8) << n;
            // Whether the open or the fill ran out of memory, the file must be as it was before
            // the round, with no half-written text.
            ASSERT_EQ(file.read(), before) << n;
        }
    }
    // Without this the test would pass even if all 999 rounds had failed with 8.
    EXPECT_TRUE(done);
}

}  // namespace
