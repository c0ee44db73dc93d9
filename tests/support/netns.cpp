/*
 * Makes network namespaces by running the ip tool as a child program, and moves the calling thread
 * into one with setns. RunProgram carries the ip calls: it spawns, collects the output and returns
 * the exit code from which the ok flags are built. NetNamespace owns a name under /run/netns,
 * EnterNamespace opens that path, and VethPair wires two namespaces together.
 */
#include "netns.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace qvt::testing {

// Returns the program's exit code, or -1 for an empty argv, a failed pipe or spawn, a timeout or
// death by a signal.
int RunProgram(const std::vector<std::string>& argv, std::string* out, int timeoutMs) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipefd[2];
    // Close-on-exec keeps the pipe's own ends out of the program; the dup2 copies on 1 and 2 lose
    // the flag and stay open there.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
    pid_t pid;
    int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    if (rc != 0) {
        ::close(pipefd[0]);
        return -1;
    }
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool killed = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p{pipefd[0], POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        // A timeout or an interrupted poll goes round again, where the deadline decides.
        if (n <= 0) continue;
        char buf[4096];
        ssize_t r = ::read(pipefd[0], buf, sizeof buf);
        // End of file comes when the last write end closes, which is why the parent shut its own
        // copy right after the spawn.
        if (r <= 0) break;
        text.append(buf, static_cast<size_t>(r));
    }
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out) *out = text;
    if (killed || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool NamespacesAvailable() {
    if (::geteuid() != 0) return false;
    return RunProgram({"ip", "-V"}) == 0;
}

namespace {
std::atomic<int> counter{0};

// Removes namespaces whose owner is gone. From "qvt-1234-0" atoi takes 1234, stopping at the dash,
// and only ESRCH counts as a dead process. With no /run/netns, ec makes the loop empty instead of
// throwing.
void SweepStale() {
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
        std::string n = e.path().filename().string();
        if (n.rfind("qvt-", 0) != 0) continue;
        int pid = std::atoi(n.c_str() + 4);
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) RunProgram({"ip", "netns", "del", n});
    }
}
}  // namespace

NetNamespace::NetNamespace() {
    SweepStale();
    name_ = "qvt-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    ok_ = RunProgram({"ip", "netns", "add", name_}) == 0 && ip({"link", "set", "lo", "up"}) == 0;
}

NetNamespace::~NetNamespace() { RunProgram({"ip", "netns", "del", name_}); }

int NetNamespace::exec(const std::vector<std::string>& argv, std::string* out,
                       int timeoutMs) const {
    std::vector<std::string> a{"ip", "netns", "exec", name_};
    a.insert(a.end(), argv.begin(), argv.end());
    return RunProgram(a, out, timeoutMs);
}

int NetNamespace::ip(const std::vector<std::string>& args, std::string* out) const {
    std::vector<std::string> a{"ip", "-n", name_};
    a.insert(a.end(), args.begin(), args.end());
    return RunProgram(a, out);
}

EnterNamespace::EnterNamespace(const NetNamespace& ns) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = home_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
}

EnterNamespace::~EnterNamespace() {
    if (home_ >= 0) {
        // If the way back fails, the thread would go on in the wrong namespace, so the program
        // ends here.
        if (ok_ && ::setns(home_, CLONE_NEWNET) != 0) std::abort();
        ::close(home_);
    }
}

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
