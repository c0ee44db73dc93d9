// The qvt tool run as a user would: real processes, real sockets, an
// unprivileged user, printers that misbehave.
#include <gtest/gtest.h>
#include <sys/stat.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/host_net.h"
#include "support/netns.h"
#include "support/ports.h"
#include "support/tempdir.h"
#include "support/wait.h"

#if !defined(_WIN32)
extern char** environ;
#endif

namespace {

using qvt::testing::CloseHostSocket;
using qvt::testing::HostSocket;
using qvt::testing::kNoHostSocket;
using qvt::testing::NamespacesMissing;
using qvt::testing::OpenHostSocket;
using qvt::testing::PollHostSockets;
using qvt::testing::RunProgram;

// A file that reads as empty.
#if defined(_WIN32)
const std::string kNullFile = "NUL";
#else
const std::string kNullFile = "/dev/null";
#endif

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the wall clock during a test does not distort the time.
// The cast drops fractions: 399.9 ms gives 399, which fails a check for at least 400.
long MsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// How a run of the tool is set up.
struct RunOptions {
    // The same number also becomes the group id. The ping_group_range test relies on this when it
    // opens the range for group 65534 alone.
    unsigned uid = 0;              // non-zero: setgid/setuid to it in the child (POSIX)
    std::string netns;             // non-empty: run inside /run/netns/<netns> (POSIX)
    // Opened for writing without being created, so the path must exist already. What the tool
    // writes there bypasses the pipe, and Result.out stays empty.
    std::string stdoutPath;        // non-empty: standard output goes there (POSIX)
    // Takes precedence over stdoutPath when both are set.
    bool closeStdout = false;      // standard output closed (POSIX)
    // Appended after the inherited environment; an inherited entry of the same name is not taken
    // out.
    std::vector<std::string> env;  // extra NAME=VALUE
    // One budget for the whole run. A run that exceeds it is killed and reports status -1, with
    // the text gathered until then kept.
    int timeoutMs = 20000;
    // RunWith joins this thread before it returns, so the callback may capture the caller's locals
    // by reference, but a slow callback delays the result.
    std::function<void(pid_t)> started;  // called, on its own thread, once running
};

// The status starts at -1 and is replaced when the program ended by itself, so a set-up that
// failed, a kill by a signal and a time-out look alike here. The two first-line helpers return the
// text before the first newline; without a newline find gives npos and the whole text comes back.
struct Result {
    int status = -1;  // exit status; -1 when killed or not run
    std::string out, err;
    std::string firstOut() const { return out.substr(0, out.find('\n')); }
    std::string firstErr() const { return err.substr(0, err.find('\n')); }
};

#if defined(_WIN32)
// Runs a program with stdout and stderr apart. Another user, a namespace and
// standard output redirected or closed are POSIX's arrangements: not run.
Result RunWith(std::vector<std::string> argv, const RunOptions& o = {}) {
    Result r;
    // The refusal leaves status at -1 and gives the reason in err, so a test that expects a real
    // exit status fails with a readable message instead of running under the wrong conditions.
    if (o.uid != 0 || !o.netns.empty() || !o.stdoutPath.empty() || o.closeStdout) {
        r.err = "not arranged on Windows";
        return r;
    }
    qvt::testing::ChildProcess::Options options;
    options.separateStderr = true;
    if (!o.env.empty()) {
        // The environment block is a run of NUL-ended strings closed by an empty one. Each step
        // skips the text and its NUL: after "A=1", which has 3 characters, the next entry begins 4
        // bytes on. The extra entries follow the inherited ones.
        if (char* block = ::GetEnvironmentStringsA()) {
            for (const char* e = block; *e; e += std::strlen(e) + 1)
                options.environment.emplace_back(e);
            ::FreeEnvironmentStringsA(block);
        }
        options.environment.insert(options.environment.end(), o.env.begin(), o.env.end());
    }
    qvt::testing::ChildProcess child(argv, options);
    if (!child.started()) return r;
    std::thread watcher;
    if (o.started) watcher = std::thread(o.started, child.pid());
    // A negative result means that the child has not ended in time. It is killed before the
    // watcher is joined, and the output is fetched last, so that it includes what came until the
    // end.
    r.status = child.wait(o.timeoutMs);
    if (r.status < 0) child.kill();
    if (watcher.joinable()) watcher.join();
    r.out = child.output();
    r.err = child.errors();
    return r;
}
#else
// Runs a program with stdout and stderr apart. Only async-signal-safe calls
// between fork and exec.
Result RunWith(std::vector<std::string> argv, const RunOptions& o = {}) {
    Result r;
    // These pointers lead into the strings of argv, which is a by-value copy and lives until the
    // function returns. Both pointer arrays are finished before the fork because building them
    // allocates memory, which the child must not do; execve needs the closing null pointer.
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    // All strings are collected before a pointer to any of them is taken. Taking pointers while
    // the vector still grows would leave them dangling, since growth moves the strings and short
    // ones hold their text inside the object.
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) envText.emplace_back(*e);
    for (auto& e : o.env) envText.push_back(e);
    std::vector<char*> env;
    for (auto& e : envText) env.push_back(e.data());
    env.push_back(nullptr);
    // Opened in the parent, because joining the path allocates and so has no place between fork
    // and exec. A namespace that does not exist ends the run here with status -1.
    int nsfd = -1;
    if (!o.netns.empty()) {
        nsfd = ::open(("/run/netns/" + o.netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0) return r;
    }
    // Close-on-exec removes these descriptors from the started program, while the copies that dup2
    // makes on 1 and 2 lack the flag and survive. This matters for the end of the run: the reading
    // loop sees end of file only once no process holds a write end, which is also why the parent
    // closes its own two right after the fork.
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return r;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return r;
    int outFile = -1;
    if (!o.stdoutPath.empty()) outFile = ::open(o.stdoutPath.c_str(), O_WRONLY | O_CLOEXEC);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Standard input reads as empty, so a command that falls back to reading it meets the end
        // at once instead of waiting for a terminal.
        int nul = ::open("/dev/null", O_RDONLY);
        ::dup2(nul, 0);
        // With standard output closed, the exec drops the child's last write end of that pipe, and
        // the parent sees its end early while standard error stays open.
        if (o.closeStdout)
            ::close(1);
        else
            ::dup2(outFile >= 0 ? outFile : outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        // The namespace is entered before the user changes, because setns needs privileges that
        // setuid gives up. A failed arrangement exits with 126 and a failed exec with 127, so both
        // show up as ordinary statuses in the Result, distinct from the -1 of a killed run.
        if (nsfd >= 0 && ::setns(nsfd, CLONE_NEWNET) != 0) ::_exit(126);
        // The order matters: supplementary groups first, then the group, then the user. Once
        // setuid has succeeded the process may no longer change its groups and would keep those of
        // root.
        if (o.uid != 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(o.uid) != 0 || ::setuid(o.uid) != 0))
            ::_exit(126);
        ::execve(a[0], a.data(), env.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (outFile >= 0) ::close(outFile);
    if (nsfd >= 0) ::close(nsfd);
    // Started after the fork and given the child's pid; a failed fork starts no watcher.
    std::thread watcher;
    if (o.started && pid > 0) watcher = std::thread(o.started, pid);
    auto deadline = Clock::now() + std::chrono::milliseconds(o.timeoutMs);
    // Index 0 is standard output and 1 standard error. Both are read in one loop: draining one to
    // its end first could hang, with the child blocked on a full pipe that nobody reads. The loop
    // ends when both have reached end of file.
    bool open[2] = {true, true};
    while (pid > 0 && (open[0] || open[1])) {
        long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The kill comes before the waitpid below, which would otherwise block on a child that
        // never ends. As the child then died by a signal, WIFEXITED is false and status keeps its
        // -1.
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        // poll skips an entry whose descriptor is negative and sets its revents to 0. Without
        // this, a pipe that has ended would report POLLHUP on each call and turn the loop into a
        // busy one.
        if (!open[0]) p[0].fd = -1;
        if (!open[1]) p[1].fd = -1;
        // Zero means that the time ran out, a negative value can be an interrupted call; both go
        // back to the top, where the remaining time is worked out afresh.
        if (::poll(p, 2, static_cast<int>(left)) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe can report POLLHUP without POLLIN. It still has to be read, because
            // the read that returns 0 is what marks the stream as ended.
            if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            if (n <= 0)
                open[i] = false;
            else
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
    }
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    // Joined before waitpid on purpose: until it is reaped, an ended child stays as a zombie, so
    // the pid cannot pass to another process while the callback still uses it.
    if (watcher.joinable()) watcher.join();
    int st = 0;
    if (pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    return r;
}
#endif

// An empty name keeps the present namespace and uid 0 keeps the present user, so In("", 0) equals
// the default options.
RunOptions In(const std::string& netns, unsigned uid = 0) {
    RunOptions o;
    o.netns = netns;
    o.uid = uid;
    return o;
}

RunOptions As(unsigned uid) { return In("", uid); }

// Whether the unprivileged user can run the tool of the build tree (a tree
// under a private home folder is out of its reach).
bool NobodyCanRunTheTool() {
#if defined(_WIN32)
    return false;  // no user to become
#endif
    // The helper answers by trying. If the user cannot reach the program, execve fails and the
    // status is 127; if the test itself may not change users, it is 126. Either one reads as no,
    // and callers then skip or leave out the part that needs the user.
    std::vector<std::string> argv = {QVT_TOOL_PATH, "--help"};
    return RunWith(argv, As(65534)).status == 0;
}

// Takes the arguments by value because it inserts the tool's path at the front; callers give just
// what follows the program name.
Result Qvt(std::vector<std::string> args, const RunOptions& o = {}) {
    args.insert(args.begin(), QVT_TOOL_PATH);
    return RunWith(args, o);
}

// ---- A small JSON reader: checks one JSON Lines object, UTF-8 included ----

struct Json {
    // A reference, not a copy: the text must outlive the reader. JsonLines creates a reader for
    // each line and drops it before the line changes.
    const std::string& s;
    // The read position. Each method leaves it just behind what it consumed, so the caller can
    // tell whether anything is left over.
    size_t i = 0;
    // Once false it stays false, because no method sets it back. Methods may therefore return
    // early with partial values, and one check at the end covers the whole line.
    bool ok = true;
    // Strings are stored decoded; numbers, literals, arrays and nested objects as the exact text
    // of the input. That is why tests compare with "0", "true" or "[9100,9101,9102]". If a member
    // name occurs twice, the later value wins.
    std::map<std::string, std::string> top;  // member -> decoded string or raw value

    // Newlines are not skipped: the input is a single line already, and a stray carriage return
    // should count as an error.
    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    }
    // On a mismatch the position stays where it is. Near the end of the text compare sees a
    // shorter remainder, which is unequal, so nothing is read past the end.
    bool lit(const char* w) {
        size_t n = std::strlen(w);
        if (s.compare(i, n, w) != 0) return ok = false;
        i += n;
        return true;
    }
    // Three bytes are enough, since the value comes from four hex digits and is at most 0xFFFF.
    // For 0xFF the second branch applies: 0xC0 | 3 gives C3 and 0x80 | 0x3F gives BF, the pair
    // that the classify test expects for a raw FF byte.
    void utf8(std::string* out, unsigned cp) {
        if (cp < 0x80) {
            *out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            *out += static_cast<char>(0xC0 | (cp >> 6));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *out += static_cast<char>(0xE0 | (cp >> 12));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // Raw bytes must be well-formed UTF-8 (checked by the decoder of the
    // standard library's codecvt-free path: here by hand).
    bool validUtf8At(size_t* len) {
        // The lead byte decides the length. A continuation byte in lead position (80 to BF), C0
        // and C1, which could only begin overlong forms, and bytes above F4, beyond the last code
        // point, get length 0 and are refused.
        auto b = static_cast<unsigned char>(s[i]);
        size_t n = b < 0x80                   ? 1
                   : (b >= 0xC2 && b <= 0xDF) ? 2
                   : (b >= 0xE0 && b <= 0xEF) ? 3
                   : (b >= 0xF0 && b <= 0xF4) ? 4
                                              : 0;
        // A sequence cut off by the end of the text is refused here, before the loop looks at
        // bytes that do not exist.
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        *len = n;
        return true;
    }
    // Returns the decoded text of a quoted string. On an error it returns what was decoded so far,
    // and ok tells the caller that the result is incomplete.
    std::string str() {
        std::string v;
        if (!lit("\"")) return v;
        while (ok && i < s.size() && s[i] != '"') {
            auto c = static_cast<unsigned char>(s[i]);
            // JSON requires control characters inside a string to be escaped, so a raw one fails.
            // The comma expression sets ok and then returns the text.
            if (c < 0x20) return ok = false, v;
            if (c == '\\') {
                ++i;
                if (i >= s.size()) return ok = false, v;
                char e = s[i++];
                if (e == 'u') {
                    // All four digits must be present before they are taken; the position then
                    // moves past them, the u itself having been consumed above.
                    if (i + 4 > s.size()) return ok = false, v;
                    utf8(&v, static_cast<unsigned>(std::stoul(s.substr(i, 4), nullptr, 16)));
                    i += 4;
                } else if (std::strchr("\"\\/bfnrt", e)) {
                    v += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
                } else {
                    return ok = false, v;
                }
                continue;
            }
            // A multi-byte character is checked and copied whole, so the loop never resumes in the
            // middle of one.
            size_t n = 0;
            if (!validUtf8At(&n)) return ok = false, v;
            v.append(s, i, n);
            i += n;
        }
        // The loop also stops at the end of the text; an unterminated string then fails on this
        // missing quote.
        lit("\"");
        return v;
    }
    // Reads one value of any kind, chosen by its first character. Strings come back decoded, the
    // others as the piece of input between the start and the position reached.
    std::string value() {
        ws();
        if (i >= s.size()) return ok = false, "";
        size_t start = i;
        if (s[i] == '"') return str();
        // The nested object is walked only to check it and to find its end; false keeps its
        // members out of top, where they could overwrite outer members of the same name.
        if (s[i] == '{') return object(false), s.substr(start, i - start);
        if (s[i] == '[') {
            ++i;
            ws();
            // An empty array needs its own exit, because value() would refuse the closing bracket
            // as an element.
            if (i < s.size() && s[i] == ']') return ++i, s.substr(start, i - start);
            while (ok) {
                // The element's result is dropped; the call checks it and advances. After a comma
                // another element must follow: in "[1,]" the next call meets the bracket, consumes
                // nothing and sets ok to false.
                value();
                ws();
                if (i < s.size() && s[i] == ',') {
                    ++i;
                    continue;
                }
                lit("]");
                break;
            }
            return s.substr(start, i - start);
        }
        if (s[i] == 't') return lit("true"), "true";
        if (s[i] == 'f') return lit("false"), "false";
        if (s[i] == 'n') return lit("null"), "null";
        while (i < s.size() && std::strchr("-+.eE0123456789", s[i])) ++i;
        // The scan above takes a run of characters that can occur in a number without checking
        // their order. An empty run means that the value begins with something no kind of value
        // allows, such as a bare word.
        if (i == start) ok = false;
        return s.substr(start, i - start);
    }
    // Reads one object; isTop is true just for the outermost call, whose members are recorded.
    void object(bool isTop) {
        ws();
        if (!lit("{")) return;
        ws();
        if (i < s.size() && s[i] == '}') {
            ++i;
            return;
        }
        while (ok) {
            ws();
            // After a comma this again demands a quoted name, so a trailing comma as in {"a":1,}
            // fails at the closing brace.
            std::string k = str();
            ws();
            if (!lit(":")) return;
            std::string v = value();
            if (isTop) top[k] = v;
            ws();
            if (i < s.size() && s[i] == ',') {
                ++i;
                continue;
            }
            lit("}");
            return;
        }
    }
};

// Every line of out is one JSON object; their top-level members.
std::vector<std::map<std::string, std::string>> JsonLines(const std::string& out) {
    // The checks are non-fatal and every line gives an entry, even a bad one, so the caller's own
    // check on the number of lines stays meaningful.
    std::vector<std::map<std::string, std::string>> objects;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        Json j{line, 0, true, {}};
        j.object(true);
        j.ws();
        // Both halves are needed: ok says that an object was read, and the position at the end
        // says that nothing follows it. Two objects on one line would pass the first and fail the
        // second.
        EXPECT_TRUE(j.ok && j.i == line.size()) << "not one JSON object: " << line;
        objects.push_back(j.top);
    }
    // getline gives the same lines with or without a final newline, so the missing line end has to
    // be looked for separately. Empty output passes; callers check for that themselves.
    EXPECT_EQ(out.empty() || out.back() == '\n', true) << out;
    return objects;
}

// ---- Tables of argument lines ----

struct Case {
    // Without the program name, which Qvt adds.
    std::vector<std::string> args;
    int status;
    const char* stream;  // "out" or "err": where the first line is checked
    std::string first;   // the first line starts with this
};

// Each row is a process of its own, so rows do not influence each other and one failing row does
// not stop the rest. Failures print the argument line and both streams, since a row has no name.
void RunTable(const std::vector<Case>& cases, const RunOptions& o = {}) {
    for (const auto& c : cases) {
        Result r = Qvt(c.args, o);
        std::string line = std::string(c.stream) == "out" ? r.firstOut() : r.firstErr();
        std::string shown;
        for (auto& a : c.args) shown += a + " ";
        EXPECT_EQ(r.status, c.status) << shown << "\nout: " << r.out << "\nerr: " << r.err;
        // rfind with position 0 can match only at the very start, which makes it a starts-with
        // test. An empty expected text would match any line.
        EXPECT_EQ(line.rfind(c.first, 0), 0u)
            << shown << "\nfirst line: " << line << "\nwanted: " << c.first;
    }
}

// In the rows with status 2 the command line or the host name is unusable; the first line on
// standard error then names the command and the cause. The rows with status 0 also show that
// options may stand before or after the address.
TEST(Tool, PingTable) {
    RunTable({
        {{"ping", "127.0.0.1", "-c", "2", "-i", "0.01"}, 0, "out", "PING 127.0.0.1"},
        {{"ping", "localhost", "-W", "0.5"}, 0, "out", "PING localhost (127.0.0.1)"},
        {{"ping", "-t", "2", "--tries", "3", "127.0.0.1"}, 0, "out", "PING 127.0.0.1"},
        {{"ping", "nosuchhost.invalid"}, 2, "err", "qvt ping: unknown host nosuchhost.invalid"},
        {{"ping"}, 2, "err", "qvt ping: one ADDRESS is needed"},
        {{"ping", "--nope", "127.0.0.1"}, 2, "err", "qvt ping: unknown option '--nope'"},
        {{"ping", "-x", "127.0.0.1"}, 2, "err", "qvt ping: unknown option '-x'"},
        {{"ping", "127.0.0.1", "-c"}, 2, "err", "qvt ping: option '-c' needs a value"},
        {{"ping", "127.0.0.1", "--count"}, 2, "err", "qvt ping: option '--count' needs a value"},
        {{"ping", "--json=yes", "127.0.0.1"}, 2, "err", "qvt ping: option '--json' takes no value"},
        {{"ping", "--community", "x", "127.0.0.1"},
         2,
         "err",
         "qvt ping: unknown option '--community'"},
        {{"ping", "-W", "soon", "127.0.0.1"}, 2, "err", "qvt ping: -W takes seconds"},
        {{"ping", "-i", "-1", "127.0.0.1"}, 2, "err", "qvt ping: -i takes seconds"},
        {{"ping", "--tries", "x", "127.0.0.1"}, 2, "err", "qvt ping: --tries takes"},
        {{"ping", "--mac", "00112233", "127.0.0.1"}, 2, "err", "qvt ping: --mac takes"},
        {{"ping", "7printer"}, 2, "err", "qvt ping: ADDRESS is no IPv4"},
        {{"ping", "--help"}, 0, "out", "usage: qvt ping ADDRESS"},
    });
    Result r = Qvt({"ping", "localhost", "-c", "2", "-i", "0.01"});
    EXPECT_NE(r.out.find("\nreply from localhost (127.0.0.1) via ICMP: time="), std::string::npos)
        << r.out;
    // 64 is the usual starting TTL on Linux, and loopback passes no router that would lower it.
    EXPECT_NE(r.out.find(" ms ttl=64\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 echoes, 2 answered, 0% lost\ntime min/avg/max = "), std::string::npos)
        << r.out;
    // Microseconds: three decimals of milliseconds, in each line and the summary.
    const size_t times = r.out.find("time min/avg/max = ");
    ASSERT_NE(times, std::string::npos);
    // Each %3u reads at most three digits. "0.045" gives 0 and 45; a fourth decimal, as in
    // "0.0451/", would leave the 1 where the slash is expected, and sscanf would stop after two
    // conversions instead of six.
    unsigned a[6] = {};
    ASSERT_EQ(std::sscanf(r.out.c_str() + times, "time min/avg/max = %u.%3u/%u.%3u/%u.%3u ms",
                          &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]),
              6)
        << r.out;
}

TEST(Tool, OtherCommandTables) {
    RunTable({
        {{}, 2, "err", "usage: qvt COMMAND"},
        {{"bogus"}, 2, "err", "qvt: unknown command 'bogus'"},
        {{"--help"}, 0, "out", "usage: qvt COMMAND"},
        {{"snmpping", "0000000A.0010835A1B2C"}, 2, "err", "qvt snmpping: ADDRESS must be"},
        {{"snmpping", "nosuchhost.invalid"}, 2, "err", "qvt snmpping: unknown host"},
        {{"send", "127.0.0.1", "9", "hello"}, 0, "out", "sent 5 bytes to 127.0.0.1 port 9"},
        {{"send", "localhost", "9", "hi"},
         0,
         "out",
         "sent 2 bytes to localhost (127.0.0.1) port 9"},
        {{"send", "nosuchhost.invalid", "9", "x"}, 2, "err", "qvt send: unknown host"},
        {{"send", "127.0.0.1", "0", "x"}, 2, "err", "qvt send: ADDRESS, a PORT"},
        {{"send", "127.0.0.1", "9"}, 2, "err", "qvt send: ADDRESS, a PORT"},
        {{"send", "-m", "x", "127.0.0.1", "9", "x"}, 2, "err", "qvt send: unknown option '-m'"},
        {{"listen", "70000"}, 2, "err", "qvt listen: one PORT"},
        {{"listen", "5000", "--group", "printer"}, 2, "err", "qvt listen: --group takes"},
        {{"listen", "5000", "--group", "10.1.2.3"}, 2, "err", "qvt listen: --group takes"},
        {{"listen", "5000", "-c"}, 2, "err", "qvt listen: option '-c' needs a value"},
        {{"classify"}, 2, "err", "qvt classify: at least one TEXT"},
        {{"classify", "10.1.2.3", "printer7"}, 0, "out", "10.1.2.3\tipv4"},
        {{"resolve"}, 2, "err", "qvt resolve: one NAME"},
        {{"resolve", "localhost"}, 0, "out", "localhost\t127.0.0.1\t"},
        {{"resolve", "nosuchhost.invalid"}, 1, "err", "qvt resolve: cannot resolve"},
        {{"methods", "extra"}, 2, "err", "qvt methods: no arguments"},
        {{"methods"}, 0, "out", "method      family type      protocol port"},
        {{"print"}, 2, "err", "qvt print: ADDRESS and at most one FILE"},
        {{"print", "127.0.0.1", "--port-index", "4"}, 2, "err", "qvt print: --port-index takes"},
        {{"print", "127.0.0.1", "--port-index", "2", "--port", "9100"},
         2,
         "err",
         "qvt print: --port and --port-index exclude each other"},
        {{"print", "127.0.0.1", "--timeout", "0"}, 2, "err", "qvt print: --timeout takes"},
        {{"print", "00:11:22:33:44:55", kNullFile}, 2, "err", "qvt print: ADDRESS must be"},
        {{"sweep"}, 2, "err", "qvt sweep: a CIDR range or FILE is needed"},
        {{"sweep", "127.0.0.0/40"}, 2, "err", "qvt sweep: '127.0.0.0/40' is no range"},
        {{"sweep", "127.0.0.1/32", "--rate", "x"}, 2, "err", "qvt sweep: --rate takes"},
        {{"sweep", "127.0.0.1/32", "--tries"},
         2,
         "err",
         "qvt sweep: option '--tries' needs a value"},
        {{"sweep", "127.0.0.1/32", "--timeout", "500"}, 0, "out", "127.0.0.1\talive\t"},
        {{"sweep", "127.0.0.1", "--alive", "--timeout", "500"}, 0, "out", "127.0.0.1\talive\t"},
        {{"discover", "127.0.0.1"}, 2, "err", "qvt discover: targets are CIDR ranges"},
        {{"discover", "--timeout", "0"}, 2, "err", "qvt discover: --timeout takes"},
        {{"error", "10060"}, 0, "out", "WSAETIMEDOUT 10060 "},
        {{"error", "wsaeconnrefused"}, 0, "out", "WSAECONNREFUSED 10061 "},
        {{"error", "nosuchname", "10060"}, 2, "out", "WSAETIMEDOUT 10060 "},
        {{"error", "nosuchname"}, 2, "err", "qvt error: unknown error code or name 'nosuchname'"},
        {{"error"}, 2, "err", "qvt error: a CODE or NAME is needed"},
        {{"error", "--help"}, 0, "out", "usage: qvt error CODE|NAME..."},
        {{"version", "extra"}, 2, "err", "qvt version: no arguments"},
        {{"version"}, 0, "out", "libqvt 3."},
        {{"--version"}, 0, "out", "libqvt 3."},
    });
    // Every command names an option it does not know, and helps.
    for (const char* cmd : {"ping", "snmpping", "resolve", "classify", "methods", "listen", "send",
                            "print", "sweep", "discover", "version"}) {
        Result r = Qvt({cmd, "--bogus", "x"});
        EXPECT_EQ(r.status, 2) << cmd;
        // Compared whole, not as a prefix: the message must also point to the help of the same
        // command.
        EXPECT_EQ(r.firstErr(), std::string("qvt ") + cmd +
                                    ": unknown option '--bogus'; see 'qvt " + cmd + " --help'");
        r = Qvt({cmd, "--help"});
        EXPECT_EQ(r.status, 0) << cmd;
        EXPECT_EQ(r.out.rfind(std::string("usage: qvt ") + cmd, 0), 0u) << cmd << ": " << r.out;
    }
}

TEST(Tool, PingSilentAddressExitsOneAfterTheTries) {
    if (!qvt::testing::NamespacesAvailable()) GTEST_SKIP() << NamespacesMissing();
    qvt::testing::VethPair net;
    ASSERT_TRUE(net.ok);
    // 10.77.0.9 is on the link but nobody has it: requests go out, nothing answers.
    auto start = Clock::now();
    // The --timeout value is in milliseconds and holds for each try, so 2 tries of 200 ms need at
    // least 400 ms. The -W option used further down takes seconds.
    Result r = Qvt({"ping", "10.77.0.9", "--tries", "2", "--timeout", "200"}, In(net.host.name()));
    EXPECT_GE(MsSince(start), 400);  // both tries waited
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.firstErr().rfind(
                  "qvt ping: no answer from 10.77.0.9 after 2 tries (error 10060 WSAETIMEDOUT", 0),
              0u)
        << r.err;
    // Repeated tries belong to one echo, so two of them still count as 1. With no answer there is
    // no time to show, and dashes stand in the places of the numbers.
    EXPECT_NE(r.out.find("1 echoes, 0 answered, 100% lost\ntime min/avg/max = -/-/- ms\n"),
              std::string::npos)
        << r.out;

    // A bare MAC address, with dashes or colons, is a device at 0.0.0.0.
    for (const char* mac : {"02-00-00-77-00-09", "02:00:00:77:00:09"}) {
        r = Qvt({"ping", mac, "-W", "0.2"}, In(net.host.name()));
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        // Both spellings must come out in the same form, with colons.
        EXPECT_EQ(r.firstOut(), "PING 0.0.0.0 (MAC 02:00:00:77:00:09)") << r.err;
    }
}

// Each kind of echo line, from simulated devices that answer, reject, keep
// silent or answer only SNMP: the exit status and the line of the echo.
TEST(Tool, PingNamesTheEchoThatAnsweredOnTheSimulator) {
    if (!qvt::testing::NamespacesAvailable()) GTEST_SKIP() << NamespacesMissing();
    for (const char* tool : {"/usr/sbin/nft", "/usr/sbin/snmpd", "/usr/bin/python3"})
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    struct Line {
        std::vector<std::string> args;
        int status;
        std::string echo;  // the line after "PING ..." starts with this
    };
    // The addresses follow the order of the devices given to the simulator below: .10 answers, .11
    // rejects, .12 is silent and .13 drops ICMP but speaks SNMP. Changing that list means changing
    // these rows.
    const std::vector<Line> lines = {
        {{"ping", "198.19.0.10", "-c", "2", "-i", "0"},
         0,
         "reply from 198.19.0.10 via ICMP: time="},
        {{"ping", "198.19.0.11"}, 1, "rejected by 198.19.0.11: port unreachable"},
        {{"ping", "198.19.0.12", "-W", "0.2"}, 1, "no reply from 198.19.0.12"},
        {{"ping", "198.19.0.13", "-W", "0.2"}, 1, "no reply from 198.19.0.13"},
        {{"snmpping", "198.19.0.13", "--community", "public"},
         0,
         "answer from 198.19.0.13 via SNMP (community public): sysDescr.0 = qvt simulated device"},
        {{"snmpping", "198.19.0.13", "--community", "wrong", "-W", "0.2"},
         1,
         "no reply from 198.19.0.13"},
    };
    // Builds one shell script that runs all rows in a single simulator session. For each row it
    // prints "@@", the exit status and the second output line. The shell expands $? before it runs
    // sed, so the status is the tool's. Arguments are joined with plain spaces, so a row must not
    // hold spaces or characters special to the shell.
    std::string script;
    for (const auto& l : lines) {
        script += "'" QVT_TOOL_PATH "'";
        for (const auto& a : l.args) script += " " + a;
        script += " >/tmp/qvt-echo.$$ 2>/dev/null; echo \"@@ $? $(sed -n 2p /tmp/qvt-echo.$$)\"\n";
    }
    script += "rm -f /tmp/qvt-echo.$$\n";
    // The process id in the name keeps two test runs at the same time from using the same
    // simulator network.
    const std::string name = "e" + std::to_string(::getpid());
    std::string out;
    ASSERT_EQ(RunProgram({QVT_SOURCE_DIR "/scripts/sim", "run", name, "--devices", "answers",
                          "rejects-icmp", "silent", "drops-icmp,snmp", "--", "sh", "-c", script},
                         &out, 60000),
              0)
        << out;
    // Only the marked lines count; whatever else the session prints is left out. The number is
    // checked before the comparison so that each line can be matched to its row by position.
    std::vector<std::string> got;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("@@ ", 0) == 0) got.push_back(line.substr(3));
    ASSERT_EQ(got.size(), lines.size()) << out;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string want = std::to_string(lines[i].status) + " " + lines[i].echo;
        EXPECT_EQ(got[i].rfind(want, 0), 0u)
            << lines[i].args[1] << "\ngot:    " << got[i] << "\nwanted: " << want;
    }
}

