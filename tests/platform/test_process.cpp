#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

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
    const std::string line = "  " + qvt::testing::TestProgram("prog_argv") +
                             " \t one\ttwo   three\x01"
                             "four  ";
    EXPECT_EQ(qvt::sys::runCommandLine(line.c_str()), 0);
    EXPECT_EQ(ReadAll(out_),
              "arg:one\narg:two\narg:three\x01"
              "four\nsession-leader:1\ndevnull:111\n");
}

TEST_F(Process, ProgramFoundOnPath) {
    const std::string prog = qvt::testing::TestProgram("prog_argv");
    const std::string dir = prog.substr(0, prog.rfind('/'));
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    ::setenv("PATH", (dir + ":" + saved).c_str(), 1);
    int r = qvt::sys::runCommandLine("prog_argv x");
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(ReadAll(out_).substr(0, 6), "arg:x\n");
}

TEST_F(Process, WaitsForTheEnd) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(qvt::sys::runCommandLine("sleep 0.3"), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
}

TEST_F(Process, InstalledRunnerTakesTheLine) {
    qvt::testing::RecordingCommandRunner runner;
    runner.setResult(-1);
    {
        qvt::testing::Installed<qvt::seams::CommandRunner, qvt::seams::setCommandRunner> g(&runner);
        EXPECT_EQ(qvt::sys::runCommandLine("arp -s 1.2.3.4 00-11-22-33-44-55"), -1);
    }
    ASSERT_EQ(runner.lines().size(), 1u);
    EXPECT_EQ(runner.lines()[0], "arp -s 1.2.3.4 00-11-22-33-44-55");
}

}  // namespace
