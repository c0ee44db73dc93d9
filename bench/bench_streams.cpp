// Socket streams beside the C library's stdio over the same kind of
// connection: loopback TCP, the peer a thread at the other end, the stdio
// side fdopen()ed with a buffer of the same size. Prints the ratios at the end.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qvt.h"

namespace {

// Times block, single-byte, line and formatted transfers through QVTS_ streams and through stdio,
// each over a loopback TCP connection of its own. A benchmark opens its connection before the
// timing loop; each iteration starts a peer thread that moves exactly as many bytes as the timed
// side, then joins it, so the next iteration starts with an empty connection. If the two byte
// counts differ, one end can wait for good. RatioReporter keeps the lowest time per benchmark and
// buffer size and prints each pair as a ratio after the last run.
constexpr uint32_t kBufferSize = 65536;
constexpr uint32_t kLargeBufferSize = 1u << 20;
// Must stay a multiple of kBlock: the bulk loops move whole blocks until they reach this total
// (67,108,864 / 4,096 = 16,384 blocks), while the peer counts to the exact byte.
constexpr std::size_t kBulkBytes = 64u << 20;
constexpr std::size_t kBlock = 4096;
constexpr std::size_t kCharBytes = 16u << 20;
constexpr std::size_t kLines = 1000000;
constexpr std::size_t kLineLength = 80;
constexpr std::size_t kPrintfLines = 1000000;

void Die(const char* what) {
    std::perror(what);
    std::abort();
}

void StartLibrary() {
    // The lambda runs on the first call, and later connections find the library already started.
    // The variable is set before QVT_startup so that it is in place while the library starts.
    static bool started = [] {
        ::setenv("QVT_SETTINGS_FILE", "/nonexistent/qvt-bench-settings.conf", 1);
        if (QVT_startup() != 0) Die("QVT_startup");
        return true;
    }();
    (void)started;
}

// A listener on 127.0.0.1, port chosen by the system.
int Listen(sockaddr_in* addr) {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    if (l < 0) Die("socket");
    // Zeroing leaves sin_port at 0, which asks the system for a free port. getsockname below
    // writes the chosen port back into *addr, where the caller's connect needs it.
    std::memset(addr, 0, sizeof(*addr));
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(*addr);
    if (::bind(l, reinterpret_cast<sockaddr*>(addr), sizeof(*addr)) != 0 || ::listen(l, 1) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(addr), &len) != 0)
        Die("listen");
    return l;
}

