// The Windows system error codes (as GetLastError gives them) that the file
// and settings services report, and the one errno translation into them.
#pragma once

#include <cerrno>

namespace qvt::sys {

inline constexpr int kErrFileNotFound = 2;
inline constexpr int kErrPathNotFound = 3;
inline constexpr int kErrTooManyOpenFiles = 4;
inline constexpr int kErrAccessDenied = 5;
inline constexpr int kErrNotEnoughMemory = 8;
inline constexpr int kErrGenFailure = 31;
inline constexpr int kErrSharingViolation = 32;
inline constexpr int kErrFileExists = 80;
inline constexpr int kErrInvalidParameter = 87;
inline constexpr int kErrDiskFull = 112;
inline constexpr int kErrFilenameTooLong = 206;
inline constexpr int kErrBadDatabase = 1009;  // the settings store is unreadable as such

inline int SystemCodeFromErrno(int e) {
    switch (e) {
        case ENOENT:
            return kErrFileNotFound;
        case ENOTDIR:
            return kErrPathNotFound;
        case EMFILE:
        case ENFILE:
            return kErrTooManyOpenFiles;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
            return kErrAccessDenied;
        case ENOMEM:
            return kErrNotEnoughMemory;
        case EEXIST:
            return kErrFileExists;
        case EINVAL:
            return kErrInvalidParameter;
        case ENOSPC:
            return kErrDiskFull;
        case ENAMETOOLONG:
            return kErrFilenameTooLong;
        case EWOULDBLOCK:
            return kErrSharingViolation;
        default:
            return kErrGenFailure;
    }
}

}  // namespace qvt::sys
