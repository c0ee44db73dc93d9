/*
 * Passes command lines to qvt::RunCommand and checks its result along with the words the program
 * received. The result is 0 once a program has run, whatever its exit code, and -1 when there was
 * none to run. The test program writes its arguments to the file out_ names, which is where a test
 * looks for proof of the run.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "os/os.h"
#include "support/env.h"
#include "support/fixture.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
const auto ReadAll = qvt::testing::ReadFile;

class RunCommandTest : public ::testing::Test {
protected:
    qvt::testing::ArgvCapture capture_;
    // The test program, run from the system's folders (programs come from
    // there only).
    qvt::testing::SystemFolderProgram argv_{"prog_argv"};
    const std::string& dir_ = capture_.dir();
    const std::string& out_ = capture_.out();
};

TEST_F(RunCommandTest, MissingProgramFails) {
    EXPECT_EQ(qvt::RunCommand("qvt-no-such-program-here arg"), -1);
    EXPECT_EQ(qvt::RunCommand((dir_ + "/missing").c_str()), -1);
    // A line with no word in it names no program, so an empty, a blank and a null line all fail
    // alike.
    EXPECT_EQ(qvt::RunCommand(""), -1);
    EXPECT_EQ(qvt::RunCommand(" \t "), -1);
    EXPECT_EQ(qvt::RunCommand(nullptr), -1);
}

TEST_F(RunCommandTest, ProgramThatFailsStillRanToItsEnd) {
    if (!argv_.ok()) GTEST_SKIP() << "the test program could not be placed in the system folder";
    // The variable makes the test program end with exit code 1, which must not become RunCommand's
    // own result.
    qvt::testing::SetEnv("QVT_ARGV_EXIT", "1");
    EXPECT_EQ(qvt::RunCommand(argv_.command().c_str()), 0);
    qvt::testing::UnsetEnv("QVT_ARGV_EXIT");
    EXPECT_NE(ReadAll(out_), "");  // it did run
}

// Quotes, backslashes and shell characters reach the program as they stand.
TEST_F(RunCommandTest, ShellCharactersArePlainWords) {
    if (!argv_.ok()) GTEST_SKIP() << "the test program could not be placed in the system folder";
    const std::string created = dir_ + "/x";
    const std::string line = argv_.command() + " printf %s;touch " + created +
                             "|$(id) 'a  b' \"c\" `id` >" + dir_ +
                             "/y & back\\slash\\ q\\\"uote\\\\ " + "\\\\server %PATH% ^&";
    EXPECT_EQ(qvt::RunCommand(line.c_str()), 0);
    std::string got = ReadAll(out_);
    std::string want = "arg:printf\narg:%s;touch\narg:" + created +
                       "|$(id)\narg:'a\narg:b'\narg:\"c\"\narg:`id`\narg:>" + dir_ +
                       "/y\narg:&\narg:back\\slash\\\narg:q\\\"uote\\\\\narg:\\\\server\n"
                       "arg:%PATH%\narg:^&\n";
    // The program reports more after its arguments, so only the start is compared.
    EXPECT_EQ(got.substr(0, want.size()), want);
    // A shell would have run touch and made x, or followed the > and made y.
    EXPECT_FALSE(fs::exists(created));
    EXPECT_FALSE(fs::exists(dir_ + "/y"));
}

}  // namespace