// The peer end is a plain descriptor in both cases, so both sides face the
// same peer code.
struct StdioConnection {
    int peer = -1;
    std::FILE* file = nullptr;
    // stdio uses this storage directly after setvbuf, so it must outlive the FILE. It does:
    // members are destroyed after the destructor body, which has closed the file by then.
    std::vector<char> buffer;
    explicit StdioConnection(uint32_t size) : buffer(size) {
        sockaddr_in addr;
        int l = Listen(&addr);
        int local = ::socket(AF_INET, SOCK_STREAM, 0);
        // One thread can play both ends here: the kernel completes the handshake into the listen
        // queue, so connect returns before accept has been called.
        if (::connect(local, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) Die("connect");
        peer = ::accept(l, nullptr, nullptr);
        ::close(l);
        // fdopen takes over the descriptor, and fclose will close it. "r+" allows both directions,
        // but each benchmark uses just one, so no flush or seek is needed between a write and a
        // read.
        file = ::fdopen(local, "r+");
        if (!file || std::setvbuf(file, buffer.data(), _IOFBF, size) != 0) Die("fdopen");
    }
    ~StdioConnection() {
        std::fclose(file);
        ::close(peer);
    }
};

struct StreamConnection {
    int peer = -1;
    SOCKET local = INVALID_SOCKET;
    StreamChannel* channel = nullptr;
    SocketStream* in = nullptr;
    SocketStream* out = nullptr;
    explicit StreamConnection(uint32_t size) {
        StartLibrary();
        sockaddr_in addr;
        int l = Listen(&addr);
        local = QVT_socket(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP);
        if (local == INVALID_SOCKET ||
            QVT_connect(local, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            Die("QVT_connect");
        peer = ::accept(l, nullptr, nullptr);
        ::close(l);
        if (QVTS_Open(local, size, size, &channel, &in, &out, nullptr) != 0) Die("QVTS_Open");
    }
    ~StreamConnection() {
        // Finished before the socket is closed, so that the channel does not work on a descriptor
        // that is gone.
        QVTS_Finish(&channel);
        QVT_closesocket(local);
        ::close(peer);
    }
};

// Peer threads: drain n bytes, or send n bytes of a pattern.
std::thread Drain(int fd, std::size_t n) {
    // fd and n are captured by value because the thread runs on after this function has returned.
    // The caller must join it: destroying a joinable std::thread terminates the program.
    return std::thread([fd, n] {
        std::vector<char> buf(1 << 18);
        std::size_t got = 0;
        // A TCP read returns whatever has arrived, so the loop adds up partial reads. End of
        // stream (0) before n bytes is a failure like an error.
        while (got < n) {
            ssize_t r = ::read(fd, buf.data(), buf.size());
            if (r <= 0) Die("peer read");
            got += static_cast<std::size_t>(r);
        }
    });
}

// pattern is captured as a pointer and not copied, so the string must outlive the thread; callers
// pass the function-local statics of Bytes() and Lines(), which live until the program ends.
std::thread Source(int fd, const std::string* pattern, std::size_t n) {
    return std::thread([fd, pattern, n] {
        std::size_t sent = 0;
        while (sent < n) {
            // The last chunk may be shorter. For the fgets runs 80,000,000 / 256,000 gives 312
            // full chunks and one of 128,000 bytes, which is 1,600 whole lines, so the text still
            // ends on a line feed.
            std::size_t chunk = std::min(pattern->size(), n - sent);
            ssize_t r = ::write(fd, pattern->data(), chunk);
            if (r <= 0) Die("peer write");
            sent += static_cast<std::size_t>(r);
        }
    });
}

const std::string& Bytes() {
    static const std::string s = [] {
        std::string t(1 << 18, '\0');
        for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<char>('a' + i % 26);
        return t;
    }();
    return s;
}

// 80-byte lines (79 characters and a line feed), a whole number per chunk.
const std::string& Lines() {
    static const std::string s = [] {
        std::string t;
        for (int i = 0; i < 3200; ++i) {
            std::string line(kLineLength - 1, static_cast<char>('A' + i % 26));
            t += line;
            t += '\n';
        }
        return t;
    }();
    return s;
}

// ---- bulk blocks --------------------------------------------------------

void BM_Write_Stdio(benchmark::State& state) {
    // Opened outside the loop, so connection set-up is not timed. range(0) is the buffer size
    // given through Arg.
    StdioConnection c(static_cast<uint32_t>(state.range(0)));
    std::vector<char> block(kBlock, 'w');
    for (auto _ : state) {
        // Started and joined inside the timed loop, so the time runs until the peer has received
        // the last byte, not just until the data is in a buffer.
        std::thread peer = Drain(c.peer, kBulkBytes);
        for (std::size_t done = 0; done < kBulkBytes; done += kBlock)
            if (std::fwrite(block.data(), 1, kBlock, c.file) != kBlock) Die("fwrite");
        // Must come before the join: bytes still in the stdio buffer would never reach the peer,
        // which reads until it has kBulkBytes, and join would wait for good.
        std::fflush(c.file);
        peer.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBytes));
}

void BM_Write_Qvts(benchmark::State& state) {
    StreamConnection c(static_cast<uint32_t>(state.range(0)));
    std::vector<char> block(kBlock, 'w');
    for (auto _ : state) {
        std::thread peer = Drain(c.peer, kBulkBytes);
        for (std::size_t done = 0; done < kBulkBytes; done += kBlock)
            if (QVTS_fwrite(block.data(), 1, kBlock, c.out) != kBlock) Die("QVTS_fwrite");
        QVTS_fflush(c.out);
        peer.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBytes));
}

void BM_Read_Stdio(benchmark::State& state) {
    StdioConnection c(static_cast<uint32_t>(state.range(0)));
    std::vector<char> block(kBlock);
    for (auto _ : state) {
        std::thread peer = Source(c.peer, &Bytes(), kBulkBytes);
        // fread goes on until a whole block is there or the stream ends, so a short count is a
        // failure. The loop takes exactly what Source sends, which leaves nothing buffered for the
        // next iteration.
        for (std::size_t done = 0; done < kBulkBytes; done += kBlock)
            if (std::fread(block.data(), 1, kBlock, c.file) != kBlock) Die("fread");
        peer.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBytes));
}

