#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/seams.h"
#include "platform/system.h"
#include "support/doubles.h"
#include "support/fixture.h"
#include "support/tempdir.h"

namespace {

const auto ReadAll = qvt::testing::ReadFile;

class Process : public ::testing::Test {
protected:
    qvt::testing::ArgvCapture capture_;
    const std::string& dir_ = capture_.dir();
    const std::string& out_ = capture_.out();
};

TEST_F(Process, DetachedWithNullStreamsAndWordsSplitAtBlanks) {
    // Through the system's env: programs come from the system's folders only.
    const std::string line = "  env " + qvt::testing::TestProgram("prog_argv") +
                             " \t one\ttwo   three\x01"
                             "four  ";
    EXPECT_EQ(qvt::sys::runCommand(line.c_str()), 0);
    EXPECT_EQ(ReadAll(out_),
              "arg:one\narg:two\narg:three\x01"
              "four\nsession-leader:1\ndevnull:111\n");
}

// Programs planted in a folder on PATH, under names of system programs and
// of their own: none of them runs.
TEST_F(Process, ProgramsComeFromTheSystemFoldersNeverFromPath) {
    qvt::testing::TempDir planted("qvt-path");
    const std::string marker = dir_ + "/planted-ran";
    for (const char* name : {"true", "touch", "qvt-only-on-path"}) {
        const std::string prog = planted.file(name);
        std::ofstream(prog) << "#!/bin/sh\ntouch " << marker << "\n";
        ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);
    }
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ::setenv("PATH", (planted.path() + ":.:" + saved).c_str(), 1);
    ASSERT_EQ(::chdir(planted.path().c_str()), 0);
    const int systemTrue = qvt::sys::runCommand("true");
    const int systemTouch = qvt::sys::runCommand(("touch " + dir_ + "/system-ran").c_str());
    const int onlyOnPath = qvt::sys::runCommand("qvt-only-on-path");
    const int relative = qvt::sys::runCommand("./qvt-only-on-path");
    const int absolute = qvt::sys::runCommand((planted.path() + "/true").c_str());
    const int escaping =
        qvt::sys::runCommand(("/usr/bin/../.." + planted.path() + "/true").c_str());
    ASSERT_EQ(::chdir(cwd), 0);
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(systemTrue, 0);
    EXPECT_EQ(systemTouch, 0);
    EXPECT_EQ(::access((dir_ + "/system-ran").c_str(), F_OK), 0);
    EXPECT_EQ(onlyOnPath, -1);
    EXPECT_EQ(relative, -1);
    EXPECT_EQ(absolute, -1);
    EXPECT_EQ(escaping, -1);
    EXPECT_EQ(qvt::sys::runCommand("/usr/bin/true"), 0);
    EXPECT_EQ(qvt::sys::runCommand("/usr/bin/"), -1);
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "a planted program ran";
}

// Every allocation on the way fails in turn: the call fails cleanly, and
// the program has not run.
TEST_F(Process, OutOfMemoryFailsBeforeTheProgramRuns) {
    const std::string made = dir_ + "/made";
    const std::string line = "touch " + made;
    bool ran = false;
    for (uint64_t n = 1; n < 100 && !ran; ++n) {
        qvt::seams::failAllocationAfter(n);
        const int rc = qvt::sys::runCommand(line.c_str());
        qvt::seams::failAllocationAfter(0);
        ran = rc == 0;
        EXPECT_EQ(::access(made.c_str(), F_OK) == 0, ran) << n;
        if (!ran) {
            EXPECT_EQ(rc, -1);
        }
    }
    EXPECT_TRUE(ran);
}

TEST_F(Process, WaitsForTheEnd) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(qvt::sys::runCommand("sleep 0.3"), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
}

TEST_F(Process, InstalledRunnerTakesTheLine) {
    qvt::testing::RecordingCommandRunner runner;
    runner.setResult(-1);
    {
        qvt::testing::Installed<qvt::seams::CommandRunner, qvt::seams::setCommandRunner> g(&runner);
        EXPECT_EQ(qvt::sys::runCommand("arp -s 1.2.3.4 00-11-22-33-44-55"), -1);
    }
    ASSERT_EQ(runner.lines().size(), 1u);
    EXPECT_EQ(runner.lines()[0], "arp -s 1.2.3.4 00-11-22-33-44-55");
}

}  // namespace
