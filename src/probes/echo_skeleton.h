// The part that the three echoes share: draining stale answers, the tries,
// the waits and the receive of an answer. Each echo brings its request, its
// source test and its response time.
#pragma once

#include <cstdint>

#include "qvt.h"

namespace qvt::echo {

inline constexpr int kReceiveSize = 1024;
inline constexpr int kAddressSize = 16;
inline constexpr uint32_t kDefaultTimeoutMs = 1000;

inline uint32_t EffectiveTimeout(uint32_t timeoutMs) {
    return timeoutMs == 0 ? kDefaultTimeoutMs : timeoutMs;
}
inline int EffectiveTries(int tries) { return tries == 0 ? 1 : tries; }

// What sets one echo apart from the others.
class Probe {
public:
    virtual ~Probe() = default;
    // Called right after each successful send, with its tick count.
    virtual void Sent(uint32_t tick) { (void)tick; }
    // Whether this datagram is the device's answer; anything else is dropped
    // and the wait goes on.
    virtual bool IsAnswer(const char* data, int length, const struct sockaddr* source) = 0;
    // Milliseconds to report for this answer.
    virtual uint32_t ResponseTime(const char* data, int length) = 0;
};

// The first step of every echo: the method's family and port, and the
// destination filled from the address with them. 0, or the non-zero result of
// the method lookup or of the address filling.
int FillDestination(const char* method, const char* address, struct sockaddr* destination);

// Reads and drops whatever is already queued on the socket.
void Drain(SOCKET s);

// Sends the request up to `tries` times, each followed by a wait of up to
// timeoutMs in all, counted from its send, for an answer. 0 when one arrived
// (response time stored when asked for); -1 with WSAETIMEDOUT when none did,
// -1 with the platform's code when a send, wait or receive failed, -1 with
// WSAEINVAL for a try count below 1. Datagrams too long for the receive are
// dropped. The destination is not changed.
int RunTries(SOCKET s, const char* request, int length, const struct sockaddr* destination,
             const unsigned char* mac, int tries, uint32_t timeoutMs, uint32_t* responseMs,
             Probe& probe);

// Whether an IPv4 source is the destination: whole address and port.
bool SameInetPeer(const struct sockaddr* source, const struct sockaddr* destination);

// The ICMP echo's reading of a datagram of `length` bytes that its socket
// received for the 12-byte `request`; the message starts at byte 20 when the
// first byte is 0x45, else at byte 0. Neither reads past `length`.
// Whether it is the request itself, as a raw socket on the pinged host sees it.
bool IsOwnIcmpRequest(const char* data, int length, const unsigned char* request);
// Whether it is a well-formed reply to the request (at least 32 bytes, type 0,
// the request's identifier and sequence, checksum 0 over the 12 bytes); if so
// stores the tick count that the reply carries.
bool IcmpReplyTick(const char* data, int length, const unsigned char* request, uint32_t* tick);

// Whether an IPX source is the destination's node (network and socket number
// may differ).
bool SameIpxNode(const struct sockaddr* source, const struct sockaddr* destination);

}  // namespace qvt::echo
