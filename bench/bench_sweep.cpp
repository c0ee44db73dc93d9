// Fleet probes beside fping, in one run, inside a namespace of the
// benchmark's own: 198.18.0.0/16 is routed locally there and nftables drops
// the echo requests of every address whose last byte is 26 or more, so
// 6,656 of 65,536 addresses (10.2 %) answer.
//
//   BM_QvtSweep16 / BM_Fping16   the whole /16, one try of 1,000 ms, no rate
//                                limit (fping -c1 -t1000 -i 0, in two processes
//                                at once: one fping takes at most 65,535 hosts)
//   BM_QvtSweepRate / BM_FpingRate  1,000 addresses (900 silent) at 1,000
//                                requests per second (fping -i 1)
//   BM_QvtPingThreads            100 threads through QVT_ping on loopback:
//                                receive calls per echo
//
// Each reports wall time and wrong_states: addresses whose answer was lost or
// invented against what the rules make of them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "probes/engine.h"
#include "qvt.h"

// Measures how long QVT_ProbeDevices and fping take over the same address lists, and how many
// receive calls threads in QVT_ping need per echo. main builds a network namespace whose packet
// rule decides which addresses answer, moves its own thread in and then starts the library, so
// threads made later are inside too. fping is started through Run, which limits its time and
// collects its output, and enters the namespace by the name in g_ns. Answers() restates the packet
// rule, and both sweeps count their wrong states against it.
extern char** environ;