TEST(Tool, PingInterruptGivesTheSummary) {
    qvt::testing::ChildProcess ping({QVT_TOOL_PATH, "ping", "127.0.0.1", "-c", "0", "-i", "0.05"},
                                    false);
    ASSERT_TRUE(ping.started());
    // A count of 0 means endless, so only the signal ends this run. Waiting for three lines makes
    // sure that the tool is past its heading and busy echoing when the signal arrives; the 10 s
    // limit keeps a silent tool from hanging the test.
    auto start = Clock::now();
    while (ping.lines().size() < 3 && MsSince(start) < 10000) ping.pump(100);
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no SIGINT to send to a child without a console of its own";
#else
    ping.signal(SIGINT);
#endif
    // Being interrupted is a normal end when echoes were answered: the status is 0, and the
    // summary must show no loss from the cut.
    EXPECT_EQ(ping.wait(5000), 0) << ping.output();
    const std::string& out = ping.output();
    EXPECT_NE(out.find("--- 127.0.0.1 ping statistics ---\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" answered, 0% lost\n"), std::string::npos) << out;
}

// The response of an agent to an SNMP v1 request (short-form lengths, as the
// library's requests have): the request's id, sysDescr.0 = "stand-in".
std::string SnmpResponse(const std::string& request) {
    // Gives 0 for an index past the end, so a short or broken request cannot cause a read outside
    // the text while the lengths below are followed.
    auto u = [&](size_t i) {
        return i < request.size() ? static_cast<unsigned char>(request[i]) : 0;
    };
    // Walks the nested fields, each a tag byte, a length byte and the content. With the community
    // "public": the version is at 2, the community at 2 + 2 + 1 = 5, the PDU at 5 + 2 + 6 = 13,
    // and the request id is the first field inside the PDU, at 15.
    size_t at = 2;        // the version
    at += 2 + u(at + 1);  // the community
    const size_t community = at;
    at += 2 + u(at + 1);  // the PDU
    const size_t id = at + 2;
    // Needs the outer sequence tag, an integer where the id should be, and the whole id inside the
    // request; otherwise the answer is empty and the substr calls below are not reached.
    if (u(0) != 0x30 || u(id) != 0x02 || id + 2 + u(id + 1) > request.size()) return "";
    const std::string binding =
        std::string("\x06\x08\x2b\x06\x01\x02\x01\x01\x01\x00", 10) + "\x04\x08stand-in";
    // Built from the inside out, as each header carries the size of what it encloses: 20 for the
    // inner sequence, and 22 for the outer one, which includes the 2 header bytes of the inner.
    const std::string bindings = "\x30" + std::string(1, static_cast<char>(binding.size() + 2)) +
                                 "\x30" + std::string(1, static_cast<char>(binding.size())) +
                                 binding;
    // The id field is copied byte for byte, because the requester matches the answer to its
    // request by it. The two zero integers that follow are the error status and the error index.
    const std::string pdu =
        request.substr(id, 2 + u(id + 1)) + std::string("\x02\x01\x00\x02\x01\x00", 6) + bindings;
    // The community is returned as it came, so any community gets an answer. Each length must stay
    // below 128 to fit the one-byte form; for "public" and a one-byte id the body has 46 bytes.
    const std::string body = std::string("\x02\x01\x00", 3) +
                             request.substr(community, 2 + u(community + 1)) + "\xa2" +
                             std::string(1, static_cast<char>(pdu.size())) + pdu;
    return "\x30" + std::string(1, static_cast<char>(body.size())) + body;
}

// An SNMP agent stand-in inside a namespace: answers every request on
// 127.0.0.1:161 and keeps the requests.
struct SnmpStandIn {
    const qvt::testing::NetNamespace& ns;
    std::atomic<bool> stop{false};
    std::atomic<bool> ready{false};
    // Guards requests, which the serving thread fills while the test reads it.
    std::mutex lock;
    std::vector<std::string> requests;
    std::thread thread;

    // Returns a copy made under the lock, so the caller can look at it while further requests
    // arrive.
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> hold(lock);
        return requests;
    }

    explicit SnmpStandIn(const qvt::testing::NetNamespace& n) : ns(n) {
        thread = std::thread([this] {
            // Entered on the serving thread because on Linux the network namespace belongs to a
            // thread: the test's own thread stays where it is, while the socket opened next
            // belongs to the namespace for its whole life.
            qvt::testing::EnterNamespace in(ns);
            HostSocket s = OpenHostSocket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(161);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (!in.ok() || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                CloseHostSocket(s);
                ready = true;
                return;
            }
            ready = true;
            while (!stop) {
                pollfd pf{s, POLLIN, 0};
                // The 50 ms limit bounds how long the destructor waits, since stop is looked at
                // only between two polls.
                if (PollHostSockets(&pf, 1, 50) <= 0) continue;
                char buf[1024];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const auto got =
                    ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (got <= 0) continue;
                {
                    // Recorded before the answer goes out. When the tool has its answer and exits,
                    // the request is therefore already in the list, and tests can read it without
                    // waiting. The inner block frees the lock before the sending.
                    std::lock_guard<std::mutex> hold(lock);
                    requests.emplace_back(buf, static_cast<size_t>(got));
                }
                const std::string answer = SnmpResponse(std::string(buf, static_cast<size_t>(got)));
                ::sendto(s, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                         len);
            }
            CloseHostSocket(s);
        });
        while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The flag has to be set before the join, since it is what ends the serving loop; the thread
    // uses the members and so must be gone before they are destroyed.
    ~SnmpStandIn() {
        stop = true;
        thread.join();
    }
};

// Goes on one character after each match, so overlapping ones count as well: "aa" occurs twice in
// "aaa".
int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(Tool, UnprivilegedPingSaysOnceThatItUsesSnmp) {
    if (!qvt::testing::NamespacesAvailable()) GTEST_SKIP() << NamespacesMissing();
    if (!NobodyCanRunTheTool()) GTEST_SKIP() << "user 65534 cannot reach " QVT_TOOL_PATH;
    qvt::testing::NetNamespace ns;  // ping_group_range is "1 0" in a new namespace
    ASSERT_TRUE(ns.ok());
    // The directory and the file are opened up to others below, because the tool runs as user
    // 65534 and has to get through the one and read the other.
    qvt::testing::TempDir dir("qvt-tool");
    ::chmod(dir.path().c_str(), 0755);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the tool starts. The blanks around the name and the value and the carriage return are
    // deliberate: the checks expect the bare "printers-ro".
    std::ofstream(dir.file("settings.conf"))
        << "[Software\\Tessarine\\Vantorel]\n  snmpcommunity = printers-ro \r\n";
    ::chmod(dir.file("settings.conf").c_str(), 0644);
    // The constructor returns once the socket is bound or has failed, so the first request cannot
    // arrive too early.
    SnmpStandIn agent(ns);
    RunOptions as = In(ns.name(), 65534);
    as.env = {"QVT_SETTINGS_FILE=" + dir.file("settings.conf")};

    Result r = Qvt({"ping", "127.0.0.1", "-c", "3", "-i", "0.01"}, as);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The whole of standard error is compared, so three echoes must give this notice just once.
    EXPECT_EQ(r.err,
              "qvt ping: ICMP needs CAP_NET_RAW or ping_group_range; using SNMP with community "
              "printers-ro\n");
    EXPECT_EQ(Count(r.out,
                    "answer from 127.0.0.1 via SNMP (community printers-ro): sysDescr.0 = "
                    "stand-in\n"),
              3)
        << r.out;
    ASSERT_FALSE(agent.seen().empty());
    EXPECT_NE(agent.seen()[0].find("printers-ro"), std::string::npos);

    r = Qvt({"ping", "127.0.0.1", "--json"}, as);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Count(r.err, "using SNMP"), 1) << r.err;
    auto lines = JsonLines(r.out);
    // One line for the echo and one for the summary.
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0]["method"], "snmp");
    EXPECT_EQ(lines[0]["echo"], "snmp");
    EXPECT_EQ(lines[0]["community"], "printers-ro");
    EXPECT_EQ(lines[0]["value"], "stand-in");
    EXPECT_EQ(lines[0]["answered"], "true");

    // snmpping needs no privilege at all, and takes its own community.
    r = Qvt({"snmpping", "127.0.0.1", "--community", "abc"}, as);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("answer from 127.0.0.1 via SNMP (community abc): sysDescr.0 = stand-in\n"),
              std::string::npos)
        << r.out;
    // The last request recorded must carry the community of the command line instead of the one in
    // the settings file.
    EXPECT_NE(agent.seen().back().find("abc"), std::string::npos);

    // As root the same namespace gets ICMP, unmarked; and so does the user
    // once its group may make ICMP datagram sockets.
    r = Qvt({"ping", "127.0.0.1"}, In(ns.name()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Count(r.out, "via SNMP"), 0) << r.out;
    std::string log;
    // The range is inclusive and holds the single group 65534, which RunWith sets along with the
    // user. The same options as before then lead to ICMP, and the settings file no longer matters.
    ASSERT_EQ(ns.exec({"sysctl", "-q", "-w", "net.ipv4.ping_group_range=65534 65534"}, &log), 0)
        << log;
    r = Qvt({"ping", "127.0.0.1"}, as);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("reply from 127.0.0.1 via ICMP: time="), std::string::npos) << r.out;
    EXPECT_EQ(Count(r.out, "via SNMP"), 0) << r.out;
}

