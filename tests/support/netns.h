// Network namespaces that a test creates and removes again, so that
// neighbour entries, routes and non-loopback traffic stay off this machine.
// Linux only: on Windows none is ever available.
#pragma once

#include <string>
#include <vector>

#include "child_process.h"

namespace qvt::testing {

// True when this process may make namespaces (root, `ip` on PATH); never
// on Windows, which has none.
bool NamespacesAvailable();

// Why a test that needs a namespace skips.
inline const char* NamespacesMissing() {
#if defined(_WIN32)
    return "network namespaces are Linux's own";
#else
    return "needs root and ip";
#endif
}

// A namespace named qvt-<pid>-<n> with its loopback up. Removed by the
// destructor; namespaces left by dead test processes are swept on creation.
class NetNamespace {
public:
    NetNamespace();
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    // The words that run argv inside the namespace: `ip netns exec <name>
    // argv...` (which becomes the program, under the same process id).
    std::vector<std::string> command(const std::vector<std::string>& argv) const;
    // Runs command(argv) to its end.
    int exec(const std::vector<std::string>& argv, std::string* out = nullptr,
             int timeoutMs = 20000) const;
    // `ip -n <name> args...`
    int ip(const std::vector<std::string>& args, std::string* out = nullptr) const;

private:
    std::string name_;
    bool ok_ = false;
};

// Moves the calling thread into the namespace for good, as a child does that
// drops its privileges there (it could not come back).
bool JoinNamespace(const NetNamespace& ns);

// Moves the calling thread into the namespace until destroyed (setns);
// sockets made meanwhile belong to it.
class EnterNamespace {
public:
    explicit EnterNamespace(const NetNamespace& ns);
    ~EnterNamespace();
    EnterNamespace(const EnterNamespace&) = delete;
    EnterNamespace& operator=(const EnterNamespace&) = delete;
    bool ok() const { return ok_; }

private:
    int home_ = -1;
    bool ok_ = false;
};

// Two namespaces joined by a veth pair: `host` (the host under test) with
// hostAddr/24 on hostIf, `device` with deviceAddr/24 on deviceIf.
struct VethPair {
    NetNamespace host;
    NetNamespace device;
    std::string hostIf = "qvh0";
    std::string deviceIf = "qvd0";
    std::string hostAddr = "10.77.0.1";
    std::string deviceAddr = "10.77.0.2";
    bool ok = false;
    VethPair();
};

}  // namespace qvt::testing