namespace {

constexpr int kRunLimitMs = 60000;

// Runs argv (no shell) for at most limitMs; its status, -1 when it could
// not run or was stopped. Standard output and error go to *out.
int Run(const std::vector<std::string>& args, std::string* out = nullptr,
        int limitMs = kRunLimitMs) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pipe[2];
    // Close-on-exec shuts both pipe ends in the child, while the dup2 copies on 1 and 2 stay open.
    // It also matters when Fping calls Run from two threads: a child holding the other pipe's
    // write end would delay its end of file.
    if (::pipe2(pipe, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
    pid_t pid;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent's own write end is closed next: while it stayed open, read could not report end
    // of file after the child had gone.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (rc != 0) {
        ::close(pipe[0]);
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    std::string text;
    bool stopped = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            stopped = true;
            break;
        }
        pollfd p{pipe[0], POLLIN, 0};
        // A time-out or an interrupted wait goes back to the top, where the time left is worked
        // out afresh and the deadline decides.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::read(pipe[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(pipe[0]);
    // Reaps the child whether it ended or was killed, so none stays behind as a zombie.
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out) *out = text;
    if (stopped || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The benchmark's namespace, removed again by the destructor.
class Namespace {
public:
    Namespace() : name_("qvt-bench-" + std::to_string(::getpid())) {
        ok_ = Run({"ip", "netns", "add", name_}) == 0;
        // Kept apart from ok_, which a later step can turn false: the destructor must delete the
        // namespace even when its set-up failed half-way.
        made_ = ok_;
        const std::string rules = "/tmp/" + name_ + ".nft";
        {
            std::ofstream f(rules);
            f << "table inet qvtbench {\n chain input {\n"
                 "  type filter hook input priority 0; policy accept;\n"
                 "  icmp type echo-request ip daddr & 0.0.0.255 >= 0.0.0.26 drop\n }\n}\n";
        }
        // Stops at the first failure. A new namespace starts with lo down, and the route over it
        // needs the interface up.
        ok_ =
            ok_ && Run({"ip", "-n", name_, "link", "set", "lo", "up"}) == 0 &&
            Run({"ip", "-n", name_, "route", "add", "local", "198.18.0.0/16", "dev", "lo"}) == 0 &&
            Run({"ip", "netns", "exec", name_, "nft", "-f", rules}) == 0;
        ::unlink(rules.c_str());
    }
    ~Namespace() {
        if (made_) Run({"ip", "netns", "delete", name_});
    }
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    // Moves the calling thread in for good.
    bool Enter() const {
        // Membership does not depend on the descriptor, so it can be closed afterwards. setns
        // moves one thread; threads it creates later start in the same namespace.
        const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        const bool in = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
        return in;
    }

private:
    std::string name_;
    bool ok_ = false, made_ = false;
};

const Namespace* g_ns = nullptr;

// Must agree with the nft rule above, as wrong_states is counted against it.
bool Answers(unsigned last) { return last < 26; }

// Takes the address in host order: 0xC6120105 gives 198.18.1.5.
std::string Dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
           std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

std::vector<std::string> WholeRange() {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < 65536; ++i) out.push_back(Dotted(0xC6120000u | i));
    return out;
}

// 1,000 addresses in order of the range: the first 100 that answer and the
// first 900 that do not.
std::vector<std::string> MostlySilent() {
    std::vector<std::string> out;
    int alive = 0, silent = 0;
    for (uint32_t i = 0; i < 65536 && alive + silent < 1000; ++i) {
        const bool answers = Answers(i & 255);
        if (answers ? alive++ < 100 : silent++ < 900) out.push_back(Dotted(0xC6120000u | i));
    }
    return out;
}

unsigned LastByte(const std::string& a) {
    return static_cast<unsigned>(std::stoul(a.substr(a.rfind('.') + 1)));
}

void QvtSweep(benchmark::State& state, const std::vector<std::string>& texts, int rate) {
    std::vector<const char*> list;
    for (const auto& t : texts) list.push_back(t.c_str());
    std::vector<QVT_ProbeResult> results(list.size());
    for (auto _ : state) {
        QVT_ProbeOptions o{};
        o.tries = 1;
        o.timeoutMs = 1000;
        o.echoes = QVT_ECHO_ICMP;
        o.rate = rate;
        const auto start = std::chrono::steady_clock::now();
        const int answered =
            QVT_ProbeDevices(list.data(), static_cast<uint32_t>(list.size()), &o, results.data());
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The clock was read before the check below, so comparing the states is not part of the
        // time.
        state.SetIterationTime(s);
        int wrong = 0;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const bool expected = Answers(LastByte(texts[i]));
            // Counts both kinds of error: an answering address not reported alive, and a silent
            // one that is.
            if ((results[i].state == QVT_PROBE_ALIVE) != expected) ++wrong;
        }
        state.counters["wall_s"] = s;
        state.counters["answered"] = answered;
        state.counters["wrong_states"] = wrong;
    }
}