TEST(Tool, InstalledToolPingsByIcmpWithoutRoot) {
#ifdef QVT_SANITIZED
    GTEST_SKIP() << "installs are made from the plain build";
#endif
    if (!qvt::testing::NamespacesAvailable()) GTEST_SKIP() << NamespacesMissing();
    // Only -1 is taken to mean that setcap could not be run. Another status just says that this
    // build's file does not carry the capability, and the test goes on.
    if (RunProgram({"setcap", "-v", "cap_net_raw+ep", QVT_TOOL_PATH}) == -1)
        GTEST_SKIP() << "no setcap (package libcap2-bin)";
    // Short: the run path is set in place, in the room the build left.
    qvt::testing::TempDir prefix("qt");
    ::chmod(prefix.path().c_str(), 0755);
    std::string log;
    ASSERT_EQ(
        RunProgram({"cmake", "--install", QVT_BUILD_DIR, "--prefix", prefix.path()}, &log, 120000),
        0)
        << log;
    const std::string tool = prefix.path() + "/bin/qvt";
    // Asked of the installed file itself: where the capability did not stick, the checks below
    // would test the file system rather than the tool.
    std::string caps;
    RunProgram({"getcap", tool}, &caps);
    if (caps.find("cap_net_raw") == std::string::npos)
        GTEST_SKIP() << "this file system keeps no capabilities: " << caps << log;
    EXPECT_TRUE(std::filesystem::exists(prefix.path() + "/share/bash-completion/completions/qvt"));
    qvt::testing::NetNamespace ns;
    ASSERT_TRUE(ns.ok());
    // The library is found under file capabilities, and ICMP is allowed.
    Result r = RunWith({tool, "ping", "127.0.0.1"}, In(ns.name(), 65534));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("via SNMP"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("reply from 127.0.0.1 via ICMP: time="), std::string::npos) << r.out;

    // Only ping keeps the capability.
    for (bool ping : {true, false}) {
        // Filled by the watcher thread and read after RunWith has joined it, so it needs no lock.
        std::string effective;
        RunOptions o = In(ns.name(), 65534);
        // Looks at the running process after 300 ms. Both commands last longer than that: three
        // echoes 0.4 s apart take about 0.8 s, and listen runs for 1 s.
        o.started = [&](pid_t pid) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            std::ifstream status("/proc/" + std::to_string(pid) + "/status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("CapEff:", 0) == 0) effective = line;
        };
        r = ping ? RunWith({tool, "ping", "127.0.0.1", "-c", "3", "-i", "0.4"}, o)
                 : RunWith({tool, "listen", "5000", "--seconds", "1"}, o);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // CAP_NET_RAW is capability number 13, and 1 << 13 is 0x2000. The exact comparison also
        // rules out further capabilities, and listen must have none left.
        EXPECT_EQ(effective, ping ? "CapEff:\t0000000000002000" : "CapEff:\t0000000000000000");
    }
}