void BM_Read_Qvts(benchmark::State& state) {
    StreamConnection c(static_cast<uint32_t>(state.range(0)));
    std::vector<char> block(kBlock);
    for (auto _ : state) {
        std::thread peer = Source(c.peer, &Bytes(), kBulkBytes);
        for (std::size_t done = 0; done < kBulkBytes; done += kBlock)
            if (QVTS_fread(block.data(), 1, kBlock, c.in) != kBlock) Die("QVTS_fread");
        peer.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBytes));
}

// ---- single bytes -------------------------------------------------------

void BM_Putc_Stdio(benchmark::State& state) {
    StdioConnection c(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        std::thread peer = Drain(c.peer, kCharBytes);
        for (std::size_t i = 0; i < kCharBytes; ++i)
            if (std::fputc(static_cast<int>('a' + (i & 15)), c.file) == EOF) Die("fputc");
        std::fflush(c.file);
        peer.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCharBytes));
}

void BM_Putc_Qvts(benchmark::State& state) {
    StreamConnection c(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        std::thread peer = Drain(c.peer, kCharBytes);
        for (std::size_t i = 0; i < kCharBytes; ++i)
            if (QVTS_fputc(static_cast<int>('a' + (i & 15)), c.out) < 0) Die("QVTS_fputc");
        QVTS_fflush(c.out);
        peer.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCharBytes));
}

void BM_Getc_Stdio(benchmark::State& state) {
    StdioConnection c(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        std::thread peer = Source(c.peer, &Bytes(), kCharBytes);
        unsigned sum = 0;
        for (std::size_t i = 0; i < kCharBytes; ++i)
            sum += static_cast<unsigned>(std::getc(c.file));
        // Makes the sum count as used, so the compiler cannot drop it.
        benchmark::DoNotOptimize(sum);
        peer.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCharBytes));
}

void BM_Getc_Qvts(benchmark::State& state) {
    StreamConnection c(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        std::thread peer = Source(c.peer, &Bytes(), kCharBytes);
        unsigned sum = 0;
        for (std::size_t i = 0; i < kCharBytes; ++i) sum += static_cast<unsigned>(QVTS_getc(c.in));
        benchmark::DoNotOptimize(sum);
        peer.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCharBytes));
}

// ---- lines --------------------------------------------------------------

void BM_Fgets_Stdio(benchmark::State& state) {
    StdioConnection c(static_cast<uint32_t>(state.range(0)));
    // Room for the 80 characters and the terminating null, so one call returns one whole line and
    // kLines calls use up exactly what Source sends.
    char line[256];
    for (auto _ : state) {
        std::thread peer = Source(c.peer, &Lines(), kLines * kLineLength);
        for (std::size_t i = 0; i < kLines; ++i)
            if (!std::fgets(line, sizeof(line), c.file)) Die("fgets");
        peer.join();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLines));
}

