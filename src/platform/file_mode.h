// fopen's mode letters, read alike by both backends' shared-mode open:
// r, w, a, each with an optional '+', with 'b', 't' and 'x' (w only: fail
// when the file exists) in any order. Each backend turns them into its own
// open flags.
#pragma once

namespace qvt::sys {

struct FileMode {
    enum Access { kRead, kWrite, kAppend } access = kRead;
    bool plus = false;
    bool exclusive = false;
    char textMode = 0;  // 'b', 't' (the last one given) or 0
    // "r", "w+", ...: the access part for the stream over the open file.
    char stdioMode[3] = {};
};

inline bool parseFileMode(const char* mode, FileMode* out) {
    switch (mode[0]) {
        case 'r':
            out->access = FileMode::kRead;
            break;
        case 'w':
            out->access = FileMode::kWrite;
            break;
        case 'a':
            out->access = FileMode::kAppend;
            break;
        default:
            return false;
    }
    for (const char* p = mode + 1; *p; ++p) {
        if (*p == '+')
            out->plus = true;
        else if (*p == 'x' && out->access == FileMode::kWrite)
            out->exclusive = true;
        else if (*p == 'b' || *p == 't')
            out->textMode = *p;
        else
            return false;
    }
    out->stdioMode[0] = mode[0];
    out->stdioMode[1] = out->plus ? '+' : '\0';
    out->stdioMode[2] = '\0';
    return true;
}

}  // namespace qvt::sys
