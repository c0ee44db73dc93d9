// Every exported call given null pointers, bad sizes or a handle that is no
// socket fails with its error result instead of crashing, and sets the reason
// of its own failure: a code left by an earlier call never shows through.
#include <gtest/gtest.h>

#include <functional>

#include "platform/ws.h"
#include "qvt.h"
#include "support/fixture.h"

namespace {

// What no call of the library sets: still there after a call means the call
// set nothing.
constexpr int kSentinel = 4242;
// A row that passes this handle and still expects a code other than WSAENOTSOCK also fixes the
// order of checks: the other argument must be refused before the handle is looked up.
constexpr SOCKET kBad = 0x7FFF0000u;  // no socket has this handle

// One row of the table. The lambda hides the differences between the calls, whose failure results
// are -1, 0, a null pointer, INVALID_SOCKET or WS_INADDR_NONE, so one loop can run them all. The
// lambdas capture nothing and declare the records they need themselves, so rows can be added or
// reordered freely.
struct Case {
    const char* call;
    // The expected result differs by call and is not always an error value: QVT_Version(nullptr)
    // must give 1, and QVTS_fflush(nullptr) must give 0.
    std::function<bool()> failed;  // true when the call gave its failure result
    // kSentinel here means the call must leave the last error untouched.
    int code;                      // QVT_getlasterror() after it
};

// Calls that may fail only by their result: kSentinel as code means "sets nothing".
const Case kCases[] = {
    {"QVT_Version(null)", [] { return QVT_Version(nullptr) == 1; }, kSentinel},
    {"QVT_Version(size 12)",
     [] {
         // The record exists but its size field says 12 instead of sizeof v, the value
         // prog_c_api.c passes. The result must then be 0, not 1, and the last error stays as it
         // was.
         VersionInfo v{};
         v.size = 12;
         return QVT_Version(&v) == 0;
     },
     kSentinel},
    {"QVT_GetHostSupportedProtocol(null)",
     [] { return QVT_GetHostSupportedProtocol(nullptr) == 0; }, kSentinel},

    {"QVT_send(length 0)", [] { return QVT_send(kBad, "x", 0, 0) == -1; }, WSAEINVAL},
    {"QVT_send(no socket)", [] { return QVT_send(kBad, nullptr, 10, 0) == -1; }, WSAENOTSOCK},
    {"_QVT_sendto", [] { return _QVT_sendto(kBad, nullptr, 10, 0, nullptr, 16) == -1; }, WSAEFAULT},
    {"QVT_recv", [] { return QVT_recv(kBad, nullptr, 10, 0) == -1; }, WSAENOTSOCK},
    {"QVT_recvfrom", [] { return QVT_recvfrom(kBad, nullptr, 10, 0, nullptr, nullptr) == -1; },
     WSAENOTSOCK},
    {"QVT_select(no sets)", [] { return QVT_select(0, nullptr, nullptr, nullptr, nullptr) == -1; },
     WSAEINVAL},
    {"QVT_getsockopt",
     [] { return QVT_getsockopt(kBad, WS_SOL_SOCKET, WS_SO_TYPE, nullptr, nullptr) == -1; },
     WSAENOTSOCK},
    {"QVT_setsockopt",
     [] { return QVT_setsockopt(kBad, WS_SOL_SOCKET, WS_SO_BROADCAST, nullptr, 4) == -1; },
     WSAENOTSOCK},
    {"QVT_ioctlsocket", [] { return QVT_ioctlsocket(kBad, WS_FIONBIO, nullptr) == -1; },
     WSAENOTSOCK},
    {"QVT_getpeername", [] { return QVT_getpeername(kBad, nullptr, nullptr) == -1; }, WSAENOTSOCK},
    {"QVT_getsockname", [] { return QVT_getsockname(kBad, nullptr, nullptr) == -1; }, WSAENOTSOCK},
    {"QVT_bind", [] { return QVT_bind(kBad, nullptr, 16) == -1; }, WSAENOTSOCK},
    {"QVT_connect", [] { return QVT_connect(kBad, nullptr, 16) == -1; }, WSAENOTSOCK},
    {"QVT_listen", [] { return QVT_listen(kBad, 1) == -1; }, WSAENOTSOCK},
    {"QVT_shutdown", [] { return QVT_shutdown(kBad, SD_BOTH) == -1; }, WSAENOTSOCK},
    {"QVT_closesocket", [] { return QVT_closesocket(kBad) == -1; }, WSAENOTSOCK},
    {"QVT_accept", [] { return QVT_accept(kBad, nullptr, nullptr) == INVALID_SOCKET; },
     WSAENOTSOCK},
    {"QVT_socket(bad family)", [] { return QVT_socket(99, WS_SOCK_DGRAM, 0) == INVALID_SOCKET; },
     WSAEAFNOSUPPORT},
    {"_QVT_gethostbyname", [] { return _QVT_gethostbyname(nullptr, nullptr) == nullptr; },
     WSAEFAULT},
    {"_QVT_gethostbyaddr",
     [] { return _QVT_gethostbyaddr(nullptr, 4, WS_AF_INET, nullptr) == nullptr; }, WSAEFAULT},
    {"QVT_gethostname", [] { return QVT_gethostname(nullptr, 10) == -1; }, WSAEFAULT},
    {"QVT_getservbyname", [] { return QVT_getservbyname(nullptr, nullptr, nullptr) == nullptr; },
     WSAEFAULT},
    {"QVT_getservbyport", [] { return QVT_getservbyport(80, nullptr, nullptr) == nullptr; },
     WSAEFAULT},
    {"QVT_getprotobyname", [] { return QVT_getprotobyname(nullptr, nullptr) == nullptr; },
     WSAEFAULT},
    {"QVT_getprotobynumber", [] { return QVT_getprotobynumber(6, nullptr) == nullptr; }, WSAEFAULT},
    {"QVT_inet_addr(null)", [] { return QVT_inet_addr(nullptr) == WS_INADDR_NONE; }, WSAEFAULT},
    {"QVT_inet_addr(bad text)", [] { return QVT_inet_addr("1.2.3.4.5") == WS_INADDR_NONE; },
     WSAEINVAL},
    {"QVT_inet_addr(broadcast)", [] { return QVT_inet_addr("255.255.255.255") == WS_INADDR_NONE; },
     kSentinel},
    {"QVT_inet_ntoa(null)", [] { return QVT_inet_ntoa(0, nullptr, 10) == nullptr; }, WSAEFAULT},
    {"QVT_inet_ntoa(length 0)",
     [] {
         // The buffer is real, so the refusal must come from the length 0 alone. It is reported
         // with the same code as a null buffer.
         char b[4];
         return QVT_inet_ntoa(0, b, 0) == nullptr;
     },
     WSAEFAULT},
    {"QVT_FD_ISSET(null)", [] { return QVT_FD_ISSET(1, nullptr) == 0; }, kSentinel},

    {"QVT_GetSocketInfoByMethod(null)",
     [] { return QVT_GetSocketInfoByMethod(nullptr, 0, nullptr, nullptr, nullptr, nullptr) == -1; },
     WSAEFAULT},
    {"QVT_GetSocketInfoByMethod(unknown)",
     [] {
         // An unknown name gives WSAEINVAL where a null name gives WSAEFAULT. The output pointers
         // are null in both rows, so they must not turn this answer into WSAEFAULT.
         return QVT_GetSocketInfoByMethod("nosuch", 0, nullptr, nullptr, nullptr, nullptr) == -1;
     },
     WSAEINVAL},
    {"QVT_GetSocketInfoByMethod(port index 4)",
     [] {
         // Here the index is at fault, and the code is the one an unknown method gets; the null
         // output pointers must not change it.
         return QVT_GetSocketInfoByMethod("printtcp", 4, nullptr, nullptr, nullptr, nullptr) == -1;
     },
     WSAEINVAL},
    {"QVT_GetTokenType(null)", [] { return QVT_GetTokenType(nullptr) == QVT_TOKEN_NONE; },
     kSentinel},
    {"QVT_FillAddr(null text)",
     [] {
         // The record can stay uninitialised because the call must fail and the row looks only at
         // the result and the code.
         struct sockaddr a;
         return QVT_FillAddr(nullptr, WS_AF_INET, 1, &a) == -1;
     },
     WSAEFAULT},
    {"QVT_FillAddr(null record)",
     [] { return QVT_FillAddr("10.1.2.3", WS_AF_INET, 1, nullptr) == -1; }, WSAEFAULT},
    {"QVT_FillAddr(999.999.999.999)",
     [] {
         struct sockaddr a;
         return QVT_FillAddr("999.999.999.999", WS_AF_INET, 1, &a) == -1;
     },
     WSAHOST_NOT_FOUND},
    {"QVT_FillAddr(empty text)",
     [] {
         // Empty text is an address that can't be found, so its code differs from the WSAEFAULT of
         // a null pointer.
         struct sockaddr a;
         return QVT_FillAddr("", WS_AF_INET, 1, &a) == -1;
     },
     WSAHOST_NOT_FOUND},
    {"QVT_FillAddr(short IPX text)",
     [] {
         // IPX text is 8 hexadecimal digits, a separator and 12 more digits, 21 characters in all.
         // This one has 8 + 1 + 4 = 13.
         struct sockaddr a;
         return QVT_FillAddr("0000000A.0010", WS_AF_IPX, 1, &a) == -1;
     },
     WSAHOST_NOT_FOUND},
    {"QVT_FillAddr(IPX text not hex)",
     [] {
         // Length and dot are right this time; only the final X is no hexadecimal digit, so a
         // check of the length alone would let it through.
         struct sockaddr a;
         return QVT_FillAddr("0000000A.0010835A1B2X", WS_AF_IPX, 1, &a) == -1;
     },
     WSAHOST_NOT_FOUND},
    {"QVT_gethostbyname(null)",
     [] { return QVT_gethostbyname(nullptr, nullptr, nullptr) == nullptr; }, WSAEFAULT},
    {"QVT_gethostbyname(0.0.0.0)",
     [] {
         struct hostent h;
         return QVT_gethostbyname("0.0.0.0", &h, nullptr) == nullptr;
     },
     WSAHOST_NOT_FOUND},
    {"QVT_gethostbyaddr(null)",
     [] { return QVT_gethostbyaddr(nullptr, 4, WS_AF_INET, nullptr, nullptr) == nullptr; },
     WSAEFAULT},
    {"QVT_gethostbyaddr(0.0.0.0)",
     [] {
         struct hostent h;
         // The call takes the address as raw bytes in network order. Zero has the same bytes in
         // either order, so no conversion is needed.
         const uint32_t zero = 0;
         return QVT_gethostbyaddr(reinterpret_cast<const char*>(&zero), 4, WS_AF_INET, &h,
                                  nullptr) == nullptr;
     },
     WSAHOST_NOT_FOUND},
    {"QVT_HostCacheRetrieval(nothing)",
     [] { return QVT_HostCacheRetrieval(nullptr, nullptr, nullptr, 0, nullptr) == -1; }, WSAEFAULT},
    {"QVT_HostCacheRetrieval(empty name)",
     [] { return QVT_HostCacheRetrieval(nullptr, "", nullptr, 0, nullptr) == -1; },
     WSAHOST_NOT_FOUND},

    {"QVT_SetupListenSocket(null)",
     [] { return QVT_SetupListenSocket(nullptr, 0, 0) == INVALID_SOCKET; }, WSAEFAULT},
    {"QVT_SetupListenSocket(unknown)",
     [] { return QVT_SetupListenSocket("nosuch", 0, 0) == INVALID_SOCKET; }, WSAEINVAL},
    {"QVT_SetupConnectSocket(null)",
     [] { return QVT_SetupConnectSocket(nullptr, nullptr, 1) == INVALID_SOCKET; }, WSAEFAULT},
    {"QVT_SetupTCPConnectSocket(999.999.999.999)",
     [] { return QVT_SetupTCPConnectSocket("999.999.999.999", 1) == INVALID_SOCKET; },
     WSAHOST_NOT_FOUND},

    {"QVT_sendto_addrORmac(no record)",
     [] { return QVT_sendto_addrORmac(kBad, nullptr, 1, 0, nullptr, 16, nullptr) == -1; },
     WSAEFAULT},
    {"QVT_sendto_addrORmac(0.0.0.0 without a MAC)",
     [] {
         // The empty braces zero the record, which makes the address 0.0.0.0. With no hardware
         // address given either, there is no destination, and that must be reported before the bad
         // handle is: WSAEADDRNOTAVAIL, not WSAENOTSOCK.
         struct sockaddr_in to {};
         to.sin_family = WS_AF_INET;
         return QVT_sendto_addrORmac(kBad, "x", 1, 0, reinterpret_cast<struct sockaddr*>(&to),
                                     sizeof to, nullptr) == -1;
     },
     WSAEADDRNOTAVAIL},
    {"QVT_ping(null)", [] { return QVT_ping(nullptr, nullptr, 1, 1, nullptr) == -1; }, WSAEFAULT},
    {"QVT_ping(999.999.999.999)",
     [] { return QVT_ping("999.999.999.999", nullptr, 1, 1, nullptr) == -1; }, WSAHOST_NOT_FOUND},
    {"_QVT_icmpping(null)",
     [] { return _QVT_icmpping(kBad, nullptr, nullptr, 1, 1, nullptr) == -1; }, WSAEFAULT},
    {"_QVT_icmpping(tries -1)",
     [] { return _QVT_icmpping(kBad, "127.0.0.1", nullptr, -1, 1, nullptr) == -1; }, WSAEINVAL},
    {"_QVT_snmpping(null community)",
     [] { return _QVT_snmpping(kBad, nullptr, nullptr, nullptr, 1, 1, nullptr) == -1; }, WSAEFAULT},
    {"_QVT_snmpping(null address)",
     [] { return _QVT_snmpping(kBad, "public", nullptr, nullptr, 1, 1, nullptr) == -1; },
     WSAEFAULT},
    {"_QVT_snmpping(community too long)",
     [] {
         // Static, so the 70000 characters are built once, on the first call. The address is valid
         // and the community is not null, which leaves its length as the reason for WSAEINVAL; the
         // bad handle must not be reported first.
         static const std::string huge(70000, 'c');
         return _QVT_snmpping(kBad, huge.c_str(), "127.0.0.1", nullptr, 1, 1, nullptr) == -1;
     },
     WSAEINVAL},
    {"_QVT_diagping(null)",
     [] { return _QVT_diagping(kBad, nullptr, nullptr, 1, 1, nullptr) == -1; }, WSAEFAULT},
    {"_QVT_diagping(all networks)",
     [] { return _QVT_diagping(kBad, "FFFFFFFF.0010835A1B2C", nullptr, 1, 1, nullptr) == -1; },
     WSAEINVAL},

    {"QVT_BindToSharedPort(null context)",
     [] { return QVT_BindToSharedPort(kBad, 1, nullptr, nullptr) == -1; }, WSAEFAULT},
    {"QVT_BindToSharedPort(port 55536)",
     [] {
         // Port 55536 still fits in 16 bits, so the call must apply a lower limit of its own. The
         // second half of the result checks that a refused call hands out no context, since a
         // caller might otherwise try to unbind it.
         SharedPortContext* c = nullptr;
         return QVT_BindToSharedPort(kBad, 55536, nullptr, &c) == -1 && c == nullptr;
     },
     WSAEINVAL},
    {"QVT_BindToSharedPort(no socket)",
     [] {
         // With port 20000 the same call gets past the port check, and the handle becomes the
         // reason for the failure.
         SharedPortContext* c = nullptr;
         return QVT_BindToSharedPort(kBad, 20000, nullptr, &c) == -1;
     },
     WSAENOTSOCK},
    {"QVT_UnbindFromSharedPort(null)", [] { return QVT_UnbindFromSharedPort(nullptr) == -1; },
     WSAEFAULT},
    {"QVT_GetSocketSharedPort(null)",
     [] { return QVT_GetSocketSharedPort(nullptr) == INVALID_SOCKET; }, WSAEFAULT},
    {"QVT_RecvFromSharedPort(null)",
     [] { return QVT_RecvFromSharedPort(nullptr, nullptr, 1, 0, nullptr, nullptr) == -1; },
     WSAEFAULT},
    {"QVT_RecvSharedPort(null)", [] { return QVT_RecvSharedPort(nullptr, nullptr, 1, 0) == -1; },
     WSAEFAULT},

    {"QVTS_Open(null channel)",
     [] { return QVTS_Open(kBad, 512, 512, nullptr, nullptr, nullptr, nullptr) == -1; }, WSAEFAULT},
    {"QVTS_Open(size 0)",
     [] {
         // The channel pointer is valid here, unlike in the row above, so the size 0 is what must
         // be refused, and before the handle is.
         StreamChannel* ch = nullptr;
         return QVTS_Open(kBad, 0, 512, &ch, nullptr, nullptr, nullptr) == -1;
     },
     WSAEINVAL},
    {"QVTS_GetError(null)", [] { return QVTS_GetError(nullptr) == -1; }, WSAEFAULT},
    {"QVTS_GetTimeout(null)", [] { return QVTS_GetTimeout(nullptr, nullptr) == -1; }, WSAEFAULT},
    {"QVTS_SetTimeout(null)", [] { return QVTS_SetTimeout(nullptr, 5) == -1; }, WSAEFAULT},
    {"QVTS_SetBufferSize(null)", [] { return QVTS_SetBufferSize(nullptr, 1024) == -1; }, WSAEFAULT},
    {"QVTS_IsWritable(null)", [] { return QVTS_IsWritable(nullptr) == 0; }, kSentinel},
    {"QVTS_fflush(null)", [] { return QVTS_fflush(nullptr) == 0; }, kSentinel},
    {"QVTS_fclose(null)", [] { return QVTS_fclose(nullptr) == -1; }, WSAEFAULT},
    {"QVTS_fprintf(null)", [] { return QVTS_fprintf(nullptr, nullptr) == -1; }, WSAEFAULT},
    {"QVTS_fputs(null)", [] { return QVTS_fputs(nullptr, nullptr) == 0u; }, WSAEFAULT},
    {"QVTS_fgets(null)", [] { return QVTS_fgets(nullptr, 10, nullptr) == nullptr; }, WSAEFAULT},
    {"QVTS_getc(null)", [] { return QVTS_getc(nullptr) == -1; }, WSAEFAULT},
    {"QVTS_feof(null)", [] { return QVTS_feof(nullptr) == -1; }, WSAEFAULT},
    {"QVTS_fputc(null)", [] { return QVTS_fputc('a', nullptr) == -1; }, WSAEFAULT},
    {"QVTS_fread(null)", [] { return QVTS_fread(nullptr, 1, 1, nullptr) == 0u; }, WSAEFAULT},
    {"QVTS_fwrite(null)", [] { return QVTS_fwrite(nullptr, 1, 1, nullptr) == 0u; }, WSAEFAULT},
    {"QVT_ProbeDevice(null)",
     [] { return QVT_ProbeDevice(nullptr, nullptr, 1, 1, 0, nullptr, nullptr) == -1; }, WSAEFAULT},
    {"QVT_ProbeDevices(null)",
     [] { return QVT_ProbeDevices(nullptr, 1, nullptr, nullptr) == -1; }, WSAEFAULT},
    {"QVT_ExpandTargets(null)",
     [] { return QVT_ExpandTargets(nullptr, nullptr, 0, nullptr, nullptr) == -1; }, WSAEFAULT},
    {"QVT_DiscoverAgents(null)",
     [] { return QVT_DiscoverAgents(nullptr, nullptr, 0, 1, nullptr, 0, nullptr) == -1; },
     WSAEFAULT},
};

// Runs the whole table against a started library. EXPECT is used inside the loop so that one wrong
// row doesn't hide the rows after it, and each message names the call.
TEST(NullArguments, EveryCallFailsCleanlyWithItsOwnCode) {
    // Start-up has to come first: before it QVT_getlasterror gives -1, whatever the reason of the
    // failure, and no row could match its code.
    qvt::testing::StartedLibrary lib;
    ASSERT_EQ(lib.startResult(), 0);
    for (const Case& c : kCases) {
        // Planted again before each row. Without it, a call that forgets to set its code could
        // pass on the equal code left by the row before, as many neighbouring rows expect the same
        // one.
        qvt::ws::setLastError(kSentinel);
        EXPECT_TRUE(c.failed()) << c.call;
        // Read right after the call, before anything else can change the last error.
        EXPECT_EQ(QVT_getlasterror(), c.code) << c.call;
    }
    // The calls without a result.
    QVT_FD_ZERO(nullptr);
    // With no result to compare, these calls pass simply by returning; a crash would end the test
    // program.
    QVT_FD_SET(1, nullptr);
    QVT_FD_CLR(1, nullptr);
    QVTS_Finish(nullptr);
    QVTS_Reset(nullptr, nullptr);
    QVTS_PutParam(nullptr, "x");
}

// Before start-up nothing is set: QVT_getlasterror's -1 is the reason.
TEST(NullArguments, RefusalsBeforeStartupReportNotStarted) {
    // The arguments are valid, so only the missing start-up can make this call fail. This test
    // therefore must not create a StartedLibrary.
    EXPECT_EQ(QVT_socket(WS_AF_INET, WS_SOCK_DGRAM, 0), INVALID_SOCKET);
    // After start-up the null record would give WSAEFAULT, as the table above shows. Here that
    // code must not appear, because the -1 read below stands for the missing start-up.
    EXPECT_EQ(QVT_FillAddr("10.1.2.3", WS_AF_INET, 1, nullptr), -1);
    EXPECT_EQ(QVT_getlasterror(), -1);
}

}  // namespace