void BM_Fgets_Qvts(benchmark::State& state) {
    StreamConnection c(static_cast<uint32_t>(state.range(0)));
    char line[256];
    for (auto _ : state) {
        std::thread peer = Source(c.peer, &Lines(), kLines * kLineLength);
        for (std::size_t i = 0; i < kLines; ++i)
            if (!QVTS_fgets(line, sizeof(line), c.in)) Die("QVTS_fgets");
        peer.join();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLines));
}

// ---- formatted report lines ---------------------------------------------

// "key=<i> <i in hex> <i/4>\n": the same text on both sides.
std::size_t ReportBytes() {
    // The peer must know the exact total, and lines differ in length: i = 0 gives 20 bytes ("key=0
    // 00000000 0.00" and the line feed), i = 999,999 gives 30. The returned lengths are added up
    // once. The format must stay identical to the one in both fprintf benchmarks.
    static const std::size_t n = [] {
        std::size_t total = 0;
        char buf[128];
        for (std::size_t i = 0; i < kPrintfLines; ++i)
            total += static_cast<std::size_t>(std::snprintf(buf, sizeof(buf), "%s=%d %08x %.2f\n",
                                                            "key", static_cast<int>(i),
                                                            static_cast<unsigned>(i), i * 0.25));
        return total;
    }();
    return n;
}

void BM_Fprintf_Stdio(benchmark::State& state) {
    StdioConnection c(static_cast<uint32_t>(state.range(0)));
    std::size_t bytes = ReportBytes();
    for (auto _ : state) {
        std::thread peer = Drain(c.peer, bytes);
        for (std::size_t i = 0; i < kPrintfLines; ++i)
            std::fprintf(c.file, "%s=%d %08x %.2f\n", "key", static_cast<int>(i),
                         static_cast<unsigned>(i), i * 0.25);
        std::fflush(c.file);
        peer.join();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPrintfLines));
}

void BM_Fprintf_Qvts(benchmark::State& state) {
    StreamConnection c(static_cast<uint32_t>(state.range(0)));
    std::size_t bytes = ReportBytes();
    for (auto _ : state) {
        std::thread peer = Drain(c.peer, bytes);
        for (std::size_t i = 0; i < kPrintfLines; ++i)
            QVTS_fprintf(c.out, "%s=%d %08x %.2f\n", "key", static_cast<int>(i),
                         static_cast<unsigned>(i), i * 0.25);
        QVTS_fflush(c.out);
        peer.join();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPrintfLines));
}

// Wall time is used because much of the work is done by the peer thread or spent waiting, which
// the main thread's CPU time would miss. RatioReporter picks out the "min" statistic by name. The
// expansion ends without a semicolon, so a call can chain further settings.
#define STREAM_BENCH(name)                                            \
    BENCHMARK(name)                                                   \
        ->Arg(kBufferSize)                                            \
        ->Unit(benchmark::kMillisecond)                               \
        ->UseRealTime()                                               \
        ->MinTime(0.3)                                                \
        ->ComputeStatistics("min", [](const std::vector<double>& v) { \
            return *std::min_element(v.begin(), v.end());             \
        })

STREAM_BENCH(BM_Write_Stdio)->Arg(kLargeBufferSize);
STREAM_BENCH(BM_Write_Qvts)->Arg(kLargeBufferSize);
STREAM_BENCH(BM_Read_Stdio)->Arg(kLargeBufferSize);
STREAM_BENCH(BM_Read_Qvts)->Arg(kLargeBufferSize);
STREAM_BENCH(BM_Putc_Stdio);
STREAM_BENCH(BM_Putc_Qvts);
STREAM_BENCH(BM_Getc_Stdio);
STREAM_BENCH(BM_Getc_Qvts);
STREAM_BENCH(BM_Fgets_Stdio);
STREAM_BENCH(BM_Fgets_Qvts);
STREAM_BENCH(BM_Fprintf_Stdio);
STREAM_BENCH(BM_Fprintf_Qvts);

