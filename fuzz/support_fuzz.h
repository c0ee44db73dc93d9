// Shared set-up of the fuzz targets.
#pragma once

#include <cstdlib>

#include "platform/seams.h"
#include "qvt.h"

namespace qvt::fuzz {

// Host names never reach a real name service: every lookup answers "not
// found" at once, so a fuzz run stays fast and off the network.
class NoNames : public seams::NameService {
public:
    int byName(const char*, struct hostent*) override { return WSAHOST_NOT_FOUND; }
    int byAddr(const char*, int, int, struct hostent*) override { return WSAHOST_NOT_FOUND; }
};

inline void EnsureStarted() {
    static bool started = [] {
        static NoNames names;
        seams::setNameService(&names);
        // No settings: the defaults, whatever this machine has.
#if defined(_WIN32)
        ::_putenv_s("QVT_SETTINGS_ROOT", "HKEY_CURRENT_USER\\Software\\qvt-fuzz-nonexistent");
#else
        ::setenv("QVT_SETTINGS_FILE", "/nonexistent/qvt-fuzz.conf", 1);
#endif
        return QVT_startup() == 0;
    }();
    if (!started) std::abort();
    // The host cache keeps every name for 600 s; empty it now and then so a
    // long run neither grows without bound nor slows down.
    static unsigned calls = 0;
    if (++calls % 1000 == 0) {
        QVT_cleanup();
        if (QVT_startup() != 0) std::abort();
    }
}

}  // namespace qvt::fuzz
