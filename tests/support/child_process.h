// A program that a test starts and talks to while it runs: no shell, standard
// input from /dev/null, its output (standard error too, unless asked not to)
// collected through a pipe. Or a piece of the test itself in a forked child.
// Killed and reaped at the end if still running.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace qvt::testing {

class ChildProcess {
public:
    struct Options {
        bool withStderr = true;
        // The child's whole environment ("NAME=value"); empty: this process's.
        std::vector<std::string> environment;
        // Standard error through a pipe of its own, read as errors().
        bool separateStderr = false;
    };
    // argv[0] without a slash is searched on this process's PATH.
    ChildProcess(const std::vector<std::string>& argv, const Options& options);
    explicit ChildProcess(const std::vector<std::string>& argv, bool withStderr = true)
        : ChildProcess(argv, Options{withStderr, {}, false}) {}
    // Forks a child that runs body() and exits with its result; its output
    // is this process's. Fork only from the test's main thread while no other
    // thread runs: a child of a process with other threads may inherit a
    // lock that nobody releases (the sanitizers' own, among others).
    explicit ChildProcess(const std::function<int()>& body);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Started and not yet ended (reaps it when it has).
    bool running() { return started() && !reap(false); }

    // Reads what arrives within waitMs; true once the child closed its output.
    bool pump(int waitMs = 0);
    const std::string& output() const { return output_; }
    const std::string& errors() const { return errors_; }
    // The complete lines of the output so far.
    std::vector<std::string> lines() const;
    // Waits at most timeoutMs for a line equal to `line`.
    bool waitForLine(const std::string& line, int timeoutMs);

    // Waits at most timeoutMs for the end of the output and the exit, reading
    // meanwhile. The exit status; -1 when a signal ended it or it still runs.
    int wait(int timeoutMs);
    void signal(int sig) const;
    // SIGKILL and reap; true when the kill is what ended it.
    bool kill();

private:
    bool reap(bool block);

    pid_t pid_ = -1;
    int fd_ = -1;
    int errFd_ = -1;
    bool closed_ = false;
    bool reaped_ = false;
    int status_ = 0;
    std::string output_;
    std::string errors_;
};

// Runs a program (no shell), waits at most timeoutMs, returns its exit status
// (-1 when it could not run, was killed on time-out or died of a signal). Its
// output (standard error too, unless asked not to) goes to *out when given.
int RunProgram(const std::vector<std::string>& argv, std::string* out = nullptr,
               int timeoutMs = 20000, bool withStderr = true);

// Threads of a running process (from /proc), 0 when it is gone.
int ThreadCount(pid_t pid);

// Whether a thread of this process sleeps in a system call other than a
// lock's wait (from /proc): a blocking call has reached the kernel.
bool ThreadBlockedInCall(pid_t tid);

}  // namespace qvt::testing
