// What the probe engine needs of the host beyond the Winsock-style service:
// a raw ICMP socket that sees only answers, the TTL of each datagram, a
// receive buffer that holds a whole sweep's replies, waits on several
// sockets with microsecond time-outs, and a microsecond clock.
#pragma once

#include <cstdint>

#include "qvt.h"

namespace qvt::ws {

// Makes a socket of the service ready for the engine: non-blocking, the TTL
// of every datagram reported, a receive buffer of at least receiveBytes where
// the process may have one that large, and for a raw ICMP socket a filter
// that passes only echo replies and error messages. 0 or a WSA code.
int prepareProbeSocket(SOCKET s, int receiveBytes);

// Whether the service made an ICMP datagram socket in place of a raw one:
// the kernel then owns the echo identifier and strips the IPv4 header.
bool isIcmpDatagramSocket(SOCKET s);

// A datagram as the engine receives it.
struct ProbeDatagram {
    static constexpr int kSize = 1024;
    unsigned char data[kSize];
    int length;       // -1: longer than kSize, dropped
    uint32_t source;  // IPv4, network order
    uint16_t port;    // network order
    int ttl;          // IP TTL, -1 when the host did not say
};

// What is queued, without waiting, in one receive: up to max datagrams into
// out. Their number (0 when nothing is queued), or -1 on failure with the
// WSA code in *error.
int receiveProbes(SOCKET s, ProbeDatagram* out, int max, int* error);

// Waits up to timeoutUs (0: just looks) until one of the n sockets (at most
// 4; INVALID_SOCKET entries are skipped) has a datagram. A bit mask of the
// readable ones, 0 on time-out, -1 on failure.
int waitProbeSockets(const SOCKET* sockets, int n, int64_t timeoutUs);

// Pauses the calling thread (after a failed wait, so that it cannot spin).
void sleepProbeMicros(int64_t us);

// Monotonic microseconds since an arbitrary start.
uint64_t monotonicMicros();

}  // namespace qvt::ws
