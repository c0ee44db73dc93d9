// Lookups: the service's records are copied, field for field, into records
// the caller owns. The copies are shallow; what they point to stays in the
// calling thread's lookup storage until its next lookup of the same kind.
#include <cstring>

#include "frame/state.h"
#include "os/os.h"
#include "platform/errors.h"
#include "platform/ws.h"
#include "qvt.h"

namespace {

template <typename Record>
Record* CopyInto(Record* found, Record* out) {
    if (found == nullptr) return nullptr;
    *out = *found;
    return out;
}

// A caller without a record gets a fault code, as the service gives for a bad
// pointer, instead of a crash.
bool NoRecord(const void* out) { return out == nullptr && qvt::errors::refuse(WSAEFAULT, true); }

}  // namespace

extern "C" {

struct hostent* _QVT_gethostbyaddr(const char* addr, int len, int type, struct hostent* out) {
    if (!qvt::IsStarted() || NoRecord(out)) return nullptr;
    return CopyInto(qvt::ws::gethostbyaddr(addr, len, type), out);
}

struct hostent* _QVT_gethostbyname(const char* name, struct hostent* out) {
    if (!qvt::IsStarted() || NoRecord(out)) return nullptr;
    return CopyInto(qvt::ws::gethostbyname(name), out);
}

int QVT_gethostname(char* name, int namelen) {
    if (!qvt::IsStarted()) return SOCKET_ERROR;
    return qvt::ws::gethostname(name, namelen);
}

struct servent* QVT_getservbyport(int port, const char* proto, struct servent* out) {
    if (!qvt::IsStarted() || NoRecord(out)) return nullptr;
    return CopyInto(qvt::ws::getservbyport(port, proto), out);
}

struct servent* QVT_getservbyname(const char* name, const char* proto, struct servent* out) {
    if (!qvt::IsStarted() || NoRecord(out)) return nullptr;
    return CopyInto(qvt::ws::getservbyname(name, proto), out);
}

struct protoent* QVT_getprotobynumber(int number, struct protoent* out) {
    if (!qvt::IsStarted() || NoRecord(out)) return nullptr;
    return CopyInto(qvt::ws::getprotobynumber(number), out);
}

struct protoent* QVT_getprotobyname(const char* name, struct protoent* out) {
    if (!qvt::IsStarted() || NoRecord(out)) return nullptr;
    return CopyInto(qvt::ws::getprotobyname(name), out);
}

// A buffer of no bytes cannot hold even the NUL: nothing is written.
char* QVT_inet_ntoa(uint32_t addr, char* buf, int buflen) {
    if (!qvt::IsStarted()) return nullptr;
    if (buf == nullptr || buflen < 1) return qvt::errors::refuse(WSAEFAULT, nullptr);
    const char* text = qvt::ws::inet_ntoa(addr);
    if (text == nullptr) return nullptr;
    qvt::BoundedCopy(buf, text, static_cast<std::size_t>(buflen));
    buf[buflen - 1] = '\0';
    return buf;
}

uint32_t QVT_inet_addr(const char* cp) {
    if (!qvt::IsStarted()) return WS_INADDR_NONE;
    if (cp == nullptr) return qvt::errors::refuse(WSAEFAULT, WS_INADDR_NONE);
    const uint32_t address = qvt::ws::inet_addr(cp);
    // All ones is also the broadcast address, which is no failure.
    if (address == WS_INADDR_NONE && std::strcmp(cp, "255.255.255.255") != 0)
        return qvt::errors::refuse(WSAEINVAL, WS_INADDR_NONE);
    return address;
}

}  // extern "C"
