// Host, service and protocol lookups, the host name, and the IPv4 texts.
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

thread_local HostRecord t_host;
thread_local ServRecord t_serv;
thread_local ProtoRecord t_proto;
thread_local char t_ntoa[16];

hostent* hostFailed(int code) {
    storeError(code);
    return nullptr;
}

// Resolver answers are IPv4 only here; the address type is the interface's.
hostent* hostAnswer(hostent* h, int rc, int herr) {
    if (rc == ERANGE) return hostFailed(WSAENOBUFS);
    if (h == nullptr) return hostFailed(errors::fromHostError(herr, rc));
    if (h->h_addrtype != AF_INET || h->h_length != 4) return hostFailed(WSANO_DATA);
    h->h_addrtype = WS_AF_INET;
    return h;
}

// Services and protocols that are not listed count as "no data".
int entryError(int rc) { return rc == ERANGE ? WSAENOBUFS : WSANO_DATA; }

int digitValue(char c, int base) {
    int d;
    if (c >= '0' && c <= '9') {
        d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
    } else {
        return -1;
    }
    return d < base ? d : -1;
}

}  // namespace

hostent* gethostbyname(const char* name) {
    if (!ready()) return nullptr;
    if (name == nullptr) return hostFailed(WSAEFAULT);
    if (seams::NameService* ns = seams::nameService()) {
        hostent* out = &t_host.record;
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
    if (addr == nullptr) return hostFailed(WSAEFAULT);
    if (type != WS_AF_INET) return hostFailed(WSAEAFNOSUPPORT);
    if (len != 4) return hostFailed(WSAEFAULT);
    if (seams::NameService* ns = seams::nameService()) {
        hostent* out = &t_host.record;
        std::memset(out, 0, sizeof *out);
        if (int code = ns->byAddr(addr, len, type, out); code != 0) return hostFailed(code);
        return out;
    }
    hostent* h = nullptr;
    int herr = 0;
    int rc = ::gethostbyaddr_r(addr, 4, AF_INET, &t_host.record, t_host.buffer,
                               sizeof t_host.buffer, &h, &herr);
    return hostAnswer(h, rc, herr);
}

servent* getservbyport(int port, const char* proto) {
    if (!ready()) return nullptr;
    servent* s = nullptr;
    // The port is in network order on both sides.
    int rc =
        ::getservbyport_r(port, proto, &t_serv.record, t_serv.buffer, sizeof t_serv.buffer, &s);
    if (s == nullptr) {
        storeError(entryError(rc));
        return nullptr;
    }
    return s;
}

servent* getservbyname(const char* name, const char* proto) {
    if (!ready()) return nullptr;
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
    std::string fromSeam;
    seams::NameService* ns = seams::nameService();
    if (ns != nullptr && ns->hostName(&fromSeam) == 0) {
        text = fromSeam.c_str();
    } else {
        if (::gethostname(own, sizeof own) != 0) return failErrno(errno, 0);
        own[sizeof own - 1] = '\0';
    }
    size_t n = std::strlen(text);
    if (n + 1 > static_cast<size_t>(len)) return fail(WSAEFAULT);
    std::memcpy(name, text, n + 1);
    return 0;
}

char* inet_ntoa(uint32_t addr) {
    const auto* b = reinterpret_cast<const uint8_t*>(&addr);  // network order
    std::snprintf(t_ntoa, sizeof t_ntoa, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return t_ntoa;
}

uint32_t inet_addr(const char* text) {
    // "a.b.c.d", "a.b.c", "a.b" and "a", each part decimal, octal (0...) or
    // hexadecimal (0x...); the text ends at its end or at white space.
    if (text == nullptr) return WS_INADDR_NONE;
    uint32_t parts[4];
    int count = 0;
    const char* p = text;
    for (;;) {
        if (*p < '0' || *p > '9') return WS_INADDR_NONE;
        int base = 10;
        if (*p == '0') {
            base = 8;
            ++p;
            if (*p == 'x' || *p == 'X') {
                base = 16;
                ++p;
                if (digitValue(*p, 16) < 0) return WS_INADDR_NONE;
            }
        }
        uint64_t v = 0;
        for (int d; (d = digitValue(*p, base)) >= 0; ++p) {
            v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
            if (v > 0xFFFFFFFFu) return WS_INADDR_NONE;
        }
        if (count == 4) return WS_INADDR_NONE;
        parts[count++] = static_cast<uint32_t>(v);
        if (*p != '.') break;
        ++p;
    }
    if (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '\v' &&
        *p != '\f') {
        return WS_INADDR_NONE;
    }
    uint32_t v = 0;
    switch (count) {
        case 1:
            v = parts[0];
            break;
        case 2:
            if (parts[0] > 0xFF || parts[1] > 0xFFFFFF) return WS_INADDR_NONE;
            v = parts[0] << 24 | parts[1];
            break;
        case 3:
            if (parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFFFF) return WS_INADDR_NONE;
            v = parts[0] << 24 | parts[1] << 16 | parts[2];
            break;
        default:
            for (int i = 0; i < 4; ++i) {
                if (parts[i] > 0xFF) return WS_INADDR_NONE;
            }
            v = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
            break;
    }
    return htonl(v);
}

}  // namespace qvt::ws
