/*
 * Claims a directory by creating it under a new name, and deletes the whole tree in the
 * destructor. An empty path_ marks failure and leaves the destructor nothing to do. ArgvCapture
 * builds on this by pointing an environment variable at a file in such a directory.
 */
#include "tempdir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "env.h"

#if defined(_WIN32)
#include <windows.h>

#include <atomic>
#endif

namespace qvt::testing {

#if defined(_WIN32)
TempDir::TempDir(const char* prefix) {
    char base[MAX_PATH + 1];
    const DWORD n = ::GetTempPathA(sizeof base, base);
    if (n == 0 || n > MAX_PATH) return;
    // No mkdtemp here: the process id, a count and the tick make a name
    // that CreateDirectory then claims, or refuses when it exists.
    static std::atomic<unsigned> count{0};
    for (int tries = 0; tries < 100; ++tries) {
        const std::string dir = std::string(base) + prefix + "-" +
                                std::to_string(::GetCurrentProcessId()) + "-" +
                                std::to_string(count++) + "-" + std::to_string(::GetTickCount());
        if (::CreateDirectoryA(dir.c_str(), nullptr)) {
            path_ = dir;
            return;
        }
        // Only a name already taken is worth another try with the next count.
        if (::GetLastError() != ERROR_ALREADY_EXISTS) return;
    }
}
#else
TempDir::TempDir(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    // mkdtemp writes the chosen characters over the X's in tmpl, so path_ receives the real name.
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
}
#endif

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace qvt::testing

namespace qvt::testing {

// dir_ is declared before out_ and so already exists when the file name is formed.
ArgvCapture::ArgvCapture() : out_(dir_.file("argv.txt")) { SetEnv("QVT_ARGV_OUT", out_); }

ArgvCapture::~ArgvCapture() { UnsetEnv("QVT_ARGV_OUT"); }

}  // namespace qvt::testing