TEST(Tool, PackageGivesTheToolItsCapabilityAndNoRunPath) {
#ifdef QVT_SANITIZED
    GTEST_SKIP() << "packages are built from the plain build";
#endif
#if defined(_WIN32)
    GTEST_SKIP() << "the package is the Linux build's (.deb)";
#endif
    qvt::testing::TempDir pkg("qvt-tool-package");
    std::string out;
    // Writes the package into the temporary directory instead of the build tree, so the search
    // below cannot pick up an older one.
    ASSERT_EQ(RunProgram({"cpack", "--config", std::string(QVT_BUILD_DIR) + "/CPackConfig.cmake",
                          "-B", pkg.path()},
                         &out, 240000),
              0)
        << out;
    std::string deb;
    for (auto& e : std::filesystem::directory_iterator(pkg.path()))
        if (e.path().extension() == ".deb") deb = e.path().string();
    ASSERT_FALSE(deb.empty()) << out;
    ASSERT_EQ(RunProgram({"dpkg-deb", "-e", deb, pkg.file("control")}, &out), 0) << out;
    std::ifstream in(pkg.file("control/postinst"));
    std::string postinst((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The trailing "|| true" lets the installation succeed where setcap is missing or the file
    // system refuses it.
    EXPECT_NE(postinst.find("setcap cap_net_raw+ep \"/usr/bin/qvt\" 2>/dev/null || true"),
              std::string::npos)
        << postinst;
    struct stat st {};
    ASSERT_EQ(::stat(pkg.file("control/postinst").c_str(), &st), 0);
    // The package manager runs this script directly, so its owner needs the execute bit.
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    // /usr/lib is where the loader looks anyway: the tool names no run path.
    ASSERT_EQ(RunProgram({"dpkg-deb", "-x", deb, pkg.file("root")}, &out), 0) << out;
    ASSERT_EQ(RunProgram({"readelf", "-d", pkg.file("root/usr/bin/qvt")}, &out), 0) << out;
    // Matches both spellings of the dynamic entry, RPATH and RUNPATH.
    EXPECT_EQ(out.find("PATH"), std::string::npos) << out;
    EXPECT_TRUE(
        std::filesystem::exists(pkg.file("root/usr/share/bash-completion/completions/qvt")));
}

TEST(Tool, EveryJsonOutputIsJsonLines) {
    // Failing runs are included on purpose, with an unknown host and a closed port: with --json an
    // error too must appear on standard output as an object. The classify row has a quote, a
    // backslash, a control character and bytes that are not UTF-8, which all have to come out as
    // valid JSON.
    std::vector<std::vector<std::string>> runs = {
        {"ping", "127.0.0.1", "-c", "2", "-i", "0.01", "--json"},
        {"ping", "localhost", "--json"},
        {"ping", "nosuchhost.invalid", "--json"},
        {"send", "127.0.0.1", "9", "x", "--json"},
        {"resolve", "localhost", "--json"},
        {"resolve", "nosuchhost.invalid", "--json"},
        {"classify", "--json", "printer7", "a\"b\\c", "\xff\xfe\x01z", "caf\xc3\xa9"},
        {"methods", "--json"},
        {"version", "--json"},
        {"print", "127.0.0.1", kNullFile, "--port", "1", "--json"},
    };
    for (const auto& args : runs) {
        Result r = Qvt(args);
        SCOPED_TRACE(args[0] + " " + args[1]);
        EXPECT_FALSE(r.out.empty()) << r.err;
        // Called for its checks alone; the parsed members are not used here.
        JsonLines(r.out);
    }
    Result r = Qvt({"ping", "localhost", "--json"});
    auto l = JsonLines(r.out);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0]["address"], "127.0.0.1");
    EXPECT_EQ(l[0]["host"], "localhost");
    EXPECT_EQ(l[1]["summary"], "true");
    EXPECT_EQ(l[1]["loss_percent"], "0");

    r = Qvt({"ping", "nosuchhost.invalid", "--json"});
    l = JsonLines(r.out);
    ASSERT_EQ(l.size(), 1u);
    // A nested object is kept as raw text, so this fixes the order of its members and the absence
    // of blanks as well. The message itself is left open.
    EXPECT_EQ(l[0]["error"].rfind("{\"code\":11001,\"name\":\"WSAHOST_NOT_FOUND\",\"message\":", 0),
              0u)
        << l[0]["error"];

    r = Qvt({"classify", "--json", "\xff\xfe\x01z", "caf\xc3\xa9"});
    l = JsonLines(r.out);
    ASSERT_EQ(l.size(), 2u);
    // FF and FE are not valid UTF-8, so each byte is read as the character of the same number: FF
    // becomes U+00FF, written C3 BF.
    EXPECT_EQ(l[0]["text"], "\xc3\xbf\xc3\xbe\x01z");  // the Latin-1 reading of the bytes
    EXPECT_EQ(l[1]["text"], "caf\xc3\xa9");            // valid UTF-8 stays itself

    r = Qvt({"methods", "--json"});
    l = JsonLines(r.out);
    // One object per method and no heading, unlike the plain table; a method added or removed
    // changes this number.
    EXPECT_EQ(l.size(), 38u);
    auto printtcp =
        std::find_if(l.begin(), l.end(), [](auto& m) { return m["method"] == "printtcp"; });
    ASSERT_NE(printtcp, l.end());
    EXPECT_EQ((*printtcp)["family"], "inet");
    EXPECT_EQ((*printtcp)["type"], "stream");
    EXPECT_EQ((*printtcp)["ports"], "[9100,9101,9102]");

    r = Qvt({"print", "127.0.0.1", kNullFile, "--port", "1", "--json"});
    l = JsonLines(r.out);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0]["error"].rfind("{\"code\":10061,\"name\":\"WSAECONNREFUSED\"", 0), 0u);
}

