#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "os/os.h"
#include "support/fixture.h"
#include "support/tempdir.h"

namespace {

const auto ReadAll = qvt::testing::ReadFile;

class RunCommandTest : public ::testing::Test {
protected:
    qvt::testing::ArgvCapture capture_;
    const std::string& dir_ = capture_.dir();
    const std::string& out_ = capture_.out();
};

TEST_F(RunCommandTest, MissingProgramFails) {
    EXPECT_EQ(qvt::RunCommand("qvt-no-such-program-here arg"), -1);
    EXPECT_EQ(qvt::RunCommand((dir_ + "/missing").c_str()), -1);
    EXPECT_EQ(qvt::RunCommand(""), -1);
    EXPECT_EQ(qvt::RunCommand(" \t "), -1);
    EXPECT_EQ(qvt::RunCommand(nullptr), -1);
}

TEST_F(RunCommandTest, ProgramThatFailsStillRanToItsEnd) {
    EXPECT_EQ(qvt::RunCommand("false"), 0);
    ::setenv("QVT_ARGV_EXIT", "1", 1);
    EXPECT_EQ(qvt::RunCommand(("env " + qvt::testing::TestProgram("prog_argv")).c_str()), 0);
    ::unsetenv("QVT_ARGV_EXIT");
    EXPECT_NE(ReadAll(out_), "");  // it did run
}

TEST_F(RunCommandTest, ShellCharactersArePlainWords) {
    const std::string created = dir_ + "/x";
    // The test program runs through the system's env, since programs come
    // from the system's folders only.
    const std::string line = "env " + qvt::testing::TestProgram("prog_argv") + " printf %s;touch " +
                             created + "|$(id) 'a  b' \"c\" `id` >" + dir_ + "/y &";
    EXPECT_EQ(qvt::RunCommand(line.c_str()), 0);
    std::string got = ReadAll(out_);
    std::string want = "arg:printf\narg:%s;touch\narg:" + created +
                       "|$(id)\narg:'a\narg:b'\narg:\"c\"\narg:`id`\narg:>" + dir_ + "/y\narg:&\n";
    EXPECT_EQ(got.substr(0, want.size()), want);
    EXPECT_NE(::access(created.c_str(), F_OK), 0);
    EXPECT_NE(::access((dir_ + "/y").c_str(), F_OK), 0);
}

}  // namespace
