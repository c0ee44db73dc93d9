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

// What the tests compare from one row of the error table; the macro's err column is not kept.
struct Row {
    int code;
    std::string message;
};

std::map<std::string, Row> Table() {
    std::map<std::string, Row> rows;
// QVT_ERROR_TABLE applies this macro to each of its rows. The # operator takes the name as it is
// spelled, so the key stays text such as "WSAETIMEDOUT" although qvt.h also defines that name as a
// number.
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
        // A line counts only if it has exactly three words and the last is all digits: "#define
        // WSAETIMEDOUT 10060" passes, while a define with an expression or a trailing comment is
        // skipped. The digit test also keeps std::stoi from throwing on text. WSABASEERR is the
        // base of the numbering, not an error.
        if (!(words >> define >> name >> value) || (words >> rest) || define != "#define" ||
            name.rfind("WSA", 0) != 0 || name == "WSABASEERR" ||
            value.find_first_not_of("0123456789") != std::string::npos)
            continue;
        codes[name] = std::stoi(value);
    }
    return codes;
}

// The tool run with words split at spaces: exit status, standard output and
// standard error apart.
struct ToolRun {
    int status;
    std::string out, err;
};
ToolRun RunTool(const std::string& args) {
    std::vector<std::string> argv{QVT_TOOL_PATH};
    std::istringstream words(args);
    for (std::string w; words >> w;) argv.push_back(w);
    qvt::testing::ChildProcess tool(argv, {true, {}, true});  // standard error apart
    const int status = tool.wait(20000);
    return ToolRun{status, tool.output(), tool.errors()};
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
    // The opposite direction, so a row whose name the header lacks fails too.
    for (const auto& [name, row] : table)
        EXPECT_TRUE(header.count(name)) << name << " is in the table but not a define of qvt.h";
}

TEST(ErrorTable, ToolNamesEveryCodeByNumberAndByName) {
    std::string byNumber, byName, expected;
    // Names, numbers and expected lines are built in one pass over the sorted map, so the tool
    // must print its lines in the order of its arguments.
    for (const auto& [name, row] : Table()) {
        byNumber.append(" ").append(std::to_string(row.code));
        byName += " " + name;
        expected += name + " " + std::to_string(row.code) + " " + row.message + "\n";
    }
    ToolRun run = RunTool("error" + byName);
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    // By number only the line count and the absence of "unknown" are checked, not which name each
    // number gives.
    run = RunTool("error" + byNumber);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.find("unknown"), std::string::npos) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), static_cast<long>(Table().size()));
    // Names are accepted in lower case and printed in the table's spelling.
    EXPECT_EQ(RunTool("error wsaetimedout").out, "WSAETIMEDOUT 10060 connection timed out\n");
    run = RunTool("error --list");
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("WSASYSCALLFAILURE 10107 system call failure\n"), std::string::npos);
}

TEST(ErrorTable, ToolRefusesWhatIsNoCode) {
    // In turn: a number without a row, an unknown name, a number with a trailing letter, and no
    // code at all.
    for (const char* args : {"error 10000", "error WSAENOSUCH", "error 10060x", "error"}) {
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.status, 2) << args;
        EXPECT_EQ(run.out, "") << args;  // the refusal goes to standard error alone
        EXPECT_NE(run.err.find("qvt error:"), std::string::npos) << args << ": " << run.err;
    }
}

}  // namespace
