// The arp/route stand-in: which iproute2 lines each Windows-syntax line
// becomes. Lines that need no lookup are checked anywhere; the interface
// choices are checked against real interfaces inside test namespaces.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "os/os.h"
#include "platform/netcmd.h"
#include "platform/seams.h"
#include "support/netns.h"
#include "support/tempdir.h"

namespace {

using qvt::netcmd::Translate;
using Argv = qvt::netcmd::Argv;
using Commands = qvt::netcmd::Commands;
using qvt::testing::EnterNamespace;
using qvt::testing::NetNamespace;
using qvt::testing::VethPair;

// Splits at spaces only and drops empty words, so several spaces in a row act as one. There is no
// quoting: a ';' stays part of its word, which the refusal cases rely on.
Argv Words(const std::string& line) {
    Argv words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) words.emplace_back(line.data() + start, i - start);
    }
    return words;
}

// Read per thread, because entering a namespace moves only the calling thread.
ino_t NetNamespaceInode() {
    struct stat st {};
    return ::stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

// Only the exact first words "arp" and "route" are translated. A path, other capitals or a longer
// name makes it some other program, and the line comes back as a single command with its words
// untouched.
TEST(NetCmd, OtherProgramsPassThroughUnchanged) {
    for (const Argv& words : std::vector<Argv>{{"false"},
                                               {"prog", "arp", "-s", "1.2.3.4"},
                                               {"/usr/sbin/arp", "-s", "1.2.3.4", "x"},
                                               {"routes", "add"},
                                               {"ARP", "-d", "203.0.113.254"}}) {
        EXPECT_EQ(Translate(words), Commands{words});
    }
}

// A removal names no interface, so it can be translated without looking at the system. "nud all"
// is needed because a plain flush skips permanent entries, the kind that "arp -s" makes. The /32
// limits the route removal to the one host.
TEST(NetCmd, RemovalsNeedNoLookup) {
    EXPECT_EQ(Translate(Words("route delete 203.0.113.254")),
              (Commands{{"ip", "-4", "route", "del", "203.0.113.254/32"}}));
    EXPECT_EQ(Translate(Words("arp -d 203.0.113.254")),
              (Commands{{"ip", "-4", "neigh", "flush", "to", "203.0.113.254", "nud", "all"}}));
    EXPECT_EQ(Translate(Words("route delete 255.255.255.255")),
              (Commands{{"ip", "-4", "route", "del", "255.255.255.255/32"}}));
}

// An empty list of commands means refusal, as opposed to a line passed through. Each group breaks
// one rule: the number of words, the strict dotted address, or the MAC form.
TEST(NetCmd, MalformedLinesAreRefused) {
    const char* lines[] = {
        "arp",
        "route",
        "arp -a",
        "arp -s",
        "arp -s 203.0.113.254",
        "arp -s 203.0.113.254 00-0A-FF-12-34-56 10.0.0.1",
        "arp -d",
        "arp -d 203.0.113.254 extra",
        "arp -x 203.0.113.254",
        "route print",
        "route -f",
        "route add 203.0.113.254",
        "route add 203.0.113.254 10.77.0.1 mask 255.255.255.255",
        "route delete",
        "route delete 203.0.113.254 10.77.0.1",
        "route change 203.0.113.254 10.77.0.1",
        // addresses
        "arp -d 203.0.113.256",
        "arp -d 203.0.113",
        "arp -d 203.0.113.254.1",
        "arp -d 203.0.113.254.",
        "arp -d .203.0.113.254",
        "arp -d 203..113.254",
        "arp -d 0203.0.113.254",
        "arp -d 203.0.113.0254",
        "arp -d +3.0.113.254",
        "arp -d 203.0.113.254/32",
        "arp -d 203.0.113.254;id",
        "arp -d 0x7f.0.0.1",
        "arp -d a.b.c.d",
        "arp -d 0.0.0.0",
        "arp -d 127.0.0.1",
        "arp -d 224.0.0.1",
        "arp -d 240.0.0.1",
        "arp -d 255.255.255.254",
        "route delete 127.0.0.1",
        "route add 203.0.113.254 localhost",
        "route add 203.0.113.254 10.77.0.1;reboot",
        "route add 127.0.0.1 10.77.0.1",
        // MAC texts
        "arp -s 203.0.113.254 00:0A:FF:12:34:56",
        "arp -s 203.0.113.254 000AFF123456",
        "arp -s 203.0.113.254 00-0A-FF-12-34",
        "arp -s 203.0.113.254 00-0A-FF-12-34-5G",
        "arp -s 203.0.113.254 00-0A-FF-12-34-567",
        "arp -s 203.0.113.254 0-0A-FF-12-34-56-",
        "arp -s 203.0.113.254 00-0A-FF-12-34-5",
        "arp -s 203.0.113.254 00-0A-FF-12-34_56",
        "arp -s 127.0.0.1 00-0A-FF-12-34-56",
    };
    for (const char* line : lines) EXPECT_EQ(Translate(Words(line)), Commands{}) << line;
}

// The lines are well formed, yet there is no interface to name in the result. Translate answers
// with the same empty list as for a malformed line, and RunCommand turns that into -1.
TEST(NetCmd, SetupWithoutUsableInterfaceCannotBeCarriedOut) {
    if (!qvt::testing::NamespacesAvailable()) GTEST_SKIP() << "needs root and ip";
    NetNamespace ns;  // loopback only
    ASSERT_TRUE(ns.ok());
    const ino_t home = NetNamespaceInode();
    EnterNamespace inside(ns);
    ASSERT_TRUE(inside.ok());
    ASSERT_NE(NetNamespaceInode(), home);
    EXPECT_EQ(Translate(Words("arp -s 203.0.113.254 00-0A-FF-12-34-56")), Commands{});
    EXPECT_EQ(Translate(Words("route add 203.0.113.254 127.0.0.1")), Commands{});
    EXPECT_EQ(qvt::RunCommand("arp -s 203.0.113.254 00-0A-FF-12-34-56"), -1);
}

// The host side of a veth pair, entered by the test thread.
class NetCmdInHost : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qvt::testing::NamespacesAvailable()) GTEST_SKIP() << "needs root and ip";
        pair_ = std::make_unique<VethPair>();
        ASSERT_TRUE(pair_->ok);
        const ino_t home = NetNamespaceInode();
        inside_ = std::make_unique<EnterNamespace>(pair_->host);
        ASSERT_TRUE(inside_->ok());
        ASSERT_NE(NetNamespaceInode(), home);
    }
    // The thread must leave the namespace before the pair that owns it is destroyed.
    void TearDown() override {
        inside_.reset();
        pair_.reset();
    }
    std::string HostIp(const std::vector<std::string>& args) {
        std::string out;
        pair_->host.ip(args, &out);
        return out;
    }
    // A second veth pair with both ends in the host namespace, routing
    // 203.0.113.0/24 through qva0 (10.88.0.1).
    void AddSecondInterface() {
        // ASSERT leaves only this helper when it fails, not the calling test; the failure is still
        // recorded.
        ASSERT_EQ(pair_->host.ip({"link", "add", "qva0", "type", "veth", "peer", "name", "qvb0"}),
                  0);
        ASSERT_EQ(pair_->host.ip({"addr", "add", "10.88.0.1/24", "dev", "qva0"}), 0);
        ASSERT_EQ(pair_->host.ip({"link", "set", "qva0", "up"}), 0);
        // A veth end has a carrier only while its peer is up too. qvb0 gets no address, so it does
        // not become a candidate itself.
        ASSERT_EQ(pair_->host.ip({"link", "set", "qvb0", "up"}), 0);
        // Comes last because the kernel refuses a route through an interface that is down.
        ASSERT_EQ(pair_->host.ip({"route", "add", "203.0.113.0/24", "dev", "qva0"}), 0);
    }
    std::unique_ptr<VethPair> pair_;
    std::unique_ptr<EnterNamespace> inside_;
};

