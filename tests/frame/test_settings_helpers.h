// What the settings tests share: a first start-up and the flags it left,
// and the command lines a MAC-addressed send tried to run.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addressing/addressing.h"
#include "frame/state.h"
#include "qvt.h"
#include "support/doubles.h"
#include "support/host_net.h"

namespace qvt::testing::settings {

inline const std::string kHeader = "[Software\\Tessarine\\Vantorel]\n";

struct Flags {
    int dns, arp;
};

// One first start-up and its clean-up; the flags it left.
inline Flags StartOnce() {
    qvt::DnsLookupSetting = 7;  // proves they are written
    qvt::ArpRouteExecutionSetting = 7;
    EXPECT_EQ(QVT_startup(), 0);
    Flags f{qvt::DnsLookupSetting, qvt::ArpRouteExecutionSetting};
    EXPECT_EQ(QVT_cleanup(), 0);
    return f;
}

// A MAC-addressed send to the factory-default address after a first
// start-up; the command lines it tried to run. The runner refuses every
// line, so nothing is ever sent off this host.
inline std::vector<std::string> CommandsOfAMacAddressedSend() {
    qvt::testing::RecordingCommandRunner runner;
    runner.setResult(-1);
    qvt::testing::Installed<qvt::seams::CommandRunner, qvt::seams::setCommandRunner> g(&runner);
    if (QVT_startup() != 0) return {"<no start-up>"};
    SOCKET s = QVT_socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = WS_AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = ::inet_addr(qvt::DefaultDeviceAddress);
    const unsigned char mac[6] = {0x02, 0, 0, 0, 0, 1};
    int sent = QVT_sendto_addrORmac(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to, mac);
    QVT_closesocket(s);
    QVT_cleanup();
    std::vector<std::string> lines = runner.lines();
    if (sent != -1) lines.push_back("<sent>");
    return lines;
}

}  // namespace qvt::testing::settings
