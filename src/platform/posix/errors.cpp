#include "platform/errors.h"

#include <netdb.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "platform/error_table.h"
#include "qvt.h"

namespace qvt::errors {

namespace {

struct Pair {
    int err;
    int wsa;
};

// Every row of the table checks qvt.h's define against the table's value.
#define QVT_CHECK_DEFINE(name, code, err, message) \
    static_assert(name == (code), #name " in qvt.h differs from the error table");
QVT_ERROR_TABLE(QVT_CHECK_DEFINE)
#undef QVT_CHECK_DEFINE

#define QVT_ERRNO_ROW(name, code, err, message) {err, code},
#define QVT_ERRNO_ALIAS(err, name) {err, name},
constexpr Pair kErrnoTable[] = {QVT_ERROR_TABLE(QVT_ERRNO_ROW) QVT_ERRNO_ALIASES(QVT_ERRNO_ALIAS)};
#undef QVT_ERRNO_ROW
#undef QVT_ERRNO_ALIAS

constexpr int kDirectSize = 256;

constexpr std::array<uint16_t, kDirectSize> buildDirect() {
    std::array<uint16_t, kDirectSize> t{};
    for (const Pair& p : kErrnoTable) {
        if (p.err > 0 && p.err < kDirectSize && t[p.err] == 0) t[p.err] = uint16_t(p.wsa);
    }
    return t;
}

constexpr std::array<uint16_t, kDirectSize> kDirect = buildDirect();

}  // namespace

int fromErrno(int err) {
    if (err == 0) return 0;
    if (err > 0 && err < kDirectSize && kDirect[err] != 0) return kDirect[err];
    return WSASYSCALLFAILURE;
}

int fromHostError(int herr, int err) {
    switch (herr) {
        case HOST_NOT_FOUND:
            return WSAHOST_NOT_FOUND;
        case TRY_AGAIN:
            return WSATRY_AGAIN;
        case NO_RECOVERY:
            return WSANO_RECOVERY;
        case NO_DATA:
            return WSANO_DATA;
        case NETDB_INTERNAL:
            return err != 0 ? fromErrno(err) : WSANO_RECOVERY;
        default:
            return WSANO_RECOVERY;
    }
}

int fromAddrInfo(int eai, int err) {
    switch (eai) {
        case 0:
            return 0;
        case EAI_AGAIN:
            return WSATRY_AGAIN;
        case EAI_BADFLAGS:
            return WSAEINVAL;
        case EAI_FAIL:
            return WSANO_RECOVERY;
        case EAI_FAMILY:
            return WSAEAFNOSUPPORT;
        case EAI_MEMORY:
            return WSA_NOT_ENOUGH_MEMORY;
        case EAI_NONAME:
        case EAI_NODATA:  // Winsock has the two as one code
            return WSAHOST_NOT_FOUND;
        case EAI_ADDRFAMILY:  // the name exists, without an address of that family
            return WSANO_DATA;
        case EAI_SERVICE:
            return WSATYPE_NOT_FOUND;
        case EAI_SOCKTYPE:
            return WSAESOCKTNOSUPPORT;
        case EAI_OVERFLOW:
            return WSAEFAULT;
        case EAI_SYSTEM:
            return err != 0 ? fromErrno(err) : WSANO_RECOVERY;
        default:
            return WSANO_RECOVERY;
    }
}

}  // namespace qvt::errors
