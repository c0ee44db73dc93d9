#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/seams.h"
#include "platform/system.h"
#include "support/fixture.h"
#include "support/in_child.h"
#include "support/tempdir.h"

namespace {

using qvt::sys::SettingsKey;
using qvt::testing::InChild;
using qvt::testing::SettingsFile;
using namespace std::string_literals;

constexpr const char* kKey = "Software\\Tessarine\\Vantorel";
const std::string kHeader = "["s + kKey + "]\n";

std::string Query(SettingsKey* key, const char* name, uint32_t size = 128) {
    std::string buf(size, '@');
    if (qvt::sys::settingsQueryValue(key, name, buf.data(), size) != 0) return "<absent>";
    return buf.c_str();
}

std::string Folder(const SettingsFile& f) { return f.path().substr(0, f.path().rfind('/')); }

ino_t Inode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Opens the key, fills DNSLookup if it is missing, and gives what it then
// reads, or "<open N>" when the key would not open.
std::string OpenFillAndRead(int* setResult = nullptr) {
    SettingsKey* key = nullptr;
    int rc = qvt::sys::settingsOpenKey(kKey, &key);
    if (rc != 0) return "<open " + std::to_string(rc) + ">";
    int set = qvt::sys::settingsSetDefaultValue(key, "ArpRouteExecution", "Enable");
    if (setResult) *setResult = set;
    std::string v = Query(key, "DNSLookup") + "," + Query(key, "ArpRouteExecution");
    qvt::sys::settingsCloseKey(key);
    return v;
}

TEST(SettingsStore, AbsentKeyOrFileCannotBeOpenedAndIsNotCreated) {
    SettingsFile none;  // no file at all
    SettingsKey* key = reinterpret_cast<SettingsKey*>(0x1);
    EXPECT_EQ(qvt::sys::settingsOpenKey(kKey, &key), 2);
    EXPECT_EQ(key, nullptr);
    EXPECT_NE(::access(none.path().c_str(), F_OK), 0);

    const std::string text = "[Other\\Key]\nDNSLookup=Disable\n";
    none.write(text);
    EXPECT_EQ(qvt::sys::settingsOpenKey(kKey, &key), 2);
    EXPECT_EQ(none.read(), text);
}

// Whoever may read the file gets its values; only whoever may write it
// gets a write-back.
TEST(SettingsStore, ReadOnlyFilesAreReadAndWrittenOnlyWhereAllowed) {
    const std::string text = kHeader + "DNSLookup=Off\n";
    {
        SettingsFile file(text);  // an administrator locked the file
        ASSERT_EQ(::chmod(file.path().c_str(), 0444), 0);
        int set = 0;
        EXPECT_EQ(OpenFillAndRead(&set), "Off,<absent>");
        EXPECT_EQ(set, 5);
        EXPECT_EQ(file.read(), text);
    }
    {
        SettingsFile file(text);  // a writable file in a locked folder: written in place
        const ino_t inode = Inode(file.path());
        ASSERT_EQ(::chmod(Folder(file).c_str(), 0555), 0);
        EXPECT_EQ(OpenFillAndRead(), "Off,Enable");
        ::chmod(Folder(file).c_str(), 0700);
        EXPECT_EQ(file.read(), text + "ArpRouteExecution=Enable\n");
        EXPECT_EQ(Inode(file.path()), inode);
    }
    {
        SettingsFile file(text);  // another user's file, read by nobody
        ASSERT_EQ(::chmod(Folder(file).c_str(), 0755), 0);
        ASSERT_EQ(::chmod(file.path().c_str(), 0644), 0);
        int code = InChild([] {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
            int set = 0;
            if (OpenFillAndRead(&set) != "Off,<absent>") return 11;
            return set == 5 ? 0 : 12;
        });
        EXPECT_EQ(code, 0);
        EXPECT_EQ(file.read(), text);
    }
    {
        SettingsFile file(text);  // another user's file that anybody may write: stays theirs
        ASSERT_EQ(::chmod(Folder(file).c_str(), 0777), 0);
        ASSERT_EQ(::chmod(file.path().c_str(), 0666), 0);
        int code = InChild([] {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
            return OpenFillAndRead() == "Off,Enable" ? 0 : 11;
        });
        EXPECT_EQ(code, 0);
        EXPECT_EQ(file.read(), text + "ArpRouteExecution=Enable\n");
        struct stat st {};
        ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
}

TEST(SettingsStore, OnlyMissingOrEmptyValuesAreFilledAndTheRestIsKept) {
    const std::string text =
        "# comment = not an entry\r\n"
        "; another\n"
        "[Other]\n"
        "DNSLookup=other key\n"
        "[" +
        std::string(kKey) +
        "]\r\n"
        "  dnslookup =   \r\n"
        "stray line without equals\n"
        "SnmpCommunity=kept\n"
        "\n"
        "[Last]\n"
        "x=y";  // no line end at the end
    SettingsFile file(text);
    ASSERT_EQ(::chmod(file.path().c_str(), 0640), 0);
    SettingsKey* key = nullptr;
    ASSERT_EQ(qvt::sys::settingsOpenKey("software\\tessarine\\VANTOREL", &key), 0);
    EXPECT_EQ(Query(key, "DNSLookup"), "");
    EXPECT_EQ(qvt::sys::settingsSetDefaultValue(key, "DNSLookup", "Enable"), 0);
    EXPECT_EQ(qvt::sys::settingsSetDefaultValue(key, "ArpRouteExecution", "Enable"), 0);
    EXPECT_EQ(qvt::sys::settingsSetDefaultValue(key, "SnmpCommunity", "Enable"), 0);
    EXPECT_EQ(Query(key, "DNSLookup"), "Enable");
    EXPECT_EQ(Query(key, "ArpRouteExecution"), "Enable");
    EXPECT_EQ(Query(key, "SnmpCommunity"), "kept");
    qvt::sys::settingsCloseKey(key);

    std::string expect = text;
    expect.replace(expect.find("  dnslookup =   "), 16, "DNSLookup=Enable");
    expect.insert(expect.find("\n\n[Last]") + 1, "ArpRouteExecution=Enable\r\n");  // as the header
    EXPECT_EQ(file.read(), expect);
    struct stat st {};
    ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(SettingsStore, AValueWrittenSinceTheKeyWasOpenedIsKept) {
    SettingsFile file(kHeader);
    SettingsKey* key = nullptr;
    ASSERT_EQ(qvt::sys::settingsOpenKey(kKey, &key), 0);
    EXPECT_EQ(Query(key, "DNSLookup"), "<absent>");
    file.write(kHeader + "DNSLookup=Disable\n");  // the administrator, meanwhile
    EXPECT_EQ(qvt::sys::settingsSetDefaultValue(key, "DNSLookup", "Enable"), 0);
    EXPECT_EQ(Query(key, "DNSLookup"), "Disable");
    qvt::sys::settingsCloseKey(key);
    EXPECT_EQ(file.read(), kHeader + "DNSLookup=Disable\n");
}

TEST(SettingsStore, LineEndsAndByteOrderMark) {
    struct Case {
        std::string text, written;
    } cases[] = {
        {"\xEF\xBB\xBF" + kHeader + "DNSLookup=Disable\n",
         "\xEF\xBB\xBF" + kHeader + "DNSLookup=Disable\nArpRouteExecution=Enable\n"},
        {"["s + kKey + "]\rDNSLookup=Disable\r",
         "["s + kKey + "]\rDNSLookup=Disable\rArpRouteExecution=Enable\r"},
        {"["s + kKey + "]\r\nDNSLookup=Disable",
         "["s + kKey + "]\r\nDNSLookup=Disable\r\nArpRouteExecution=Enable\r\n"},
        {"\xEF\xBB\xBF["s + kKey + "]\rDNSLookup=Disable\r\nArpRouteExecution=\n",
         "\xEF\xBB\xBF["s + kKey + "]\rDNSLookup=Disable\r\nArpRouteExecution=Enable\n"},
        {"a=b\n["s + kKey + "]\rDNSLookup=Disable",
         "a=b\n["s + kKey + "]\rDNSLookup=Disable\rArpRouteExecution=Enable\r"},
    };
    for (const Case& c : cases) {
        SettingsFile file(c.text);
        EXPECT_EQ(OpenFillAndRead(), "Disable,Enable") << c.text;
        EXPECT_EQ(file.read(), c.written);
    }
}

TEST(SettingsStore, NewValueInEmptyKeyAtEndOfFile) {
    SettingsFile file("a=b\n[" + std::string(kKey) + "]");
    EXPECT_EQ(OpenFillAndRead(), "<absent>,Enable");
    EXPECT_EQ(file.read(), "a=b\n[" + std::string(kKey) + "]\nArpRouteExecution=Enable\n");
}

TEST(SettingsStore, LinksAreKept) {
    const std::string text = kHeader + "DNSLookup=Disable\n";
    {
        // A symbolic link, to a file in another folder: the target is written.
        SettingsFile file;
        SettingsFile target(text);
        const std::string link = file.path();
        ::setenv(qvt::sys::kSettingsPathEnv, link.c_str(), 1);
        ASSERT_EQ(::symlink(target.path().c_str(), link.c_str()), 0);
        EXPECT_EQ(OpenFillAndRead(), "Disable,Enable");
        struct stat st {};
        ASSERT_EQ(::lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(target.read(), text + "ArpRouteExecution=Enable\n");
        target.write(kHeader + "DNSLookup=Off\n");  // later edits of the target count
        EXPECT_EQ(OpenFillAndRead(), "Off,Enable");
    }
    {
        // A hard link: both names keep naming one file.
        SettingsFile file(text);
        const std::string other = Folder(file) + "/other-name";
        ASSERT_EQ(::link(file.path().c_str(), other.c_str()), 0);
        const ino_t inode = Inode(file.path());
        EXPECT_EQ(OpenFillAndRead(), "Disable,Enable");
        EXPECT_EQ(Inode(file.path()), inode);
        EXPECT_EQ(Inode(other), inode);
        EXPECT_EQ(qvt::testing::ReadFile(other), text + "ArpRouteExecution=Enable\n");
    }
}

TEST(SettingsStore, WhatIsNotARegularFileIsRefusedWithoutBlocking) {
    SettingsFile file;
    ASSERT_EQ(::mkfifo(file.path().c_str(), 0644), 0);
    EXPECT_EQ(InChild([] { return OpenFillAndRead() == "<open 1009>" ? 0 : 1; }, 3000), 0);
    ASSERT_EQ(::unlink(file.path().c_str()), 0);
    ASSERT_EQ(::mkdir(file.path().c_str(), 0755), 0);
    EXPECT_EQ(OpenFillAndRead(), "<open 1009>");
}

TEST(SettingsStore, ALockHeldTooLongStopsTheWriteBackButNotTheRead) {
    const std::string text = kHeader + "DNSLookup=Disable\n";
    SettingsFile file(text);
    int fd = ::open(file.path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    int set = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(OpenFillAndRead(&set), "Disable,<absent>");
    EXPECT_LT(std::chrono::steady_clock::now() - t0,
              std::chrono::seconds(10));  // bounded, not hung
    EXPECT_EQ(set, 32);
    ::close(fd);
    EXPECT_EQ(file.read(), text);
}

TEST(SettingsStore, LongValueIsCutToTheBuffer) {
    const std::string longValue(300, 'v');
    SettingsFile file(kHeader + "DNSLookup=" + longValue + "\n");
    SettingsKey* key = nullptr;
    ASSERT_EQ(qvt::sys::settingsOpenKey(kKey, &key), 0);
    uint32_t size = 0;
    EXPECT_EQ(qvt::sys::settingsQueryValueSize(key, "DNSLookup", &size), 0);
    EXPECT_EQ(size, 301u);
    std::string buf(140, '@');
    EXPECT_EQ(qvt::sys::settingsQueryValue(key, "DNSLookup", buf.data(), 128), 0);
    EXPECT_EQ(std::string(buf.c_str()), longValue.substr(0, 127));
    EXPECT_EQ(buf.substr(128), std::string(12, '@'));
    EXPECT_EQ(qvt::sys::settingsQueryValueSize(key, "Missing", &size), 2);
    EXPECT_EQ(Query(key, "Missing"), "<absent>");
    EXPECT_EQ(qvt::sys::settingsSetDefaultValue(key, "DNSLookup", "Enable"), 0);
    qvt::sys::settingsCloseKey(key);
    EXPECT_EQ(file.read(), kHeader + "DNSLookup=" + longValue + "\n");
}

TEST(SettingsStore, TextsThatWouldAddLinesAreRefused) {
    SettingsFile file(kHeader);
    SettingsKey* key = nullptr;
    ASSERT_EQ(qvt::sys::settingsOpenKey(kKey, &key), 0);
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

TEST(SettingsStore, OutOfMemoryFailsCleanlyAndLeavesTheFileAlone) {
    const std::string text = kHeader + "DNSLookup=Disable\r\n# " + std::string(200, 'c') + "\n";
    SettingsFile file;
    bool done = false;
    for (uint64_t n = 1; n < 1000 && !done; ++n) {
        file.write(text);
        qvt::seams::failAllocationAfter(n);
        SettingsKey* key = nullptr;
        int rc = qvt::sys::settingsOpenKey(kKey, &key);
        if (rc == 0) {
            rc = qvt::sys::settingsSetDefaultValue(key, "ArpRouteExecution", "Enable");
            qvt::sys::settingsCloseKey(key);
        }
        qvt::seams::failAllocationAfter(0);
        if (rc == 0) {
            EXPECT_EQ(file.read(), kHeader + "DNSLookup=Disable\r\nArpRouteExecution=Enable\n# " +
                                       std::string(200, 'c') + "\n");
            done = true;
        } else {
            ASSERT_EQ(rc, 8) << n;
            ASSERT_EQ(file.read(), text) << n;
        }
    }
    EXPECT_TRUE(done);
}

TEST(SettingsStore, GarbageFilesParseWithoutHarm) {
    std::string binary;
    for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 131 + 7) & 0xFF);
    const std::string cases[] = {
        binary,
        std::string(100000, 'x'),
        std::string(100000, '['),
        kHeader + "DNSLookup=Dis\0able\n"s + binary,
        kHeader + std::string(70000, '=') + "\nDNSLookup",
        "\r\n\r\n[\r\n]\r\n[]\n=\n==\n[" + std::string(kKey) + "\n",
        std::string("\0\0\0[", 4) + kKey + "]\n",
        "\xEF\xBB\xBF\xEF\xBB\xBF" + kHeader,
    };
    for (const std::string& c : cases) {
        SettingsFile file(c);
        SettingsKey* key = nullptr;
        if (qvt::sys::settingsOpenKey(kKey, &key) == 0) {
            (void)Query(key, "DNSLookup", 16);
            EXPECT_EQ(qvt::sys::settingsSetDefaultValue(key, "ArpRouteExecution", "Enable"), 0);
            EXPECT_EQ(Query(key, "ArpRouteExecution"), "Enable");
            qvt::sys::settingsCloseKey(key);
        }
    }
    // A NUL ends the value.
    SettingsFile file(kHeader + "DNSLookup=Dis\0able\n"s);
    SettingsKey* key = nullptr;
    ASSERT_EQ(qvt::sys::settingsOpenKey(kKey, &key), 0);
    EXPECT_EQ(Query(key, "DNSLookup"), "Dis");
    qvt::sys::settingsCloseKey(key);
}

}  // namespace