// fping over texts in `parts` processes at once, each on its share: one
// fping numbers at most 65,535 hosts ("not enough sequence numbers"), so the
// /16 takes two.
void Fping(benchmark::State& state, const std::vector<std::string>& texts,
           const std::string& interval, int parts) {
    std::vector<std::string> paths;
    for (int p = 0; p < parts; ++p) {
        char path[] = "/tmp/qvt-bench-targets-XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd < 0) {
            state.SkipWithError("no temporary file");
            return;
        }
        ::close(fd);
        paths.push_back(path);
        std::ofstream f(path);
        // Deals the addresses out in turn: with two parts one file gets indexes 0, 2, 4 and the
        // other 1, 3, 5, which makes 32,768 hosts each for the /16.
        for (std::size_t i = p; i < texts.size(); i += static_cast<std::size_t>(parts))
            f << texts[i] << "\n";
    }
    for (auto _ : state) {
        std::vector<std::string> outs(paths.size());
        std::vector<int> codes(paths.size());
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> runs;
        // Each thread writes just its own slots of outs and codes, which were sized beforehand, so
        // no lock is needed. p is captured by value because the loop goes on changing it.
        for (std::size_t p = 0; p < paths.size(); ++p)
            runs.emplace_back([&, p] {
                codes[p] = Run({"ip", "netns", "exec", g_ns->name(), "fping", "-c1", "-t1000", "-i",
                                interval, "-q", "-f", paths[p]},
                               &outs[p]);
            });
        for (auto& r : runs) r.join();
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(s);
        // "198.18.0.1 : xmt/rcv/%loss = 1/1/0%, min/avg/max = ..."; exit 1
        // means some host did not answer.
        std::set<std::string> alive;
        bool ran = true;
        for (std::size_t p = 0; p < paths.size(); ++p) {
            if (codes[p] < 0 || codes[p] > 1) ran = false;
            std::istringstream lines(outs[p]);
            std::string line;
            // " = 1/1/" means one sent and one received; a silent host shows 1/0. The text up to
            // the first space is the address.
            while (std::getline(lines, line))
                if (line.find(" = 1/1/") != std::string::npos)
                    alive.insert(line.substr(0, line.find(' ')));
        }
        // break, not return, so that the target files are still removed below.
        if (!ran) {
            state.SkipWithError("fping failed");
            break;
        }
        int wrong = 0;
        for (const auto& t : texts)
            if ((alive.count(t) != 0) != Answers(LastByte(t))) ++wrong;
        state.counters["wall_s"] = s;
        state.counters["answered"] = static_cast<double>(alive.size());
        state.counters["wrong_states"] = wrong;
    }
    for (const auto& p : paths) ::unlink(p.c_str());
}

void BM_QvtSweep16(benchmark::State& state) { QvtSweep(state, WholeRange(), 0); }
void BM_Fping16(benchmark::State& state) { Fping(state, WholeRange(), "0", 2); }
// A rate of 1,000 per second matches fping's one millisecond between requests (-i 1).
void BM_QvtSweepRate(benchmark::State& state) { QvtSweep(state, MostlySilent(), 1000); }
void BM_FpingRate(benchmark::State& state) { Fping(state, MostlySilent(), "1", 1); }

void BM_QvtPingThreads(benchmark::State& state) {
    constexpr int kThreads = 100;
    constexpr int kEchoes = 20;
    for (auto _ : state) {
        qvt::engine::Engine* e = qvt::engine::Engine::Acquire();
        if (!e) {
            state.SkipWithError("no engine");
            break;
        }
        // The count carries on from earlier use, so the difference over the run is taken.
        const uint64_t before = e->receives();
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        const auto start = std::chrono::steady_clock::now();
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < kEchoes; ++i)
                    if (QVT_ping("127.0.0.1", nullptr, 1, 1000, nullptr) != 0) ++failures;
            });
        for (auto& t : threads) t.join();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        const double echoes = kThreads * kEchoes;
        // With 100 * 20 = 2,000 echoes, 500 receive calls would give 0.25; a value below 1 means a
        // call took in more than one echo on average.
        state.counters["receives_per_echo"] = static_cast<double>(e->receives() - before) / echoes;
        state.counters["failures"] = failures.load();
    }
}

}  // namespace

// One iteration is one complete sweep, and UseManualTime takes the time from SetIterationTime,
// leaving out list building and checking.
BENCHMARK(BM_QvtSweep16)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fping16)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QvtSweepRate)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FpingRate)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QvtPingThreads)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // Status 0, so a run without root does not count as a failure.
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_sweep needs root (it makes a network namespace)\n");
        return 0;
    }
    Namespace ns;
    // Entering must come before QVT_startup, so that threads and sockets the library makes belong
    // to the namespace.
    if (!ns.ok() || !ns.Enter()) {
        std::fprintf(stderr, "bench_sweep: the namespace could not be made\n");
        return 1;
    }
    g_ns = &ns;
    // A settings file that does not exist: the library's defaults.
    ::setenv("QVT_SETTINGS_FILE", "/nonexistent/qvt-bench-settings.conf", 1);
    if (QVT_startup() != 0) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    QVT_cleanup();
    return 0;
}
