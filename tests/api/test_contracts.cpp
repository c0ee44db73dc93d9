// Every exported prototype in qvt.h carries its contract: a documentation
// comment right above it that says what it returns (@return, unless it
// returns nothing), what its failure sets (@errors), whether it may block
// (@blocks) and which threads may call it (@threads).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

struct Prototype {
    std::string name;
    bool returnsVoid;
    std::string comment;  // the /** ... */ block ending on the line above, or empty
};

std::string NameOf(const std::string& line) {
    std::size_t end = line.find('(');
    while (end > 0 && line[end - 1] == ' ') --end;
    std::size_t begin = end;
    while (begin > 0 &&
           (std::isalnum(static_cast<unsigned char>(line[begin - 1])) || line[begin - 1] == '_'))
        --begin;
    return line.substr(begin, end - begin);
}

std::vector<Prototype> Prototypes() {
    std::ifstream f(std::string(QVT_SOURCE_DIR) + "/include/qvt.h");
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    std::vector<Prototype> found;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.rfind("QVT_API ", 0) != 0 || line.find('(') == std::string::npos) continue;
        Prototype p{NameOf(line), line.rfind("QVT_API void ", 0) == 0, ""};
        if (i > 0 && lines[i - 1].find("*/") != std::string::npos) {
            std::size_t start = i - 1;
            while (start > 0 && lines[start].find("/*") == std::string::npos) --start;
            if (lines[start].find("/**") != std::string::npos) {
                for (std::size_t k = start; k < i; ++k) p.comment += lines[k] + "\n";
            }
        }
        found.push_back(p);
    }
    return found;
}

TEST(Contracts, EveryPrototypeSaysWhatItReturnsSetsBlocksAndWhoMayCall) {
    const std::vector<Prototype> prototypes = Prototypes();
    ASSERT_GT(prototypes.size(), 80u);  // the parse found the prototypes
    std::string lacking;
    for (const Prototype& p : prototypes) {
        std::string missing;
        if (p.comment.empty()) {
            missing = " no documentation comment";
        } else {
            if (!p.returnsVoid && p.comment.find("@return") == std::string::npos)
                missing += " @return";
            for (const char* part : {"@errors", "@blocks", "@threads"})
                if (p.comment.find(part) == std::string::npos) missing += std::string(" ") + part;
        }
        if (!missing.empty()) lacking += "  " + p.name + ":" + missing + "\n";
    }
    EXPECT_TRUE(lacking.empty()) << "prototypes without a full contract:\n" << lacking;
}

}  // namespace
