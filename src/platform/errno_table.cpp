// errno -> WSA code, from the one error table, on either host.
#include <array>
#include <cerrno>
#include <cstdint>

#include "platform/errors.h"
#include "qvt.h"

// Some C runtimes lack a few of the numbers the table names: their rows
// then map nothing.
#ifndef ESOCKTNOSUPPORT
#define ESOCKTNOSUPPORT 0
#endif
#ifndef EPFNOSUPPORT
#define EPFNOSUPPORT 0
#endif
#ifndef ESHUTDOWN
#define ESHUTDOWN 0
#endif
#ifndef ETOOMANYREFS
#define ETOOMANYREFS 0
#endif
#ifndef EHOSTDOWN
#define EHOSTDOWN 0
#endif
#ifndef EUSERS
#define EUSERS 0
#endif
#ifndef EDQUOT
#define EDQUOT 0
#endif
#ifndef ESTALE
#define ESTALE 0
#endif
#ifndef EREMOTE
#define EREMOTE 0
#endif

#include "platform/error_table.h"

namespace qvt::errors {

namespace {

struct Pair {
    int err;
    int wsa;
};

// Every row of the table checks qvt.h's (or Winsock's) define against the
// table's value.
#define QVT_CHECK_DEFINE(name, code, err, message) \
    static_assert(name == (code), #name " differs from the error table");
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

}  // namespace qvt::errors
