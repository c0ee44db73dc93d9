// Start-up of the benchmark programs that compare two sides in one run.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace qvt::bench {

// Initialises the benchmark library with interleaved repetitions, so both
// sides see the same load; a flag on the command line wins. False when an
// argument was not understood. Call it once: the arguments stay alive for
// the library, which may keep pointers to them.
inline bool InitializeInterleaved(int argc, char** argv) {
    static std::vector<char*> args;
    static std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.assign(argv, argv + argc);
    args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

}  // namespace qvt::bench