TEST_F(NetCmdInHost, SetupLinesUseTheInterfaceOfTheHost) {
    struct Case {
        const char* line;
        Commands want;
    } cases[] = {
        // No route to the device yet: the first usable interface.
        {"arp -s 203.0.113.254 00-0A-FF-12-34-56",
         {{"ip", "neigh", "replace", "203.0.113.254", "lladdr", "00:0a:ff:12:34:56", "dev", "qvh0",
           "nud", "permanent"}}},
        {"arp -s 255.255.255.255 de-ad-BE-ef-01-9c",
         {{"ip", "neigh", "replace", "255.255.255.255", "lladdr", "de:ad:be:ef:01:9c", "dev",
           "qvh0", "nud", "permanent"}}},
        {"route add 203.0.113.254 10.77.0.1",
         {{"ip", "route", "replace", "203.0.113.254/32", "dev", "qvh0", "src", "10.77.0.1"}}},
        // The host's own name on loopback, or on an address nobody holds.
        {"route add 203.0.113.254 127.0.0.1",
         {{"ip", "route", "replace", "203.0.113.254/32", "dev", "qvh0", "src", "10.77.0.1"}}},
        {"route add 203.0.113.254 127.0.1.1",
         {{"ip", "route", "replace", "203.0.113.254/32", "dev", "qvh0", "src", "10.77.0.1"}}},
        {"route add 255.255.255.255 10.99.0.9",
         {{"ip", "route", "replace", "255.255.255.255/32", "dev", "qvh0", "src", "10.77.0.1"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(Translate(Words(c.line)), c.want) << c.line;
}

// Each interface lacks something at first: qvb0 is up without an address, qva0 has an address but
// is down, and the host's own interface has been taken down. Only when qva0 comes up is there one
// to choose.
TEST_F(NetCmdInHost, InterfaceDownOrWithoutAddressIsPassedOver) {
    ASSERT_EQ(pair_->host.ip({"link", "add", "qva0", "type", "veth", "peer", "name", "qvb0"}), 0);
    ASSERT_EQ(pair_->host.ip({"link", "set", "qvb0", "up"}), 0);                   // up, no address
    ASSERT_EQ(pair_->host.ip({"addr", "add", "10.88.0.1/24", "dev", "qva0"}), 0);  // down
    ASSERT_EQ(pair_->host.ip({"link", "set", pair_->hostIf, "down"}), 0);
    EXPECT_EQ(Translate(Words("arp -s 203.0.113.254 00-0A-FF-12-34-56")), Commands{});
    EXPECT_EQ(Translate(Words("route add 203.0.113.254 10.77.0.1")), Commands{});
    ASSERT_EQ(pair_->host.ip({"link", "set", "qva0", "up"}), 0);
    EXPECT_EQ(Translate(Words("route add 203.0.113.254 10.77.0.1")),
              (Commands{{"ip", "route", "replace", "203.0.113.254/32", "dev", "qva0", "src",
                         "10.88.0.1"}}));
}

TEST_F(NetCmdInHost, NeighbourFollowsTheRouteToItsInterface) {
    // Has to come before the first translation, which depends on the /24 route through qva0 that
    // this adds.
    AddSecondInterface();
    // The kernel routes the device through qva0, so the entry goes there...
    EXPECT_EQ(Translate(Words("arp -s 203.0.113.254 00-0A-FF-12-34-56")),
              (Commands{{"ip", "neigh", "replace", "203.0.113.254", "lladdr", "00:0a:ff:12:34:56",
                         "dev", "qva0", "nud", "permanent"}}));
    // Translate only builds commands. The line has to run for real so that the next translation
    // finds an entry on qva0 to move.
    ASSERT_EQ(qvt::RunCommand("arp -s 203.0.113.254 00-0A-FF-12-34-56"), 0);
    // ...and the host route through the local address's qvh0 takes it along.
    EXPECT_EQ(
        Translate(Words("route add 203.0.113.254 10.77.0.1")),
        (Commands{{"ip", "route", "replace", "203.0.113.254/32", "dev", "qvh0", "src", "10.77.0.1"},
                  {"ip", "neigh", "replace", "203.0.113.254", "lladdr", "00:0a:ff:12:34:56", "dev",
                   "qvh0", "nud", "permanent"},
                  {"ip", "neigh", "del", "203.0.113.254", "dev", "qva0"}}));
    // Runs three commands: the new route, the entry on qvh0, and the removal of the old one.
    // Without the move the permanent entry would stay on qva0, where the new route no longer
    // leads.
    ASSERT_EQ(qvt::RunCommand("route add 203.0.113.254 10.77.0.1"), 0);

    const std::string neigh = HostIp({"-4", "neigh", "show", "to", "203.0.113.254"});
    EXPECT_NE(neigh.find("dev qvh0 lladdr 00:0a:ff:12:34:56 PERMANENT"), std::string::npos)
        << neigh;
    EXPECT_EQ(neigh.find("qva0"), std::string::npos) << neigh;
    std::string route;
    // "route get" asks which path the kernel would take. The /32 through qvh0 wins over the /24
    // through qva0, because the longer prefix is preferred.
    ASSERT_EQ(pair_->host.ip({"-4", "route", "get", "203.0.113.254"}, &route), 0);
    EXPECT_NE(route.find("dev qvh0 src 10.77.0.1"), std::string::npos) << route;

    // With the route in place, a setup for another MAC lands on qvh0 directly.
    EXPECT_EQ(Translate(Words("arp -s 203.0.113.254 00-0A-FF-12-34-57")),
              (Commands{{"ip", "neigh", "replace", "203.0.113.254", "lladdr", "00:0a:ff:12:34:57",
                         "dev", "qvh0", "nud", "permanent"}}));

    // Removal takes the permanent entries off every interface.
    ASSERT_EQ(pair_->host.ip({"neigh", "replace", "203.0.113.254", "lladdr", "02:00:00:00:00:01",
                              "dev", "qva0", "nud", "permanent"}),
              0);
    // Clears both kinds of state. The extra entry on qva0 planted just before makes sure that the
    // flush is not limited to the interface the route used.
    ASSERT_EQ(qvt::RunCommand("route delete 203.0.113.254"), 0);
    ASSERT_EQ(qvt::RunCommand("arp -d 203.0.113.254"), 0);
    EXPECT_EQ(HostIp({"-4", "neigh", "show", "to", "203.0.113.254"}), "");
    EXPECT_EQ(HostIp({"-4", "route", "show", "203.0.113.254/32"}), "");
    // The wider /24 route was not made by a setup line and must survive; "route del" with the /32
    // does not match it.
    EXPECT_NE(HostIp({"-4", "route", "show"}).find("203.0.113.0/24 dev qva0"), std::string::npos);
}

// An "ip" planted on PATH never stands in for the system's.
TEST_F(NetCmdInHost, PlantedIpOnPathDoesNotRun) {
    // The planted script leaves a marker file if it ever runs, so the test detects it by its
    // effect and not only by a failing command.
    qvt::testing::TempDir planted("qvt-path");
    const std::string marker = planted.file("planted-ran");
    const std::string prog = planted.file("ip");
    std::ofstream(prog) << "#!/bin/sh\ntouch " << marker << "\n";
    // Without the execute bit a search of PATH would pass the script over, and the test would
    // prove nothing.
    ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);
    const char* old = std::getenv("PATH");
    // Copies the value now, because setenv may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    ::setenv("PATH", (planted.path() + ":" + saved).c_str(), 1);
    // Both commands run while the planted directory comes first on PATH. Their results are kept
    // and checked after PATH is restored, so no check comes between the change and its undoing.
    const int added = qvt::RunCommand("arp -s 203.0.113.254 00-0A-FF-12-34-56");
    const int removed = qvt::RunCommand("arp -d 203.0.113.254");
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(added, 0);
    EXPECT_EQ(removed, 0);
    // access fails when the marker does not exist, so a nonzero result is the good outcome.
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the planted ip ran";
}

// Every allocation of a translation (its inspections included) fails in
// turn: the line fails cleanly without an entry, until it succeeds.
TEST_F(NetCmdInHost, OutOfMemoryFailsCleanly) {
    bool done = false;
    // Each round lets the failure strike one allocation later, and the first round in which the
    // command succeeds ends the loop. The limit of 2000 keeps a command that never succeeds from
    // looping for ever; the check after the loop then reports it.
    for (uint64_t n = 1; n < 2000 && !done; ++n) {
        qvt::seams::failAllocationAfter(n);
        const int rc = qvt::RunCommand("arp -s 203.0.113.254 00-0A-FF-12-34-56");
        // Switched off at once, so that HostIp and the checks below can allocate normally.
        qvt::seams::failAllocationAfter(0);
        done = rc == 0;
        const std::string neigh = HostIp({"-4", "neigh", "show", "to", "203.0.113.254"});
        // The entry must exist exactly when the command reported success. A failure that still
        // left an entry breaks this, and so does a success without one.
        EXPECT_EQ(neigh.find("00:0a:ff:12:34:56") != std::string::npos, done) << n << neigh;
    }
    EXPECT_TRUE(done);
}

}  // namespace
