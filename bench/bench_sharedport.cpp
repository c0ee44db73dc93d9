// The shared UDP port beside one plain UDP socket receiving the same stream
// directly: delivered datagrams per second for 1, 2, 4, 8 and 16 members,
// the latency a forwarded datagram adds, and a paced stream of 20,000
// datagrams of 512 bytes per second to 4 members with the losses counted.
// Loopback only.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "interleaved.h"
#include "qvt.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPayload = 512;
// With the 100 iterations set at registration, one repetition sends 100,000 datagrams.
constexpr int kBatch = 1000;
constexpr int kWindow = 64;  // in flight: well inside the shared socket's buffer
constexpr int kReceiveBuffer = 4 << 20;

struct Library {
    Library() {
        ::setenv("QVT_SETTINGS_FILE", "/nonexistent/qvt-bench-settings.conf", 1);
        if (QVT_startup() != 0) std::abort();
    }
    ~Library() { QVT_cleanup(); }
};

// The static is built on the first call, so the library starts once however many Setups are made,
// and is cleaned up at process exit.
void Started() { static Library lib; }

// Steady-clock nanoseconds, used by both the sending side and the reader threads, so their stamps
// can be subtracted. Only differences mean anything.
int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Binding to port 0 makes the kernel pick a free port; the socket is closed again so that the
// members can bind that port.
uint16_t FreeSharedPort() {
    for (int i = 0; i < 200; ++i) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        uint16_t p = ntohs(a.sin_port);
        // The port plus 10000 must still be a valid port number, so 55535 is the highest accepted:
        // 40000 passes, while 60000 leads to another try.
        if (p > 1024 && p + 10000 <= 65535) return p;
    }
    std::abort();
}

