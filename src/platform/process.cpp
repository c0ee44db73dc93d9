// Running a command line: split at blanks, never through a shell, so quotes,
// ';', '|', '$(...)' and the like are plain characters of the words. The
// program is found on PATH, runs in a session of its own (no controlling
// terminal) with its standard streams on /dev/null, and is waited for.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/netcmd.h"
#include "platform/process_internal.h"
#include "platform/seams_internal.h"
#include "platform/system.h"

extern char** environ;

namespace qvt::sys {

std::vector<std::string> SplitCommandWords(const char* line) {
    std::vector<std::string> words;
    const char* p = line;
    while (*p) {
        while (*p == ' ' || *p == '\t') ++p;
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t') ++p;
        if (p != start) words.emplace_back(start, p);
    }
    return words;
}

namespace {
int RunOne(const std::vector<std::string>& args) {
    if (args.empty() || args[0].empty()) return -1;
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    // The host's ignored or blocked signals must not carry over into the
    // program (an ignored SIGPIPE or SIGCHLD changes how programs behave).
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    bool ok = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
              posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
              posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
              posix_spawnattr_setsigdefault(&attr, &all) == 0 &&
              posix_spawnattr_setsigmask(&attr, &none) == 0 &&
              posix_spawnattr_setflags(
                  &attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
    pid_t pid = -1;
    if (ok) ok = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ) == 0;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (!ok) return -1;

    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r == pid ? 0 : -1;
}
}  // namespace

int runCommandLine(const char* line) {
    if (!line) return -1;
    if (seams::CommandRunner* runner = seams::commandRunner()) return runner->run(line);
    try {
        std::vector<std::string> words = SplitCommandWords(line);
        if (words.empty()) return -1;
        std::vector<std::vector<std::string>> commands = netcmd::Translate(words);
        if (commands.empty()) return -1;
        for (const auto& args : commands) {
            if (RunOne(args) != 0) return -1;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

}  // namespace qvt::sys
