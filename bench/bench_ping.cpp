// Echo round trips to 127.0.0.1: QVT_ping and QVT_ProbeDevice (one request
// and one wait on the process's probe engine per call) beside iputils ping sending the same
// number of echoes back to back, in one run. Both report the mean wall time
// per echo (per_echo_us); ping's own average round trip is shown as rtt_us.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qvt.h"

extern char** environ;

namespace {

constexpr int kEchoes = 10000;
constexpr const char* kTarget = "127.0.0.1";

void BM_QvtPing(benchmark::State& state) {
    int failures = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (QVT_ping(kTarget, nullptr, 1, 1000, nullptr) != 0) ++failures;
    }
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    state.counters["per_echo_us"] = us / static_cast<double>(state.iterations());
    state.counters["failures"] = failures;
    if (failures > 0) state.SkipWithError("some pings went unanswered");
}

// The one-device call: one ICMP echo through the engine per call.
void BM_QvtProbeDevice(benchmark::State& state) {
    int failures = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        QVT_ProbeResult r;
        if (QVT_ProbeDevice(kTarget, nullptr, 1, 1000, QVT_ECHO_ICMP, nullptr, &r) != 0)
            ++failures;
    }
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    state.counters["per_echo_us"] = us / static_cast<double>(state.iterations());
    state.counters["failures"] = failures;
    if (failures > 0) state.SkipWithError("some probes went unanswered");
}

// Runs ping and returns its output, or "" when it could not run.
std::string RunPing(int count, double* seconds) {
    const std::string countText = std::to_string(count);
    char* argv[] = {const_cast<char*>("ping"),
                    const_cast<char*>("-c"),
                    const_cast<char*>(countText.c_str()),
                    const_cast<char*>("-i"),
                    const_cast<char*>("0"),
                    const_cast<char*>("-q"),
                    const_cast<char*>(kTarget),
                    nullptr};
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    pid_t pid;
    const auto start = std::chrono::steady_clock::now();
    const int rc = ::posix_spawnp(&pid, "ping", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text.clear();
    }
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(out[0]);
    return text;
}

void BM_IputilsPing(benchmark::State& state) {
    for (auto _ : state) {
        double seconds = 0;
        const std::string text = RunPing(kEchoes, &seconds);
        if (text.empty()) {
            state.SkipWithError("ping did not run or lost echoes");
            return;
        }
        state.SetIterationTime(seconds);
        state.counters["per_echo_us"] = seconds * 1e6 / kEchoes;
        // "rtt min/avg/max/mdev = 0.004/0.006/0.050/0.001 ms"
        const auto at = text.find(" = ");
        double min = 0, avg = 0;
        if (at != std::string::npos &&
            std::sscanf(text.c_str() + at + 3, "%lf/%lf", &min, &avg) == 2) {
            state.counters["rtt_us"] = avg * 1000.0;
        }
    }
}

}  // namespace

BENCHMARK(BM_QvtPing)->Iterations(kEchoes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QvtProbeDevice)->Iterations(kEchoes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IputilsPing)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // A settings file that does not exist: the library's defaults, nothing
    // of this machine's read or written.
    ::setenv("QVT_SETTINGS_FILE", "/nonexistent/qvt-bench-settings.conf", 1);
    if (QVT_startup() != 0) {
        std::fprintf(stderr, "QVT_startup failed\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    QVT_cleanup();
    return 0;
}
