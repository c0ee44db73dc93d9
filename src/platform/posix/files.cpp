// Shared-mode file opening. Linux has no share modes, so a sharing mode is an
// advisory lock on the open file:
//
//   deny-read-write, deny-write, deny-read   flock(LOCK_EX | LOCK_NB)
//   deny-none                                flock(LOCK_SH | LOCK_NB)
//
// An opener refused because another opener holds the file in a conflicting
// way (EWOULDBLOCK) gets kErrorSharingViolation (32), as a Windows sharing
// violation. Only openers that go through here (or take flock themselves)
// are seen. The locks are coarser than Windows' share modes, which weigh
// each opener's access against the others' modes: here a request that
// denies anything is refused while anyone holds the file, even a reader
// that denies nothing and a deny-write request would leave alone. Other
// failures carry the Windows code that matches errno (system_codes.h); a
// missing folder on the way is "path not found" (3), as on Windows.
//
// "w" opens without truncating and truncates once the lock is held, so a
// refused opener never empties the file another opener holds.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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
// The system's code for a failed open. A missing folder on the way is
// "path not found", as Windows tells it apart from a missing file.
int OpenErrorCode(const char* path, int err) {
    if (err != ENOENT) return SystemCodeFromErrno(err);
    const char* slash = std::strrchr(path, '/');
    if (!slash || slash == path) return kErrFileNotFound;
    char folder[PATH_MAX];
    const auto length = static_cast<std::size_t>(slash - path);
    if (length >= sizeof folder) return kErrFileNotFound;
    std::memcpy(folder, path, length);
    folder[length] = '\0';
    struct stat st {};
    return ::stat(folder, &st) == 0 ? kErrFileNotFound : kErrPathNotFound;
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
        t_lastError = OpenErrorCode(path, errno);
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
