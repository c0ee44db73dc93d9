// Host, service and protocol lookups, the host name, and the IPv4 texts.
#include <winsock2.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/seams_internal.h"
#include "platform/windows/ws_internal.h"

namespace qvt::ws {

using namespace detail;

namespace {

// The record a name-service double fills, of the calling thread.
thread_local hostent t_host;
thread_local char t_ntoa[16];

hostent* hostFailed(int code) {
    storeError(code);
    return nullptr;
}

template <typename T>
T* answer(T* record) {
    if (record == nullptr) storeError(lastWinsockError());
    return record;
}

}  // namespace

hostent* gethostbyname(const char* name) {
    if (!ready()) return nullptr;
    if (name == nullptr) return hostFailed(WSAEFAULT);
    if (seams::NameService* ns = seams::nameService()) {
        std::memset(&t_host, 0, sizeof t_host);
        if (int code = ns->byName(name, &t_host); code != 0) return hostFailed(code);
        return &t_host;
    }
    // Winsock keeps the record per thread.
    return answer(::gethostbyname(name));
}

hostent* gethostbyaddr(const char* addr, int len, int type) {
    if (!ready()) return nullptr;
    if (addr == nullptr) return hostFailed(WSAEFAULT);
    if (type != WS_AF_INET) return hostFailed(WSAEAFNOSUPPORT);
    if (len != 4) return hostFailed(WSAEFAULT);
    if (seams::NameService* ns = seams::nameService()) {
        std::memset(&t_host, 0, sizeof t_host);
        if (int code = ns->byAddr(addr, len, type, &t_host); code != 0) return hostFailed(code);
        return &t_host;
    }
    return answer(::gethostbyaddr(addr, len, type));
}

servent* getservbyport(int port, const char* proto) {
    if (!ready()) return nullptr;
    // The port as the record's 16-bit field holds it, sign and all: Winsock
    // implementations compare it with that field.
    return answer(::getservbyport(static_cast<short>(port), proto));
}

servent* getservbyname(const char* name, const char* proto) {
    if (!ready()) return nullptr;
    if (name == nullptr) {
        storeError(WSAEFAULT);
        return nullptr;
    }
    return answer(::getservbyname(name, proto));
}

protoent* getprotobynumber(int number) {
    if (!ready()) return nullptr;
    return answer(::getprotobynumber(number));
}

protoent* getprotobyname(const char* name) {
    if (!ready()) return nullptr;
    if (name == nullptr) {
        storeError(WSAEFAULT);
        return nullptr;
    }
    return answer(::getprotobyname(name));
}

int gethostname(char* name, int len) {
    if (!ready()) return SOCKET_ERROR;
    if (name == nullptr || len <= 0) return fail(WSAEFAULT);
    std::string fromSeam;
    seams::NameService* ns = seams::nameService();
    if (ns == nullptr || ns->hostName(&fromSeam) != 0) {
        if (::gethostname(name, len) != 0) return failLast();
        return 0;
    }
    size_t n = fromSeam.size();
    if (n + 1 > static_cast<size_t>(len)) return fail(WSAEFAULT);
    std::memcpy(name, fromSeam.c_str(), n + 1);
    return 0;
}

char* inet_ntoa(uint32_t addr) {
    const auto* b = reinterpret_cast<const uint8_t*>(&addr);  // network order
    std::snprintf(t_ntoa, sizeof t_ntoa, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return t_ntoa;
}

uint32_t inet_addr(const char* text) {
    if (text == nullptr) return WS_INADDR_NONE;
    return ::inet_addr(text);
}

}  // namespace qvt::ws