TEST(Tool, OutputThatCannotBeWrittenFails) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no device that is always full (/dev/full)";
#endif
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"ping", "127.0.0.1"},
             {"ping", "127.0.0.1", "-c", "0", "-i", "0.01"},  // endless, but not into a full disk
             {"methods"},
             {"classify", "x"},
             {"version"},
             {"--help"}}) {
        // Two ways to fail: /dev/full refuses each write for lack of space, and a closed
        // descriptor refuses it as invalid. The endless ping must stop by itself at such a
        // failure; otherwise RunWith would kill it after 20 s and the status would be -1.
        RunOptions full, closed;
        full.stdoutPath = "/dev/full";
        closed.closeStdout = true;
        Result r = Qvt(args, full);
        EXPECT_EQ(r.status, 1) << args[0] << ": " << r.err;
        EXPECT_NE(r.err.find(": cannot write the output: No space left on device"),
                  std::string::npos)
            << r.err;
        r = Qvt(args, closed);
        EXPECT_EQ(r.status, 1) << args[0] << ": " << r.err;
        EXPECT_NE(r.err.find(": cannot write the output: Bad file descriptor"), std::string::npos)
            << r.err;
    }
}

TEST(Tool, ClassifyEachNotation) {
    Result r = Qvt({"classify", "0010835A1B2C", "0000000A.0010835A1B2C", "10.1.2.3", "printer7",
                    "7printer", "0000000A-0010835A1B2C"});
    ASSERT_EQ(r.status, 0);
    // One line per argument in the given order, with a tab before the kind. The two spellings of
    // the longest address show that a dot separates its parts and a dash does not.
    EXPECT_EQ(r.out,
              "0010835A1B2C\tmac\n0000000A.0010835A1B2C\tipx\n10.1.2.3\tipv4\n"
              "printer7\thostname\n7printer\tnone\n0000000A-0010835A1B2C\tnone\n");
    r = Qvt({"classify", "--json", "printer7"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"text\":\"printer7\",\"type\":4,\"name\":\"hostname\"}\n");
}

// ---- listen ----

void SendUdp(int port, const std::string& payload) {
    HostSocket s = OpenHostSocket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(s, payload.data(), static_cast<int>(payload.size()), 0,
             reinterpret_cast<sockaddr*>(&a), sizeof a);
    CloseHostSocket(s);
}

TEST(Tool, ThreeListenersShareOnePort) {
    // Picked once and passed to all three processes; 0 means that no port was found.
    int port = qvt::testing::PickSharedPort();
    ASSERT_NE(port, 0);
    std::vector<std::unique_ptr<qvt::testing::ChildProcess>> listeners;
    for (int i = 0; i < 3; ++i)
        listeners.push_back(std::make_unique<qvt::testing::ChildProcess>(
            std::vector<std::string>{QVT_TOOL_PATH, "listen", std::to_string(port), "--count", "1",
                                     "--seconds", "15"},
            false));
        // A listener has joined once its bind returned and started the receiver
        // thread: its registration is then queued at the owner, which reads
        // registrations before datagrams.
        // (Windows shows no thread count: the rounds below cover the wait.)
#if !defined(_WIN32)
    for (auto& l : listeners)
        ASSERT_TRUE(qvt::testing::WaitUntil(
            [&] { return qvt::testing::ThreadCount(l->pid()) >= 2; }, 10000))
            << l->output();
#endif
    // Re-send until every listener has printed its datagram (registration is
    // asynchronous), within a bound.
    std::vector<bool> done(3, false);
    // At most 20 rounds of about 300 ms. A listener ends after its first datagram because of
    // --count 1, so repeated sending does no harm to those already finished, and they are not
    // pumped again.
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(Qvt({"send", "127.0.0.1", std::to_string(port), "hello printers"}).status, 0);
        auto until = Clock::now() + std::chrono::milliseconds(300);
        while (Clock::now() < until)
            for (int i = 0; i < 3; ++i)
                if (!done[i]) done[i] = listeners[i]->pump(20);
        if (done[0] && done[1] && done[2]) break;
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(done[i]) << "listener " << i << ": " << listeners[i]->output();
        EXPECT_EQ(listeners[i]->wait(10000), 0);
        // 14 is the length of the text in bytes: 5 for "hello", one blank and 8 for "printers".
        EXPECT_NE(listeners[i]->output().find(" 14 \"hello printers\""), std::string::npos)
            << listeners[i]->output();
        EXPECT_NE(listeners[i]->output().find(" 127.0.0.1:"), std::string::npos)
            << listeners[i]->output();
    }
}

