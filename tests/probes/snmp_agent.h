// A real SNMP agent (snmpd) in a namespace of the test's own, for the
// probe tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "probes/probes.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace qvt::testing {

inline constexpr const char* kSnmpd = "/usr/sbin/snmpd";

// A GetNext request of our own, to learn when the agent is up.
inline std::vector<unsigned char> SnmpProbeRequest(const std::string& community) {
    std::vector<unsigned char> out(qvt::SnmpRequestLength(community.size()));
    qvt::BuildSnmpRequest(out.data(), community.data(), community.size());
    return out;
}

inline bool AgentAnswers(const NetNamespace& ns, const std::string& community,
                         const std::string& address = "127.0.0.1") {
    EnterNamespace in(ns);
    if (!in.ok()) return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(161);
    to.sin_addr.s_addr = inet_addr(address.c_str());
    const auto request = SnmpProbeRequest(community);
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    const bool answered = ::poll(&p, 1, 100) == 1;
    ::close(fd);
    return answered;
}

// snmpd in the foreground inside the namespace, with every file it writes in
// a temporary directory; stopped and cleared away by the destructor. It
// listens on each of `addresses` ("0.0.0.0" for every one) and answers the
// communities from `clients`.
class SnmpAgent {
public:
    SnmpAgent(const NetNamespace& ns, const std::vector<std::string>& communities,
              const std::vector<std::string>& addresses = {"127.0.0.1"},
              const std::string& clients = "127.0.0.1") {
        if (!dir_.ok()) return;
        const std::string conf = dir_.file("snmpd.conf");
        {
            std::ofstream f(conf);
            f << "agentAddress ";
            for (std::size_t i = 0; i < addresses.size(); ++i)
                f << (i ? "," : "") << "udp:" << addresses[i] << ":161";
            f << "\n";
            for (const auto& c : communities) f << "rocommunity " << c << " " << clients << "\n";
            f << "[snmp] persistentDir " << dir_.file("persist") << "\n";
        }
        // Its log (-Lo) comes through the child's output.
        child_ = std::make_unique<ChildProcess>(
            ns.command({kSnmpd, "-f", "-Lo", "-C", "-c", conf, "-p", dir_.file("pid"), "-M",
                        dir_.path(), "-m", ""}),
            ChildProcess::Options{true,
                                  {"SNMPCONFPATH=" + dir_.path(),
                                   "SNMP_PERSISTENT_DIR=" + dir_.file("persist"), "MIBS=",
                                   "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}});
        if (!child_->started()) return;
        const std::string probe = addresses.front() == "0.0.0.0" ? "127.0.0.1" : addresses.front();
        // Each try waits 100 ms for the answer.
        WaitUntil(
            [&] {
                child_->pump();
                if (!child_->running()) return true;
                ok_ = AgentAnswers(ns, communities.front(), probe);
                return ok_;
            },
            5000, 0);
    }
    ~SnmpAgent() {
        if (!child_ || !child_->running()) return;
        child_->signal(SIGTERM);
        if (child_->wait(3000) < 0) child_->kill();
    }
    SnmpAgent(const SnmpAgent&) = delete;
    SnmpAgent& operator=(const SnmpAgent&) = delete;
    bool ok() const { return ok_; }
    std::string Log() {
        if (!child_) return "";
        child_->pump();
        return child_->output();
    }

private:
    TempDir dir_{"qvt-snmpd"};
    std::unique_ptr<ChildProcess> child_;
    bool ok_ = false;
};

}  // namespace qvt::testing
