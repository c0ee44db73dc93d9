// Target lists for sweeps: a CIDR range, one address, or a file of them.
#include <cstdio>
#include <cstring>

#include "os/os.h"
#include "platform/errors.h"
#include "platform/system.h"
#include "platform/ws.h"
#include "qvt.h"

namespace qvt {

namespace {

// Expands one target text into NUL-terminated strings packed back to back in the caller's buffer.
// The text is tried as a CIDR range first, then as an address by its token type, then as a file to
// open; a host name stands for itself only when no file of that name opens. Lines of a file pass
// through the same range test. Results are collected in an Output that goes on counting past the
// end of the buffer, so a call with size 0 measures the room needed.
constexpr int kMinPrefix = 8;
// A line may have at most 511 characters with its newline, since fgets keeps one byte for the
// terminator.
constexpr std::size_t kLineSize = 512;
constexpr uint32_t kFileRetryMs = 0;

// Appends texts to the caller's buffer, counting what does not fit.
struct Output {
    char* buffer;
    uint32_t size;
    uint64_t used = 0;
    uint64_t count = 0;
    void Add(const char* text) {
        const std::size_t n = std::strlen(text) + 1;
        // Since used grows even when a text is left out, nothing later fits either: the buffer
        // holds an unbroken run of whole leading texts.
        if (buffer && used + n <= size) std::memcpy(buffer + used, text, n);
        used += n;
        ++count;
    }
};

// Four decimal parts of 0 to 255, as a host-order number.
bool ParseDotted(const char* text, uint32_t* out) {
    uint32_t value = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *text++ != '.') return false;
        if (*text < '0' || *text > '9') return false;
        uint32_t n = 0;
        for (int digits = 0; *text >= '0' && *text <= '9'; ++text) {
            // Three digits at most keep n below 1000; "010" is read as decimal 10.
            if (++digits > 3) return false;
            n = n * 10 + static_cast<uint32_t>(*text - '0');
        }
        if (n > 255) return false;
        value = value << 8 | n;
    }
    if (*text != '\0') return false;
    *out = value;
    return true;
}

// "a.b.c.d/n": 1 parsed, 0 not a range, -1 a malformed range.
int ParseRange(const char* text, uint32_t* first, uint32_t* last) {
    const char* slash = std::strchr(text, '/');
    if (!slash) return 0;
    char head[16];
    const std::size_t n = static_cast<std::size_t>(slash - text);
    // The longest dotted address has 15 characters. A text starting with a slash or with a longer
    // head may be a path, so it is not malformed.
    if (n == 0 || n >= sizeof head) return 0;
    std::memcpy(head, text, n);
    head[n] = '\0';
    uint32_t base = 0;
    if (!ParseDotted(head, &base)) return 0;  // a path, perhaps
    int prefix = 0;
    const char* p = slash + 1;
    // Stopping above 32 prevents overflow: "/999" stops at 99, and the digit left over fails the
    // next test.
    for (; *p >= '0' && *p <= '9' && prefix <= 32; ++p) prefix = prefix * 10 + (*p - '0');
    // The lower bound caps one range at 2^24 addresses.
    if (*p != '\0' || p == slash + 1 || prefix < kMinPrefix || prefix > 32) return -1;
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    *first = base & mask;
    *last = *first | ~mask;
    return 1;
}

bool AddRange(const char* text, Output* out, bool* isRange) {
    uint32_t first = 0, last = 0;
    const int r = ParseRange(text, &first, &last);
    *isRange = r != 0;
    // True with isRange false means the caller should try other readings; false means a malformed
    // range.
    if (r <= 0) return r == 0;
    char dotted[16];
    // The counter has 64 bits because a 32-bit one would wrap and never end when last is
    // 255.255.255.255.
    for (uint64_t a = first; a <= last; ++a) {
        BoundedFormat(dotted, sizeof dotted, "%u.%u.%u.%u", static_cast<unsigned>(a >> 24),
                      static_cast<unsigned>((a >> 16) & 0xFF),
                      static_cast<unsigned>((a >> 8) & 0xFF), static_cast<unsigned>(a & 0xFF));
        out->Add(dotted);
    }
    return true;
}

// One line of a file: blanks around it and a '#' comment dropped.
bool AddLine(char* line, Output* out) {
    if (char* hash = std::strchr(line, '#')) *hash = '\0';
    char* begin = line;
    while (*begin == ' ' || *begin == '\t') ++begin;
    char* end = begin + std::strlen(begin);
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n'))
        --end;
    *end = '\0';
    if (*begin == '\0') return true;
    bool isRange = false;
    if (!AddRange(begin, out, &isRange)) return false;
    if (isRange) return true;
    // A name found in a file is added as it stands, not opened as a further list.
    if (std::strpbrk(begin, " \t") || QVT_GetTokenType(begin) == QVT_TOKEN_NONE) return false;
    out->Add(begin);
    return true;
}

// 1 read, 0 no such file to open, -1 a line that names no target.
int AddFile(const char* path, Output* out) {
    std::FILE* f = OpenFileRetrying(path, "r", sys::kShareDenyNone, kFileRetryMs);
    if (!f) return 0;
    char line[kLineSize];
    bool ok = true;
    while (ok && std::fgets(line, sizeof line, f)) {
        // A line longer than the buffer names no device.
        if (std::strchr(line, '\n') == nullptr && !std::feof(f)) ok = false;
        if (ok) ok = AddLine(line, out);
    }
    // fgets returns null on an error as well as at the end, so a partly read list must not pass as
    // complete.
    if (std::ferror(f)) ok = false;
    std::fclose(f);
    return ok ? 1 : -1;
}

}  // namespace

}  // namespace qvt

extern "C" QVT_API int QVT_ExpandTargets(const char* target, char* buffer, uint32_t size,
                                         uint32_t* needed, uint32_t* count) {
    using namespace qvt;
    if (!target || !needed || !count || (size > 0 && !buffer)) return errors::refuse(WSAEFAULT);
    Output out{buffer, size};
    bool isRange = false;
    bool ok = AddRange(target, &out, &isRange);
    if (ok && !isRange) {
        const int type = QVT_GetTokenType(target);
        if (type == QVT_TOKEN_IPV4 || type == QVT_TOKEN_IPX || type == QVT_TOKEN_MAC) {
            out.Add(target);
        } else {
            // A file, or else a host name.
            const int read = AddFile(target, &out);
            // With no file opened, only a host name is accepted; a bad line in a file fails the
            // whole call.
            if (read == 0 && type == QVT_TOKEN_HOSTNAME)
                out.Add(target);
            else
                ok = read == 1;
        }
    }
    // The totals are returned in 32 bits. On this failure needed and count stay untouched.
    if (!ok || out.used > 0xFFFFFFFFu) {
        ws::setLastError(WSAEINVAL);
        return -1;
    }
    *needed = static_cast<uint32_t>(out.used);
    *count = static_cast<uint32_t>(out.count);
    // Tested after needed and count are set, so the caller can allocate that size and call again.
    if (out.used > size) {
        ws::setLastError(WSAENOBUFS);
        return -1;
    }
    return 0;
}