// The stream's source: a plain socket of the host.
struct Sender {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    char payload[kPayload] = {};
    explicit Sender(uint16_t port) {
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~Sender() { ::close(fd); }
    // The sequence number fills the first four payload bytes. The result of sendto is not checked,
    // so a datagram that was not sent shows up as a loss in the callers' counts.
    void send(uint32_t seq) {
        std::memcpy(payload, &seq, 4);
        ::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
};

// One receiving socket (a member's data socket or the plain peer) with a
// reader thread that counts what arrives and stamps when the last did.
struct Receiver {
    SOCKET socket = INVALID_SOCKET;
    // Null marks the plain peer. It decides which receive call the reader uses and whether finish
    // has a binding to undo.
    SharedPortContext* context = nullptr;
    // The reader adds with release order and minCount loads with acquire, so whoever sees a count
    // also sees the lastArrival stored before it. Latency depends on this.
    std::atomic<int64_t> count{0};
    std::atomic<int64_t> lastArrival{0};
    std::atomic<bool> stop{false};
    std::thread reader;

    void open() {
        socket = QVT_socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
        int size = kReceiveBuffer;
        QVT_setsockopt(socket, WS_SOL_SOCKET, WS_SO_RCVBUF, reinterpret_cast<char*>(&size),
                       sizeof size);
    }
    // Leaves the port at 0 for the system to choose and returns the choice in host order, as
    // Sender expects.
    uint16_t bindPlain() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QVT_bind(socket, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int len = sizeof a;
        QVT_getsockname(socket, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    void start() {
        // The socket must be non-blocking: the reader drains it until a receive returns a negative
        // value, and a blocking receive would hang there and never look at stop.
        uint32_t on = 1;
        QVT_ioctlsocket(socket, WS_FIONBIO, &on);
        reader = std::thread([this] {
            char buf[4096];
            while (!stop.load(std::memory_order_relaxed)) {
                WS_fd_set set;
                QVT_FD_ZERO(&set);
                QVT_FD_SET(socket, &set);
                // The 20,000 microseconds bound how long an idle reader waits before it checks
                // stop again, so finish returns within about 20 ms.
                WS_timeval tv{0, 20000};
                if (QVT_select(0, &set, nullptr, nullptr, &tv) <= 0) continue;
                for (;;) {
                    int n = context ? QVT_RecvSharedPort(context, buf, sizeof buf, 0)
                                    : QVT_recv(socket, buf, sizeof buf, 0);
                    if (n < 0) break;
                    // The stamp is stored before the count is raised; the other way round, Latency
                    // could see the new count with the previous datagram's time.
                    lastArrival.store(Now(), std::memory_order_relaxed);
                    count.fetch_add(1, std::memory_order_release);
                }
            }
        });
    }
    void finish() {
        // The reader is joined first because it uses both context and socket. Then the binding is
        // undone, and the socket is closed last.
        stop = true;
        if (reader.joinable()) reader.join();
        if (context) QVT_UnbindFromSharedPort(context);
        if (socket != INVALID_SOCKET) QVT_closesocket(socket);
    }
};

// n members on one shared port, bound in parallel so that the members'
// 500 ms pauses overlap; or, with n == 0, one plain socket.
struct Setup {
    uint16_t port = 0;
    std::vector<std::unique_ptr<Receiver>> receivers;

    explicit Setup(int members) {
        Started();
        if (members == 0) {
            receivers.push_back(std::make_unique<Receiver>());
            receivers[0]->open();
            port = receivers[0]->bindPlain();
            receivers[0]->start();
            return;
        }
        port = FreeSharedPort();
        std::vector<std::thread> binders;
        // All receivers are created before the first binder thread starts. The threads hold
        // references to the vector's elements, which a later push_back could move.
        for (int i = 0; i < members; ++i) receivers.push_back(std::make_unique<Receiver>());
        for (auto& r : receivers) {
            binders.emplace_back([&r, this] {
                r->open();
                if (QVT_BindToSharedPort(r->socket, port, nullptr, &r->context) != 0) std::abort();
            });
        }
        // Joining here ensures that each context is written before its reader starts and tests it.
        for (auto& t : binders) t.join();
        for (auto& r : receivers) r->start();
        // Every registration has landed once each member has seen a datagram.
        Sender s(port);
        // Sends one datagram every 10 ms until the slowest member has counted one, for at most 200
        // rounds or about 2 s.
        for (int i = 0; i < 200 && minCount() == 0; ++i) {
            s.send(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Gives warm-up datagrams still on their way time to be counted before the reset, so that
        // they do not add to the measured counts.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reset();
    }
    ~Setup() {
        for (auto& r : receivers) r->finish();
    }
    // The slowest receiver's count: 70, 64 and 69 give 64. With no receivers it would be
    // INT64_MAX, but the constructor adds one even for members == 0.
    int64_t minCount() const {
        int64_t m = INT64_MAX;
        for (auto& r : receivers) m = std::min(m, r->count.load(std::memory_order_acquire));
        return m;
    }
    // Clears the counts only; lastArrival keeps its old value. A datagram still in flight would be
    // counted after the reset.
    void reset() {
        for (auto& r : receivers) r->count = 0;
    }
};

// Sends kBatch datagrams per iteration keeping at most kWindow in flight to
// the slowest receiver; a stalled window (a loss) moves on after 20 ms.
void Throughput(benchmark::State& state, int members) {
    Setup setup(members);
    Sender sender(setup.port);
    int64_t sent = 0, stalls = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            int64_t waitStart = 0;
            // With 164 sent and 100 at the slowest member, 64 are in flight and the sender waits
            // until that member reaches 101.
            while (sent - setup.minCount() >= kWindow) {
                const int64_t now = Now();
                if (waitStart == 0) waitStart = now;
                // The limit is 20 ms in nanoseconds. Without it a lost datagram could hold the
                // loop forever, as the missing count never arrives.
                if (now - waitStart > 20'000'000) {
                    ++stalls;
                    break;
                }
            }
            sender.send(static_cast<uint32_t>(sent++));
        }
    }
    // The last window may still be in flight after the timed loop, so it gets up to 500 ms before
    // the remainder counts as lost.
    const auto deadline = Clock::now() + std::chrono::milliseconds(500);
    while (setup.minCount() < sent && Clock::now() < deadline) std::this_thread::yield();
    // Counts what the slowest member received, not what was sent, so the rate is one of delivered
    // datagrams.
    state.SetItemsProcessed(setup.minCount());
    state.counters["lost_to_slowest"] = static_cast<double>(sent - setup.minCount());
    state.counters["stalls"] = static_cast<double>(stalls);
    state.counters["members"] = members;
}

void BM_DirectSocket(benchmark::State& state) { Throughput(state, 0); }
void BM_SharedPort(benchmark::State& state) { Throughput(state, static_cast<int>(state.range(0))); }

// One datagram in flight at a time: from the send to the receipt.
void Latency(benchmark::State& state, int members) {
    Setup setup(members);
    Sender sender(setup.port);
    std::vector<int64_t> samples;
    int64_t expect = 0;
    for (auto _ : state) {
        const int64_t start = Now();
        sender.send(static_cast<uint32_t>(expect));
        ++expect;
        // Spins without sleeping, so that the next send is not delayed by a wake-up; after 100 ms
        // the datagram is taken as lost.
        while (setup.minCount() < expect && Now() - start < 100'000'000) {
        }
        if (setup.minCount() < expect) {
            setup.reset();  // lost: start counting afresh
            expect = 0;
            continue;
        }
        // A sample ends when the last member has the datagram: arrivals 30, 42 and 35 us after the
        // send give 42 us. The stamps come from the reader threads, so the polling delay of this
        // loop is not included.
        int64_t last = 0;
        for (auto& r : setup.receivers)
            last = std::max(last, r->lastArrival.load(std::memory_order_relaxed));
        samples.push_back(last - start);
    }
    std::sort(samples.begin(), samples.end());
    // For 5000 samples the median is index 2500 and the 99th percentile index 4950. Dividing by
    // 1000 turns nanoseconds into microseconds.
    if (!samples.empty()) {
        state.counters["median_us"] = samples[samples.size() / 2] / 1000.0;
        state.counters["p99_us"] = samples[samples.size() * 99 / 100] / 1000.0;
    }
}

void BM_LatencyDirect(benchmark::State& state) { Latency(state, 0); }
void BM_LatencyShared(benchmark::State& state) { Latency(state, static_cast<int>(state.range(0))); }

// 20,000 datagrams per second of 512 bytes for two seconds, paced by the clock.
void BM_Paced20kPerSecond(benchmark::State& state) {
    const int members = static_cast<int>(state.range(0));
    Setup setup(members);
    Sender sender(setup.port);
    constexpr int kCount = 40000;
    // One second divided by 20,000 is 50,000 ns; 40,000 such gaps make the two seconds.
    constexpr int64_t kGap = 50'000;  // ns
    int64_t lostWorst = 0;
    for (auto _ : state) {
        setup.reset();
        const int64_t start = Now();
        for (int i = 0; i < kCount; ++i) {
            // Each due time is counted from the start and not from the previous send, so a late
            // datagram does not shift the rest: number 20,000 is due at exactly 1 s.
            while (Now() - start < i * kGap) {
            }
            sender.send(static_cast<uint32_t>(i));
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(500);
        while (setup.minCount() < kCount && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lostWorst = std::max<int64_t>(lostWorst, kCount - setup.minCount());
    }
    // Counts datagrams sent, unlike Throughput; losses appear only in lost_worst_member.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCount);
    state.counters["lost_worst_member"] = static_cast<double>(lostWorst);
}

}  // namespace

// Repeated and interleaved (see main), so that the ratios compare runs
// made under the same load of the machine; the medians are reported.
BENCHMARK(BM_DirectSocket)
    ->Iterations(100)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// The argument is the number of members. Iterations and repetitions equal those of
// BM_DirectSocket, so the ratio in main compares equal amounts of work.
BENCHMARK(BM_SharedPort)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Iterations(100)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// The fixed iteration count sets the number of samples and spares the trial runs that would
// otherwise build a new Setup each time.
BENCHMARK(BM_LatencyDirect)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LatencyShared)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(5000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
// One iteration is already a complete two-second stream.
BENCHMARK(BM_Paced20kPerSecond)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

namespace {

// Keeps each run's rate and losses for the summary.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // Keeps single runs, whose aggregate name is empty, and medians; the mean and the
            // deviation would otherwise overwrite the median under the same key.
            if (!r.aggregate_name.empty() && r.aggregate_name != "median") continue;
            // A benchmark without arguments gets a key ending in a slash, "BM_DirectSocket/",
            // which is how main asks for it.
            Figures& f = figures_[r.run_name.function_name + "/" + r.run_name.args];
            auto rate = r.counters.find("items_per_second");
            // This counter is the one the library derives from SetItemsProcessed.
            if (rate != r.counters.end()) f.rate = rate->second;
            for (const char* name : {"lost_to_slowest", "lost_worst_member"}) {
                auto lost = r.counters.find(name);
                if (lost != r.counters.end()) f.lost = lost->second;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    struct Figures {
        double rate = 0, lost = 0;
    };
    Figures get(const std::string& name) const {
        auto it = figures_.find(name);
        return it == figures_.end() ? Figures{} : it->second;
    }

private:
    std::map<std::string, Figures> figures_;
};

}  // namespace

int main(int argc, char** argv) {
    if (!qvt::bench::InitializeInterleaved(argc, argv)) return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double plain = reporter.get("BM_DirectSocket/").rate;
    for (const char* members : {"1", "2", "4", "8", "16"}) {
        const auto f = reporter.get(std::string("BM_SharedPort/") + members);
        // Without both rates there is no ratio. Otherwise 400,000/s against 500,000/s prints
        // 0.800.
        if (plain <= 0 || f.rate <= 0) continue;
        std::printf("ratio %2s member(s): %.0f/s against one plain socket's %.0f/s = %.3f%s\n",
                    members, f.rate, plain, f.rate / plain,
                    std::string(members) == "1" ? " (target 0.80)" : "");
    }
    for (const char* members : {"4", "8"}) {
        const auto f = reporter.get(std::string("BM_Paced20kPerSecond/") + members);
        // The rate tells whether the benchmark ran at all; a loss of zero alone could also mean
        // that nothing was recorded.
        if (f.rate > 0)
            std::printf(
                "paced 20,000/s of 512 bytes to %s members: %.0f lost at the worst member\n",
                members, f.lost);
    }
    benchmark::Shutdown();
    return 0;
}
