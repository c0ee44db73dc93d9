// A program that a test starts and talks to while it runs: no shell, standard
// input from the null device, its output (standard error too, unless asked
// not to) collected through a pipe. On POSIX also a piece of the test itself
// in a forked child. Killed and reaped at the end if still running.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#if defined(_WIN32) && !defined(SIGKILL)
#define SIGKILL 9  // the runtime has none; signal() takes it as SIGTERM's twin
#endif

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
    // argv[0] without a slash is searched on this process's PATH. On Windows
    // the words are quoted so that the child's runtime splits them back as
    // they were.
    ChildProcess(const std::vector<std::string>& argv, const Options& options);
    explicit ChildProcess(const std::vector<std::string>& argv, bool withStderr = true)
        : ChildProcess(argv, Options{withStderr, {}, false}) {}
#ifndef _WIN32
    // Forks a child that runs body() and exits with its result; its output
    // is this process's. Fork only from the test's main thread while no other
    // thread runs: a child of a process with other threads may inherit a
    // lock that nobody releases (the sanitizers' own, among others).
    explicit ChildProcess(const std::function<int()>& body);
#endif
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Started and not yet ended (reaps it when it has).
    bool running() { return started() && !reap(false); }

    // Reads what arrives within waitMs; true once the child closed its output.
    // On Windows the pipes are read as text, as the child wrote them ("\r\n"
    // is a line's end).
    bool pump(int waitMs = 0);
    const std::string& output() const { return output_; }
    const std::string& errors() const { return errors_; }
    // The complete lines of the output so far.
    std::vector<std::string> lines() const;
    // Waits at most timeoutMs for a line equal to `line`.
    bool waitForLine(const std::string& line, int timeoutMs);

    // Waits at most timeoutMs for the end of the output and the exit, reading
    // meanwhile. The exit status; -1 when a signal ended it (on Windows: a
    // kill, or an exception's status) or it still runs.
    int wait(int timeoutMs);
    // Sends the signal; false when it could not be sent. Windows has SIGTERM
    // and SIGKILL only, both ending the process at once.
    bool signal(int sig) const;
    // SIGKILL (on Windows: terminate) and reap; true when the kill is what
    // ended it.
    bool kill();

private:
    bool reap(bool block);
    // Waits at most ms for the exit, after the output has closed.
    void pauseForExit(int ms);
    // The exit status once reaped; -1 for a signal's end.
    int exitStatus() const;

    pid_t pid_ = -1;
#ifdef _WIN32
    void* process_ = nullptr;                 // the process's handle
    void* pipes_[2] = {nullptr, nullptr};     // output, errors: read ends
    mutable bool killed_ = false;  // a kill or signal() ended it
    bool heldCr_[2] = {false, false};  // a '\r' that may begin a line end
    unsigned long exitCode_ = 0;
#else
    int fd_ = -1;
    int errFd_ = -1;
    int status_ = 0;
#endif
    bool closed_ = false;
    bool reaped_ = false;
    std::string output_;
    std::string errors_;
};

// Runs a program (no shell), waits at most timeoutMs, returns its exit status
// (-1 when it could not run, was killed on time-out or died of a signal). Its
// output (standard error too, unless asked not to) goes to *out when given.
int RunProgram(const std::vector<std::string>& argv, std::string* out = nullptr,
               int timeoutMs = 20000, bool withStderr = true);

#ifndef _WIN32
// Threads of a running process (from /proc), 0 when it is gone.
int ThreadCount(pid_t pid);

// Whether a thread of this process sleeps in a system call other than a
// lock's wait (from /proc): a blocking call has reached the kernel.
bool ThreadBlockedInCall(pid_t tid);
#endif

}  // namespace qvt::testing
