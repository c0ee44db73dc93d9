// A real SNMP agent (snmpd) in a namespace of the test's own, for the
// probe tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "probes/probes.h"
#include "support/netns.h"

namespace qvt::testing {

inline constexpr const char* kSnmpd = "/usr/sbin/snmpd";

inline std::string MakeTempDir(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    const char* d = ::mkdtemp(tmpl.data());
    return d ? d : "";
}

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
        dir_ = MakeTempDir("qvt-snmpd");
        if (dir_.empty()) return;
        const std::string conf = dir_ + "/snmpd.conf";
        {
            std::ofstream f(conf);
            f << "agentAddress ";
            for (std::size_t i = 0; i < addresses.size(); ++i)
                f << (i ? "," : "") << "udp:" << addresses[i] << ":161";
            f << "\n";
            for (const auto& c : communities) f << "rocommunity " << c << " " << clients << "\n";
            f << "[snmp] persistentDir " << dir_ << "/persist\n";
        }
        const std::string nsPath = "/run/netns/" + ns.name();
        const std::string log = dir_ + "/log";
        std::vector<std::string> args = {kSnmpd, "-f",          "-Lo", "-C", "-c", conf,
                                         "-p",   dir_ + "/pid", "-M",  dir_, "-m", ""};
        std::vector<std::string> env = {"SNMPCONFPATH=" + dir_,
                                        "SNMP_PERSISTENT_DIR=" + dir_ + "/persist",
                                        "MIBS=", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int nsFd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
            if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(126);
            const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (logFd >= 0) {
                ::dup2(logFd, 1);
                ::dup2(logFd, 2);
            }
            ::execve(kSnmpd, argv.data(), envp.data());
            ::_exit(127);
        }
        if (pid_ < 0) return;
        for (int i = 0; i < 50 && !ok_; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            const std::string probe =
                addresses.front() == "0.0.0.0" ? "127.0.0.1" : addresses.front();
            ok_ = AgentAnswers(ns, communities.front(), probe);
        }
    }
    ~SnmpAgent() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            bool gone = false;
            for (int i = 0; i < 300 && !gone; ++i) {
                gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
                if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!gone) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    SnmpAgent(const SnmpAgent&) = delete;
    SnmpAgent& operator=(const SnmpAgent&) = delete;
    bool ok() const { return ok_; }
    std::string Log() const {
        std::ifstream f(dir_ + "/log");
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    bool ok_ = false;
};

}  // namespace qvt::testing
