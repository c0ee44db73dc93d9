// Writes what it was started with to the file named by $QVT_ARGV_OUT: one
// line per argument word, then whether it runs apart from its caller's
// terminal (POSIX: leads a session of its own; Windows: the only process on
// a console of its own) and whether its standard streams are the null
// device; with $QVT_ARGV_HANDLE (a descriptor or handle number) and
// $QVT_ARGV_HANDLE_FILE, whether that number is open on that file here.
// Waits $QVT_ARGV_SLEEP_MS milliseconds first (default none) and exits with
// $QVT_ARGV_EXIT (default 0).
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {
#if defined(_WIN32)
bool OpenOn(const char* number, const char* path) {
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(number, nullptr, 10)));
    HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    const bool same = GetFileInformationByHandle(h, &a) && GetFileInformationByHandle(file, &b) &&
                      a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                      a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    CloseHandle(file);
    return same;
}

bool OwnSession() {
    DWORD ids[4];
    return GetConsoleProcessList(ids, 4) == 1;
}

// The null device: a character device that is no console and reads as empty.
bool IsDevNull(int fd) {
    static const DWORD kStd[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE h = GetStdHandle(kStd[fd]);
    DWORD mode = 0;
    if (h == nullptr || h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_CHAR ||
        GetConsoleMode(h, &mode))
        return false;
    if (fd != 0) return true;
    char c;
    DWORD got = 1;
    return ReadFile(h, &c, 1, &got, nullptr) && got == 0;
}
#else
bool OpenOn(const char* number, const char* path) {
    struct stat a {
    }, b{};
    return fstat(std::atoi(number), &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

bool OwnSession() { return getsid(0) == getpid(); }

bool IsDevNull(int fd) {
    struct stat a {
    }, b{};
    return fstat(fd, &a) == 0 && stat("/dev/null", &b) == 0 && S_ISCHR(a.st_mode) &&
           a.st_rdev == b.st_rdev;
}
#endif
}  // namespace

int main(int argc, char** argv) {
    const char* out = std::getenv("QVT_ARGV_OUT");
    if (!out) return 100;
    if (const char* ms = std::getenv("QVT_ARGV_SLEEP_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
    std::FILE* f = std::fopen(out, "wb");
    if (!f) return 101;
    for (int i = 1; i < argc; ++i) std::fprintf(f, "arg:%s\n", argv[i]);
    std::fprintf(f, "session-leader:%d\n", OwnSession() ? 1 : 0);
    std::fprintf(f, "devnull:%d%d%d\n", IsDevNull(0), IsDevNull(1), IsDevNull(2));
    const char* number = std::getenv("QVT_ARGV_HANDLE");
    const char* file = std::getenv("QVT_ARGV_HANDLE_FILE");
    if (number && file) std::fprintf(f, "inherited:%d\n", OpenOn(number, file) ? 1 : 0);
    std::fclose(f);
    const char* code = std::getenv("QVT_ARGV_EXIT");
    return code ? std::atoi(code) : 0;
}
