// The settings file's own mechanics at start-up: permission bits and
// owners, an editor that rewrites the file in place, what is not a regular
// file. What any settings store must do at start-up is in test_settings.cpp.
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

#include "frame/state.h"
#include "qvt.h"
#include "support/child_process.h"
#include "support/fixture.h"
#include "support/in_child.h"
#include "test_settings_helpers.h"

namespace {

using qvt::testing::InChild;
using qvt::testing::SettingsFile;
using qvt::testing::StartChild;
using qvt::testing::WaitChild;
using namespace qvt::testing::settings;

// An administrator's Disable counts whoever may write the file, also when
// the library may not write it back: a folder it may not write, another
// user's file.
TEST(SettingsFile, LockedFoldersAndOtherUsersFilesAreHonoured) {
    const std::string text = kHeader + "DNSLookup=Disable\nArpRouteExecution=Disable\n";
    struct Case {
        const char* what;
        mode_t file, folder;
        bool unprivileged;
    } cases[] = {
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
}

// An administrator's editor rewrites the file in place, again and again,
// holding the file's lock while it writes, while other processes start up
// and write back the value that the editor leaves out. Each rewrite numbers
// itself, so a write-back made from an older reading would show.
TEST(SettingsFile, EditsInPlaceDuringStartUpsAreNeitherLostNorIgnored) {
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
TEST(SettingsFile, WhatIsNotARegularFileDoesNotHoldUpStartUp) {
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

}  // namespace
