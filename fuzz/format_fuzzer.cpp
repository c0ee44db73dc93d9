// The stream's formatted output, differentially against the C library: for a
// directive built from the input (every flag, width, precision, modifier and
// conversion the engine accepts), the bytes that reach the peer must equal
// what snprintf gives for the same directive and argument.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qvt.h"
#include "support_fuzz.h"

namespace {

// Turns the input bytes into one printf directive and one argument, formats them through
// QVTS_fprintf onto a stream over a loopback TCP connection, and compares what the peer socket
// receives with vsnprintf's text. Two directive strings grow side by side, one for the engine and
// one for the reference, because the two sides need different spellings in places. The connection
// is shared by all runs, so a run flushes and reads back its own output before it returns;
// leftovers would spoil the next comparison.
struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        // Exhausted input reads as zeros, so an input of any length decodes to a complete
        // directive: an empty one gives "%d" with the argument 0.
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    uint64_t word() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
        return v;
    }
};

struct Pair {
    SOCKET out = INVALID_SOCKET, peer = INVALID_SOCKET;
    StreamChannel* channel = nullptr;
    SocketStream *in = nullptr, *os = nullptr;
};

Pair& Connection() {
    // The initializer runs on the first call only; later calls get the same open connection.
    static Pair pair = [] {
        Pair p;
        qvt::fuzz::EnsureStarted();
        SOCKET ls = QVT_SetupTCPListenSocket(0, 0);
        sockaddr_in a{};
        int len = sizeof a;
        QVT_getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
        p.out = QVT_SetupTCPConnectSocket("127.0.0.1", static_cast<int>(QVT_ntohs(a.sin_port)));
        // One thread can do both ends: the listen queue completes the connect before accept is
        // called.
        p.peer = QVT_accept(ls, nullptr, nullptr);
        QVT_closesocket(ls);
        char** params;
        if (p.out == INVALID_SOCKET || p.peer == INVALID_SOCKET ||
            QVTS_Open(p.out, 512, 4096, &p.channel, &p.in, &p.os, &params) != 0)
            std::abort();
        return p;
    }();
    return pair;
}

// TCP may deliver the text in pieces, so this keeps reading until `want` bytes are in. It gives up
// after two seconds of silence, an error or a close, and the short result then fails the caller's
// comparison. With `want` 0 it returns at once.
std::string Drain(SOCKET s, size_t want) {
    std::string got;
    std::vector<char> buf(65536);
    while (got.size() < want) {
        WS_fd_set set;
        QVT_FD_ZERO(&set);
        QVT_FD_SET(s, &set);
        WS_timeval tv{2, 0};
        if (QVT_select(0, &set, nullptr, nullptr, &tv) <= 0) break;
        int n = QVT_recv(s, buf.data(), static_cast<int>(buf.size()), 0);
        if (n <= 0) break;
        got.append(buf.data(), static_cast<size_t>(n));
    }
    return got;
}

