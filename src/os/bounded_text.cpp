// Bounded copies, appends and formats. A size is the whole buffer with its
// NUL; results are always NUL-terminated and truncation is silent. Sizes of 0
// or above 0x7FFFFFFF are taken for a caller's error and write nothing.
#include <cstring>

#include "os/os.h"

namespace qvt {

namespace {
constexpr std::size_t kMaxTextSize = 0x7FFFFFFF;

bool UsableSize(std::size_t size) { return size != 0 && size <= kMaxTextSize; }
}  // namespace

char* BoundedCopy(char* dst, const char* src, std::size_t size) {
    if (!dst || !UsableSize(size)) return dst;
    if (!src) src = "";
    // Never reads more of the source than fits, so an unterminated source of
    // at least size bytes is fine.
    std::size_t n = strnlen(src, size - 1);
    std::memmove(dst, src, n);
    dst[n] = '\0';
    return dst;
}

void BoundedConcat(char* dst, const char* src, std::size_t size) {
    if (!dst || !UsableSize(size)) return;
    std::size_t n = strnlen(dst, size);
    if (n >= size - 1) {
        // Already full: nothing fits; make sure it stays terminated.
        dst[size - 1] = '\0';
        return;
    }
    if (!src) return;
    std::size_t room = size - n - 1;
    std::size_t m = strnlen(src, room);
    std::memmove(dst + n, src, m);
    dst[n + m] = '\0';
}

int BoundedFormatV(char* dst, std::size_t size, const char* format, va_list args) {
    if (!dst || !UsableSize(size)) return 0;
    if (!format) {
        dst[0] = '\0';
        return 0;
    }
    int r = std::vsnprintf(dst, size, format, args);
    if (r < 0) {
        // The buffer's contents are unspecified after a failed format.
        dst[0] = '\0';
        return 0;
    }
    std::size_t held = static_cast<std::size_t>(r) < size ? static_cast<std::size_t>(r) : size - 1;
    // The length held ends at the first NUL. Only %c or %lc (%C) of a zero
    // byte puts one inside the output, so the output is scanned only when
    // the format has a 'c' or 'C' at all; the hot path formats one directive.
    if (held != 0 && std::strpbrk(format, "cC")) held = strnlen(dst, held);
    return static_cast<int>(held);
}

int BoundedFormat(char* dst, std::size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r = BoundedFormatV(dst, size, format, args);
    va_end(args);
    return r;
}

}  // namespace qvt
