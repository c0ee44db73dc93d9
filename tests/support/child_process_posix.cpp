// Children by posix_spawn or fork, read through poll.
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

// POSIX leaves this declaration to the program; the constructor passes it on when the options name
// no environment.
extern char** environ;

namespace qvt::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty()) return;
    std::vector<char*> args, env;
    // Both arrays only borrow the strings of argv and options, which outlive the spawn call; each
    // ends in the null pointer that the call needs to find the end.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : options.environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    // The -1 marks a pipe that was not made, so the closing loops below skip it and errFd_ stays
    // unused.
    int p[2], e[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of other children; one that held a write end would
    // keep pump() from seeing the end. The copies that dup2 makes at 1 and 2 lose the flag and so
    // reach the child.
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    if (options.separateStderr && ::pipe2(e, O_CLOEXEC) != 0) {
        ::close(p[0]);
        ::close(p[1]);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    if (options.separateStderr)
        posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    else if (options.withStderr)
        posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    char** envp = options.environment.empty() ? environ : env.data();
    // A failed spawn may leave anything in pid_, and started() relies on it, so it is set back to
    // -1.
    if (::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up its write ends: a read reports the end only when the last writer has
    // closed.
    for (int fd : {p[1], e[1]})
        if (fd >= 0) ::close(fd);
    if (pid_ <= 0) {
        for (int fd : {p[0], e[0]})
            if (fd >= 0) ::close(fd);
        return;
    }
    fd_ = p[0];
    errFd_ = e[0];
}

ChildProcess::ChildProcess(const std::function<int()>& body) {
    closed_ = true;  // no pipe: the exit alone ends it
    pid_ = ::fork();
    // _exit skips the exit handlers and stream buffers copied from the parent, which would
    // otherwise run or be written twice.
    if (pid_ == 0) ::_exit(body());
}

ChildProcess::~ChildProcess() {
    if (started() && !reaped_) kill();
    for (int fd : {fd_, errFd_})
        if (fd >= 0) ::close(fd);
}

bool ChildProcess::pump(int waitMs) {
    int timeout = waitMs;
    while (!closed_) {
        pollfd p[2];
        nfds_t n = 0;
        if (fd_ >= 0) p[n++] = {fd_, POLLIN, 0};
        if (errFd_ >= 0) p[n++] = {errFd_, POLLIN, 0};
        if (n == 0) {
            closed_ = true;  // both pipes at their end
            break;
        }
        // A time-out and an interrupted or failed poll all return false here, with the descriptors
        // left open for the next call.
        if (::poll(p, n, timeout) <= 0) return false;
        for (nfds_t i = 0; i < n; ++i) {
            // A hang-up also sets revents without POLLIN; the read then returns 0 and the
            // descriptor is closed below.
            if (p[i].revents == 0) continue;
            const bool err = p[i].fd == errFd_;
            char buf[4096];
            const ssize_t got = ::read(p[i].fd, buf, sizeof buf);
            if (got > 0) {
                (err ? errors_ : output_).append(buf, static_cast<size_t>(got));
                continue;
            }
            ::close(p[i].fd);
            (err ? errFd_ : fd_) = -1;
        }
        timeout = 0;  // take what else is there, wait no more
    }
    return true;
}

bool ChildProcess::reap(bool block) {
    if (reaped_) return true;
    if (!started()) return false;
    // With WNOHANG a child that still runs gives 0, not its pid. Once reaped, the pid may be given
    // to another process, so reaped_ stops further waits and signals.
    if (::waitpid(pid_, &status_, block ? 0 : WNOHANG) != pid_) return false;
    reaped_ = true;
    return true;
}

void ChildProcess::pauseForExit(int ms) { ::usleep(static_cast<useconds_t>(ms) * 1000); }

// Means something only after reap() succeeded: the initial status_ of 0 would read as a clean exit
// with 0.
int ChildProcess::exitStatus() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

bool ChildProcess::signal(int sig) const {
    return started() && !reaped_ && ::kill(pid_, sig) == 0;
}

bool ChildProcess::kill() {
    if (!started() || reaped_) return false;
    ::kill(pid_, SIGKILL);
    reap(true);
    // The child may have ended by itself just before the signal, so the collected status decides,
    // not the result of the call.
    return WIFSIGNALED(status_) && WTERMSIG(status_) == SIGKILL;
}

int ThreadCount(pid_t pid) {
    std::error_code ec;
    int n = 0;
    for (auto it =
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

bool ThreadBlockedInCall(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    // "NR args..." while in a call, "running" otherwise.
    std::ifstream syscall(task + "/syscall");
    long nr = -1;
    // The word "running" fails to parse as a number and gives false as well.
    if (!(syscall >> nr) || nr == SYS_futex) return false;
    // The state follows the command's closing parenthesis in stat.
    std::ifstream statFile(task + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), {});
    // A command name may itself hold parentheses: in "12 (a) b) S 1" the last one is at 8, and the
    // state 'S' at 10.
    const std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

}  // namespace qvt::testing