std::string Reference(const char* fmt, ...) {
    va_list ap, ap2;
    va_start(ap, fmt);
    // The measuring call uses up ap, so the writing call needs its own copy.
    va_copy(ap2, ap);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    std::vector<char> buf(static_cast<size_t>(n > 0 ? n : 0) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, ap2);
#pragma GCC diagnostic pop
    va_end(ap2);
    va_end(ap);
    return std::string(buf.data());  // the engine's text ends at its first zero byte
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Pair& c = Connection();
    Input in{data, size};
    std::string dir = "%", ref = "%";
    int nflags = in.byte() % 6;
    for (int i = 0; i < nflags; ++i) {
        // Flags may repeat or conflict, as in "%-0-d"; both sides get the same sequence.
        char f = "-0+ #"[in.byte() % 5];
        dir += f;
        ref += f;
    }
    bool starWidth = false, starPrec = false;
    int32_t width = 0, prec = 0;
    uint8_t w = in.byte();
    if (w % 4 == 1) {
        int digits = 1 + in.byte() % 3;
        std::string d;
        // A leading '0' would be one more flag, not part of the width.
        d += static_cast<char>('1' + in.byte() % 9);
        for (int i = 1; i < digits; ++i) d += static_cast<char>('0' + in.byte() % 10);
        dir += d;
        ref += d;
    } else if (w % 4 == 2) {
        starWidth = true;
        // The remainder keeps its sign, so widths run from -1999 to 1999: -32768 becomes -768,
        // which asks for left-justified output 768 wide.
        width = static_cast<int32_t>(static_cast<int16_t>(in.word())) % 2000;
        dir += '*';
        ref += '*';
    }
    uint8_t p = in.byte();
    if (p % 3 == 1) {
        dir += '.';
        ref += '.';
        // Zero digits leave a bare '.', which means precision 0.
        int digits = in.byte() % 4;
        for (int i = 0; i < digits; ++i) {
            char d = static_cast<char>('0' + in.byte() % 10);
            dir += d;
            ref += d;
        }
    } else if (p % 3 == 2) {
        starPrec = true;
        prec = static_cast<int32_t>(static_cast<int16_t>(in.word())) % 1000;
        dir += ".*";
        ref += ".*";
    }
    const char conv = "diouxXcspeEfgG"[in.byte() % 14];
    char mod = 0;
    uint8_t m = in.byte() % 3;
    if (std::strchr("diouxX", conv)) mod = m == 1 ? 'h' : m == 2 ? 'l' : 0;
    if (std::strchr("eEfgG", conv) && m == 1) mod = 'L';
    if (mod) dir += mod;
    if (mod == 'h' || mod == 'l') ref += mod;  // L takes the same double: no L for snprintf
    dir += conv;
    ref += conv;
    // The C library treats a negative '*' precision as if none were given, so passing -5 to both
    // sides would make them differ; the reference gets 0 instead.
    int32_t refPrec = prec < 0 ? 0 : prec;  // a negative '*' precision means 0 here

    // The same 64 bits serve as integer, double and pointer. 0x3FF0000000000000 is 0 as ival,
    // which keeps the low half, and 1.0 as dval; infinities and NaNs can come up too.
    uint64_t raw = in.word();
    int32_t ival = static_cast<int32_t>(raw);
    double dval;
    std::memcpy(&dval, &raw, sizeof dval);
    std::string text;
    size_t tlen = in.byte() % 200;
    for (size_t i = 0; i < tlen; ++i) text += static_cast<char>(' ' + in.byte() % 95);
    void* ptr = reinterpret_cast<void*>(static_cast<uintptr_t>(raw));

    // Call both with the same argument list shape.
#define BOTH(...)                                                                       \
    do {                                                                                \
        if (starWidth && starPrec) {                                                    \
            r = QVTS_fprintf(c.os, dir.c_str(), width, prec, __VA_ARGS__);              \
            expect = Reference(ref.c_str(), width, refPrec, __VA_ARGS__);               \
        } else if (starWidth) {                                                         \
            r = QVTS_fprintf(c.os, dir.c_str(), width, __VA_ARGS__);                    \
            expect = Reference(ref.c_str(), width, __VA_ARGS__);                        \
        } else if (starPrec) {                                                          \
            r = QVTS_fprintf(c.os, dir.c_str(), prec, __VA_ARGS__);                     \
            expect = Reference(ref.c_str(), refPrec, __VA_ARGS__);                      \
        } else {                                                                        \
            r = QVTS_fprintf(c.os, dir.c_str(), __VA_ARGS__);                           \
            expect = Reference(ref.c_str(), __VA_ARGS__);                               \
        }                                                                               \
    } while (0)

    int r = 0;
    std::string expect;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    if (std::strchr("di", conv)) {
        if (mod == 'l') BOTH(static_cast<long>(ival));
        else BOTH(ival);
    } else if (std::strchr("ouxX", conv)) {
        // Going through uint32_t stops sign extension: -1 is passed as 4294967295, which prints
        // the same whether 'l' is read as 32 or 64 bits.
        if (mod == 'l') BOTH(static_cast<unsigned long>(static_cast<uint32_t>(ival)));
        else BOTH(static_cast<uint32_t>(ival));
    } else if (conv == 'c') {
        BOTH(ival);
    } else if (conv == 's') {
        BOTH(text.c_str());
    } else if (conv == 'p') {
        BOTH(ptr);
    } else {
        BOTH(dval);
    }
#pragma GCC diagnostic pop
    if (r < 0) {  // every directive built here is an accepted one
        std::fprintf(stderr, "directive %s refused\n", dir.c_str());
        __builtin_trap();
    }
    if (QVTS_fflush(c.os) != 0) std::abort();
    // When no text is expected this reads nothing, and the check below is what catches stray
    // bytes.
    std::string got = Drain(c.peer, expect.size());
    {
        // Nothing more may follow (loopback delivers at once after the flush).
        WS_fd_set set;
        QVT_FD_ZERO(&set);
        QVT_FD_SET(c.peer, &set);
        WS_timeval zero{0, 0};
        if (QVT_select(0, &set, nullptr, nullptr, &zero) > 0) {
            char extra[4096];
            int n = QVT_recv(c.peer, extra, sizeof extra, 0);
            if (n > 0) got.append(extra, static_cast<size_t>(n));
        }
    }
    // The returned count is checked as well as the bytes, so correct text with a wrong count still
    // traps.
    if (got != expect || static_cast<size_t>(r) != expect.size()) {
        std::fprintf(stderr, "directive %s: got [%s] (%d) expected [%s]\n", dir.c_str(),
                     got.c_str(), r, expect.c_str());
        __builtin_trap();
    }
    return 0;
}
