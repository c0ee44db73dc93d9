/*
 * Runs real programs through sys::runCommand and checks how the line is split, where programs are
 * looked for, what they inherit and when the call returns. Result 0 means that the program ran to
 * its end, -1 that none ran. The test program reports to the file out_ names and is steered by
 * QVT_ARGV_ environment variables, which a test has to remove after the call or the next program
 * would see them too. One test installs a recording runner instead, so no program is started
 * there.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/seams.h"
#include "platform/system.h"
#include "support/doubles.h"
#include "support/env.h"
#include "support/fixture.h"
#include "support/tempdir.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#endif

namespace {

namespace fs = std::filesystem;
using qvt::testing::SetEnv;
using qvt::testing::UnsetEnv;
const auto ReadAll = qvt::testing::ReadFile;

// The test program, run from the system's folders, writes its words to out_.
class Process : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running as well, so the tests use argv_ without
        // asking again.
        if (!argv_.ok())
            GTEST_SKIP() << "the test program could not be placed in the system folder";
    }
    qvt::testing::ArgvCapture capture_;
    qvt::testing::SystemFolderProgram argv_{"prog_argv"};
    const std::string& dir_ = capture_.dir();
    const std::string& out_ = capture_.out();
};

TEST_F(Process, DetachedWithNullStreamsAndWordsSplitAtBlanks) {
    // Blanks at either end and runs of blanks and tabs make no empty words, and the byte 0x01 does
    // not separate words. The literal is split after \x01 because the f of "four" is a hex digit
    // and would be read as part of the escape.
    const std::string line = "  " + argv_.command() +
                             " \t one\ttwo   three\x01"
                             "four  ";
    EXPECT_EQ(qvt::sys::runCommand(line.c_str()), 0);
    // After the words come the program's own findings: that it was detached and that its streams
    // are the null device.
    EXPECT_EQ(ReadAll(out_),
              "arg:one\narg:two\narg:three\x01"
              "four\nsession-leader:1\ndevnull:111\n");
}

// A file the host holds open, inheritable as a host program might leave it,
// is not open in the program.
TEST_F(Process, NothingElseOfTheHostIsInherited) {
    const std::string held = dir_ + "/held";
#if defined(_WIN32)
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE h = CreateFileA(held.c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                           CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::string number = std::to_string(reinterpret_cast<uintptr_t>(h));
#else
    const int fd = ::open(held.c_str(), O_WRONLY | O_CREAT, 0600);  // no O_CLOEXEC
    ASSERT_GE(fd, 0);
    const std::string number = std::to_string(fd);
#endif
    SetEnv("QVT_ARGV_HANDLE", number);
    // The number alone proves little, since the program may have something of its own open under
    // it, so the file's path is passed along too.
    SetEnv("QVT_ARGV_HANDLE_FILE", held);
    const int rc = qvt::sys::runCommand(argv_.command().c_str());
    UnsetEnv("QVT_ARGV_HANDLE");
    UnsetEnv("QVT_ARGV_HANDLE_FILE");
#if defined(_WIN32)
    CloseHandle(h);
#else
    ::close(fd);
#endif
    EXPECT_EQ(rc, 0);
    const std::string report = ReadAll(out_);
    EXPECT_NE(report.find("inherited:0\n"), std::string::npos) << report;
}

// Programs planted in a folder on PATH and in the current folder, under
// names of system programs and of their own: none of them runs.
TEST_F(Process, ProgramsComeFromTheSystemFoldersNeverFromPath) {
    qvt::testing::TempDir planted("qvt-path");
    struct Run {
        std::string line;
        int result;
    };
    std::vector<Run> runs;
#if defined(_WIN32)
    // Copies of the test program: one that ran would rewrite out_.
    char folder[MAX_PATH];
    const UINT n = GetSystemDirectoryA(folder, sizeof folder);
    // The call returns 0 when it fails and the size it needs when the buffer is too small, so only
    // a value in between is the length of a path.
    ASSERT_TRUE(n > 0 && n < sizeof folder);
    const std::string system(folder, n);
    for (const char* name : {"hostname.exe", "qvt-only-on-path.exe"})
        ASSERT_TRUE(fs::copy_file(qvt::testing::TestProgram("prog_argv"), planted.file(name)));
    // Without the drive, the path can be appended to one that starts in the system folder and
    // climbs out of it, which a check of the beginning alone would let through.
    const std::string plantedNoDrive = fs::path(planted.path()).relative_path().string();
    runs = {
        {"hostname", 0},
        {"qvt-only-on-path", -1},
        {".\\qvt-only-on-path", -1},
        {planted.file("hostname.exe"), -1},
        {system + "\\..\\..\\" + plantedNoDrive + "\\hostname.exe", -1},
        {system + "\\hostname.exe", 0},
        {system + "\\", -1},
    };
    const char* pathSeparator = ";";
#else
    // Each planted script touches this file, so it exists afterwards if any of them ran.
    const std::string marker = dir_ + "/planted-ran";
    for (const char* name : {"true", "qvt-only-on-path"}) {
        const std::string prog = planted.file(name);
        std::ofstream(prog) << "#!/bin/sh\ntouch " << marker << "\n";
        ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);
    }
    // A bare system name runs the system's own program even though the planted one comes first on
    // PATH. Refused are a name found only on PATH, a relative path, a full path outside the system
    // folders, one that starts in /usr/bin but leaves it through "..", and a folder without a
    // program name.
    runs = {
        {"true", 0},
        {"qvt-only-on-path", -1},
        {"./qvt-only-on-path", -1},
        {planted.path() + "/true", -1},
        {"/usr/bin/../.." + planted.path() + "/true", -1},
        {"/usr/bin/true", 0},
        {"/usr/bin/", -1},
    };
    const char* pathSeparator = ":";
#endif
    // The system folder's own copy of the test program runs, and tells so.
    ASSERT_EQ(qvt::sys::runCommand((argv_.command() + " system").c_str()), 0);
    // Taken before PATH changes. On Windows a planted copy that ran would replace this text, and
    // the word "system" would be gone from it.
    const std::string ranFromSystem = ReadAll(out_);
    ASSERT_EQ(ranFromSystem.rfind("arg:system\n", 0), 0u);

    const char* old = std::getenv("PATH");
    // Copied at once, because changing the environment may invalidate the pointer getenv returned.
    const std::string saved = old ? old : "";
    const fs::path cwd = fs::current_path();
    SetEnv("PATH", (planted.path() + pathSeparator + "." + pathSeparator + saved).c_str());
    fs::current_path(planted.path());
    std::vector<int> results;
    for (const Run& r : runs) results.push_back(qvt::sys::runCommand(r.line.c_str()));
    // The current folder has to be restored before planted goes out of scope: Windows does not
    // remove a folder that is some process's current one.
    fs::current_path(cwd);
    SetEnv("PATH", saved.c_str());
    for (std::size_t i = 0; i < runs.size(); ++i)
        EXPECT_EQ(results[i], runs[i].result) << runs[i].line;
#if defined(_WIN32)
    EXPECT_EQ(ReadAll(out_), ranFromSystem) << "a planted program ran";
#else
    EXPECT_FALSE(fs::exists(marker)) << "a planted program ran";
#endif
}

// Every allocation on the way fails in turn: the call fails cleanly, and
// the program has not run.
TEST_F(Process, OutOfMemoryFailsBeforeTheProgramRuns) {
    const std::string line = argv_.command() + " made";
    bool ran = false;
    // n picks the allocation that fails, first the 1st, then the 2nd and so on. Once n is past the
    // last one the call makes, nothing fails and the program runs, which ends the loop; the bound
    // stops it if that never happens.
    for (uint64_t n = 1; n < 100 && !ran; ++n) {
        qvt::seams::failAllocationAfter(n);
        const int rc = qvt::sys::runCommand(line.c_str());
        qvt::seams::failAllocationAfter(0);
        ran = rc == 0;
        // The program creates out_, so the file must exist exactly when the call reports success.
        EXPECT_EQ(fs::exists(out_), ran) << n;
        if (!ran) {
            EXPECT_EQ(rc, -1);
        }
    }
    // Without a successful round there would be no proof that the failures had reached every
    // allocation.
    EXPECT_TRUE(ran);
}

TEST_F(Process, WaitsForTheEnd) {
    SetEnv("QVT_ARGV_SLEEP_MS", "300");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(qvt::sys::runCommand(argv_.command().c_str()), 0);
    const auto took = std::chrono::steady_clock::now() - t0;
    UnsetEnv("QVT_ARGV_SLEEP_MS");
    // The program sleeps for 300 ms, so a call that returned right after starting it would be back
    // sooner.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_NE(ReadAll(out_), "");  // it ran to its end before the call returned
}

TEST_F(Process, InstalledRunnerTakesTheLine) {
    qvt::testing::RecordingCommandRunner runner;
    // A result other than 0 shows that the runner's own answer is passed back to the caller.
    runner.setResult(-1);
    {
        qvt::testing::Installed<qvt::seams::CommandRunner, qvt::seams::setCommandRunner> g(&runner);
        EXPECT_EQ(qvt::sys::runCommand("arp -s 1.2.3.4 00-11-22-33-44-55"), -1);
    }
    ASSERT_EQ(runner.lines().size(), 1u);
    // The runner gets the line whole, not split into words.
    EXPECT_EQ(runner.lines()[0], "arp -s 1.2.3.4 00-11-22-33-44-55");
}

}  // namespace
