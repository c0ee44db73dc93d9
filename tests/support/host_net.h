// The host's own socket headers for tests that make peers of their own:
// inet_pton, htons, sockaddr_in and the plain socket calls. On Windows they
// come from Winsock (qvt.h includes it already), which a program starts
// before its first socket: every program that includes this does, once, as
// it starts.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace qvt::testing {

#if defined(_WIN32)
using HostSocket = SOCKET;
inline constexpr HostSocket kNoHostSocket = INVALID_SOCKET;
inline void CloseHostSocket(HostSocket s) { ::closesocket(s); }
// Not inherited by the programs that the test starts.
inline HostSocket OpenHostSocket(int family, int type, int protocol) {
    return ::WSASocketW(family, type, protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}
inline int PollHostSockets(pollfd* fds, unsigned long n, int timeoutMs) {
    return ::WSAPoll(fds, n, timeoutMs);
}
// Whether this program runs under wine, whose sockets differ from Windows'
// in places a test must step around.
inline bool UnderWine() {
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}
// Set while the program starts; the library's own start-up is apart from it.
inline const bool kHostSocketsStarted = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
#else
using HostSocket = int;
inline constexpr HostSocket kNoHostSocket = -1;
inline bool UnderWine() { return false; }
inline void CloseHostSocket(HostSocket s) { ::close(s); }
inline HostSocket OpenHostSocket(int family, int type, int protocol) {
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}
inline int PollHostSockets(pollfd* fds, unsigned long n, int timeoutMs) {
    return ::poll(fds, static_cast<nfds_t>(n), timeoutMs);
}
#endif

}  // namespace qvt::testing
