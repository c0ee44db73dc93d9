// The device simulator (scripts/sim): each kind of device behaves as it was
// configured when the real ping and snmpget ask it from the station, a print
// port stores what it is sent byte for byte, and nothing is left once the
// simulation is down, also after a failed start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"
#include "support/tempdir.h"

namespace qvt::testing {
namespace {

const std::string kSim = std::string(QVT_SOURCE_DIR) + "/scripts/sim";
constexpr const char* kSysDescrOid = "1.3.6.1.2.1.1.1.0";

// One SNMP v1 get of sysDescr.0 to argv[1] (broadcast allowed) with the
// community argv[2]; prints each address that answered within a second, once
// per answer, sorted.
constexpr const char* kDiscover = R"(
import select, socket, sys, time
def tlv(t, b):
    return bytes([t, len(b)]) + b
vb = tlv(0x30, tlv(0x30, tlv(0x06, bytes([0x2b, 6, 1, 2, 1, 1, 1, 0])) + b"\x05\x00"))
pdu = tlv(0xa0, tlv(0x02, b"\x01") + tlv(0x02, b"\x00") + tlv(0x02, b"\x00") + vb)
msg = tlv(0x30, tlv(0x02, b"\x00") + tlv(0x04, sys.argv[2].encode()) + pdu)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.sendto(msg, (sys.argv[1], 161))
end, got = time.monotonic() + 1, []
while time.monotonic() < end:
    if select.select([s], [], [], 0.05)[0]:
        got.append(s.recvfrom(2048)[1][0])
print(" ".join(sorted(got)))
)";

struct Device {
    std::string addr, mac, behaviour, community, print;
};

struct Result {
    int rc = -1;
    std::string out;
};

Result Sim(std::vector<std::string> args, int timeoutMs = 30000) {
    args.insert(args.begin(), kSim);
    Result r;
    r.rc = RunProgram(args, &r.out, timeoutMs);
    return r;
}

std::vector<Device> ParseList(const std::string& text) {
    std::vector<Device> devices;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        Device d;
        if (std::getline(f, d.addr, '\t') && std::getline(f, d.mac, '\t') &&
            std::getline(f, d.behaviour, '\t') && std::getline(f, d.community, '\t') &&
            std::getline(f, d.print))
            devices.push_back(d);
    }
    return devices;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

bool NamespaceListed(const std::string& ns) {
    std::string out;
    RunProgram({"ip", "netns", "list"}, &out);
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (line.substr(0, line.find(' ')) == ns) return true;
    return false;
}

std::vector<pid_t> NamespacePids(const std::string& ns) {
    std::string out;
    RunProgram({"ip", "netns", "pids", ns}, &out);
    std::vector<pid_t> pids;
    std::istringstream words(out);
    for (pid_t p; words >> p;) pids.push_back(p);
    return pids;
}

// Gone, or ended and waiting only to be reaped by whoever adopted it.
bool Ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto close = text.rfind(')');
    return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
}

bool StateLeft(const std::string& name) {
    return ::access(("/run/qvt-sim/" + name).c_str(), F_OK) == 0;
}

class Simulator : public ::testing::Test {
protected:
    void SetUp() override {
        if (!NamespacesAvailable()) GTEST_SKIP() << "needs root and iproute2";
        for (const char* tool : {"/usr/sbin/nft", "/usr/sbin/snmpd", "/usr/bin/snmpget",
                                 "/usr/bin/ping", "/usr/bin/python3", "/usr/sbin/sysctl"})
            if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
        // Simulations of test processes that died without taking them down.
        std::istringstream names(Sim({"names"}).out);
        for (std::string n; std::getline(names, n);)
            if (n.size() > 1 && n[0] == 't' &&
                n.find_first_not_of("0123456789", 1) == std::string::npos &&
                ::kill(static_cast<pid_t>(std::stol(n.substr(1))), 0) != 0 && errno == ESRCH)
                Sim({"down", n});
        name_ = std::string("t").append(std::to_string(::getpid()));
    }
    void TearDown() override {
        if (!name_.empty()) Sim({"down", name_});
    }
    bool NothingLeft() const {
        return !NamespaceListed("qvtsim-" + name_ + "-st") &&
               !NamespaceListed("qvtsim-" + name_ + "-dev") && !StateLeft(name_);
    }
    Result InStation(std::vector<std::string> cmd, int timeoutMs = 10000) const {
        cmd.insert(cmd.begin(), {"exec", name_});
        return Sim(cmd, timeoutMs);
    }

    std::string name_;
};

