// Sweeps and discovery in namespaces of the test's own: a device namespace
// holding devices of every kind on one interface (answering, ICMP only,
// SNMP only, rejecting, silent), two sweeps and a ping at once, and agents
// that answer a broadcast.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "probes/engine.h"
#include "probes/snmp_agent.h"
#include "qvt.h"
#include "support/fixture.h"
#include "support/netns.h"
#include "support/tempdir.h"

namespace {

using qvt::testing::EnterNamespace;
using qvt::testing::NetNamespace;
using qvt::testing::SnmpAgent;
using qvt::testing::StartedLibrary;
using qvt::testing::VethPair;

constexpr const char* kCommunity = "qvt-sweep";

// Device namespace: 10.77.0.2 (the pair's own), then by last byte:
// 10, 11 answer ICMP only (no agent); 20, 21 answer SNMP only (echo requests
// dropped); 30, 31 reject both echoes; 40, 41 drop everything. Every other
// address of 10.77.0.0/26 has no device; 1 is the host itself.
const char* const kRules = R"(table inet qvt {
  chain input {
    type filter hook input priority 0; policy accept;
    ip daddr { 10.77.0.20, 10.77.0.21 } icmp type echo-request drop
    ip daddr { 10.77.0.30, 10.77.0.31 } icmp type echo-request reject with icmp type admin-prohibited
    ip daddr { 10.77.0.30, 10.77.0.31 } udp dport 161 reject with icmp type port-unreachable
    ip daddr { 10.77.0.40, 10.77.0.41 } drop
  }
}
)";

// Starts with all 64 addresses silent and then overwrites the exceptions: 6 alive and 2 rejected,
// which leaves 56 silent. The dropping devices 40 and 41 need no entry of their own, since they
// look the same as an address without a device.
std::map<std::string, int> ExpectedStates() {
    std::map<std::string, int> states;
    for (int i = 0; i < 64; ++i) states["10.77.0." + std::to_string(i)] = QVT_PROBE_SILENT;
    for (int i : {1, 2, 10, 11, 20, 21}) states["10.77.0." + std::to_string(i)] = QVT_PROBE_ALIVE;
    for (int i : {30, 31}) states["10.77.0." + std::to_string(i)] = QVT_PROBE_REJECTED;
    return states;
}

