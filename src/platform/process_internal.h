// Inside the process runner: the command-line splitter (both backends, its
// tests and fuzzing) and the one way the POSIX backend starts a program.
#pragma once

#if !defined(_WIN32)
#include <sys/types.h>
#endif

#include <cstddef>

#include "platform/alloc.h"

namespace qvt::sys {

using Words = Vector<String>;

// Words of a command line: runs of characters other than blanks (space, tab).
// Nothing else is special. Throws std::bad_alloc when memory is exhausted.
inline Words SplitCommandWords(const char* line) {
    Words words;
    const char* p = line;
    while (*p) {
        while (*p == ' ' || *p == '\t') ++p;
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t') ++p;
        if (p != start) words.emplace_back(start, p);
    }
    return words;
}

#if !defined(_WIN32)

// The program that a command's first word names. A bare name is looked for
// in the system's own folders (/usr/sbin, /usr/bin, /sbin, /bin), never on
// PATH: the library may run as root, and a folder on a caller's PATH may be
// writable by others. A path is taken only when it names a program in one of
// those folders. Writes the path into `path` (`size` bytes); false when there
// is no such program.
bool FindProgram(const char* name, char* path, std::size_t size);

// Starts the program of args[0] (found by FindProgram) with args, the
// library's environment, standard input and error on /dev/null and standard
// output on outFd (/dev/null when -1), no other descriptor, every signal at
// its default and none blocked; in a session of its own when newSession.
// False when it could not be started.
bool SpawnProgram(const Words& args, int outFd, bool newSession, pid_t* pid);

// Waits for the program to end; false when the wait failed. Its status goes
// to *status when that is given.
bool WaitProgram(pid_t pid, int* status);

#endif  // !_WIN32

}  // namespace qvt::sys
