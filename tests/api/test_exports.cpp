// The shared library exports exactly the interface's names, and a plain C
// program built against it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "support/child_process.h"
#include "support/fixture.h"

namespace {

// Names of the functions qvt.h declares: every line that begins with QVT_API
// starts a prototype, and the name stands before its first '('.
std::set<std::string> InterfaceNames() {
    // If the header can't be opened the loop reads nothing and the set stays empty; the size check
    // in the test catches that.
    std::ifstream f(std::string(QVT_SOURCE_DIR) + "/include/qvt.h");
    std::set<std::string> names;
    std::string line;
    // Plain ASCII ranges keep the result independent of the locale and of whether char is signed.
    auto isWord = [](char c) {
        return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
               (c >= 'A' && c <= 'Z');
    };
    while (std::getline(f, line)) {
        if (line.rfind("QVT_API ", 0) != 0) continue;
        std::size_t paren = line.find('(');
        if (paren == std::string::npos) continue;
        // The name is cut out backwards from the parenthesis: spaces before it are skipped, then
        // word characters are collected. "QVT_API int QVT_bind(" gives "QVT_bind", and a '*' of a
        // pointer result ends the name as a space does.
        std::size_t end = paren;
        while (end > 0 && line[end - 1] == ' ') --end;
        std::size_t begin = end;
        while (begin > 0 && isWord(line[begin - 1])) --begin;
        if (begin < end) names.insert(line.substr(begin, end - begin));
    }
    return names;
}

std::set<std::string> ExportedNames() {
    std::string out;
    // EXPECT, not ASSERT, because gtest's fatal checks can't be used in a function that returns a
    // value. If nm fails, the test goes on and reports the names as missing.
    EXPECT_EQ(qvt::testing::RunProgram(
                  {"nm", "-D", "--defined-only", std::string(QVT_LIB_DIR) + "/libqvt.so"}, &out,
                  20000, false),
              0);
    std::set<std::string> names;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string value, type, name;
        // nm prints a defined symbol as value, type and name; a line with fewer words is skipped.
        if (!(words >> value >> type >> name)) continue;
        name = name.substr(0, name.find('@'));  // no symbol versions expected, but be safe
        names.insert(name);
    }
    return names;
}

std::string Join(const std::set<std::string>& names) {
    std::string s;
    for (const auto& n : names) s += (s.empty() ? "" : " ") + n;
    return s;
}

TEST(Exports, ExactlyTheInterfaceNames) {
#if defined(_WIN32)
    GTEST_SKIP() << "qvt.dll's exports are read on the build host (api.dll_exports)";
#endif
    const std::set<std::string> declared = InterfaceNames();
    ASSERT_GT(declared.size(), 80u);  // the parse found the prototypes
    // Two spellings that a parse looking only for names starting with "QVT_" would lose.
    EXPECT_TRUE(declared.count("QVTS_fprintf") && declared.count("_QVT_startup"));
    const std::set<std::string> exported = ExportedNames();
    std::set<std::string> extra, missing;
    // std::set_difference needs both ranges sorted, which std::set guarantees. The two calls swap
    // the ranges to tell surplus names from absent ones.
    std::set_difference(exported.begin(), exported.end(), declared.begin(), declared.end(),
                        std::inserter(extra, extra.end()));
    std::set_difference(declared.begin(), declared.end(), exported.begin(), exported.end(),
                        std::inserter(missing, missing.end()));
    EXPECT_TRUE(extra.empty()) << "exported but not in qvt.h: " << Join(extra);
    EXPECT_TRUE(missing.empty()) << "in qvt.h but not exported: " << Join(missing);
}

TEST(Exports, PlainCProgramRunsAgainstTheSharedLibrary) {
    qvt::testing::SettingsFile settings;  // no settings file: nothing to read or write
    std::string out;
    const int status =
        qvt::testing::RunProgram({qvt::testing::TestProgram("prog_c_api")}, &out, 20000, false);
    // A negative status is no step number, so it must stop the test before the next check prints
    // it as one.
    ASSERT_GE(status, 0) << "did not end by itself";
    EXPECT_EQ(status, 0) << "failed at step " << status;
    EXPECT_EQ(out, "qvt 3.0.50.166\n");
}

}  // namespace
