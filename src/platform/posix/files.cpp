// Shared-mode file opening. Linux has no share modes, so a sharing mode is an
// advisory lock on the open file:
//
//   deny-read-write, deny-write, deny-read   flock(LOCK_EX | LOCK_NB)
//   deny-none                                flock(LOCK_SH | LOCK_NB)
//
// An opener refused because another opener holds the file in a conflicting
// way (EWOULDBLOCK) gets kErrorSharingViolation (32), as a Windows sharing
// violation. Only openers that go through here (or take flock themselves)
// are seen. Other failures carry the Windows code that matches errno
// (system_codes.h).
//
// "w" opens without truncating and truncates once the lock is held, so a
// refused opener never empties the file another opener holds.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_mode.h"
#include "platform/system.h"
#include "platform/system_codes.h"

namespace qvt::sys {

namespace {
thread_local int t_lastError = 0;

struct OpenMode {
    int flags = 0;
    bool truncate = false;
    const char* stdioMode = "";
};

// 'b' and 't' have no meaning here.
bool ParseMode(const char* mode, OpenMode* out, FileMode* letters) {
    if (!parseFileMode(mode, letters)) return false;
    int rw = letters->plus ? O_RDWR : (letters->access == FileMode::kRead ? O_RDONLY : O_WRONLY);
    out->flags = rw | O_CLOEXEC | O_NOCTTY;
    if (letters->access != FileMode::kRead) out->flags |= O_CREAT;
    if (letters->access == FileMode::kAppend) out->flags |= O_APPEND;
    if (letters->exclusive) out->flags |= O_EXCL;
    out->truncate = letters->access == FileMode::kWrite;
    out->stdioMode = letters->stdioMode;
    return true;
}
}  // namespace

std::FILE* fileOpenShared(const char* path, const char* mode, int shareMode) {
    OpenMode om;
    FileMode letters;
    if (!path || !mode || !ParseMode(mode, &om, &letters)) {
        t_lastError = kErrInvalidParameter;
        return nullptr;
    }
    int lockOp;
    switch (shareMode) {
        case kShareDenyNone:
            lockOp = LOCK_SH;
            break;
        case kShareDenyWrite:
        case kShareDenyRead:
        case kShareDenyReadWrite:
            lockOp = LOCK_EX;
            break;
        default:
            t_lastError = kErrInvalidParameter;
            return nullptr;
    }
    int fd;
    // Non-blocking only for the open itself, so a FIFO without a peer does
    // not hang the caller.
    do {
        fd = ::open(path, om.flags | O_NONBLOCK, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        t_lastError = SystemCodeFromErrno(errno);
        return nullptr;
    }
    struct stat st {};
    int fl = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) != 0 || fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0 ||
        S_ISDIR(st.st_mode)) {
        t_lastError =
            S_ISDIR(st.st_mode) ? SystemCodeFromErrno(EISDIR) : SystemCodeFromErrno(errno);
        ::close(fd);
        return nullptr;
    }
    int rc;
    do {
        rc = ::flock(fd, lockOp | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 || (om.truncate && ::ftruncate(fd, 0) != 0)) {
        t_lastError = SystemCodeFromErrno(errno);
        ::close(fd);
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, om.stdioMode);
    if (!f) {
        t_lastError = SystemCodeFromErrno(errno);
        ::close(fd);
        return nullptr;
    }
    return f;
}

int fileLastError() { return t_lastError; }

}  // namespace qvt::sys
