// The SNMP echo against a real agent (snmpd) inside a namespace of the
// test's own, on 127.0.0.1:161: directly, as the fallback of the ping when
// raw sockets are refused, and from an unprivileged process, where the ping
// is answered over SNMP or over an ICMP datagram socket as the namespace's
// ping_group_range allows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/seams.h"
#include "probes/probes.h"
#include "qvt.h"
#include "support/doubles.h"
#include "support/fixture.h"
#include "support/netns.h"
#include "support/tempdir.h"
#include "probes/snmp_agent.h"

namespace {

using qvt::testing::EnterNamespace;
using qvt::testing::Installed;
using qvt::testing::NetNamespace;
using qvt::testing::StartedLibrary;
using qvt::testing::SnmpAgent;
using qvt::testing::kSnmpd;
using FaultsInstalled = Installed<const qvt::seams::SocketFaults, qvt::seams::setSocketFaults>;

const std::string kLongCommunity(200, 'q');

class RealAgent : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qvt::testing::NamespacesAvailable()) GTEST_SKIP() << "needs root and ip";
        if (::access(kSnmpd, X_OK) != 0) GTEST_SKIP() << "snmpd is not installed";
        ns_ = std::make_unique<NetNamespace>();
        ASSERT_TRUE(ns_->ok());
    }
    void StartAgent(const std::vector<std::string>& communities) {
        agent_.reset();
        agent_ = std::make_unique<SnmpAgent>(*ns_, communities);
        ASSERT_TRUE(agent_->ok()) << agent_->Log();
    }
    void TearDown() override {
        agent_.reset();
        ns_.reset();
    }

    std::unique_ptr<NetNamespace> ns_;
    std::unique_ptr<SnmpAgent> agent_;
};

TEST_F(RealAgent, EchoIsAnsweredForAKnownCommunityOnly) {
    StartAgent({"mivtor", kLongCommunity});
    EnterNamespace in(*ns_);
    ASSERT_TRUE(in.ok());
    StartedLibrary library;
    ASSERT_EQ(library.startResult(), 0);
    const SOCKET s = QVT_socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    const struct {
        const char* community;
        int expected;
    } cases[] = {
        {"mivtor", 0},
        {kLongCommunity.c_str(), 0},  // long-form lengths, read by the agent
        {"not-the-community", -1},    // the agent stays silent
    };
    for (const auto& c : cases) {
        uint32_t response = 99999;
        EXPECT_EQ(_QVT_snmpping(s, c.community, "127.0.0.1", nullptr, 2, 300, &response),
                  c.expected)
            << c.community;
        if (c.expected == 0) {
            EXPECT_LT(response, 300u);
        }
    }
    QVT_closesocket(s);
}

TEST_F(RealAgent, PingAsksOverSnmpWhenRawSocketsAreRefused) {
    StartAgent({"qvt-probe-community"});
    EnterNamespace in(*ns_);
    ASSERT_TRUE(in.ok());
    const std::string settings =
        qvt::testing::DefaultSettingsText() + "SnmpCommunity=qvt-probe-community\n";
    qvt::seams::SocketFaults raw;
    raw.refuseFamily = WS_AF_INET;
    raw.refuseType = WS_SOCK_RAW;
    raw.refuseError = WSAEACCES;
    {
        // The sockets are made at the first probe and kept to the clean-up.
        FaultsInstalled faults(&raw);
        StartedLibrary library(settings);
        ASSERT_EQ(library.startResult(), 0);
        for (int i = 0; i < 2; ++i) {
            uint32_t response = 99999;
            EXPECT_EQ(QVT_ping("127.0.0.1", nullptr, 2, 300, &response), 0);
            EXPECT_LT(response, 300u);
        }
    }
    // Neither socket can be made: no answer, not a pretended one.
    qvt::seams::SocketFaults all = raw;
    all.refuseType = -1;
    FaultsInstalled faults(&all);
    StartedLibrary library(settings);
    ASSERT_EQ(library.startResult(), 0);
    EXPECT_EQ(QVT_ping("127.0.0.1", nullptr, 1, 300, nullptr), -1);
}

// The child's settings file: nobody must be able to write it back (the store
// opens it with full access, which takes a writable file and directory).
class ChildSettings {
public:
    explicit ChildSettings(const std::string& community) {
        std::ofstream(path()) << qvt::testing::DefaultSettingsText()
                              << "SnmpCommunity=" << community << "\n";
        ::chmod(dir_.path().c_str(), 0777);
        ::chmod(path().c_str(), 0666);
    }
    bool ok() const { return dir_.ok(); }
    std::string path() const { return dir_.file("settings.conf"); }

private:
    qvt::testing::TempDir dir_{"qvt-ping-child"};
};

TEST_F(RealAgent, UnprivilegedPingUsesSnmpOrTheIcmpDatagramSocket) {
    const std::string community = "qvt-child-community";
    ChildSettings settings(community);
    ASSERT_TRUE(settings.ok());
    auto run = [&](const char* range) {
        EXPECT_EQ(
            ns_->exec({"sysctl", "-q", "-w", std::string("net.ipv4.ping_group_range=") + range}),
            0);
        std::string out;
        const int status =
            qvt::testing::RunProgram({qvt::testing::TestProgram("prog_ping_unprivileged"),
                                      ns_->name(), settings.path(), "127.0.0.1", "1", "300"},
                                     &out, 10000);
        EXPECT_EQ(status, 0) << out;
        return out;
    };

    StartAgent({community});
    // No raw socket and no ICMP datagram socket: the agent answers.
    EXPECT_EQ(run("1 0"), "icmp-socket=no\nping=0\n");
    agent_.reset();
    // The datagram socket stands in for the raw one; the kernel answers.
    EXPECT_EQ(run("0 2147483647"), "icmp-socket=yes\nping=0\n");
    // Without the agent nothing answers the SNMP echo.
    EXPECT_EQ(run("1 0"), "icmp-socket=no\nping=-1\n");
}

}  // namespace