TEST(Tool, ListenJsonCarriesAnyPayload) {
    int port = qvt::testing::PickSharedPort();
    ASSERT_NE(port, 0);
    qvt::testing::ChildProcess listener(
        {QVT_TOOL_PATH, "listen", std::to_string(port), "-c", "1", "--seconds", "10", "--json"},
        false);
    // The length 8 is given because the text has a zero byte in it, at which the constructor would
    // otherwise stop.
    const std::string payload("bin\0\xff\x80\"\n", 8);
    bool done = false;
    for (int round = 0; round < 30 && !done; ++round) {
        SendUdp(port, payload);
        auto until = Clock::now() + std::chrono::milliseconds(200);
        while (!done && Clock::now() < until) done = listener.pump(20);
    }
    ASSERT_TRUE(done) << listener.output();
    EXPECT_EQ(listener.wait(10000), 0);
    auto l = JsonLines(listener.output());
    ASSERT_EQ(l.size(), 1u) << listener.output();
    EXPECT_EQ(l[0]["from"], "127.0.0.1");
    EXPECT_EQ(l[0]["length"], "8");
    // The payload is not valid UTF-8 and is therefore read byte by byte: FF becomes C3 BF and 80
    // becomes C2 80. The 8 bytes received thus turn into 10, while the length member still counts
    // what arrived.
    EXPECT_EQ(l[0]["payload"], std::string("bin\0\xc3\xbf\xc2\x80\"\n", 10));
}

TEST(Tool, ListenOnAPortThatAStrangerHoldsFails) {
    int port = qvt::testing::PickSharedPort();
    ASSERT_NE(port, 0);
    // An ordinary socket without any option for sharing, bound to all addresses. It has to stay
    // open for the whole run of the tool, since closing it would free the port.
    HostSocket stranger = OpenHostSocket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(stranger, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Result r = Qvt({"listen", std::to_string(port), "--seconds", "1"});
    CloseHostSocket(stranger);
    if (r.status == 0 && r.err.empty())
        GTEST_SKIP() << "this library joins a port beside a stranger without an error";
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.firstErr().rfind("qvt listen: cannot join the shared port " + std::to_string(port) +
                                     " (error 10048 WSAEADDRINUSE",
                                 0),
              0u)
        << r.err;
}