// Builds the device namespace, its filter rules and one agent, then moves the test thread into the
// host namespace and starts the library there. The tests share this setup and differ only in how
// they probe it: through the library, through the tool or from several threads.
class Fleet : public ::testing::Test {
protected:
    // A skip or a failed assertion returns at once and leaves the later members null. TearDown
    // still runs then, and resetting a null pointer does nothing.
    void SetUp() override {
        if (!qvt::testing::NamespacesAvailable()) GTEST_SKIP() << "needs root and ip";
        if (::access(qvt::testing::kSnmpd, X_OK) != 0) GTEST_SKIP() << "snmpd is not installed";
        if (::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft is not installed";
        pair_ = std::make_unique<VethPair>();
        ASSERT_TRUE(pair_->ok);
        for (int i : {10, 11, 20, 21, 30, 31, 40, 41})
            ASSERT_EQ(pair_->device.ip({"addr", "add", "10.77.0." + std::to_string(i) + "/24",
                                        "dev", pair_->deviceIf}),
                      0);
        // Rejections must not be rationed within one test.
        ASSERT_EQ(pair_->device.exec({"sysctl", "-q", "-w", "net.ipv4.icmp_ratelimit=0"}), 0);
        const std::string rules = dir_.file("rules.nft");
        // The temporary stream is closed at the end of this statement, so the rules are fully on
        // disk before nft reads them.
        std::ofstream(rules) << kRules;
        std::string out;
        ASSERT_EQ(pair_->device.exec({"nft", "-f", rules}, &out), 0) << out;
        // The agent listens on 20 and 21 only. On 10 and 11 port 161 is therefore closed, and the
        // device's kernel refuses an SNMP echo with a port-unreachable error.
        agent_ = std::make_unique<SnmpAgent>(pair_->device, std::vector<std::string>{kCommunity},
                                             std::vector<std::string>{"10.77.0.20", "10.77.0.21"},
                                             "default");
        ASSERT_TRUE(agent_->ok()) << agent_->Log();
        // A socket belongs to the namespace its thread is in when it is made, so the thread has to
        // enter the host namespace before the library starts.
        host_ = std::make_unique<EnterNamespace>(pair_->host);
        ASSERT_TRUE(host_->ok());
        library_ = std::make_unique<StartedLibrary>();
        ASSERT_EQ(library_->startResult(), 0);
    }
    // Undoes SetUp in reverse: the library stops while the thread is still in the host namespace,
    // and the agent ends before the namespaces it runs in are removed.
    void TearDown() override {
        library_.reset();
        host_.reset();
        agent_.reset();
        pair_.reset();
    }

    // A sweep of 10.77.0.0/26 with both echoes; the states by address.
    static std::map<std::string, int> Sweep(std::vector<QVT_ProbeResult>* out = nullptr) {
        std::vector<std::string> texts;
        // The position in the list equals the last byte of the address, which lets the tests read
        // r[20] as the result of 10.77.0.20.
        for (int i = 0; i < 64; ++i) texts.push_back("10.77.0." + std::to_string(i));
        std::vector<const char*> list;
        // The pointers are taken only once texts is complete: growing the vector could move the
        // strings and leave earlier pointers dangling.
        for (auto& t : texts) list.push_back(t.c_str());
        std::vector<QVT_ProbeResult> results(list.size());
        QVT_ProbeOptions o{};
        o.tries = 2;
        o.timeoutMs = 400;
        o.echoes = QVT_ECHO_BOTH;
        o.community = kCommunity;
        o.rate = 0;
        const int answered =
            QVT_ProbeDevices(list.data(), static_cast<uint32_t>(list.size()), &o, results.data());
        // The six are 1, 2, 10, 11, 20 and 21; a rejection is a sign of life but is not counted as
        // an answer. The check does not stop the function, so the states are still returned for
        // comparison.
        EXPECT_EQ(answered, 6);
        std::map<std::string, int> states;
        for (std::size_t i = 0; i < texts.size(); ++i) states[texts[i]] = results[i].state;
        if (out) *out = results;
        return states;
    }

    qvt::testing::TempDir dir_;
    std::unique_ptr<VethPair> pair_;
    std::unique_ptr<SnmpAgent> agent_;
    std::unique_ptr<EnterNamespace> host_;
    std::unique_ptr<StartedLibrary> library_;
};

TEST_F(Fleet, SweepFindsExactlyTheAnsweringDevicesWithTheirState) {
    std::vector<QVT_ProbeResult> r;
    // Comparing whole maps also catches a device reported where there is none, not just a missing
    // one.
    EXPECT_EQ(Sweep(&r), ExpectedStates());
    EXPECT_EQ(r[2].answer, QVT_ANSWER_ECHO_REPLY);
    EXPECT_STREQ(r[2].answeredBy, "10.77.0.2");
    EXPECT_EQ(r[2].ttl, 64);
    // Both echoes went to this device, but its rules drop the ICMP one, so the SNMP answer decides
    // the result.
    EXPECT_EQ(r[20].answer, QVT_ANSWER_SNMP);
    EXPECT_EQ(r[20].echo, QVT_ECHO_SNMP);
    EXPECT_STREQ(r[20].answeredBy, "10.77.0.20");
    EXPECT_STREQ(r[20].oid, "1.3.6.1.2.1.1.1.0");  // sysDescr.0
    // The description depends on the machine the agent runs on, so it only has to be non-empty.
    EXPECT_NE(r[20].value[0], '\0');
    EXPECT_EQ(r[30].answer, QVT_ANSWER_ICMP_ERROR);
    EXPECT_EQ(r[30].icmpType, 3);
    // Each echo is rejected with a code of its own: 13 (admin-prohibited) for ICMP, 3
    // (port-unreachable) for SNMP. Both were sent, so either may be the one recorded.
    EXPECT_EQ(r[30].icmpCode == 13 || r[30].icmpCode == 3, true);
    EXPECT_STREQ(r[30].answeredBy, "10.77.0.30");
    EXPECT_EQ(r[40].error, WSAETIMEDOUT);
    EXPECT_EQ(r[40].requests, 4);  // two tries of two echoes

    // One device, each echo on its own.
    const struct {
        const char* address;
        int echoes;
        int state;
        int answer;
        int error;
    } cases[] = {
        {"10.77.0.10", QVT_ECHO_ICMP, QVT_PROBE_ALIVE, QVT_ANSWER_ECHO_REPLY, 0},
        {"10.77.0.10", QVT_ECHO_SNMP, QVT_PROBE_REJECTED, QVT_ANSWER_ICMP_ERROR, WSAECONNREFUSED},
        {"10.77.0.20", QVT_ECHO_ICMP, QVT_PROBE_SILENT, QVT_ANSWER_NONE, WSAETIMEDOUT},
        {"10.77.0.20", QVT_ECHO_SNMP, QVT_PROBE_ALIVE, QVT_ANSWER_SNMP, 0},
        {"10.77.0.31", QVT_ECHO_ICMP, QVT_PROBE_REJECTED, QVT_ANSWER_ICMP_ERROR, WSAEHOSTUNREACH},
        {"10.77.0.41", QVT_ECHO_BOTH, QVT_PROBE_SILENT, QVT_ANSWER_NONE, WSAETIMEDOUT},
    };
    // The error tells the rejections apart: the closed port at 10 gives a refused connection, the
    // prohibited echo at 31 an unreachable host. Device 20 shows that the choice of echo matters:
    // silent to ICMP, alive to SNMP.
    for (const auto& c : cases) {
        QVT_ProbeResult one;
        const int rc = QVT_ProbeDevice(c.address, nullptr, 1, 300, c.echoes, kCommunity, &one);
        // Only an alive device returns 0. A rejected one returns -1 like a silent one, so the
        // state is needed to tell them apart.
        EXPECT_EQ(rc, c.state == QVT_PROBE_ALIVE ? 0 : -1) << c.address << " " << c.echoes;
        EXPECT_EQ(one.state, c.state) << c.address << " " << c.echoes;
        EXPECT_EQ(one.answer, c.answer) << c.address << " " << c.echoes;
        EXPECT_EQ(one.error, c.error) << c.address << " " << c.echoes;
    }
}

// The tool's sweep inside the host namespace: its lines, JSON and status.
TEST_F(Fleet, ToolSweepPrintsOneLinePerAddress) {
    // The arguments are taken by value, so putting the program's path in front changes only this
    // copy.
    auto tool = [&](std::vector<std::string> args, std::string* out) {
        args.insert(args.begin(), QVT_TOOL_PATH);
        return pair_->host.exec(args, out, 20000);
    };
    const std::string file = dir_.file("targets");
    // The two halves of 32 addresses each add up to the same 64 as the library sweep, and the
    // comment after the first range has to be ignored.
    std::ofstream(file) << "10.77.0.0/27  # the low half\n10.77.0.32/27\n";
    std::string out;
    EXPECT_EQ(tool({"sweep", file, "--snmp", kCommunity, "--timeout", "400", "--tries", "2",
                    "--rate", "0"},
                   &out),
              0);
    std::map<std::string, std::string> states;
    std::istringstream lines(out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        std::istringstream fields(line);
        std::string address, state, rtt, echo;
        // A line must have four fields split by tabs. Addresses without an answer fill theirs with
        // a dash, so the reads succeed for them too.
        ASSERT_TRUE(std::getline(fields, address, '\t') && std::getline(fields, state, '\t') &&
                    std::getline(fields, rtt, '\t') && std::getline(fields, echo))
            << line;
        states[address] = state + " " + echo;
        // Only an alive line is sure to hold a number here: std::stoul throws on the dash of a
        // silent one.
        if (state == "alive") {
            EXPECT_GT(std::stoul(rtt), 0u) << line;
        }
    }
    EXPECT_EQ(count, 64);
    EXPECT_EQ(states["10.77.0.2"], "alive icmp");
    EXPECT_EQ(states["10.77.0.21"], "alive snmp");
    // Only the start of the text is compared, because either echo's rejection may be the one
    // shown.
    EXPECT_EQ(states["10.77.0.30"].rfind("rejected ", 0), 0u);
    EXPECT_EQ(states["10.77.0.40"], "silent -");

    EXPECT_EQ(tool({"sweep", "10.77.0.20/31", "--snmp", kCommunity, "--json", "--alive",
                    "--timeout", "400"},
                   &out),
              0);
    // The text fixes the order of the keys and the lack of spaces, so changing the JSON layout
    // breaks this check.
    EXPECT_NE(out.find("{\"address\":\"10.77.0.20\",\"state\":\"alive\",\"rtt_us\":"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"oid\":\"1.3.6.1.2.1.1.1.0\""), std::string::npos) << out;
    // One object per line: the /31 holds two addresses, both alive, so there are exactly two line
    // ends.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    // Nothing answers: 1; bad usage: 2.
    EXPECT_EQ(tool({"sweep", "10.77.0.40/31", "--timeout", "200"}, &out), 1);
    EXPECT_EQ(out, "10.77.0.40\tsilent\t-\t-\n10.77.0.41\tsilent\t-\t-\n");
    // The cases are a missing target, a prefix beyond 32, a rate that is no number and a file that
    // does not exist. Their status of 2 keeps them apart from a valid sweep that finds nothing.
    for (std::vector<std::string> bad : {std::vector<std::string>{"sweep"},
                                         {"sweep", "10.77.0.0/40"},
                                         {"sweep", "10.77.0.0/30", "--rate", "x"},
                                         {"sweep", dir_.file("missing")}})
        EXPECT_EQ(tool(bad, &out), 2) << bad.back();
}

// All threads use the one library started in SetUp, so their replies come in side by side. A reply
// credited to the wrong request would show up as a changed state or as an answer from the silent
// device.
TEST_F(Fleet, ConcurrentSweepsAndPingsSeeOnlyTheirOwnAnswers) {
    const auto expected = ExpectedStates();
    std::atomic<int> wrongPings{0};
    std::atomic<bool> sweeping{true};
    // Both elements exist before the threads start and each thread writes only its own, so no lock
    // is needed; they are read after the joins.
    std::vector<std::map<std::string, int>> seen(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            // The namespace is a property of the thread, so each one enters it before it probes.
            EnterNamespace in(pair_->host);
            seen[t] = Sweep();
        });
    std::thread pinger([&] {
        EnterNamespace in(pair_->host);
        // Pings run for as long as the sweeps do, but at least 5 rounds if those end early and at
        // most 200 if they drag on.
        for (int i = 0; i < 200 && (sweeping || i < 5); ++i) {
            // The silent device never answers, whatever else arrives.
            if (QVT_ping("10.77.0.41", nullptr, 1, 20, nullptr) != -1) ++wrongPings;
            if (QVT_ping("10.77.0.2", nullptr, 1, 1000, nullptr) != 0) ++wrongPings;
        }
    });
    // The sweeps are joined before the flag is cleared, so the pings overlap them. Joining the
    // pinger first would make it run all 200 rounds, since nothing would have cleared the flag.
    for (auto& t : threads) t.join();
    sweeping = false;
    pinger.join();
    EXPECT_EQ(seen[0], expected);
    EXPECT_EQ(seen[1], expected);
    EXPECT_EQ(wrongPings.load(), 0);
}

