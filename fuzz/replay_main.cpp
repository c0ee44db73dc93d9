// Replays a fuzz target's corpus: every file below the given directories (or
// the given files) is fed to LLVMFuzzerTestOneInput once.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Collects the paths named on the command line, descending into directories, and passes each
// regular file's bytes to the linked fuzz target in this one process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Being weak, this is null when the target defines no initializer, hence the test in main.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fs = std::filesystem;

static void RunFile(const fs::path& p, int* count) {
    std::ifstream f(p, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    ++*count;
}

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        fs::path p(argv[i]);
        if (fs::is_directory(p)) {
            for (auto& e : fs::recursive_directory_iterator(p))
                if (e.is_regular_file()) RunFile(e.path(), &count);
        } else {
            RunFile(p, &count);
        }
    }
    std::printf("replayed %d inputs\n", count);
    // Replaying nothing counts as failure, so an empty corpus directory cannot pass.
    return count > 0 ? 0 : 1;
}
