// The ping dispatcher: the echo follows the kind of address, and a host that
// refuses raw sockets is asked over SNMP instead. IPv4 echoes go through the
// process's probe engine, so concurrent pings never read each other's
// answers; IPX keeps a socket of its own.
#include <cstring>

#include "frame/state.h"
#include "os/os.h"
#include "platform/alloc.h"
#include "platform/errors.h"
#include "platform/probe_sockets.h"
#include "probes/echo_skeleton.h"
#include "probes/engine.h"
#include "probes/probes.h"
#include "qvt.h"

namespace qvt {

namespace {

constexpr int kAddressSize = 16;

std::atomic<uint32_t> g_probeTag{0};

// Sends the request up to `tries` times through the engine's socket and
// waits, each try up to timeoutMs from its send, for `pending` to be
// answered. 0 when it was (sent: tick of the send of the try that got it),
// -1 as the echo skeleton says.
int RunEngineTries(engine::Engine* e, SOCKET s, const unsigned char* request, int length,
                   const struct sockaddr* destination, const unsigned char* mac, int tries,
                   uint32_t timeoutMs, engine::Pending* pending, uint32_t* sentTick) {
    if (tries < 1) return errors::refuse(WSAEINVAL);
    engine::Waiter waiter;
    pending->waiter = &waiter;
    std::unique_lock<std::mutex> held(e->lock());
    e->Register(pending);
    int result = -1;
    int code = WSAETIMEDOUT;
    for (int attempt = 0; attempt < tries && !waiter.woken; ++attempt) {
        held.unlock();
        // The send may rewrite its record (broadcast to a device without an
        // address); every try keeps the destination as filled.
        struct sockaddr to;
        std::memcpy(&to, destination, sizeof to);
        const int sent = QVT_sendto_addrORmac(s, reinterpret_cast<const char*>(request), length, 0,
                                              &to, kAddressSize, mac);
        const uint64_t sentAt = ws::monotonicMicros();
        const uint32_t tick = TickCount();
        held.lock();
        if (sent != length) {
            code = 0;
            break;
        }
        if (!waiter.woken) *sentTick = tick;
        e->Wait(held, waiter, sentAt + uint64_t{timeoutMs} * 1000, s);
    }
    if (waiter.woken) result = 0;
    e->Unregister(pending);
    held.unlock();
    if (result == 0) return 0;
    if (code == 0) {
        (void)QVT_getlasterror();
        return -1;
    }
    return errors::refuse(code);
}

int EngineIcmpPing(engine::Engine* e, const char* address, const unsigned char* mac, int tries,
                   uint32_t timeoutMs, uint32_t* responseMs) {
    struct sockaddr destination;
    if (int r = echo::FillDestination("ping", address, &destination); r != 0) return r;
    timeoutMs = echo::EffectiveTimeout(timeoutMs);
    tries = echo::EffectiveTries(tries);
    unsigned char request[kIcmpEchoSize];
    const uint32_t tick = NextPingRequest(request);

    engine::Pending pending;
    pending.key = e->IcmpKeyFor(static_cast<uint16_t>(request[4] << 8 | request[5]),
                                static_cast<uint16_t>(request[6] << 8 | request[7]));
    std::memcpy(&pending.address, destination.sa_data + 2, 4);
    uint32_t sentTick = tick;
    const int r = RunEngineTries(e, e->icmpSocket(), request, kIcmpEchoSize, &destination, mac,
                                 tries, timeoutMs, &pending, &sentTick);
    // The request is the same every try: the time runs from its making, or
    // from the stamp that a well-formed reply carries back.
    if (r == 0 && responseMs)
        *responseMs = TickCount() - (pending.carriedValid ? pending.carried : tick);
    return r;
}

int EngineSnmpPing(engine::Engine* e, const char* community, const char* address,
                   const unsigned char* mac, int tries, uint32_t timeoutMs, uint32_t* responseMs) {
    const std::size_t communityLength = std::strlen(community);
    const uint32_t id = NextProbeTag();
    const std::size_t length = SnmpRequestLength(communityLength, id);
    if (length == 0) return errors::refuse(WSAEINVAL);
    auto* request = static_cast<unsigned char*>(memAlloc(length));
    if (!request) return errors::refuse(WSAENOBUFS);
    BuildSnmpRequest(request, community, communityLength, id);
    struct sockaddr destination;
    if (int r = echo::FillDestination("snmpudp", address, &destination); r != 0) {
        memFree(request);
        return r;
    }
    timeoutMs = echo::EffectiveTimeout(timeoutMs);
    tries = echo::EffectiveTries(tries);
    engine::Pending pending;
    pending.key = engine::SnmpKey(id);
    pending.lenient = true;
    std::memcpy(&pending.address, destination.sa_data + 2, 4);
    uint32_t sentTick = 0;
    const int r = RunEngineTries(e, e->udpSocket(), request, static_cast<int>(length), &destination,
                                 mac, tries, timeoutMs, &pending, &sentTick);
    memFree(request);
    if (r == 0 && responseMs) *responseMs = TickCount() - sentTick;
    return r;
}

int PingInet(const char* address, const unsigned char* mac, int tries, uint32_t timeoutMs,
             uint32_t* responseMs) {
    int32_t family = 0, type = 0, protocol = 0, port = 0;
    if (int r = QVT_GetSocketInfoByMethod("ping", 0, &family, &type, &protocol, &port); r != 0)
        return r;
    engine::Engine* e = engine::Engine::Acquire();
    if (!e) return -1;  // no socket means no answer, never "the device answered"
    if (e->icmpSocket() != INVALID_SOCKET)
        return EngineIcmpPing(e, address, mac, tries, timeoutMs, responseMs);
    if (int r = QVT_GetSocketInfoByMethod("snmpudp", 0, &family, &type, &protocol, &port); r != 0)
        return r;
    return EngineSnmpPing(e, SnmpCommunity(), address, mac, tries, timeoutMs, responseMs);
}

}  // namespace

uint32_t NextProbeTag() {
    for (;;) {
        const uint32_t tag = (g_probeTag.fetch_add(1, std::memory_order_relaxed) + 1) & 0x7FFFFFFFu;
        if (tag != 0) return tag;
    }
}

int PingIpx(const char* address, const unsigned char* mac, int tries, uint32_t timeoutMs,
            uint32_t* responseMs) {
    int32_t family = 0, type = 0, protocol = 0, port = 0;
    if (int r = QVT_GetSocketInfoByMethod("diag", 0, &family, &type, &protocol, &port); r != 0)
        return r;
    // No socket means no answer, never "the device answered".
    const SOCKET s = QVT_socket(family, type, protocol);
    if (s == INVALID_SOCKET) return -1;
    unsigned char any[kAddressSize] = {};
    const auto family16 = static_cast<uint16_t>(family);
    std::memcpy(any, &family16, sizeof family16);
    if (QVT_bind(s, reinterpret_cast<const struct sockaddr*>(any), kAddressSize) != 0) {
        QVT_closesocket(s);
        return -1;
    }
    const int result = _QVT_diagping(s, address, mac, tries, timeoutMs, responseMs);
    QVT_closesocket(s);
    return result;
}

}  // namespace qvt

extern "C" QVT_API int QVT_ping(const char* address, const unsigned char* mac, int tries,
                                uint32_t timeoutMs, uint32_t* responseMs) {
    if (QVT_GetTokenType(address) == QVT_TOKEN_IPX)
        return qvt::PingIpx(address, mac, tries, timeoutMs, responseMs);
    return qvt::PingInet(address, mac, tries, timeoutMs, responseMs);
}