// Agents in namespaces of their own on one bridge, each listening on every
// address, found by one broadcast.
TEST(Discovery, ListsEveryAgentOnce) {
    if (!qvt::testing::NamespacesAvailable()) GTEST_SKIP() << "needs root and ip";
    if (::access(qvt::testing::kSnmpd, X_OK) != 0) GTEST_SKIP() << "snmpd is not installed";
    NetNamespace host;
    ASSERT_TRUE(host.ok());
    // The bridge joins the agents' links into one segment, so a single broadcast from the host
    // reaches all of them.
    ASSERT_EQ(host.ip({"link", "add", "qvbr0", "type", "bridge"}), 0);
    ASSERT_EQ(host.ip({"addr", "add", "10.78.0.1/24", "dev", "qvbr0"}), 0);
    ASSERT_EQ(host.ip({"link", "set", "qvbr0", "up"}), 0);
    // The limited broadcast leaves by the default route (of this namespace).
    ASSERT_EQ(host.ip({"route", "add", "default", "dev", "qvbr0"}), 0);
    constexpr int kAgents = 3;
    std::vector<std::unique_ptr<NetNamespace>> devices;
    // Declared after the namespaces, so the agents are destroyed first, while the namespaces they
    // run in still exist.
    std::vector<std::unique_ptr<SnmpAgent>> agents;
    for (int i = 0; i < kAgents; ++i) {
        devices.push_back(std::make_unique<NetNamespace>());
        // The reference stays valid as the vector grows, because the vector holds only pointers to
        // the namespaces.
        NetNamespace& d = *devices.back();
        ASSERT_TRUE(d.ok());
        const std::string hostIf = "qvp" + std::to_string(i);
        // The far end is created directly inside the device's namespace, so every device can call
        // its interface eth0 without a clash.
        ASSERT_EQ(host.ip({"link", "add", hostIf, "type", "veth", "peer", "name", "eth0", "netns",
                           d.name()}),
                  0);
        ASSERT_EQ(host.ip({"link", "set", hostIf, "master", "qvbr0", "up"}), 0);
        ASSERT_EQ(d.ip({"addr", "add", "10.78.0." + std::to_string(11 + i) + "/24", "dev", "eth0"}),
                  0);
        ASSERT_EQ(d.ip({"link", "set", "eth0", "up"}), 0);
        ASSERT_EQ(d.exec({"sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_broadcasts=1"}), 0);
        agents.push_back(std::make_unique<SnmpAgent>(d, std::vector<std::string>{kCommunity},
                                                     std::vector<std::string>{"0.0.0.0"},
                                                     "default"));
        ASSERT_TRUE(agents.back()->ok()) << agents.back()->Log();
    }
    // Entered only now, before the library starts, so that its broadcast goes out on the bridge.
    EnterNamespace in(host);
    ASSERT_TRUE(in.ok());
    StartedLibrary library;
    ASSERT_EQ(library.startResult(), 0);
    // Asked twice over (the broadcast and the range's): listed once each.
    const char* targets[] = {"10.78.0.0/24"};
    QVT_ProbeResult results[8];
    uint32_t count = 0;
    ASSERT_EQ(QVT_DiscoverAgents(kCommunity, targets, 1, 500, results, 8, &count), 0)
        << QVT_getlasterror();
    ASSERT_EQ(count, static_cast<uint32_t>(kAgents));
    std::set<std::string> found;
    for (uint32_t i = 0; i < count; ++i) {
        // A set drops repeats, so three distinct addresses together with a count of 3 prove that
        // no agent is listed twice.
        found.insert(results[i].answeredBy);
        EXPECT_EQ(results[i].answer, QVT_ANSWER_SNMP);
        EXPECT_STREQ(results[i].oid, "1.3.6.1.2.1.1.1.0");
    }
    EXPECT_EQ(found, (std::set<std::string>{"10.78.0.11", "10.78.0.12", "10.78.0.13"}));
    // A community nobody knows: nobody answers; too little room: all counted.
    EXPECT_EQ(QVT_DiscoverAgents("nobody-knows", nullptr, 0, 300, results, 8, &count), 0);
    // Finding nobody is a success with a count of 0, and the count left by the previous call is
    // overwritten.
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(QVT_DiscoverAgents(kCommunity, nullptr, 0, 500, results, 1, &count), 0);
    // The count may exceed the room given, 3 against 1 here, so a caller must not use it alone as
    // the bound when reading the results.
    EXPECT_EQ(count, static_cast<uint32_t>(kAgents));

    // The tool lists the same agents, one line each.
    std::string out;
    EXPECT_EQ(
        host.exec({QVT_TOOL_PATH, "discover", "--community", kCommunity, "--timeout", "500"}, &out),
        0);
    for (const char* address : {"10.78.0.11\t", "10.78.0.12\t", "10.78.0.13\t"})
        EXPECT_NE(out.find(address), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), kAgents) << out;
    EXPECT_EQ(host.exec({QVT_TOOL_PATH, "discover", "--community", "nobody-knows", "--timeout",
                         "200", "--json"},
                        &out),
              1);
    // With no agents the JSON output is empty, without even an empty list; the status of 1 carries
    // the outcome.
    EXPECT_EQ(out, "");
}

}  // namespace
