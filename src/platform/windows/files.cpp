// Shared-mode file opening over the runtime's own share modes: the mode
// letters become open flags, the share mode goes to _sopen as it is, and the
// descriptor becomes a stream. The system checks the sharing before it
// truncates, so an opener refused with "w" never empties the file another
// opener holds. A failure's code is the system's own (32 for a sharing
// violation); the mode and the share mode are checked here first, since the
// runtime ends the process on an argument it does not take.
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>

#include "platform/file_mode.h"
#include "platform/system.h"
#include "platform/system_codes.h"

namespace qvt::sys {

namespace {
thread_local int t_lastError = 0;

struct OpenMode {
    int flags = 0;
    char stdioMode[4] = {};
};

bool ParseMode(const char* mode, OpenMode* out) {
    FileMode letters;
    if (!parseFileMode(mode, &letters)) return false;
    int rw = letters.plus ? _O_RDWR : (letters.access == FileMode::kRead ? _O_RDONLY : _O_WRONLY);
    out->flags = rw | _O_NOINHERIT;
    if (letters.access != FileMode::kRead) out->flags |= _O_CREAT;
    if (letters.access == FileMode::kWrite) out->flags |= _O_TRUNC;
    if (letters.access == FileMode::kAppend) out->flags |= _O_APPEND;
    if (letters.exclusive) out->flags |= _O_EXCL;
    // Text or binary as fopen makes it: the runtime's default unless given.
    if (letters.textMode == 'b') out->flags |= _O_BINARY;
    if (letters.textMode == 't') out->flags |= _O_TEXT;
    std::snprintf(out->stdioMode, sizeof out->stdioMode, "%s%s", letters.stdioMode,
                  letters.textMode == 'b' ? "b" : (letters.textMode == 't' ? "t" : ""));
    return true;
}

bool ValidShareMode(int shareMode) {
    switch (shareMode) {
        case kShareDenyNone:
        case kShareDenyWrite:
        case kShareDenyRead:
        case kShareDenyReadWrite:
            return true;
        default:
            return false;
    }
}

// The system's code of the runtime call that just failed.
int LastRuntimeError() {
    if (_doserrno != 0) return static_cast<int>(_doserrno);
    return SystemCodeFromErrno(errno);
}
}  // namespace

static_assert(kShareDenyNone == _SH_DENYNO && kShareDenyWrite == _SH_DENYWR &&
                  kShareDenyRead == _SH_DENYRD && kShareDenyReadWrite == _SH_DENYRW,
              "the share modes are the runtime's own");

std::FILE* fileOpenShared(const char* path, const char* mode, int shareMode) {
    OpenMode om;
    if (!path || !mode || !ParseMode(mode, &om) || !ValidShareMode(shareMode)) {
        t_lastError = kErrInvalidParameter;
        return nullptr;
    }
    _doserrno = 0;
    const int fd = ::_sopen(path, om.flags, shareMode, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        t_lastError = LastRuntimeError();
        return nullptr;
    }
    _doserrno = 0;
    std::FILE* f = ::_fdopen(fd, om.stdioMode);
    if (!f) {
        t_lastError = LastRuntimeError();
        ::_close(fd);
        return nullptr;
    }
    return f;
}

int fileLastError() { return t_lastError; }

}  // namespace qvt::sys
