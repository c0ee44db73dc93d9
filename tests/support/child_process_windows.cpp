// Children by CreateProcess, read through anonymous pipes. Such pipes cannot
// be waited on with a time-out, so pump() peeks at them in short steps.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <mutex>

#include "child_process.h"

namespace qvt::testing {

namespace {

// One word of a command line, quoted so that the C runtime's splitting
// gives it back unchanged: backslashes count only before a quote.
void AppendQuoted(std::string& line, const std::string& word) {
    if (!line.empty()) line += ' ';
    if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string::npos) {
        line += word;
        return;
    }
    line += '"';
    size_t backslashes = 0;
    for (char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') backslashes = 2 * backslashes + 1;
        line.append(backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, '\\');
    line += '"';
}

// A pipe whose write end the child inherits; false on failure.
bool ChildPipe(HANDLE* readEnd, HANDLE* writeEnd) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!::CreatePipe(readEnd, writeEnd, &sa, 0)) return false;
    ::SetHandleInformation(*readEnd, HANDLE_FLAG_INHERIT, 0);
    return true;
}

void CloseIfOpen(HANDLE& h) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    h = nullptr;
}

// Appends what a text-mode writer wrote, each "\r\n" as "\n"; a '\r' at the
// end of a piece waits in *held for what follows it.
void AppendText(std::string& to, const char* data, size_t n, bool* held) {
    for (size_t i = 0; i < n; ++i) {
        if (*held && data[i] != '\n') to += '\r';
        *held = data[i] == '\r';
        if (!*held) to += data[i];
    }
}

// Children inherit every inheritable handle that exists while they are
// made: one at a time, so that no child holds another's pipe open.
std::mutex& SpawnLock() {
    static std::mutex m;
    return m;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty()) return;
    std::string line;
    for (const auto& a : argv) AppendQuoted(line, a);
    std::string env;
    for (const auto& e : options.environment) env.append(e).push_back('\0');
    env.push_back('\0');

    std::lock_guard<std::mutex> lock(SpawnLock());
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE in = ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              OPEN_EXISTING, 0, nullptr);
    HANDLE out = nullptr, err = nullptr;
    bool ok = in != INVALID_HANDLE_VALUE && ChildPipe(&pipes_[0], &out);
    if (ok && options.separateStderr) ok = ChildPipe(&pipes_[1], &err);

    PROCESS_INFORMATION pi{};
    if (ok) {
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = in;
        si.hStdOutput = out;
        // Without a pipe, standard error is this process's (a copy the child
        // can inherit).
        if (!options.separateStderr && !options.withStderr)
            ::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(STD_ERROR_HANDLE),
                              ::GetCurrentProcess(), &err, 0, TRUE, DUPLICATE_SAME_ACCESS);
        si.hStdError = options.withStderr && !options.separateStderr ? out : err;
        ok = ::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                              options.environment.empty() ? nullptr : env.data(), nullptr, &si,
                              &pi) != 0;
    }
    CloseIfOpen(in);
    CloseIfOpen(out);
    CloseIfOpen(err);
    if (!ok) {
        for (void*& p : pipes_) CloseIfOpen(p);
        return;
    }
    ::CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = static_cast<pid_t>(pi.dwProcessId);
}

ChildProcess::~ChildProcess() {
    if (started() && !reaped_) kill();
    for (void*& p : pipes_) CloseIfOpen(p);
    CloseIfOpen(process_);
}

bool ChildProcess::pump(int waitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (!closed_) {
        bool any = false;
        for (int i = 0; i < 2; ++i) {
            HANDLE& h = pipes_[i];
            if (h == nullptr) continue;
            DWORD avail = 0;
            if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
                CloseIfOpen(h);  // the writers are gone
                if (heldCr_[i]) (i == 1 ? errors_ : output_) += '\r';
                heldCr_[i] = false;
                continue;
            }
            if (avail == 0) continue;
            char buf[4096];
            DWORD got = 0;
            if (::ReadFile(h, buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr) && got > 0) {
                AppendText(i == 1 ? errors_ : output_, buf, got, &heldCr_[i]);
                any = true;
            }
        }
        if (pipes_[0] == nullptr && pipes_[1] == nullptr) {
            closed_ = true;
            break;
        }
        if (any) continue;  // take what else is there, wait no more
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::Sleep(1);
    }
    return true;
}

bool ChildProcess::reap(bool block) {
    if (reaped_) return true;
    if (!started()) return false;
    if (::WaitForSingleObject(process_, block ? INFINITE : 0) != WAIT_OBJECT_0) return false;
    ::GetExitCodeProcess(process_, &exitCode_);
    reaped_ = true;
    return true;
}

void ChildProcess::pauseForExit(int ms) {
    ::WaitForSingleObject(process_, static_cast<DWORD>(ms));
}

int ChildProcess::exitStatus() const {
    // An exception's status (0xC...) ends a process as a signal would.
    if (killed_ || exitCode_ >= 0xC0000000ul) return -1;
    return static_cast<int>(exitCode_);
}

bool ChildProcess::signal(int sig) const {
    if (!started() || reaped_ || (sig != SIGTERM && sig != SIGKILL)) return false;
    if (!::TerminateProcess(process_, 1)) return false;
    killed_ = true;
    return true;
}

bool ChildProcess::kill() {
    if (!started() || reaped_) return false;
    if (::TerminateProcess(process_, 1)) killed_ = true;
    reap(true);
    return killed_;
}

}  // namespace qvt::testing
