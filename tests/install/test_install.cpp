// Installation and the Debian package, checked the way a user meets them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/netns.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using qvt::testing::RunProgram;

namespace {

using TempDir = qvt::testing::TempDir;

// The temporary stream is closed at the end of the statement, so the text is on disk before a
// compiler is started on it.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Splits at white space only, with no regard for quotes. That is enough to turn the one line of
// pkg-config flags into separate argument words.
std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

// The user's program that both install tests build.
std::string Program() {
    return qvt::testing::ReadFile(QVT_SOURCE_DIR "/tests/install/installed_app.c");
}

// Tells whether the tests were compiled with QVT_SANITIZED; both install tests skip themselves
// then.
bool Sanitized() {
#ifdef QVT_SANITIZED
    return true;
#else
    return false;
#endif
}

// Installs the build into an empty prefix, checks the files, then uses them in turn: the installed
// tool, a program built through pkg-config, and programs built through find_package against the
// shared and the static library. Each stage needs the prefix filled by the first step.
TEST(Install, PrefixHoldsLibraryHeaderToolAndConfigs) {
    if (Sanitized()) GTEST_SKIP() << "a sanitized library cannot be linked by plain programs";
    // The user's programs get a directory of their own, so nothing they build can pass for an
    // installed file.
    TempDir prefix("qvt-install"), work("qvt-install");
    std::string out;
    ASSERT_EQ(
        RunProgram({"cmake", "--install", QVT_BUILD_DIR, "--prefix", prefix.path()}, &out, 120000),
        0)
        << out;
    for (const char* f : {"include/qvt.h", "bin/qvt", "share/man/man1/qvt.1", "lib/libqvt.so.3",
                          "lib/libqvt.so.3.0.50", "lib/libqvt.a", "lib/pkgconfig/qvt.pc",
                          "lib/cmake/qvt/qvtConfig.cmake", "lib/cmake/qvt/qvtTargets.cmake"})
        EXPECT_TRUE(fs::exists(prefix.path() + "/" + f)) << f;
    // The unversioned name is what the linker looks for with -lqvt, while programs load the
    // library by its versioned name.
    EXPECT_TRUE(fs::is_symlink(prefix.path() + "/lib/libqvt.so"));
    // The reference page goes with the man page where doxygen made one.
    if (fs::exists(std::string(QVT_BUILD_DIR) + "/docs/html/index.html")) {
        EXPECT_TRUE(fs::exists(prefix.path() + "/share/doc/qvt/reference/qvt_8h.html"));
    }
    // The link target has no directory part, so it still resolves if the whole prefix is moved.
    EXPECT_EQ(fs::read_symlink(prefix.path() + "/lib/libqvt.so.3"), "libqvt.so.3.0.50");

    // The installed tool finds its library without help.
    ASSERT_EQ(RunProgram({prefix.path() + "/bin/qvt", "version"}, &out), 0) << out;
    // Searching backwards from position 0 can match only at the start, so this tests a prefix and
    // leaves the rest of the output free.
    EXPECT_EQ(out.rfind("libqvt 3.0.50.166", 0), 0u) << out;

    // A C program built with pkg-config.
    WriteFile(work.path() + "/app.c", Program());
    ::setenv("PKG_CONFIG_PATH", (prefix.path() + "/lib/pkgconfig").c_str(), 1);
    ASSERT_EQ(RunProgram({"pkg-config", "--cflags", "--libs", "qvt"}, &out), 0) << out;
    // -Werror makes a warning raised by the public header under C99 fail the build as well.
    std::vector<std::string> cc{
        "cc", "-std=c99", "-Wall", "-Werror", work.path() + "/app.c", "-o", work.path() + "/app"};
    // The flags go after app.c because a linker may take from a library only what earlier inputs
    // have asked for.
    for (auto& w : Words(out)) cc.push_back(w);
    ASSERT_EQ(RunProgram(cc, &out), 0) << out;
    ::setenv("LD_LIBRARY_PATH", (prefix.path() + "/lib").c_str(), 1);
    ASSERT_EQ(RunProgram({work.path() + "/app"}, &out), 0) << out;
    // The program exits with 0 only after a start-up and a socket have worked, so this line of
    // output shows more than a successful link.
    EXPECT_EQ(out, "3.0.50\n");

    // And one built with find_package.
    fs::create_directories(work.path() + "/cm");
    // ../app.c is relative to the cm directory and so names the source already written for the
    // pkg-config build.
    WriteFile(work.path() + "/cm/CMakeLists.txt",
              "cmake_minimum_required(VERSION 3.20)\nproject(app C CXX)\n"
              "find_package(qvt 3 REQUIRED)\nadd_executable(app ../app.c)\n"
              "target_link_libraries(app PRIVATE qvt::qvt)\n"
              "add_executable(app_static ../app.c)\n"
              "target_link_libraries(app_static PRIVATE qvt::qvt_static)\n");
    // CMAKE_PREFIX_PATH leads find_package to the configuration files under the temporary prefix.
    ASSERT_EQ(RunProgram({"cmake", "-S", work.path() + "/cm", "-B", work.path() + "/cm/b",
                          "-DCMAKE_PREFIX_PATH=" + prefix.path()},
                         &out, 120000),
              0)
        << out;
    ASSERT_EQ(RunProgram({"cmake", "--build", work.path() + "/cm/b"}, &out, 120000), 0) << out;
    ASSERT_EQ(RunProgram({work.path() + "/cm/b/app"}, &out), 0) << out;
    EXPECT_EQ(out, "3.0.50\n");
    ::unsetenv("LD_LIBRARY_PATH");  // the static build needs no shared library
    ASSERT_EQ(RunProgram({work.path() + "/cm/b/app_static"}, &out), 0) << out;
    EXPECT_EQ(out, "3.0.50\n");
}

// Builds the package from the existing build tree, checks its control fields, then unpacks it and
// runs the tool from the unpacked tree.
TEST(Install, DebianPackageUnpacksWithItsFiles) {
    if (Sanitized()) GTEST_SKIP() << "packages are built from the plain build";
    TempDir pkg("qvt-package"), root("qvt-package");
    std::string out;
    ASSERT_EQ(RunProgram({"cpack", "--config", std::string(QVT_BUILD_DIR) + "/CPackConfig.cmake",
                          "-B", pkg.path()},
                         &out, 240000),
              0)
        << out;
    // The package's file name is not assumed, only its extension. If no such file was made, the
    // string stays empty and the assertion below prints cpack's output.
    std::string deb;
    for (auto& e : fs::directory_iterator(pkg.path()))
        if (e.path().extension() == ".deb") deb = e.path().string();
    ASSERT_FALSE(deb.empty()) << out;
    // Asked for more than one field, dpkg-deb puts the field name before each value, hence the
    // "Package: " and "Version: " searched for. Both are substring matches, so a longer version
    // such as 3.0.50-1 would pass too.
    ASSERT_EQ(RunProgram({"dpkg-deb", "--field", deb, "Package", "Version"}, &out), 0);
    EXPECT_NE(out.find("Package: libqvt"), std::string::npos) << out;
    EXPECT_NE(out.find("Version: 3.0.50"), std::string::npos) << out;
    // A chroot-free unpack into a throw-away root.
    ASSERT_EQ(RunProgram({"dpkg-deb", "-x", deb, root.path()}, &out), 0) << out;
    // The same kinds of files as in the prefix test, but below usr/, where the package places
    // them.
    for (const char* f :
         {"usr/include/qvt.h", "usr/bin/qvt", "usr/lib/libqvt.so.3", "usr/lib/pkgconfig/qvt.pc",
          "usr/lib/cmake/qvt/qvtConfig.cmake", "usr/share/man/man1/qvt.1"})
        EXPECT_TRUE(fs::exists(root.path() + "/" + f)) << f;
    ::setenv("LD_LIBRARY_PATH", (root.path() + "/usr/lib").c_str(), 1);
    ASSERT_EQ(RunProgram({root.path() + "/usr/bin/qvt", "classify", "10.1.2.3"}, &out), 0) << out;
    // The tool prints the address, a tab and its kind, so the whole line is compared.
    EXPECT_EQ(out, "10.1.2.3\tipv4\n");
}

}  // namespace