// ---- print ----

// A printer stand-in on a loopback TCP port; what it does with a connection
// is up to the test.
struct Printer {
    HostSocket ls = kNoHostSocket;
    // Stays 0 when bind or listen fails, which is why tests check it before they use the printer.
    int port = 0;
    std::thread thread;

    explicit Printer(int backlog = 4) {
        ls = OpenHostSocket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(ls, backlog) != 0)
            return;
        // The bind asked for port 0, so the system chose a free one, which is read back here.
        // Connections can queue from this moment, even before serveOne is called.
        socklen_t len = sizeof a;
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    // Accepts one connection within 10 s and hands it to serve, which owns it.
    template <typename F>
    void serveOne(F serve) {
        // The callable is copied into the thread, but what it captures by reference must live
        // until the thread is joined. Before a second call the earlier thread must have been
        // joined, since assigning to a joinable std::thread ends the program.
        thread = std::thread([this, serve] {
            pollfd pf{ls, POLLIN, 0};
            // The limit lets the thread end when the tool never connects, so that a failing test
            // reports instead of hanging in the join.
            if (PollHostSockets(&pf, 1, 10000) <= 0) return;
            HostSocket c = ::accept(ls, nullptr, nullptr);
            if (c != kNoHostSocket) serve(c);
        });
    }
    // A listening socket is readable while a connection waits to be accepted, so this finds out
    // without accepting, and without waiting, whether anybody has connected.
    bool hasPending() const {
        pollfd pf{ls, POLLIN, 0};
        return PollHostSockets(&pf, 1, 0) > 0;
    }
    ~Printer() {
        if (thread.joinable()) thread.join();
        CloseHostSocket(ls);
    }
};