TEST_F(Simulator, EachDeviceBehavesAsConfiguredAndDownLeavesNothing) {
    const Result up =
        Sim({"up", name_, "--devices", "2:answers,snmp", "1:drops-icmp,snmp", "1:rejects-icmp",
             "1:rejects-icmp=host-unreachable", "1:silent,snmp=private", "1:answers,print",
             "1:answers,addr=203.0.113.254", "--range", "198.18.0.0/24,alive=25"});
    ASSERT_EQ(up.rc, 0) << up.out;
    std::vector<Device> devices = ParseList(up.out);
    ASSERT_EQ(devices.size(), 8u) << up.out;
    // Outside the subnet: only a neighbour entry and a host route reach it.
    const Device outside = devices.back();
    devices.pop_back();
    EXPECT_EQ(outside.mac, "02:00:cb:00:71:fe");
    EXPECT_EQ(devices[0].addr, "198.19.0.10");
    EXPECT_EQ(devices[0].mac, "02:00:c6:13:00:0a");

    // A second simulation of the same name is refused and spoils nothing.
    EXPECT_EQ(Sim({"up", name_, "--devices", "1:answers"}).rc, 1);

    // Every device at once: the silent ones take their whole time-out.
    std::vector<std::future<Result>> pings, gets;
    for (const Device& d : devices) {
        pings.push_back(std::async(std::launch::async, [&, d] {
            return InStation({"ping", "-c", "1", "-W", "1", "-n", d.addr});
        }));
        const std::string community = d.community == "-" ? "public" : d.community;
        gets.push_back(std::async(std::launch::async, [&, d, community] {
            return InStation({"snmpget", "-v1", "-c", community, "-t", "1", "-r", "0", "-On",
                              d.addr, kSysDescrOid});
        }));
    }
    auto wrongCommunity = std::async(std::launch::async, [&] {
        return InStation({"snmpget", "-v1", "-c", "wrong", "-t", "1", "-r", "0", "-On",
                          devices[0].addr, kSysDescrOid});
    });
    auto discoverPublic = std::async(std::launch::async, [&] {
        return InStation({"python3", "-c", kDiscover, "198.19.0.255", "public"});
    });
    auto discoverPrivate = std::async(std::launch::async, [&] {
        return InStation({"python3", "-c", kDiscover, "255.255.255.255", "private"});
    });
    const struct {
        const char* addr;
        bool alive;
    } kRange[] = {{"198.18.0.0", true},
                  {"198.18.0.1", false},
                  {"198.18.0.252", true},
                  {"198.18.0.255", false}};
    std::vector<std::future<Result>> rangePings;
    for (const auto& a : kRange)
        rangePings.push_back(std::async(std::launch::async, [&, a] {
            return InStation({"ping", "-c", "1", "-W", "1", "-n", "-q", a.addr});
        }));

    for (std::size_t i = 0; i < devices.size(); ++i) {
        const Device& d = devices[i];
        const Result ping = pings[i].get();
        const Result get = gets[i].get();
        SCOPED_TRACE(d.addr + " " + d.behaviour + "\nping: " + ping.out + "\nsnmpget: " + get.out);
        const bool answers = d.behaviour == "answers";
        EXPECT_EQ(ping.rc, answers ? 0 : 1);
        EXPECT_EQ(Contains(ping.out, "bytes from " + d.addr), answers);
        if (d.behaviour == "rejects-icmp") {
            EXPECT_TRUE(Contains(ping.out, "From " + d.addr + " icmp_seq=1 Destination"));
            EXPECT_TRUE(Contains(ping.out, "Port Unreachable") ||
                        Contains(ping.out, "Host Unreachable"));
        } else {
            EXPECT_FALSE(Contains(ping.out, "From " + d.addr));
        }
        const bool agent = d.community != "-" && d.behaviour != "silent";
        EXPECT_EQ(get.rc == 0, agent);
        EXPECT_EQ(Contains(get.out, "STRING: \"qvt simulated device\""), agent);
    }
    // An agent does not answer a community it does not know.
    EXPECT_NE(wrongCommunity.get().rc, 0);

    // A broadcast reaches each agent of the community once.
    EXPECT_EQ(discoverPublic.get().out, "198.19.0.10 198.19.0.11 198.19.0.12\n");
    EXPECT_EQ(discoverPrivate.get().out, "\n");

    EXPECT_EQ(InStation({"ping", "-c", "1", "-W", "1", "-n", outside.addr}).rc, 2);
    const std::string st = "qvtsim-" + name_ + "-st";
    ASSERT_EQ(RunProgram({"ip", "-n", st, "neigh", "add", outside.addr, "lladdr", outside.mac,
                          "dev", "sim0", "nud", "permanent"}),
              0);
    ASSERT_EQ(RunProgram({"ip", "-n", st, "route", "add", outside.addr + "/32", "dev", "sim0"}), 0);
    EXPECT_EQ(InStation({"ping", "-c", "1", "-W", "1", "-n", outside.addr}).rc, 0);

    // The range: a quarter answers, the offsets divisible by 4.
    const Result range = Sim({"range", name_});
    ASSERT_EQ(range.rc, 0);
    EXPECT_TRUE(Contains(range.out, "198.18.0.0\talive\n198.18.0.1\tsilent\n"));
    EXPECT_TRUE(Contains(range.out, "198.18.0.255\tsilent\n"));
    for (std::size_t i = 0; i < std::size(kRange); ++i)
        EXPECT_EQ(rangePings[i].get().rc, kRange[i].alive ? 0 : 1) << kRange[i].addr;

    // Two jobs to the print port, every byte value in them.
    TempDir dir("qvt-sim");
    ASSERT_TRUE(dir.ok());
    std::string job;
    for (int i = 0; i < 300000; ++i) job.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
    std::ofstream(dir.file("job.bin"), std::ios::binary) << job;
    const Device& printer = devices[6];
    ASSERT_EQ(printer.print, "9100");
    const std::string send = "cat " + dir.file("job.bin") + " > /dev/tcp/" + printer.addr + "/9100";
    for (int i = 0; i < 2; ++i) ASSERT_EQ(InStation({"bash", "-c", send}).rc, 0);
    std::vector<std::string> jobs;
    for (int wait = 0; wait < 100 && jobs.size() < 2; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::istringstream paths(Sim({"printed", name_, printer.addr}).out);
        jobs.clear();
        for (std::string p; std::getline(paths, p);) jobs.push_back(p);
    }
    ASSERT_EQ(jobs.size(), 2u);
    for (const std::string& p : jobs) EXPECT_TRUE(ReadFile(p) == job) << p;

    // Down: no namespace, no state, no process of the simulation.
    std::vector<pid_t> pids = NamespacePids("qvtsim-" + name_ + "-dev");
    EXPECT_GE(pids.size(), 3u);  // two agents and the print port
    const Result down = Sim({"down", name_});
    EXPECT_EQ(down.rc, 0) << down.out;
    EXPECT_TRUE(NothingLeft());
    for (pid_t p : pids) {
        bool ended = false;
        for (int wait = 0; wait < 100 && !(ended = Ended(p)); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(ended) << p;
    }
    EXPECT_EQ(Sim({"down", name_}).rc, 0);  // twice is harmless
}

TEST_F(Simulator, FailuresAndRunsLeaveNothing) {
    // Bad usage makes nothing.
    EXPECT_EQ(Sim({"up", name_, "--devices", "1:sleepy"}).rc, 2);
    EXPECT_EQ(Sim({"up", name_, "--devices", "1:answers,addr=198.19.0.1"}).rc, 2);
    EXPECT_TRUE(NothingLeft());

    // An agent that cannot start fails the start after the network was made:
    // all of it is removed again.
    Result r;
    r.rc = RunProgram({"/usr/bin/env", "QVT_SIM_SNMPD=/bin/false", kSim, "up", name_, "--devices",
                       "2:answers", "1:answers,snmp", "1:answers,print"},
                      &r.out, 30000);
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_TRUE(Contains(r.out, "snmpd ended at start-up")) << r.out;
    EXPECT_TRUE(NothingLeft());

    // run: up, the command in the station, down; the command's status.
    EXPECT_EQ(Sim({"run", name_, "--devices", "1:answers", "--", "ping", "-c", "1", "-W", "1", "-q",
                   "198.19.0.10"})
                  .rc,
              0);
    EXPECT_TRUE(NothingLeft());
    EXPECT_EQ(Sim({"run", name_, "--devices", "1:silent", "--", "ping", "-c", "1", "-W", "1", "-q",
                   "198.19.0.10"})
                  .rc,
              1);
    EXPECT_TRUE(NothingLeft());

    // A run stopped from outside still takes everything down.
    const pid_t runner = ::fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
        ::execl(kSim.c_str(), kSim.c_str(), "run", name_.c_str(), "--devices", "1:answers,snmp",
                "--", "sleep", "20", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Stopped once the station runs the command.
    bool running = false;
    for (int wait = 0; wait < 200 && !running; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        running = NamespacePids("qvtsim-" + name_ + "-st").size() == 1;
    }
    EXPECT_TRUE(running);
    ::kill(runner, SIGTERM);
    int status = 0;
    bool reaped = false;
    for (int wait = 0; wait < 400 && !reaped; ++wait) {
        reaped = ::waitpid(runner, &status, WNOHANG) == runner;
        if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!reaped) {
        ::kill(runner, SIGKILL);
        ::waitpid(runner, &status, 0);
    }
    EXPECT_TRUE(reaped);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
    EXPECT_TRUE(NothingLeft());
}

}  // namespace
}  // namespace qvt::testing