// Keeps each run's time per iteration so the ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // The best of the repetitions: the machine is shared, and noise only
        // ever adds time.
        for (const Run& r : runs) {
            bool best = r.run_type == Run::RT_Aggregate && r.aggregate_name == "min";
            // Mean, median and deviation are left out: a standard deviation is usually far below
            // any real time and would win as the minimum. Failed runs have no usable time.
            if ((r.run_type != Run::RT_Iteration && !best) || r.error_occurred) continue;
            // "BM_x/<buffer size>/..." keyed by its first two parts.
            const std::string full = r.benchmark_name();
            // The inner find gives the first slash, the outer one the second:
            // "BM_Write_Stdio/65536/min_time:.../real_time_min" becomes "BM_Write_Stdio/65536".
            // With no second slash find returns npos and the full name stays.
            std::string name = full.substr(0, full.find('/', full.find('/') + 1));
            auto [it, fresh] = times_.emplace(name, r.GetAdjustedRealTime());
            if (!fresh && r.GetAdjustedRealTime() < it->second)
                it->second = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf(
            "\nSocket streams against stdio (same loopback TCP, same buffer size, best of "
            "the repetitions):\n");
        Ratio("fwrite 64 MiB in 4 KiB blocks", "BM_Write", kBufferSize, true);
        Ratio("fwrite 64 MiB in 4 KiB blocks", "BM_Write", kLargeBufferSize, true);
        Ratio("fread 64 MiB in 4 KiB blocks", "BM_Read", kBufferSize, true);
        Ratio("fread 64 MiB in 4 KiB blocks", "BM_Read", kLargeBufferSize, true);
        Ratio("fputc 16 MiB", "BM_Putc", kBufferSize, true);
        Ratio("getc 16 MiB", "BM_Getc", kBufferSize, true);
        Ratio("fgets 1M 80-byte lines", "BM_Fgets", kBufferSize, true);
        Ratio("fprintf 1M report lines", "BM_Fprintf", kBufferSize, false);
    }

private:
    // Looks up both sides of a pair by the key ReportRuns stored: base "BM_Write" and size 65536
    // give "BM_Write_Stdio/65536" and "BM_Write_Qvts/65536".
    void Ratio(const char* what, const std::string& base, uint32_t size, bool throughput) {
        // Built with snprintf: GCC 12 at -O3 warns falsely on string concatenation here.
        char stdioName[96], qvtsName[96];
        std::snprintf(stdioName, sizeof stdioName, "%s_Stdio/%u", base.c_str(), size);
        std::snprintf(qvtsName, sizeof qvtsName, "%s_Qvts/%u", base.c_str(), size);
        auto s = times_.find(stdioName);
        auto q = times_.find(qvtsName);
        if (s == times_.end() || q == times_.end()) return;
        // Both sides do the same work, so throughput is the inverse of time. With 20 ms for stdio
        // and 16 ms for the streams, throughput is 20 / 16 = 1.25x (higher is better) and time 16
        // / 20 = 0.80x (lower is better).
        if (throughput)
            std::printf("  %-30s %7u-byte buffers: throughput %.2fx stdio (target >= 1.0x)\n", what,
                        size, s->second / q->second);
        else
            std::printf("  %-30s %7u-byte buffers: time %.2fx stdio (target <= 1.5x)\n", what, size,
                        q->second / s->second);
    }
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    // Repeated and interleaved unless the command line says otherwise, so
    // both sides see the same load.
    std::vector<char*> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=9";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string report = "--benchmark_report_aggregates_only=true";
    bool given = false;
    // Compares the 23 characters of the flag name, so any value after it matches. One such flag
    // switches off all three defaults, interleaving and aggregate-only output included.
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0) given = true;
    if (!given) {
        args.push_back(reps.data());
        args.push_back(interleave.data());
        args.push_back(report.data());
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    QVT_cleanup();
    return 0;
}
