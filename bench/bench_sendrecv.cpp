// QVT_send/QVT_recv against the host's send/recv over a loopback TCP pair,
// side by side in one run. Each iteration sends one message and receives it
// on the other end in the same thread, so the figures show the cost the
// wrappers add and not a thread hand-off.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "interleaved.h"
#include "qvt.h"

namespace {

// One thread sends and then receives, so the send must finish before anything is read. The buffers
// have to hold the largest message, 64 KiB, or a blocking send would wait for a reader that never
// comes.
constexpr int kBufferBytes = 1 << 20;  // room for a whole message in flight

struct HostPair {
    int client = -1, server = -1;
};

struct QvtPair {
    SOCKET client = INVALID_SOCKET, server = INVALID_SOCKET;
};

// Both pairs are filled by main before the benchmarks run and closed by it afterwards; the
// benchmarks only use them.
HostPair g_host;
QvtPair g_qvt;

// Binding with port 0 lets the kernel choose a free port, and getsockname writes it back into the
// address that connect then uses.
bool MakeHostPair(HostPair* p) {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::listen(l, 1) != 0) {
        return false;
    }
    p->client = ::socket(AF_INET, SOCK_STREAM, 0);
    // The sizes are set before connecting, and on the listener too, because the accepted socket
    // takes its buffer sizes from there.
    for (int fd : {p->client, l}) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBufferBytes, sizeof kBufferBytes);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBufferBytes, sizeof kBufferBytes);
    }
    // This can run in one thread: the kernel completes the handshake from the listen backlog, so
    // connect returns before accept is called.
    if (::connect(p->client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    p->server = ::accept(l, nullptr, nullptr);
    ::close(l);
    return p->server >= 0;
}

// Takes the same steps as MakeHostPair, in the same order and with the same buffer sizes, through
// the library. A change to one belongs in the other, or the ratio would compare different
// connections.
bool MakeQvtPair(QvtPair* p) {
    SOCKET l = QVT_socket(WS_AF_INET, WS_SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = WS_AF_INET;
    a.sin_addr.s_addr = QVT_htonl(WS_INADDR_LOOPBACK);
    int len = sizeof a;
    if (QVT_bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        QVT_getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0 || QVT_listen(l, 1) != 0) {
        return false;
    }
    p->client = QVT_socket(WS_AF_INET, WS_SOCK_STREAM, 0);
    for (SOCKET s : {p->client, l}) {
        const char* v = reinterpret_cast<const char*>(&kBufferBytes);
        QVT_setsockopt(s, WS_SOL_SOCKET, WS_SO_SNDBUF, v, sizeof kBufferBytes);
        QVT_setsockopt(s, WS_SOL_SOCKET, WS_SO_RCVBUF, v, sizeof kBufferBytes);
    }
    if (QVT_connect(p->client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    p->server = QVT_accept(l, nullptr, nullptr);
    QVT_closesocket(l);
    return p->server != INVALID_SOCKET;
}

void BM_HostSendRecv(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<char> out(static_cast<size_t>(n), 'q'), in(static_cast<size_t>(n));
    for (auto _ : state) {
        // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that
        // would end the process. A short send counts as a failure too.
        if (::send(g_host.client, out.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
            state.SkipWithError("send");
            break;
        }
        int got = 0;
        // TCP keeps no message boundaries, so 65536 bytes may arrive in several pieces; each is
        // appended at the offset reached so far.
        while (got < n) {
            ssize_t r = ::recv(g_host.server, in.data() + got, static_cast<size_t>(n - got), 0);
            if (r <= 0) break;
            got += static_cast<int>(r);
        }
        // The break above leaves only the inner loop, so an early close or error is caught here by
        // the missing bytes.
        if (got != n) {
            state.SkipWithError("recv");
            break;
        }
    }
    // The product is formed in 64 bits: 40,000 iterations of 65536 bytes already exceed the range
    // of a 32-bit int.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

// Mirrors BM_HostSendRecv step for step, so that the difference between the two times is the cost
// of the wrappers.
void BM_QvtSendRecv(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<char> out(static_cast<size_t>(n), 'q'), in(static_cast<size_t>(n));
    for (auto _ : state) {
        if (QVT_send(g_qvt.client, out.data(), n, 0) != n) {
            state.SkipWithError("QVT_send");
            break;
        }
        int got = 0;
        while (got < n) {
            int r = QVT_recv(g_qvt.server, in.data() + got, n - got, 0);
            if (r <= 0) break;
            got += r;
        }
        if (got != n) {
            state.SkipWithError("QVT_recv");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

// Used as the "min" statistic over the repetitions. The empty case is handled apart because
// min_element would return the end iterator, which must not be dereferenced.
double Fastest(const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

// Many short repetitions, interleaved at random so that drifts of a busy
// machine touch both sides alike. The fastest repetition is the least
// disturbed one.
BENCHMARK(BM_HostSendRecv)
    ->Arg(64)
    ->Arg(64 * 1024)
    ->Repetitions(15)
    ->ComputeStatistics("min", Fastest)
    ->ReportAggregatesOnly(true);
// Arguments and repetitions match those of BM_HostSendRecv, since main pairs the two by argument
// and statistic.
BENCHMARK(BM_QvtSendRecv)
    ->Arg(64)
    ->Arg(64 * 1024)
    ->Repetitions(15)
    ->ComputeStatistics("min", Fastest)
    ->ReportAggregatesOnly(true);

// Keeps the median and the fastest time of every benchmark for the summary.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    // Keys look like "BM_QvtSendRecv/64:median". They are built from the function name and
    // arguments alone, because the full run name also carries the repetition setting. Times are
    // kept in the run's unit, which is nanoseconds as long as no Unit is set at registration.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.aggregate_name == "median" || r.aggregate_name == "min") {
                std::string key = r.run_name.function_name + "/" + r.run_name.args;
                times_[key + ":" + r.aggregate_name] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double Time(const std::string& name, const char* stat) const {
        auto it = times_.find(name + ":" + stat);
        return it == times_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    if (!qvt::bench::InitializeInterleaved(argc, argv)) return 1;
    // The raw start-up: the socket service without the settings store.
    if (_QVT_startup() != 0 || !MakeHostPair(&g_host) || !MakeQvtPair(&g_qvt)) {
        std::fprintf(stderr, "cannot set up the loopback pairs\n");
        return 1;
    }
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    struct Target {
        const char* arg;
        const char* label;
        double limit;
    };
    // The first member is the argument as it appears in the key, so "65536" must match 64 * 1024.
    // The limit is only printed: 1300 ns against 1000 ns shows 1.300 beside its target, and the
    // exit status does not depend on it.
    for (const Target& t : {Target{"64", "64 B", 1.3}, Target{"65536", "64 KiB", 1.05}}) {
        for (const char* stat : {"median", "min"}) {
            double host = reporter.Time(std::string("BM_HostSendRecv/") + t.arg, stat);
            double qvt = reporter.Time(std::string("BM_QvtSendRecv/") + t.arg, stat);
            // A zero means the figure was not recorded; skipping it also avoids a division by
            // zero.
            if (host <= 0 || qvt <= 0) continue;
            std::printf("ratio %-6s (%-6s) QVT %.0f ns / host %.0f ns = %.3f (target %.2f)\n",
                        t.label, stat, qvt, host, qvt / host, t.limit);
        }
    }
    ::close(g_host.client);
    ::close(g_host.server);
    // The library's sockets are closed while it is still started; _QVT_cleanup comes last.
    QVT_closesocket(g_qvt.client);
    QVT_closesocket(g_qvt.server);
    benchmark::Shutdown();
    _QVT_cleanup();
    return 0;
}
