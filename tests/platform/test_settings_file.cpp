// The settings file's own mechanics: its layout kept byte for byte, line
// ends, links, locks, what is not a regular file, permission bits and
// owners. What any settings store must do is in test_settings_store.cpp.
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
#include "test_settings_helpers.h"

namespace {

using qvt::sys::SettingsKey;
using qvt::testing::InChild;
using qvt::testing::SettingsFile;
using namespace std::string_literals;
using namespace qvt::testing::settings;

// The path up to its last slash, without the slash.
std::string Folder(const SettingsFile& f) { return f.path().substr(0, f.path().rfind('/')); }

// Uses lstat, so a symbolic link gives its own inode and not its target's. 0 means that the lookup
// failed.
ino_t Inode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whoever may read the file gets its values; only whoever may write it
// gets a write-back, and the file stays where and whose it is.
TEST(SettingsFileStore, FilesOfOthersAndInLockedFoldersAreWrittenOnlyWhereAllowed) {
    const std::string text = kHeader + "DNSLookup=Off\n";
    {
        SettingsFile file(text);  // a writable file in a locked folder: written in place
        // Writing in place keeps the inode, while a new file renamed over the old one would bring
        // a different number.
        const ino_t inode = Inode(file.path());
        // Without write permission on the folder, which does not bind root, no temporary file can
        // be made beside the settings, so writing in place is the only way left.
        ASSERT_EQ(::chmod(Folder(file).c_str(), 0555), 0);
        EXPECT_EQ(OpenFillAndRead(), "Off,Enable");
        ::chmod(Folder(file).c_str(), 0700);
        EXPECT_EQ(file.read(), text + "ArpRouteExecution=Enable\n");
        EXPECT_EQ(Inode(file.path()), inode);
    }
    {
        SettingsFile file(text);  // another user's file, read by nobody
        // Others may pass through the folder and read the file but not write it, which is all the
        // child has once it has changed its user.
        ASSERT_EQ(::chmod(Folder(file).c_str(), 0755), 0);
        ASSERT_EQ(::chmod(file.path().c_str(), 0644), 0);
        // Done in a child because the change of user cannot be undone. The exit code tells which
        // step failed: 10 the change of user, 11 the values read, 12 the result of the write-back.
        int code = InChild([] {
            // The group goes first: after setuid the process would no longer have the right to
            // change it.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
            int set = 0;
            if (OpenFillAndRead(&set) != "Off,<absent>") return 11;
            // The write-back was refused with code 5, denied access, and so the missing value
            // stayed absent.
            return set == 5 ? 0 : 12;
        });
        EXPECT_EQ(code, 0);
        EXPECT_EQ(file.read(), text);
    }
    {
        SettingsFile file(text);  // another user's file that anybody may write: stays theirs
        // In this folder the child could also replace the file with one of its own, and that is
        // what the owner check below would notice.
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
        // The child ran as user 65534, so a file it had created would belong to that user and not
        // to the one running the test.
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
}

TEST(SettingsFileStore, TheFileIsKeptAsItStandsAroundAFilledValue) {
    // Mixes line ends, comments, a stray line and other sections, all of which must survive. The
    // DNSLookup under [Other] must not be taken for the key's own. The "  dnslookup =   " line is
    // the key's own in spite of its case and blanks, and its empty value counts as not set.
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
    ASSERT_EQ(qvt::sys::settingsOpenKey(kKey, &key), 0);
    // One name for each case: DNSLookup has an empty value and is filled, ArpRouteExecution is
    // missing and is added, and SnmpCommunity has a value, so the call succeeds and "kept" stays.
    for (const char* name : {"DNSLookup", "ArpRouteExecution", "SnmpCommunity"})
        EXPECT_EQ(qvt::sys::settingsSetDefaultValue(key, name, "Enable"), 0) << name;
    qvt::sys::settingsCloseKey(key);

    std::string expect = text;
    // The 16 characters are two blanks, the nine of the name, a blank, the equals sign and three
    // blanks. The line takes the caller's spelling of the name and keeps its own \r\n.
    expect.replace(expect.find("  dnslookup =   "), 16, "DNSLookup=Enable");
    // The match begins at the \n that ends the SnmpCommunity line, so one further is the start of
    // the blank line: the new entry follows the key's last one and stays above the gap.
    expect.insert(expect.find("\n\n[Last]") + 1, "ArpRouteExecution=Enable\r\n");  // as the header
    EXPECT_EQ(file.read(), expect);
    struct stat st {};
    ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
    // A file created anew with usual permissions would hardly come out as 0640, so this shows that
    // the mode was carried over.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(SettingsFileStore, LineEndsAndByteOrderMark) {
    // An added line takes the line end of the key's header, not of the file's first line: in the
    // last row "a=b" ends in \n, yet the header's \r is used, and it also closes the unfinished
    // DNSLookup line. A value filled in place keeps its own line's end, the \n in the fourth row.
    // A byte order mark stays in front and does not hide a header right behind it.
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

TEST(SettingsFileStore, NewValueInEmptyKeyAtEndOfFile) {
    SettingsFile file("a=b\n[" + std::string(kKey) + "]");
    EXPECT_EQ(OpenFillAndRead(), "<absent>,Enable");
    // The header has no line end to copy, so \n, as on the line above it, closes the header and
    // ends the new entry.
    EXPECT_EQ(file.read(), "a=b\n[" + std::string(kKey) + "]\nArpRouteExecution=Enable\n");
}

TEST(SettingsFileStore, LinksAreKept) {
    const std::string text = kHeader + "DNSLookup=Disable\n";
    {
        // A symbolic link, to a file in another folder: the target is written.
        SettingsFile file;
        SettingsFile target(text);
        // Making target pointed the settings path variable at target's own path, so it is set back
        // to the link next. file was made without text, which leaves its path free for the link.
        const std::string link = file.path();
        ::setenv(qvt::sys::kSettingsPathEnv, link.c_str(), 1);
        ASSERT_EQ(::symlink(target.path().c_str(), link.c_str()), 0);
        EXPECT_EQ(OpenFillAndRead(), "Disable,Enable");
        struct stat st {};
        // stat would follow the link and describe the target, so only lstat can tell that the link
        // is still there.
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
        // Replacing the file by a rename would give this name a new inode and leave other-name on
        // the old one with the old text.
        EXPECT_EQ(Inode(file.path()), inode);
        EXPECT_EQ(Inode(other), inode);
        EXPECT_EQ(qvt::testing::ReadFile(other), text + "ArpRouteExecution=Enable\n");
    }
}

TEST(SettingsFileStore, WhatIsNotARegularFileIsRefusedWithoutBlocking) {
    SettingsFile file;
    ASSERT_EQ(::mkfifo(file.path().c_str(), 0644), 0);
    // Opening a FIFO can wait for its other end, so this runs in a child with a limit, and a
    // blocked open fails the test instead of hanging the run.
    EXPECT_EQ(InChild([] { return OpenFillAndRead() == "<open 1009>" ? 0 : 1; }, 3000), 0);
    ASSERT_EQ(::unlink(file.path().c_str()), 0);
    ASSERT_EQ(::mkdir(file.path().c_str(), 0755), 0);
    // A folder under the same name is refused with the same code as the FIFO.
    EXPECT_EQ(OpenFillAndRead(), "<open 1009>");
}

TEST(SettingsFileStore, ALockHeldTooLongStopsTheWriteBackButNotTheRead) {
    const std::string text = kHeader + "DNSLookup=Disable\n";
    SettingsFile file(text);
    int fd = ::open(file.path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // flock counts each open of a file as a separate holder, even within one process, so this lock
    // stands in the way of the store's own.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    int set = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(OpenFillAndRead(&set), "Disable,<absent>");
    EXPECT_LT(std::chrono::steady_clock::now() - t0,
              std::chrono::seconds(10));  // bounded, not hung
    // Code 32, a file in use by another, is what the write-back gives once it stops waiting; the
    // read did without the lock.
    EXPECT_EQ(set, 32);
    ::close(fd);
    EXPECT_EQ(file.read(), text);
}

TEST(SettingsFileStore, GarbageFilesParseWithoutHarm) {
    std::string binary;
    // Since 131 is odd, the low byte takes each of the 256 values once in every 256 rounds, so the
    // 4096 bytes hold each value 16 times, line ends and brackets included.
    for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 131 + 7) & 0xFF);
    // The s suffix and the explicit length of 4 keep the null bytes in the strings; a plain
    // literal would end at the first one.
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
        // Either outcome of the open is accepted, but a key that did open must take a new value
        // and give it back.
        if (qvt::sys::settingsOpenKey(kKey, &key) == 0) {
            (void)Query(key, "DNSLookup", 16);
            EXPECT_EQ(qvt::sys::settingsSetDefaultValue(key, "ArpRouteExecution", "Enable"), 0);
            EXPECT_EQ(Query(key, "ArpRouteExecution"), "Enable");
            qvt::sys::settingsCloseKey(key);
        }
    }
}

}  // namespace
