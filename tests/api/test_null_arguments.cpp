// Every exported call given null pointers (or a handle that is no socket)
// fails with its error result instead of crashing.
#include <gtest/gtest.h>

#include "qvt.h"
#include "support/fixture.h"

namespace {

TEST(NullArguments, EveryCallFailsCleanly) {
    qvt::testing::StartedLibrary lib;
    ASSERT_EQ(lib.startResult(), 0);
    const SOCKET bad = 0x7FFF0000u;  // no socket has this handle

    EXPECT_EQ(QVT_Version(nullptr), 1);
    EXPECT_EQ(QVT_GetHostSupportedProtocol(nullptr), 0);
    EXPECT_EQ(QVT_send(bad, nullptr, 10, 0), -1);
    EXPECT_EQ(_QVT_sendto(bad, nullptr, 10, 0, nullptr, 16), -1);
    EXPECT_EQ(QVT_recv(bad, nullptr, 10, 0), -1);
    EXPECT_EQ(QVT_recvfrom(bad, nullptr, 10, 0, nullptr, nullptr), -1);
    EXPECT_EQ(QVT_select(0, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(QVT_getsockopt(bad, WS_SOL_SOCKET, WS_SO_TYPE, nullptr, nullptr), -1);
    EXPECT_EQ(QVT_setsockopt(bad, WS_SOL_SOCKET, WS_SO_BROADCAST, nullptr, 4), -1);
    EXPECT_EQ(QVT_ioctlsocket(bad, WS_FIONBIO, nullptr), -1);
    EXPECT_EQ(QVT_getpeername(bad, nullptr, nullptr), -1);
    EXPECT_EQ(QVT_getsockname(bad, nullptr, nullptr), -1);
    EXPECT_EQ(QVT_bind(bad, nullptr, 16), -1);
    EXPECT_EQ(QVT_connect(bad, nullptr, 16), -1);
    EXPECT_EQ(QVT_accept(bad, nullptr, nullptr), INVALID_SOCKET);
    EXPECT_EQ(_QVT_gethostbyname(nullptr, nullptr), nullptr);
    EXPECT_EQ(_QVT_gethostbyaddr(nullptr, 4, WS_AF_INET, nullptr), nullptr);
    EXPECT_EQ(QVT_gethostname(nullptr, 10), -1);
    EXPECT_EQ(QVT_getservbyname(nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(QVT_getservbyport(80, nullptr, nullptr), nullptr);
    EXPECT_EQ(QVT_getprotobyname(nullptr, nullptr), nullptr);
    EXPECT_EQ(QVT_getprotobynumber(6, nullptr), nullptr);
    EXPECT_EQ(QVT_inet_addr(nullptr), WS_INADDR_NONE);
    EXPECT_EQ(QVT_inet_ntoa(0, nullptr, 10), nullptr);
    QVT_FD_ZERO(nullptr);
    QVT_FD_SET(1, nullptr);
    QVT_FD_CLR(1, nullptr);
    EXPECT_EQ(QVT_FD_ISSET(1, nullptr), 0);

    EXPECT_EQ(QVT_GetSocketInfoByMethod(nullptr, 0, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(QVT_GetTokenType(nullptr), QVT_TOKEN_NONE);
    EXPECT_EQ(QVT_FillAddr(nullptr, WS_AF_INET, 1, nullptr), -1);
    EXPECT_EQ(QVT_FillAddr("10.1.2.3", WS_AF_INET, 1, nullptr), -1);
    EXPECT_EQ(QVT_gethostbyname(nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(QVT_gethostbyaddr(nullptr, 4, WS_AF_INET, nullptr, nullptr), nullptr);
    EXPECT_EQ(QVT_HostCacheRetrieval(nullptr, nullptr, nullptr, 0, nullptr), -1);

    EXPECT_EQ(QVT_SetupListenSocket(nullptr, 0, 0), INVALID_SOCKET);
    EXPECT_EQ(QVT_SetupConnectSocket(nullptr, nullptr, 1), INVALID_SOCKET);

    EXPECT_EQ(QVT_sendto_addrORmac(bad, nullptr, 1, 0, nullptr, 16, nullptr), -1);
    EXPECT_EQ(QVT_ping(nullptr, nullptr, 1, 1, nullptr), -1);
    EXPECT_EQ(_QVT_icmpping(bad, nullptr, nullptr, 1, 1, nullptr), -1);
    EXPECT_EQ(_QVT_snmpping(bad, nullptr, nullptr, nullptr, 1, 1, nullptr), -1);
    EXPECT_EQ(_QVT_diagping(bad, nullptr, nullptr, 1, 1, nullptr), -1);

    EXPECT_EQ(QVT_BindToSharedPort(bad, 1, nullptr, nullptr), -1);
    EXPECT_EQ(QVT_UnbindFromSharedPort(nullptr), -1);
    EXPECT_EQ(QVT_GetSocketSharedPort(nullptr), INVALID_SOCKET);
    EXPECT_EQ(QVT_RecvFromSharedPort(nullptr, nullptr, 1, 0, nullptr, nullptr), -1);
    EXPECT_EQ(QVT_RecvSharedPort(nullptr, nullptr, 1, 0), -1);

    EXPECT_EQ(QVTS_Open(bad, 512, 512, nullptr, nullptr, nullptr, nullptr), -1);
    QVTS_Finish(nullptr);
    QVTS_Reset(nullptr, nullptr);
    QVTS_PutParam(nullptr, "x");
    EXPECT_EQ(QVTS_fprintf(nullptr, nullptr), -1);
    EXPECT_EQ(QVTS_fputs(nullptr, nullptr), 0u);
    EXPECT_EQ(QVTS_fgets(nullptr, 10, nullptr), nullptr);
    EXPECT_EQ(QVTS_getc(nullptr), -1);
    EXPECT_EQ(QVTS_fputc('a', nullptr), -1);
    EXPECT_EQ(QVTS_fread(nullptr, 1, 1, nullptr), 0u);
    EXPECT_EQ(QVTS_fwrite(nullptr, 1, 1, nullptr), 0u);
}

}  // namespace
