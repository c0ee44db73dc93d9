// The one error table against qvt.h and the tool: every code the header
// defines is in the table with its value, and `qvt error` knows each one.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/error_table.h"
#include "qvt.h"
#include "support/child_process.h"

namespace {

struct Row {
    int code;
    std::string message;
};

std::map<std::string, Row> Table() {
    std::map<std::string, Row> rows;
#define QVT_TEST_ROW(name, code, err, message) rows[#name] = Row{code, message};
    QVT_ERROR_TABLE(QVT_TEST_ROW)
#undef QVT_TEST_ROW
    return rows;
}

// The error codes qvt.h defines: "#define WSA... NUMBER" lines.
std::map<std::string, int> HeaderCodes() {
    std::ifstream f(std::string(QVT_SOURCE_DIR) + "/include/qvt.h");
    std::map<std::string, int> codes;
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream words(line);
        std::string define, name, value, rest;
        if (!(words >> define >> name >> value) || (words >> rest) || define != "#define" ||
            name.rfind("WSA", 0) != 0 || name == "WSABASEERR" ||
            value.find_first_not_of("0123456789") != std::string::npos)
            continue;
        codes[name] = std::stoi(value);
    }
    return codes;
}

// The tool's output (standard error too) for words split at spaces.
std::string RunTool(const std::string& args, int* status) {
    std::vector<std::string> argv{QVT_TOOL_PATH};
    std::istringstream words(args);
    for (std::string w; words >> w;) argv.push_back(w);
    std::string out;
    *status = qvt::testing::RunProgram(argv, &out);
    return out;
}

TEST(ErrorTable, EveryHeaderCodeIsInTheTableAndBack) {
    const auto table = Table();
    const auto header = HeaderCodes();
    ASSERT_GT(header.size(), 50u);  // the parse found the defines
    for (const auto& [name, code] : header) {
        auto row = table.find(name);
        ASSERT_NE(row, table.end()) << name << " is defined in qvt.h but not in the table";
        EXPECT_EQ(row->second.code, code) << name;
        EXPECT_FALSE(row->second.message.empty()) << name;
    }
    for (const auto& [name, row] : table)
        EXPECT_TRUE(header.count(name)) << name << " is in the table but not a define of qvt.h";
}

TEST(ErrorTable, ToolNamesEveryCodeByNumberAndByName) {
    std::string byNumber, byName, expected;
    for (const auto& [name, row] : Table()) {
        byNumber.append(" ").append(std::to_string(row.code));
        byName += " " + name;
        expected += name + " " + std::to_string(row.code) + " " + row.message + "\n";
    }
    int status = -1;
    EXPECT_EQ(RunTool("error" + byName, &status), expected);
    EXPECT_EQ(status, 0);
    std::string out = RunTool("error" + byNumber, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.find("unknown"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), static_cast<long>(Table().size()));
    EXPECT_EQ(RunTool("error wsaetimedout", &status), "WSAETIMEDOUT 10060 connection timed out\n");
    out = RunTool("error --list", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("WSASYSCALLFAILURE 10107 system call failure\n"), std::string::npos);
}

TEST(ErrorTable, ToolRefusesWhatIsNoCode) {
    for (const char* args : {"error 10000", "error WSAENOSUCH", "error 10060x", "error"}) {
        int status = -1;
        std::string out = RunTool(args, &status);
        EXPECT_EQ(status, 2) << args;
        EXPECT_NE(out.find("qvt error:"), std::string::npos) << args << ": " << out;
    }
}

}  // namespace
