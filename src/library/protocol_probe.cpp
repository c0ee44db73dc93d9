// Which protocols the host can speak, probed once at the first start-up.
#include "addressing/addressing.h"
#include "frame/state.h"
#include "library/protocol_probe.h"
#include "qvt.h"

namespace qvt {

namespace {

void ProbeMethod(const char* method, int32_t* flag) {
    int32_t family = 0, type = 0, protocol = 0, port = 0;
    if (QVT_GetSocketInfoByMethod(method, 0, &family, &type, &protocol, &port) != 0) return;
    SOCKET s = QVT_socket(family, type, protocol);
    if (s == INVALID_SOCKET) {
        *flag = 0;
        return;
    }
    QVT_closesocket(s);
    *flag = 1;
}

}  // namespace

void ProtocolProbe() {
    ProbeMethod("ipx", &IpxAvailable);
    ProbeMethod("tcp", &TcpIpAvailable);
}

}  // namespace qvt

extern "C" int32_t QVT_GetHostSupportedProtocol(const char* method) {
    if (method == nullptr) return 0;
    switch (qvt::MethodFamily(method)) {
        case WS_AF_INET:
            return qvt::TcpIpAvailable;
        case WS_AF_IPX:
            return qvt::IpxAvailable;
        default:
            return 0;
    }
}
