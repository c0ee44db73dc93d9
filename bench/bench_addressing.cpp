// Host cache retrievals and address filling, beside the host's getaddrinfo()
// for the same names.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "addressing/addressing.h"
#include "platform/seams.h"
#include "qvt.h"

namespace {

// Answers "hostN" with 10.(N>>16).(N>>8).N; nothing leaves the process.
class NumberedHosts : public qvt::seams::NameService {
public:
    // The cache hands over the name as asked, and the match on "host" is case-sensitive. strtoul
    // reads the digits after the prefix, so "host25000" gives n = 25000. A name without the prefix
    // is reported as not found.
    int byName(const char* name, struct hostent* out) override {
        if (std::strncmp(name, "host", 4) != 0) return WSAHOST_NOT_FOUND;
        unsigned n = static_cast<unsigned>(std::strtoul(name + 4, nullptr, 10));
        std::snprintf(canonical_, sizeof canonical_, "host%u.bench.example", n);
        // The low 24 bits of n become the last three octets, stored in network order: n = 25000 is
        // 0x61A8, hence 10.0.97.168. BM_CacheHitByAddress rebuilds the same value, so the two
        // formulas must stay in step.
        address_ = htonl(0x0A000000u | (n & 0xFFFFFFu));
        // The hostent gets pointers into this object's own members, so an answer holds only until
        // the next byName call overwrites them.
        addrList_[0] = reinterpret_cast<char*>(&address_);
        addrList_[1] = nullptr;
        aliases_[0] = nullptr;
        out->h_name = canonical_;
        out->h_aliases = aliases_;
        out->h_addrtype = WS_AF_INET;
        out->h_length = 4;
        out->h_addr_list = addrList_;
        return 0;
    }
    int byAddr(const char*, int, int, struct hostent*) override { return WSAHOST_NOT_FOUND; }

private:
    char canonical_[64] = {};
    uint32_t address_ = 0;
    char* addrList_[2] = {};
    char* aliases_[1] = {};
};

// FillCache and BM_CacheFill install this object just while they fill the cache, then pass nullptr
// to withdraw it.
NumberedHosts g_hosts;

struct Library {
    // The variable has to be in the environment before QVT_startup runs. A failed start aborts,
    // since no cache figure could be taken without the library.
    Library() {
        // No settings file: both settings take their defaults.
        ::setenv("QVT_SETTINGS_FILE", "/nonexistent/qvt-bench-settings.conf", 1);
        if (QVT_startup() != 0) std::abort();
    }
    ~Library() { QVT_cleanup(); }
};

// The function-local static starts the library on the first call and cleans it up at process exit.
// Runs filtered down to the getaddrinfo benchmarks never start it.
Library& Started() {
    static Library lib;
    return lib;
}

// The names carry the prefix that NumberedHosts::byName accepts; a count of 3 gives host0, host1
// and host2.
std::vector<std::string> HostNames(int count) {
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) names.push_back("host" + std::to_string(i));
    return names;
}

// Fills an empty cache with live entries for the names; false when one failed.
bool Fill(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        uint32_t a;
        // A null address together with a name asks for a lookup by name; BM_CacheHitByAddress does
        // the reverse. The address that comes back is not needed here.
        if (QVT_HostCacheRetrieval(nullptr, name.c_str(), nullptr, 0, &a) != 0) return false;
    }
    return true;
}

// Fills the cache with `count` live entries, host0 .. host(count-1).
void FillCache(int count) {
    // The order matters: the library runs first, old entries go, and only then does the numbered
    // service answer the misses. It is withdrawn before any timing. A partial fill aborts, because
    // the entry count in the benchmark's name would then be untrue.
    Started();
    qvt::HostCacheRelease();
    qvt::seams::setNameService(&g_hosts);
    if (!Fill(HostNames(count))) std::abort();
    qvt::seams::setNameService(nullptr);
}

// The buffer starts zeroed and gethostname is told one byte less than its size, so the text stays
// terminated even when the name is cut.
std::string OwnName() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

void BM_CacheHit(benchmark::State& state) {
    const int entries = static_cast<int>(state.range(0));
    FillCache(entries);
    // Picks the middle entry, "HOST5" for 10 entries. It was filled as "host5", so a hit depends
    // on the cache matching without regard to case.
    std::string name = "HOST" + std::to_string(entries / 2);
    for (auto _ : state) {
        uint32_t a = 0;
        int r = QVT_HostCacheRetrieval(nullptr, name.c_str(), nullptr, 0, &a);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(a);
    }
    // Leaves no entries behind for the next benchmark.
    qvt::HostCacheRelease();
}
BENCHMARK(BM_CacheHit)->Arg(10)->Arg(1000)->Arg(10000)->Arg(50000);

// A hit by the canonical name, the second text every entry is found by.
void BM_CacheHitByCanonicalName(benchmark::State& state) {
    const int entries = static_cast<int>(state.range(0));
    FillCache(entries);
    // With 50000 entries this is "host25000.BENCH.example", the canonical name byName built, apart
    // from its case.
    std::string name = "host" + std::to_string(entries / 2) + ".BENCH.example";
    for (auto _ : state) {
        uint32_t a = 0;
        int r = QVT_HostCacheRetrieval(nullptr, name.c_str(), nullptr, 0, &a);
        benchmark::DoNotOptimize(r);
    }
    qvt::HostCacheRelease();
}
BENCHMARK(BM_CacheHitByCanonicalName)->Arg(50000);

