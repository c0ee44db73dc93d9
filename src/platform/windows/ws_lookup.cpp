// Host, service and protocol lookups, the host name, and the IPv4 texts.
#include <winsock2.h>

#include <cstring>
#include <string>

#include "platform/seams_internal.h"
#include "platform/windows/ws_internal.h"

namespace qvt::ws {

using namespace detail;

namespace {

// The record a name-service double fills, of the calling thread.
thread_local hostent t_host;

hostent* hostFailed(int code) {
    storeError(code);
    return nullptr;
}

// Must directly follow the Winsock call it wraps: another call in between could replace the error
// code it picks up.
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
        // Cleared so that nothing of this thread's previous answer shows through. The record is
        // shared with gethostbyaddr and holds until the thread's next lookup through a double.
        std::memset(&t_host, 0, sizeof t_host);
        // A double's failure is final here; Winsock is not asked instead, unlike in gethostname.
        if (int code = ns->byName(name, &t_host); code != 0) return hostFailed(code);
        return &t_host;
    }
    // Winsock keeps the record per thread.
    return answer(::gethostbyname(name));
}

hostent* gethostbyaddr(const char* addr, int len, int type) {
    if (!ready()) return nullptr;
    // The arguments are checked before either route is chosen, so a double and Winsock refuse the
    // same ones.
    if (int code = hostByAddrRefusal(addr, len, type); code != 0) return hostFailed(code);
    if (seams::NameService* ns = seams::nameService()) {
        std::memset(&t_host, 0, sizeof t_host);
        if (int code = ns->byAddr(addr, len, type, &t_host); code != 0) return hostFailed(code);
        return &t_host;
    }
    return answer(::gethostbyaddr(addr, len, type));
}

// The port is in network order. For 443 that is 47873 on a little-endian host, which the cast
// turns into -17663; the 16 bits stay the same.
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
    // A null proto is passed on and matches a service under any protocol.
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
    // A double that gives no name is not an error: the host's own name is used then. Only a name
    // it did give goes through copyHostName, whose code becomes this call's error.
    if (ns == nullptr || ns->hostName(&fromSeam) != 0) {
        if (::gethostname(name, len) != 0) return failLast();
        return 0;
    }
    if (int code = copyHostName(fromSeam.c_str(), name, len); code != 0) return fail(code);
    return 0;
}

}  // namespace qvt::ws
