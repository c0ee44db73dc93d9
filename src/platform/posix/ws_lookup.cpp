// Host, service and protocol lookups, the host name, and the IPv4 texts.
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/seams_internal.h"
#include "platform/posix/ws_internal.h"

namespace qvt::ws {

using namespace detail;

namespace {

// Records of the calling thread, reused by its next lookup of the same kind.
// Fixed buffers: no allocation on the lookup path.
struct HostRecord {
    hostent record;
    // The pointers in record lead into this buffer after a libc lookup, so the two must live and
    // be reused together. An answer that does not fit is not retried with more room: ERANGE
    // becomes WSAENOBUFS.
    char buffer[8192];
};
struct ServRecord {
    servent record;
    char buffer[2048];
};
struct ProtoRecord {
    protoent record;
    char buffer[1024];
};

// gethostbyname and gethostbyaddr share t_host, so either one overwrites the other's last answer
// on the same thread. A returned pointer must not outlive the thread.
thread_local HostRecord t_host;
thread_local ServRecord t_serv;
thread_local ProtoRecord t_proto;

hostent* hostFailed(int code) {
    storeError(code);
    return nullptr;
}

// Resolver answers are IPv4 only here; the address type is the interface's.
hostent* hostAnswer(hostent* h, int rc, int herr) {
    // Tested before h, which is null in this case too and would otherwise be reported as a
    // resolver failure.
    if (rc == ERANGE) return hostFailed(WSAENOBUFS);
    if (h == nullptr) return hostFailed(errors::fromHostError(herr, rc));
    if (h->h_addrtype != AF_INET || h->h_length != 4) return hostFailed(WSANO_DATA);
    // Changed in place, in the thread's own record, after the test above has compared it with the
    // host's AF_INET.
    h->h_addrtype = WS_AF_INET;
    return h;
}

// Services and protocols that are not listed count as "no data".
int entryError(int rc) { return rc == ERANGE ? WSAENOBUFS : WSANO_DATA; }

}  // namespace

hostent* gethostbyname(const char* name) {
    if (!ready()) return nullptr;
    if (name == nullptr) return hostFailed(WSAEFAULT);
    // An installed name service replaces the system resolver entirely: its failure is final, and
    // its answer does not pass through hostAnswer.
    if (seams::NameService* ns = seams::nameService()) {
        hostent* out = &t_host.record;
        // Clears what an earlier lookup left, so a field that byName does not set reads as zero or
        // null.
        std::memset(out, 0, sizeof *out);
        if (int code = ns->byName(name, out); code != 0) return hostFailed(code);
        return out;
    }
    hostent* h = nullptr;
    int herr = 0;
    int rc =
        ::gethostbyname_r(name, &t_host.record, t_host.buffer, sizeof t_host.buffer, &h, &herr);
    return hostAnswer(h, rc, herr);
}

hostent* gethostbyaddr(const char* addr, int len, int type) {
    if (!ready()) return nullptr;
    // Runs before the choice of resolver, so both paths refuse the same arguments.
    if (int code = hostByAddrRefusal(addr, len, type); code != 0) return hostFailed(code);
    if (seams::NameService* ns = seams::nameService()) {
        hostent* out = &t_host.record;
        std::memset(out, 0, sizeof *out);
        if (int code = ns->byAddr(addr, len, type, out); code != 0) return hostFailed(code);
        return out;
    }
    hostent* h = nullptr;
    int herr = 0;
    // libc gets the host's own constants, since type is in the interface's numbering.
    int rc = ::gethostbyaddr_r(addr, 4, AF_INET, &t_host.record, t_host.buffer,
                               sizeof t_host.buffer, &h, &herr);
    return hostAnswer(h, rc, herr);
}

// A null proto is passed on and matches any protocol.
servent* getservbyport(int port, const char* proto) {
    if (!ready()) return nullptr;
    servent* s = nullptr;
    // The port is in network order on both sides.
    int rc =
        ::getservbyport_r(port, proto, &t_serv.record, t_serv.buffer, sizeof t_serv.buffer, &s);
    // The pointer decides, not rc: an unlisted service can come back with rc 0 and s null, which
    // entryError turns into WSANO_DATA.
    if (s == nullptr) {
        storeError(entryError(rc));
        return nullptr;
    }
    return s;
}

servent* getservbyname(const char* name, const char* proto) {
    if (!ready()) return nullptr;
    // Only name is required; proto may be null, as in getservbyport.
    if (name == nullptr) {
        storeError(WSAEFAULT);
        return nullptr;
    }
    servent* s = nullptr;
    int rc =
        ::getservbyname_r(name, proto, &t_serv.record, t_serv.buffer, sizeof t_serv.buffer, &s);
    if (s == nullptr) {
        storeError(entryError(rc));
        return nullptr;
    }
    return s;
}

protoent* getprotobynumber(int number) {
    if (!ready()) return nullptr;
    protoent* p = nullptr;
    int rc =
        ::getprotobynumber_r(number, &t_proto.record, t_proto.buffer, sizeof t_proto.buffer, &p);
    // As for services, a number that is not listed may leave rc at 0, so only p tells.
    if (p == nullptr) {
        storeError(entryError(rc));
        return nullptr;
    }
    return p;
}

protoent* getprotobyname(const char* name) {
    if (!ready()) return nullptr;
    if (name == nullptr) {
        storeError(WSAEFAULT);
        return nullptr;
    }
    protoent* p = nullptr;
    int rc = ::getprotobyname_r(name, &t_proto.record, t_proto.buffer, sizeof t_proto.buffer, &p);
    if (p == nullptr) {
        storeError(entryError(rc));
        return nullptr;
    }
    return p;
}

int gethostname(char* name, int len) {
    if (!ready()) return SOCKET_ERROR;
    if (name == nullptr || len <= 0) return fail(WSAEFAULT);
    char own[256];
    const char* text = own;
    // Declared outside the branch because text may point into it until copyHostName has run.
    std::string fromSeam;
    seams::NameService* ns = seams::nameService();
    // A name service that fails here is no error: the system's name is used instead, unlike in the
    // host lookups.
    if (ns != nullptr && ns->hostName(&fromSeam) == 0) {
        text = fromSeam.c_str();
    } else {
        if (::gethostname(own, sizeof own) != 0) return failErrno(errno, 0);
        // A name cut to fit may come back without its terminator.
        own[sizeof own - 1] = '\0';
    }
    if (int code = copyHostName(text, name, len); code != 0) return fail(code);
    return 0;
}

}  // namespace qvt::ws