void BM_CacheHitByAddress(benchmark::State& state) {
    const int entries = static_cast<int>(state.range(0));
    FillCache(entries);
    const uint32_t address = htonl(0x0A000000u | static_cast<uint32_t>(entries / 2));
    for (auto _ : state) {
        uint32_t a = 0;
        int r = QVT_HostCacheRetrieval(&address, nullptr, nullptr, 0, &a);
        benchmark::DoNotOptimize(r);
    }
    qvt::HostCacheRelease();
}
BENCHMARK(BM_CacheHitByAddress)->Arg(1000)->Arg(50000);

// Time to fill an empty cache with `entries` names, each one a miss that
// asks the (in-process) name service once.
void BM_CacheFill(benchmark::State& state) {
    // The names are built once, before the loop, so making the strings is not part of the measured
    // fill.
    const std::vector<std::string> names = HostNames(static_cast<int>(state.range(0)));
    Started();
    qvt::seams::setNameService(&g_hosts);
    for (auto _ : state) {
        // Emptying the cache must stay outside the timing, yet it has to happen in every
        // iteration, or the second fill would measure hits instead of misses.
        state.PauseTiming();
        qvt::HostCacheRelease();
        state.ResumeTiming();
        if (!Fill(names)) state.SkipWithError("not filled");
    }
    qvt::seams::setNameService(nullptr);
    qvt::HostCacheRelease();
}
BENCHMARK(BM_CacheFill)->Arg(50000)->Unit(benchmark::kMillisecond);

void FillAddr(benchmark::State& state, const char* text) {
    // Ten entries, host0 to host9, so the "host5" of BM_FillAddr_CachedName is among them.
    FillCache(10);
    sockaddr addr;
    for (auto _ : state) {
        int r = QVT_FillAddr(text, WS_AF_INET, 9100, &addr);
        if (r != 0) state.SkipWithError("not filled");
        benchmark::DoNotOptimize(addr);
    }
    qvt::HostCacheRelease();
}
void BM_FillAddr_Dotted(benchmark::State& s) { FillAddr(s, "198.51.100.7"); }
void BM_FillAddr_CachedName(benchmark::State& s) { FillAddr(s, "host5"); }
void BM_FillAddr_Localhost(benchmark::State& s) { FillAddr(s, "localhost"); }
BENCHMARK(BM_FillAddr_Dotted);
BENCHMARK(BM_FillAddr_CachedName);
BENCHMARK(BM_FillAddr_Localhost);

// The peer: the host's resolver, IPv4 only, for the same kinds of names. The
// names are in /etc/hosts, so no query leaves the machine.
void Getaddrinfo(benchmark::State& state, const std::string& name, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = flags;
    for (auto _ : state) {
        addrinfo* res = nullptr;
        int r = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
        if (r != 0) {
            state.SkipWithError("getaddrinfo failed");
            // On failure res holds no list, so the loop must be left before res->ai_addr is read.
            break;
        }
        benchmark::DoNotOptimize(res->ai_addr);
        ::freeaddrinfo(res);
    }
}
// AI_NUMERICHOST limits the call to parsing the dotted text, with no name lookup.
void BM_getaddrinfo_Dotted(benchmark::State& s) { Getaddrinfo(s, "198.51.100.7", AI_NUMERICHOST); }
void BM_getaddrinfo_Localhost(benchmark::State& s) { Getaddrinfo(s, "localhost", 0); }
void BM_getaddrinfo_OwnName(benchmark::State& s) { Getaddrinfo(s, OwnName(), 0); }
BENCHMARK(BM_getaddrinfo_Dotted);
BENCHMARK(BM_getaddrinfo_Localhost);
BENCHMARK(BM_getaddrinfo_OwnName);

// Keeps each run's time in nanoseconds for the summary.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    // Colour is used only when standard output is a terminal; redirected output gets the plain
    // table.
    RecordingReporter() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}
    // The adjusted time is in the run's own unit, so it is scaled to nanoseconds: 150 ms is 150 *
    // 1e9 / 1e3 = 1.5e8. Without this the millisecond figure of BM_CacheFill could not share a map
    // with the others.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            times_[r.benchmark_name()] =
                r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
        ConsoleReporter::ReportRuns(runs);
    }
    // Zero stands for a benchmark that did not run, for instance one left out by a filter; main
    // prints no line for it.
    double Ns(const std::string& name) const {
        auto it = times_.find(name);
        return it == times_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double resolver = reporter.Ns("BM_getaddrinfo_Localhost");
    // These texts must equal the registered names with their arguments, or the lookup gives 0 and
    // the line is dropped.
    for (const char* hit :
         {"BM_CacheHit/10000", "BM_CacheHit/50000", "BM_CacheHitByAddress/50000"}) {
        const double ns = reporter.Ns(hit);
        if (ns <= 0) continue;
        std::printf("%-28s %8.1f ns (target 100 ns)", hit, ns);
        // A resolver time of 5000 ns against a hit of 50 ns prints 100, the number of hits that
        // fit in one resolver call.
        if (resolver > 0) std::printf(", getaddrinfo of localhost / hit = %.0f", resolver / ns);
        std::printf("\n");
    }
    if (const double fill = reporter.Ns("BM_CacheFill/50000"); fill > 0)
        std::printf("%-28s %8.1f ms (target 200 ms)\n", "BM_CacheFill/50000", fill / 1e6);
    benchmark::Shutdown();
    return 0;
}
