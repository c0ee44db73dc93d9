// Descriptor sets in the interface's layout: a count and the members in order.
// A count above the array's size (a damaged set) is read as a full set.
#include "platform/ws.h"
#include "qvt.h"

namespace {

uint32_t Members(const WS_fd_set* set) {
    return set->fd_count < WS_FD_SETSIZE ? set->fd_count : WS_FD_SETSIZE;
}

}  // namespace

extern "C" {

void QVT_FD_ZERO(WS_fd_set* set) {
    if (set != nullptr) set->fd_count = 0;
}

void QVT_FD_SET(SOCKET s, WS_fd_set* set) {
    if (set == nullptr) return;
    uint32_t n = Members(set);
    for (uint32_t i = 0; i < n; ++i) {
        if (set->fd_array[i] == s) return;
    }
    if (set->fd_count < WS_FD_SETSIZE) set->fd_array[set->fd_count++] = s;
}

void QVT_FD_CLR(SOCKET s, WS_fd_set* set) {
    if (set == nullptr) return;
    uint32_t n = Members(set);
    for (uint32_t i = 0; i < n; ++i) {
        if (set->fd_array[i] != s) continue;
        for (uint32_t j = i + 1; j < n; ++j) set->fd_array[j - 1] = set->fd_array[j];
        set->fd_count = n - 1;
        return;
    }
}

int QVT_FD_ISSET(SOCKET s, WS_fd_set* set) { return qvt::ws::fdIsSet(s, set); }

}  // extern "C"
