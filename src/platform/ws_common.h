// What both backends' socket services share: the started test and error
// reporting, the refusals that come before any host call, and the IPX
// stand-in's address mapping. For src/platform/ alone.
#pragma once

#include <cstdint>

#include "platform/ws.h"

namespace qvt::ws::detail {

// The interface's socket address records.
constexpr int kInetSize = 16;  // sizeof(sockaddr) on Winsock
constexpr int kInet6Size = 28;
constexpr int kIpxSize = 14;

bool isStarted();
void storeError(int code);

// The started test of every call: false (and WSANOTINITIALISED) when stopped.
inline bool ready() {
    if (isStarted()) return true;
    storeError(WSANOTINITIALISED);
    return false;
}

inline int fail(int code) {
    storeError(code);
    return SOCKET_ERROR;
}

// Why a start-up is refused (the seam's fault, a version without a major
// number), or 0.
int startupRefusal(uint16_t version);

// The socket-fault seam's refusal of this socket: true and *code.
bool faultRefuses(int family, int type, int* code);

// Why an AF_IPX socket of this type and protocol cannot be made, or 0.
// Without the IPX network seam the family is absent.
int ipxRefusal(int type, int protocol);
// The IPX packet type an AF_IPX socket's protocol names.
uint32_t ipxPacketType(int protocol);

// The stand-in's loopback UDP address of an IPX record. forBind: an
// all-zero IPX address means "any local address". 0 or a WSA code.
int ipxToInet(const sockaddr* addr, int len, bool forBind, sockaddr_in* out);
// The IPX record of a stand-in's loopback UDP address; *len is checked and
// updated. 0 or a WSA code.
int ipxFromInet(const sockaddr_in& sin, sockaddr* addr, int* len);

// Why a lookup by address is refused before any name service is asked
// (only 4-byte IPv4 addresses are looked up), or 0.
int hostByAddrRefusal(const char* addr, int len, int type);

// A host name into the caller's buffer: 0, or WSAEFAULT when it does not fit.
int copyHostName(const char* text, char* name, int len);

}  // namespace qvt::ws::detail
