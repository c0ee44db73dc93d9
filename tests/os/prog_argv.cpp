// Writes what it was started with to the file named by $QVT_ARGV_OUT: one
// line per argument word, then whether it leads its own session and whether
// its standard streams are /dev/null. Exits with $QVT_ARGV_EXIT (default 0).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {
bool IsDevNull(int fd) {
    struct stat a {
    }, b{};
    return fstat(fd, &a) == 0 && stat("/dev/null", &b) == 0 && S_ISCHR(a.st_mode) &&
           a.st_rdev == b.st_rdev;
}
}  // namespace

int main(int argc, char** argv) {
    const char* out = std::getenv("QVT_ARGV_OUT");
    if (!out) return 100;
    std::FILE* f = std::fopen(out, "w");
    if (!f) return 101;
    for (int i = 1; i < argc; ++i) std::fprintf(f, "arg:%s\n", argv[i]);
    std::fprintf(f, "session-leader:%d\n", getsid(0) == getpid() ? 1 : 0);
    std::fprintf(f, "devnull:%d%d%d\n", IsDevNull(0), IsDevNull(1), IsDevNull(2));
    std::fclose(f);
    const char* code = std::getenv("QVT_ARGV_EXIT");
    return code ? std::atoi(code) : 0;
}