// Reads until the peer half-closes (or 10 s of silence); returns the bytes.
std::string ReadAll(HostSocket c) {
    // Does not close the connection, so the caller can still answer on it after the other side has
    // finished sending.
    std::string got;
    char buf[65536];
    for (;;) {
        pollfd pf{c, POLLIN, 0};
        if (PollHostSockets(&pf, 1, 10000) <= 0) break;
        const auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

struct JobFile {
    // Declared before path, because members are initialised in this order and path is made from
    // the directory.
    qvt::testing::TempDir dir{"qvt-print"};
    std::string path = dir.file("job.prn");
    std::string data;
    explicit JobFile(size_t size) : data(size, '\0') {
        // The fixed seed gives the same bytes on each run. They cover all byte values, so a change
        // of line ends or a stop at a zero byte on the way would show.
        std::mt19937 rng(7);
        for (auto& c : data) c = static_cast<char>(rng());
        std::ofstream(path, std::ios::binary).write(data.data(), static_cast<long>(data.size()));
    }
};

TEST(Tool, PrintDeliversTheFileByteForByte) {
    Printer printer;
    ASSERT_NE(printer.port, 0);
    JobFile job(700000);
    std::string received;
    printer.serveOne([&](HostSocket c) {
        received = ReadAll(c);
        CloseHostSocket(c);
    });
    Result r = Qvt({"print", "127.0.0.1", job.path, "--port", std::to_string(printer.port)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "sent 700000 bytes to 127.0.0.1 port " + std::to_string(printer.port) + "\n");
    // Waits for the last bytes to be read; only after this may the test look at received, which
    // the printer's thread writes.
    printer.thread.join();
    EXPECT_EQ(received.size(), job.data.size());
    EXPECT_TRUE(received == job.data);
}

TEST(Tool, PrintShowsWhatThePrinterAnswers) {
    Printer printer;
    ASSERT_NE(printer.port, 0);
    const std::string request = "\x1b%-12345X@PJL INFO STATUS\r\n\x1b%-12345X";
    const std::string answer =
        "@PJL INFO STATUS\r\nCODE=10001\r\nDISPLAY=\"Ready\"\r\nONLINE=TRUE\r\n\f";
    // One printer serves both runs in turn; the join after each run is what allows the next
    // serveOne.
    for (bool json : {false, true}) {
        std::string received;
        printer.serveOne([&](HostSocket c) {
            received = ReadAll(c);  // the job ends with the tool's half-close
            ::send(c, answer.data(), static_cast<int>(answer.size()), 0);
            CloseHostSocket(c);
        });
        std::vector<std::string> args = {"print", "localhost", "--port",
                                         std::to_string(printer.port)};
        if (json) args.push_back("--json");
        RunOptions o;
        qvt::testing::TempDir dir("qvt-print");
        std::ofstream(dir.file("status.pjl"), std::ios::binary) << request;
        // Puts the file right behind the address, at index 2, so the line reads: print, localhost,
        // FILE, --port, number.
        args.insert(args.begin() + 2, dir.file("status.pjl"));
        Result r = Qvt(args, o);
        printer.thread.join();
        EXPECT_EQ(received, request);
        EXPECT_EQ(r.status, 0) << r.err;
        if (json) {
            auto l = JsonLines(r.out);
            ASSERT_EQ(l.size(), 1u);
            EXPECT_EQ(l[0]["answer"], answer);
            EXPECT_EQ(l[0]["host"], "localhost");
            EXPECT_EQ(l[0]["sent"], std::to_string(request.size()));
        } else {
            // The answer is shown unchanged, form feed included, and one newline follows it even
            // though it has line ends of its own.
            EXPECT_EQ(r.out, "sent " + std::to_string(request.size()) +
                                 " bytes to localhost (127.0.0.1) port " +
                                 std::to_string(printer.port) +
                                 "\nanswer from localhost (127.0.0.1) (" +
                                 std::to_string(answer.size()) + " bytes):\n" + answer + "\n");
        }
    }
}

TEST(Tool, PrintToAPrinterThatDropsConnectionsEndsWithinTheTimeOut) {
    Printer printer(0);
    ASSERT_NE(printer.port, 0);
    // Fill the accept queue: the kernel then drops further SYNs.
    std::vector<HostSocket> fillers;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(printer.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Non-blocking, because a connect that finds the queue full would otherwise hold up the test
    // itself. Two attempts are made since Linux still queues one connection at a backlog of 0.
    for (int i = 0; i < 2; ++i) {
        HostSocket c = OpenHostSocket(AF_INET, SOCK_STREAM, 0);
#if defined(_WIN32)
        u_long nonBlocking = 1;
        ::ioctlsocket(c, FIONBIO, &nonBlocking);
#else
        ::fcntl(c, F_SETFL, O_NONBLOCK);
#endif
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(c);
    }
    // Gives the first handshake time to finish, so that the queue is full before the tool tries.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto start = Clock::now();
    Result r = Qvt({"print", "127.0.0.1", kNullFile, "--port", std::to_string(printer.port),
                    "--timeout", "400"});
    long ms = MsSince(start);
    // Closed after the run, because they keep the queue full while the tool waits.
    for (HostSocket c : fillers) CloseHostSocket(c);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("cannot connect to 127.0.0.1 port " + std::to_string(printer.port) +
                         " (error 10060 WSAETIMEDOUT"),
              std::string::npos)
        << r.err;
    // The lower bound leaves some slack under the 400 ms asked for and proves that the tool did
    // wait; the upper one is wide, so that a slow machine passes.
    EXPECT_GE(ms, 350);
    EXPECT_LT(ms, 5000);
}

TEST(Tool, PrintToAPrinterThatStopsReadingEndsWithinTheTimeOut) {
    Printer printer;
    ASSERT_NE(printer.port, 0);
    JobFile job(32u << 20);  // far more than the socket buffers hold
    std::atomic<bool> release{false};
    printer.serveOne([&](HostSocket c) {
        char buf[1000];
        ::recv(c, buf, sizeof buf, 0);  // reads a little, then nothing more
        // Keeps the connection open without reading, for at most 1500 times 10 ms, or 15 s.
        // Closing it sooner would give the tool a connection error instead of the time-out that is
        // tested.
        for (int i = 0; i < 1500 && !release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        CloseHostSocket(c);
    });
    auto start = Clock::now();
    Result r = Qvt({"print", "127.0.0.1", job.path, "--port", std::to_string(printer.port),
                    "--timeout", "500"});
    long ms = MsSince(start);
    release = true;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("did not take the job whole (error 10060 WSAETIMEDOUT"), std::string::npos)
        << r.err;
    // A job that was not taken whole must not be reported as sent.
    EXPECT_EQ(r.out, "");
    EXPECT_LT(ms, 8000);
}

TEST(Tool, PrintToAPrinterThatResetsFails) {
    Printer printer;
    ASSERT_NE(printer.port, 0);
    JobFile job(8u << 20);
    printer.serveOne([&](HostSocket c) {
        std::string got;
        char buf[65536];
        // Takes at least 100000 bytes first, so that the reset arrives in the middle of the
        // 8388608 byte job and not at the connect.
        while (got.size() < 100000) {
            const auto n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        linger l{1, 0};  // close with a reset
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
        CloseHostSocket(c);
    });
    Result r = Qvt({"print", "127.0.0.1", job.path, "--port", std::to_string(printer.port)});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("WSAECONNRESET"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(Tool, PrintRefusesWhatIsNoFileBeforeConnecting) {
    Printer printer;
    ASSERT_NE(printer.port, 0);
    qvt::testing::TempDir dir("qvt-print");
    ::chmod(dir.path().c_str(), 0755);
    // The file can be read by its owner alone while its directory is open to others, so for user
    // 65534 the refusal comes from the file itself.
    const std::string secret = dir.file("secret");
    std::ofstream(secret) << "root only";
    ::chmod(secret.c_str(), 0600);
    const std::string port = std::to_string(printer.port);
    std::vector<Case> cases = {
        {{"print", "127.0.0.1", dir.path(), "--port", port},
         1,
         "err",
         "qvt print: cannot print " + dir.path() + ": Is a directory"},
        {{"print", "127.0.0.1", dir.file("missing"), "--port", port},
         1,
         "err",
         "qvt print: cannot open " + dir.file("missing") + ": No such file or directory"},
    };
#if !defined(_WIN32)  // a named pipe in the file system is POSIX's
    // Opening a named pipe for reading normally blocks until a writer appears, and here none ever
    // does; the tool has to recognise the pipe and refuse it.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    cases.push_back({{"print", "127.0.0.1", fifo, "--port", port},
                     1,
                     "err",
                     "qvt print: cannot print " + fifo + ": a named pipe"});
#endif
    RunTable(cases);
    if (NobodyCanRunTheTool())
        RunTable({{{"print", "127.0.0.1", secret, "--port", port},
                   1,
                   "err",
                   "qvt print: cannot open " + secret + ": Permission denied"}},
                 As(65534));
    // Nothing accepts on this printer, so a connection from any of the rows would still be waiting
    // in the queue.
    EXPECT_FALSE(printer.hasPending());  // nothing connected
}

TEST(Tool, PrintToClosedPortFails) {
    int port = qvt::testing::PickSharedPort();  // nothing listens on this TCP port
    Result r = Qvt({"print", "127.0.0.1", kNullFile, "--port", std::to_string(port)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("WSAECONNREFUSED"), std::string::npos) << r.err;
}

// ---- documentation and completion ----

TEST(Tool, ManPageRendersWithoutWarnings) {
#if defined(_WIN32)
    GTEST_SKIP() << "the man page is the Linux install's (man)";
#endif
    std::string out;
    if (RunProgram({"man", "--version"}, &out) != 0) GTEST_SKIP() << "no man";
    // The width is fixed through env so that the layout does not depend on the terminal. Warnings
    // go to standard error, which therefore has to be empty.
    Result r = RunWith({"/usr/bin/env", "MANWIDTH=80", "man", "--warnings", "-E", "UTF-8", "-l",
                        QVT_SOURCE_DIR "/tools/qvt/qvt.1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const char* section : {"EXIT STATUS", "EXAMPLES", "PRIVILEGES", "FILES", "SEE ALSO"})
        EXPECT_NE(r.out.find(section), std::string::npos) << section;
}

// The man page's examples, as written, on the device simulator.
TEST(Tool, ManPageExamplesRunOnTheSimulator) {
    if (!qvt::testing::NamespacesAvailable()) GTEST_SKIP() << NamespacesMissing();
    for (const char* tool : {"/usr/sbin/nft", "/usr/sbin/snmpd", "/usr/bin/python3"})
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    std::ifstream page(QVT_SOURCE_DIR "/tools/qvt/qvt.1");
    std::string text((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
    // The examples are the text between these two headings, so the sections must stay in this
    // order on the page.
    const size_t from = text.find(".SH EXAMPLES"), to = text.find(".SH SEE ALSO");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    // What roff shows of the escapes that the examples use.
    auto shown = [](std::string line) {
        const std::pair<const char*, const char*> escapes[] = {
            {"\\-", "-"}, {"\\(aq", "'"}, {"\\(rs", "\\"}, {"\\(dq", "\""}};
        // The search goes on behind the inserted text, so a backslash that was just produced is
        // not taken for the start of another escape. The example text "\-\-json" becomes "--json".
        for (auto& [escape, shownAs] : escapes)
            for (size_t at = line.find(escape); at != std::string::npos;
                 at = line.find(escape, at + std::strlen(shownAs)))
                line.replace(at, std::strlen(escape), shownAs);
        return line;
    };
    // The tool's directory goes first in PATH so that the bare name qvt runs this build, and the
    // settings path leads nowhere so that the user's own settings do not matter.
    std::string script =
        "export PATH=" + std::filesystem::path(QVT_TOOL_PATH).parent_path().string() +
        ":$PATH QVT_SETTINGS_FILE=/nonexistent\n";
    std::vector<std::string> examples;
    std::istringstream lines(text.substr(from, to - from));
    for (std::string line; std::getline(lines, line);) {
        line = shown(line);
        // Keeps prompt lines that call qvt and leaves out those that call the simulator, in which
        // the script runs already. The two characters of the prompt are cut off below.
        if ((line.rfind("$ ", 0) != 0 && line.rfind("# ", 0) != 0) ||
            line.find("qvt ") == std::string::npos || line.find("scripts/sim") != std::string::npos)
            continue;
        examples.push_back(line.substr(2));
        // Each example becomes one single-quoted argument of sh. A quote inside closes the string,
        // adds an escaped quote and opens it again: it's becomes it'\''s.
        std::string quoted;
        for (char c : examples.back())
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        // A shell for each example keeps them apart, and with all output discarded just the status
        // reaches the script's output, one line per example.
        script += "sh -c '" + quoted + "' </dev/null >/dev/null 2>&1; echo \"$?\"\n";
    }
    std::set<std::string> commands;
    for (auto& e : examples) {
        // Takes the word after the first "qvt ", which is 4 characters long. The sets are compared
        // for equality, so the page needs an example for each command listed and none for another.
        std::istringstream words(e.substr(e.find("qvt ") + 4));
        std::string word;
        words >> word;
        commands.insert(word);
    }
    EXPECT_EQ(commands,
              (std::set<std::string>{"ping", "snmpping", "resolve", "classify", "methods", "listen",
                                     "send", "print", "sweep", "discover", "version", "error"}));
    // The same devices as the page brings up, under a name of this process
    // (swept by the simulator's test once the process is gone).
    const std::string name = "t" + std::to_string(::getpid());
    std::string out;
    int rc = RunProgram(
        {QVT_SOURCE_DIR "/scripts/sim", "run", name, "--devices", "answers,snmp,print",
         "answers,snmp,addr=203.0.113.254,mac=02:00:00:00:00:fe", "--", "sh", "-c", script},
        &out, 90000);
    ASSERT_EQ(rc, 0) << out;
    std::istringstream status(out);
    std::vector<std::string> codes;
    // A line made of digits alone is a status; anything else is output of the simulator.
    for (std::string line; std::getline(status, line);)
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
            codes.push_back(line);
    // Checked first, because the loop pairs each status with its example by position.
    ASSERT_EQ(codes.size(), examples.size()) << out;
    for (size_t i = 0; i < examples.size(); ++i) EXPECT_EQ(codes[i], "0") << examples[i];
}

TEST(Tool, BashCompletesCommandsAndOptions) {
#if defined(_WIN32)
    GTEST_SKIP() << "the completion is the Linux install's (bash)";
#endif
    std::string out;
    if (RunProgram({"bash", "--version"}, &out) != 0) GTEST_SKIP() << "no bash";
    // Plays the part of bash: COMP_WORDS holds the words typed and COMP_CWORD the index of the one
    // being completed, counted from 0 with the command itself. In "qvt print x --po" that is 3.
    // The function leaves its proposals in COMPREPLY, printed as one line per case.
    const std::string script = std::string("source ") + QVT_SOURCE_DIR +
                               "/tools/qvt/qvt.bash-completion\n"
                               "complete -p qvt\n"
                               "COMP_WORDS=(qvt pi); COMP_CWORD=1; _qvt; echo \"${COMPREPLY[*]}\"\n"
                               "COMP_WORDS=(qvt print x --po); COMP_CWORD=3; _qvt; "
                               "echo \"${COMPREPLY[*]}\"\n"
                               "COMP_WORDS=(qvt ping -); COMP_CWORD=2; _qvt; "
                               "echo \"${COMPREPLY[*]}\"\n"
                               "COMP_WORDS=(qvt sw); COMP_CWORD=1; _qvt; echo \"${COMPREPLY[*]}\"\n"
                               "COMP_WORDS=(qvt sweep 10.0.0.0/24 -); COMP_CWORD=3; _qvt; "
                               "echo \"${COMPREPLY[*]}\"\n"
                               "COMP_WORDS=(qvt discover --); COMP_CWORD=2; _qvt; "
                               "echo \"${COMPREPLY[*]}\"\n"
                               "COMP_WORDS=(" QVT_TOOL_PATH
                               " error wsaetimed); COMP_CWORD=2; _qvt; "
                               "echo \"${COMPREPLY[*]}\"\n";
    // --norc keeps the user's own start-up file, and completions set there, out of the result.
    ASSERT_EQ(RunProgram({"bash", "--norc", "-c", script}, &out), 0) << out;
    // The proposals are compared with their order, so a new option has to be added here in the
    // place where the completion lists it.
    EXPECT_EQ(out,
              "complete -F _qvt qvt\nping\n--port-index --port\n"
              "-c --count -i --interval -W --timeout -t --tries --mac --json --help\n"
              "sweep\n--tries --timeout --rate --snmp --json --alive --help\n"
              "--community --timeout --json --help\nWSAETIMEDOUT\n");
}

}  // namespace
