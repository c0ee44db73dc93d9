// The tool's sweep and discovery in the device simulator (scripts/sim): one
// station and devices of every behaviour, brought up and taken down by the
// simulator around each command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/netns.h"

namespace {

const std::string kSim = std::string(QVT_SOURCE_DIR) + "/scripts/sim";
constexpr const char* kCommunity = "qvt-sweep-sim";

// Devices from .10 on: two of each behaviour; the "drops-icmp" pair has the
// agent, the rest none.
const std::vector<std::string> kDevices = {"--devices", "2:answers",
                                           std::string("2:drops-icmp,snmp=") + kCommunity,
                                           "2:rejects-icmp", "2:silent"};

// Runs the tool in the station of a simulation of its own; its exit status.
int InSimulator(const std::vector<std::string>& tool, std::string* out) {
    // The process id in the name keeps test processes that run at the same time from asking for a
    // simulation of the same name.
    std::vector<std::string> args = {kSim, "run", "qvtsw" + std::to_string(::getpid())};
    args.insert(args.end(), kDevices.begin(), kDevices.end());
    args.push_back("--");
    args.push_back(QVT_TOOL_PATH);
    args.insert(args.end(), tool.begin(), tool.end());
    return qvt::testing::RunProgram(args, out, 60000);
}

class Simulator : public ::testing::Test {
protected:
    // A skip raised here also keeps the test body from running, so a host without network
    // namespaces, a readable simulator script or an executable python3 reports a skip rather than
    // a failure.
    void SetUp() override {
        if (!qvt::testing::NamespacesAvailable()) GTEST_SKIP() << qvt::testing::NamespacesMissing();
        if (::access(kSim.c_str(), R_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0)
            GTEST_SKIP() << "no simulator";
    }
};

TEST_F(Simulator, SweepTellsEachBehaviourApart) {
    std::string out;
    // The two ranges cover .8 to .15 and .16 to .19. The eight devices sit at .10 to .17, so two
    // addresses without a device are swept on either side of them.
    ASSERT_EQ(InSimulator({"sweep", "198.19.0.8/29", "198.19.0.16/30", "--snmp", kCommunity,
                           "--timeout", "500"},
                          &out),
              0)
        << out;
    std::map<std::string, std::string> seen;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string address, state, rtt, echo;
        // A line enters the map only if it has four tab-separated fields. The round-trip time is
        // read just to get past it, since its value differs from run to run.
        if (std::getline(f, address, '\t') && std::getline(f, state, '\t') &&
            std::getline(f, rtt, '\t') && std::getline(f, echo))
            seen[address] = state + " " + echo;
    }
    // The silent devices at .16 and .17 must look the same as the empty addresses .8, .9, .18 and
    // .19. Comparing whole maps also fails the test on a missing or an additional address.
    const std::map<std::string, std::string> expected = {
        {"198.19.0.8", "silent -"},       {"198.19.0.9", "silent -"},
        {"198.19.0.10", "alive icmp"},    {"198.19.0.11", "alive icmp"},
        {"198.19.0.12", "alive snmp"},    {"198.19.0.13", "alive snmp"},
        {"198.19.0.14", "rejected icmp"}, {"198.19.0.15", "rejected icmp"},
        {"198.19.0.16", "silent -"},      {"198.19.0.17", "silent -"},
        {"198.19.0.18", "silent -"},      {"198.19.0.19", "silent -"},
    };
    EXPECT_EQ(seen, expected) << out;
}

TEST_F(Simulator, DiscoveryListsTheAgentsOnce) {
    std::string out;
    ASSERT_EQ(InSimulator({"discover", "198.19.0.0/24", "--community", kCommunity}, &out), 0)
        << out;
    std::istringstream lines(out);
    std::string line;
    std::vector<std::string> agents;
    while (std::getline(lines, line)) agents.push_back(line.substr(0, line.find('\t')));
    // Sorting makes the order of the answers irrelevant but keeps duplicates, so an agent listed
    // twice gives a third entry and fails the comparison.
    std::sort(agents.begin(), agents.end());
    EXPECT_EQ(agents, (std::vector<std::string>{"198.19.0.12", "198.19.0.13"})) << out;
    // This is the system description object; finding it once anywhere in the output is enough.
    EXPECT_NE(out.find("\t1.3.6.1.2.1.1.1.0\tqvt simulated device"), std::string::npos) << out;
}

}  // namespace
