// Namespaces through iproute2 (ip netns) and setns.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "child_process.h"
#include "netns.h"

namespace qvt::testing {

// Checks for root first, then whether ip can be run at all; its version call changes nothing.
bool NamespacesAvailable() {
    if (::geteuid() != 0) return false;
    return RunProgram({"ip", "-V"}) == 0;
}

namespace {
// Keeps names apart within one process: the first two are qvt-1234-0 and qvt-1234-1 for process
// 1234.
std::atomic<int> counter{0};

void SweepStale() {
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
        std::string n = e.path().filename().string();
        if (n.rfind("qvt-", 0) != 0) continue;
        int pid = std::atoi(n.c_str() + 4);
        // Signal 0 only asks whether the process exists. EPERM would mean a live process of
        // another user, so that namespace is left alone.
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) RunProgram({"ip", "netns", "del", n});
    }
}
}  // namespace

NetNamespace::NetNamespace() {
    SweepStale();
    name_ = "qvt-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // A new namespace starts with lo down, so loopback traffic needs the second step. ip() reads
    // name_, which must be set before it.
    ok_ = RunProgram({"ip", "netns", "add", name_}) == 0 && ip({"link", "set", "lo", "up"}) == 0;
}

NetNamespace::~NetNamespace() { RunProgram({"ip", "netns", "del", name_}); }

std::vector<std::string> NetNamespace::command(const std::vector<std::string>& argv) const {
    std::vector<std::string> a{"ip", "netns", "exec", name_};
    a.insert(a.end(), argv.begin(), argv.end());
    return a;
}

int NetNamespace::exec(const std::vector<std::string>& argv, std::string* out,
                       int timeoutMs) const {
    return RunProgram(command(argv), out, timeoutMs);
}

int NetNamespace::ip(const std::vector<std::string>& args, std::string* out) const {
    std::vector<std::string> a{"ip", "-n", name_};
    a.insert(a.end(), args.begin(), args.end());
    return RunProgram(a, out);
}

bool JoinNamespace(const NetNamespace& ns) {
    int fd = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    const bool joined = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    // The descriptor serves only the call; the thread stays in the namespace without it.
    if (fd >= 0) ::close(fd);
    return joined;
}

EnterNamespace::EnterNamespace(const NetNamespace& ns) {
    // setns moves a single thread, so the way home is this thread's entry, not the process's. It
    // must be opened before the join, after which it would name the new namespace.
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ok_ = home_ >= 0 && JoinNamespace(ns);
}

EnterNamespace::~EnterNamespace() {
    if (home_ >= 0) {
        if (ok_ && ::setns(home_, CLONE_NEWNET) != 0) std::abort();
        ::close(home_);
    }
}

// The chain stops at the first ip call that fails and leaves ok false; links already made go when
// their namespaces are removed.
VethPair::VethPair() {
    if (!host.ok() || !device.ok()) return;
    // Create the pair inside the host namespace so nothing touches ours.
    ok = host.ip({"link", "add", hostIf, "type", "veth", "peer", "name", deviceIf, "netns",
                  device.name()}) == 0 &&
         host.ip({"addr", "add", hostAddr + "/24", "dev", hostIf}) == 0 &&
         device.ip({"addr", "add", deviceAddr + "/24", "dev", deviceIf}) == 0 &&
         host.ip({"link", "set", hostIf, "up"}) == 0 &&
         device.ip({"link", "set", deviceIf, "up"}) == 0;
}

}  // namespace qvt::testing
