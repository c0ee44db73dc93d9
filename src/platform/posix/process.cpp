// Running a command line: split at blanks, never through a shell, so quotes,
// ';', '|', '$(...)' and the like are plain characters of the words. The
// program comes from the system's folders (FindProgram), runs in a session of
// its own (no controlling terminal) with its standard streams on /dev/null
// and no other descriptor of the host, and is waited for.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "platform/netcmd.h"
#include "platform/process_internal.h"
#include "platform/seams_internal.h"
#include "platform/system.h"

extern char** environ;

namespace qvt::sys {

namespace {
constexpr const char* kProgramFolders[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

bool IsProgram(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) &&
           ::faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) == 0;
}

// Owns the spawn records on every way out.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool haveActions = false;
    bool haveAttr = false;
    SpawnSetup() {
        haveActions = posix_spawn_file_actions_init(&actions) == 0;
        haveAttr = posix_spawnattr_init(&attr) == 0;
    }
    ~SpawnSetup() {
        if (haveAttr) posix_spawnattr_destroy(&attr);
        if (haveActions) posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};
}  // namespace

bool FindProgram(const char* name, char* path, std::size_t size) {
    if (!name[0]) return false;
    if (const char* slash = std::strrchr(name, '/')) {
        // A path counts only when it names a program right in one of the
        // folders ("/usr/bin/../../tmp/x" does not).
        const std::string_view folder(name, static_cast<std::size_t>(slash - name));
        for (const char* f : kProgramFolders) {
            if (folder != f || slash[1] == '\0') continue;
            int n = std::snprintf(path, size, "%s", name);
            return n > 0 && static_cast<std::size_t>(n) < size && IsProgram(path);
        }
        return false;
    }
    for (const char* folder : kProgramFolders) {
        int n = std::snprintf(path, size, "%s/%s", folder, name);
        if (n > 0 && static_cast<std::size_t>(n) < size && IsProgram(path)) return true;
    }
    return false;
}

bool SpawnProgram(const Words& args, int outFd, bool newSession, pid_t* pid) {
    if (args.empty()) return false;
    char program[4096];
    if (!FindProgram(args[0].c_str(), program, sizeof program)) return false;
    Vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const String& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    SpawnSetup s;
    if (!s.haveActions || !s.haveAttr) return false;
    // The host's ignored or blocked signals must not carry over into the
    // program (an ignored SIGPIPE or SIGCHLD changes how programs behave).
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (newSession) flags |= POSIX_SPAWN_SETSID;
    bool ok = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
              (outFd >= 0 ? posix_spawn_file_actions_adddup2(&s.actions, outFd, 1)
                          : posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY,
                                                             0)) == 0 &&
              posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
              // Nothing else of the host's: a descriptor it opened without
              // close-on-exec (a socket, a file) must not stay open in the program.
              posix_spawn_file_actions_addclosefrom_np(&s.actions, 3) == 0 &&
              posix_spawnattr_setsigdefault(&s.attr, &all) == 0 &&
              posix_spawnattr_setsigmask(&s.attr, &none) == 0 &&
              posix_spawnattr_setflags(&s.attr, flags) == 0;
    return ok && posix_spawn(pid, program, &s.actions, &s.attr, argv.data(), environ) == 0;
}

bool WaitProgram(pid_t pid, int* status) {
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (status) *status = st;
    return r == pid;
}

int runCommand(const char* line) {
    if (!line) return -1;
    if (seams::CommandRunner* runner = seams::commandRunner()) return runner->run(line);
    try {
        Words words = SplitCommandWords(line);
        if (words.empty()) return -1;
        Vector<Words> commands = netcmd::Translate(words);
        if (commands.empty()) return -1;
        for (const Words& args : commands) {
            pid_t pid = -1;
            if (!SpawnProgram(args, -1, true, &pid) || !WaitProgram(pid, nullptr)) return -1;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

}  // namespace qvt::sys
