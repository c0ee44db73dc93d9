// A thousand start-up / work / clean-up cycles: under the sanitizer build,
// LeakSanitizer reports anything a cycle leaves behind when the process ends.
#include <gtest/gtest.h>

#include <string>

#include "qvt.h"
#include "support/doubles.h"
#include "support/fixture.h"
#include "support/host_net.h"
#include "support/ports.h"

namespace {

using qvt::testing::ScriptedNameService;

// A UDP port that is free now and whose registry port (port + 10000) fits.
int FreeSharedPort() { return qvt::testing::PickSharedPort(); }

TEST(Cycles, ThousandStartupWorkCleanupCyclesLeaveNothing) {
    qvt::testing::SettingsFile settings(qvt::testing::DefaultSettingsText());
    ScriptedNameService names;
    for (int i = 0; i < 20; ++i)
        names.addHost("printer" + std::to_string(i), "printer" + std::to_string(i) + ".lan",
                      "10.20.0." + std::to_string(i + 1));
    qvt::testing::Installed<qvt::seams::NameService, qvt::seams::setNameService> installed(&names);

    for (int cycle = 0; cycle < 1000; ++cycle) {
        ASSERT_EQ(QVT_startup(), 0) << cycle;

        // Host cache: hits, misses and remembered failures.
        for (int i = 0; i < 5; ++i) {
            uint32_t addr = 0;
            char canon[64];
            std::string name = "printer" + std::to_string((cycle + i) % 25);
            QVT_HostCacheRetrieval(nullptr, name.c_str(), canon, sizeof canon, &addr);
        }

        // A stream channel over a real loopback connection, used and finished.
        SOCKET ls = QVT_SetupTCPListenSocket(0, 0);
        ASSERT_NE(ls, INVALID_SOCKET);
        sockaddr_in la{};
        int len = sizeof la;
        ASSERT_EQ(QVT_getsockname(ls, reinterpret_cast<sockaddr*>(&la), &len), 0);
        SOCKET cs = QVT_SetupTCPConnectSocket("127.0.0.1", QVT_ntohs(la.sin_port));
        ASSERT_NE(cs, INVALID_SOCKET);
        SOCKET as = QVT_accept(ls, nullptr, nullptr);
        ASSERT_NE(as, INVALID_SOCKET);
        StreamChannel* channel = nullptr;
        SocketStream *in = nullptr, *out = nullptr;
        char** params = nullptr;
        ASSERT_EQ(QVTS_Open(cs, 512, 512, &channel, &in, &out, &params), 0);
        QVTS_PutParam(channel->params, "job");
        QVTS_fputs("hello", out);
        QVTS_Finish(&channel);
        char buf[16];
        EXPECT_EQ(QVT_recv(as, buf, sizeof buf, 0), 5);
        QVT_closesocket(as);
        QVT_closesocket(cs);
        QVT_closesocket(ls);

        // A shared-port binding made and given up (every 10th cycle: each
        // bind starts a thread and binds real ports).
        if (cycle % 10 == 0) {
            SOCKET s = QVT_socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
            ASSERT_NE(s, INVALID_SOCKET);
            SharedPortContext* ctx = nullptr;
            int port = FreeSharedPort();
            if (QVT_BindToSharedPort(s, port, nullptr, &ctx) == 0) QVT_UnbindFromSharedPort(ctx);
            QVT_closesocket(s);
        }

        ASSERT_EQ(QVT_cleanup(), 0) << cycle;
    }
}

}  // namespace
