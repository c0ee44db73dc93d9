// Formatted output: the format is split into literal runs and directives;
// each directive is rebuilt on its own and its one argument turned into text
// by the bounded print, then written through WriteBytes.
#include <bit>
#include <climits>
#include <cstring>

#include "os/os.h"
#include "platform/alloc.h"
#include "platform/errors.h"
#include "streams/stream_internal.h"

namespace qvt {

namespace {

constexpr std::size_t kDirectiveSize = 25;
constexpr std::size_t kTextSize = 100;
constexpr int kMaxFlags = 5;
constexpr int kMaxDigits = 6;
constexpr int64_t kMaxMagnitude = 999999;
constexpr const char* kNullText = "(null)";

// The one place a rebuilt (non-literal) directive reaches the bounded print.
template <typename T>
int FormatOne(char* dst, std::size_t size, const char* directive, T value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return BoundedFormat(dst, size, directive, value);
#pragma GCC diagnostic pop
}

// The directives of the short form, as constant texts ("%d", "%hx", ...):
// nothing to rebuild for them. Indexed by modifier (none, h, l, L) and
// conversion character.
struct ShortDirectiveTable {
    char text[4][128][4];
    constexpr ShortDirectiveTable() : text{} {
        constexpr char kModifiers[4] = {0, 'h', 'l', 'L'};
        for (int m = 0; m < 4; ++m) {
            for (int c = 1; c < 128; ++c) {
                int i = 0;
                text[m][c][i++] = '%';
                if (kModifiers[m]) text[m][c][i++] = kModifiers[m];
                text[m][c][i++] = static_cast<char>(c);
                text[m][c][i] = '\0';
            }
        }
    }
};
constexpr ShortDirectiveTable kShortDirectives;

const char* ShortDirective(char modifier, char conversion) {
    int m = modifier == 0 ? 0 : modifier == 'h' ? 1 : modifier == 'l' ? 2 : 3;
    return kShortDirectives.text[m][static_cast<unsigned char>(conversion) & 0x7F];
}

inline __attribute__((always_inline)) bool IsShortConversion(char c) {
    switch (c) {
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
        case 'c':
        case 'p':
        case 's':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'n':
        case '%':
            return true;
        default:
            return false;
    }
}

bool IsFlag(char c) { return c == '-' || c == '0' || c == '+' || c == ' ' || c == '#'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsModifier(char c) { return c == 'h' || c == 'l' || c == 'L'; }

inline __attribute__((always_inline)) bool ModifierTaken(char conversion, char modifier,
                                                         bool shortForm) {
    switch (conversion) {
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            return modifier == 0 || modifier == 'h' || modifier == 'l';
        case 'c':
        case 'p':
        case 's':
            return modifier == 0;
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G':
            return modifier == 0 || modifier == 'L';
        case 'n':
            return shortForm && (modifier == 0 || modifier == 'h' || modifier == 'l');
        case '%':
            return shortForm && modifier == 0;
        default:
            return false;
    }
}

// Copies a run of at most kMaxDigits digits into the directive; false when
// the run is longer.
bool TakeDigits(const char*& at, char* directive, std::size_t& used, int64_t& value) {
    value = 0;
    int digits = 0;
    while (IsDigit(*at)) {
        if (++digits > kMaxDigits) return false;
        value = value * 10 + (*at - '0');
        directive[used++] = *at++;
    }
    return true;
}

// The exponent that frexp gives, read from the bits (frexp is a library
// call on this hot path): value = m * 2^exponent with 0.5 <= |m| < 1; 0 for
// zero, infinities and NaN as the C library gives them.
int BinaryExponent(double value) {
    auto bits = std::bit_cast<uint64_t>(value);
    auto biased = static_cast<int>((bits >> 52) & 0x7FF);
    if (biased == 0x7FF) return 0;
    if (biased == 0) {
        uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
        // Subnormal: the leading one sits below the stored exponent.
        return fraction == 0 ? 0 : -1010 - std::countl_zero(fraction);
    }
    return biased - 1022;
}

void AppendNumber(char* directive, std::size_t& used, int32_t value) {
    used += static_cast<std::size_t>(
        BoundedFormat(directive + used, kDirectiveSize - used, "%d", value));
}

class Formatter {
public:
    // The caller's arguments are walked in place, one directive at a time.
    Formatter(SocketStream* stream, va_list* args) : stream_(stream), args_(args) {}
    ~Formatter() {
        if (heap_) memFree(heap_);
    }
    Formatter(const Formatter&) = delete;
    Formatter& operator=(const Formatter&) = delete;

    int Run(const char* format);

private:
    // WriteBytes for a non-empty text, its common case (the text fits the
    // free room) done in place.
    bool Write(const char* text, std::size_t length) {
        SocketStream* s = stream_;
        if (!s->atEnd && length <= static_cast<std::size_t>(s->limit - s->writePos)) {
            if (length == 1)
                *s->writePos = *text;
            else
                std::memcpy(s->writePos, text, length);
            s->writePos += length;
            count_ += static_cast<int64_t>(length);
            return true;
        }
        return WriteSlow(text, length);
    }
    bool WriteSlow(const char* text, std::size_t length);
    // Handles the directive at `percent`; returns the position behind it, or
    // null when the call fails.
    const char* Directive(const char* percent);
    bool Produce(char conversion, char modifier, const char* directive, char* text,
                 std::size_t size, double value, const char* str);
    char* TextBuffer(std::size_t needed, std::size_t& size);

    SocketStream* stream_;
    va_list* args_;
    int64_t count_ = 0;
    char fixed_[kTextSize];
    char* heap_ = nullptr;
    std::size_t heapSize_ = 0;
};

bool Formatter::WriteSlow(const char* text, std::size_t length) {
    // A text counts in full once any of it was taken.
    while (length > UINT32_MAX) {
        if (WriteBytes(stream_, text, UINT32_MAX) == 0) return false;
        count_ += UINT32_MAX;
        text += UINT32_MAX;
        length -= UINT32_MAX;
    }
    if (WriteBytes(stream_, text, static_cast<uint32_t>(length)) == 0) return false;
    count_ += static_cast<int64_t>(length);
    return true;
}

char* Formatter::TextBuffer(std::size_t needed, std::size_t& size) {
    if (needed <= kTextSize) {
        size = kTextSize;
        return fixed_;
    }
    if (heapSize_ < needed) {
        memFree(heap_);
        heapSize_ = 0;
        heap_ = static_cast<char*>(memAlloc(needed));
        if (!heap_) return nullptr;
        heapSize_ = needed;
    }
    size = heapSize_;
    return heap_;
}

int Formatter::Run(const char* format) {
    const char* at = format;
    if (*at == '\0') return 0;
    for (;;) {
        // Literal runs between directives are mostly a character or two.
        const char* percent = at;
        for (int i = 0; i < 16 && *percent != '\0' && *percent != '%'; ++i) ++percent;
        if (*percent != '\0' && *percent != '%') percent = strchrnul(percent, '%');
        if (percent != at && !Write(at, static_cast<std::size_t>(percent - at))) return -1;
        if (*percent == '\0') return static_cast<int>(count_);
        at = Directive(percent);
        if (!at) return -1;
        if (*at == '\0') return static_cast<int>(count_);
    }
}

__attribute__((always_inline)) inline const char* Formatter::Directive(const char* percent) {
    const char* at = percent + 1;

    // Short form: an optional modifier and the conversion, nothing between.
    char modifier = IsModifier(*at) ? *at : 0;
    char conversion = at[modifier ? 1 : 0];
    if (IsShortConversion(conversion)) {
        const char* end = at + (modifier ? 2 : 1);
        if (modifier && !ModifierTaken(conversion, modifier, true)) return nullptr;
        if (conversion == '%') return Write("%", 1) ? end : nullptr;
        if (conversion == 'n') {
            if (modifier == 'h') {
                auto* where = va_arg(*args_, int16_t*);
                if (where) *where = static_cast<int16_t>(count_);
            } else {
                auto* where = va_arg(*args_, int32_t*);
                if (where) *where = static_cast<int32_t>(count_);
            }
            return end;
        }
        if (conversion == 's') {
            const char* text = va_arg(*args_, const char*);
            if (!text) text = kNullText;
            std::size_t length = std::strlen(text);
            return (length == 0 || Write(text, length)) ? end : nullptr;
        }
        return Produce(conversion, modifier, ShortDirective(modifier, conversion), fixed_,
                       kTextSize, 0.0, nullptr)
                   ? end
                   : nullptr;
    }

    // Full form.
    char directive[kDirectiveSize];
    std::size_t used = 0;
    directive[used++] = '%';
    int flags = 0;
    while (IsFlag(*at)) {
        if (++flags > kMaxFlags) return nullptr;
        directive[used++] = *at++;
    }
    int64_t width = 0;
    if (IsDigit(*at)) {
        if (!TakeDigits(at, directive, used, width)) return nullptr;
    } else if (*at == '*') {
        int32_t given = va_arg(*args_, int32_t);
        width = given < 0 ? -static_cast<int64_t>(given) : given;
        if (width > kMaxMagnitude) return nullptr;
        AppendNumber(directive, used, given);
        ++at;
    }
    bool hasPrecision = false;
    int64_t precision = 0;
    if (*at == '.') {
        hasPrecision = true;
        directive[used++] = *at++;
        if (IsDigit(*at)) {
            if (!TakeDigits(at, directive, used, precision)) return nullptr;
        } else if (*at == '*') {
            int32_t given = va_arg(*args_, int32_t);
            if (given < 0) given = 0;
            if (given > kMaxMagnitude) return nullptr;
            precision = given;
            AppendNumber(directive, used, given);
            ++at;
        }
    }
    modifier = 0;
    if (IsModifier(*at)) modifier = directive[used++] = *at++;
    conversion = *at;
    if (conversion == '\0') return nullptr;
    directive[used++] = *at++;
    directive[used] = '\0';
    // Checked before any argument is taken: a refused directive reads nothing.
    // Without a modifier every conversion passes here; n, the percent sign
    // and the unknown ones fail at the estimate below.
    if (modifier && !ModifierTaken(conversion, modifier, false)) return nullptr;

    int64_t p = hasPrecision ? precision : 6;
    int64_t estimate = 0;
    double value = 0.0;
    const char* str = nullptr;
    switch (conversion) {
        case 'e':
        case 'E':
        case 'g':
        case 'G':
            estimate = p + 8;
            break;
        case 'f': {
            value = va_arg(*args_, double);
            int exponent = BinaryExponent(value);
            estimate = (exponent > 0 ? exponent / 3 : 0) + 3 + p;
            break;
        }
        case 'c':
        case 'd':
        case 'i':
        case 'o':
        case 'p':
        case 'u':
        case 'x':
        case 'X':
            estimate = precision > 46 ? precision : 46;
            break;
        case 's':
            str = va_arg(*args_, const char*);
            if (!str) str = kNullText;
            estimate = static_cast<int64_t>(hasPrecision
                                                ? strnlen(str, static_cast<std::size_t>(precision))
                                                : std::strlen(str));
            break;
        default:
            return nullptr;
    }
    int64_t needed = estimate + 10 > width + 1 ? estimate + 10 : width + 1;
    std::size_t size = 0;
    char* text = TextBuffer(static_cast<std::size_t>(needed), size);
    if (!text) return nullptr;
    return Produce(conversion, modifier, directive, text, size, value, str) ? at : nullptr;
}

// Formats one directive with its argument (f and s were taken while
// estimating in the full form) and writes the text.
__attribute__((always_inline)) inline bool Formatter::Produce(char conversion, char modifier,
                                                              const char* directive, char* text,
                                                              std::size_t size, double value,
                                                              const char* str) {
    int length = 0;
    switch (conversion) {
        case 'd':
        case 'i': {
            int32_t v = va_arg(*args_, int32_t);
            if (modifier == 'h')
                length =
                    FormatOne(text, size, directive, static_cast<int>(static_cast<int16_t>(v)));
            else if (modifier == 'l')
                length = FormatOne(text, size, directive, static_cast<long>(v));
            else
                length = FormatOne(text, size, directive, v);
            break;
        }
        case 'o':
        case 'u':
        case 'x':
        case 'X': {
            uint32_t v = va_arg(*args_, uint32_t);
            if (modifier == 'h')
                length = FormatOne(text, size, directive,
                                   static_cast<unsigned>(static_cast<uint16_t>(v)));
            else if (modifier == 'l')
                length = FormatOne(text, size, directive, static_cast<unsigned long>(v));
            else
                length = FormatOne(text, size, directive, v);
            break;
        }
        case 'c':
            length = FormatOne(text, size, directive,
                               static_cast<int>(static_cast<unsigned char>(va_arg(*args_, int))));
            break;
        case 'p':
            length = FormatOne(text, size, directive, va_arg(*args_, void*));
            break;
        case 's':
            length = FormatOne(text, size, directive, str);
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G':
            if (conversion != 'f') value = va_arg(*args_, double);
            if (modifier == 'L')
                length = FormatOne(text, size, directive, static_cast<long double>(value));
            else
                length = FormatOne(text, size, directive, value);
            break;
        default:
            return false;
    }
    return length <= 0 || Write(text, static_cast<std::size_t>(length));
}

int FormatWithArguments(SocketStream* stream, const char* format, va_list* args) {
    if (!stream || !format) return -1;
    Formatter formatter(stream, args);
    return formatter.Run(format);
}

}  // namespace

int FormatToStream(SocketStream* stream, const char* format, va_list args) {
    va_list own;
    va_copy(own, args);
    int result = FormatWithArguments(stream, format, &own);
    va_end(own);
    return result;
}

}  // namespace qvt

extern "C" QVT_API int QVTS_fprintf(SocketStream* stream, const char* format, ...) {
    if (!stream || !format) return qvt::errors::refuse(WSAEFAULT);
    // The engine of FormatToStream, on this call's own list (no copy).
    va_list args;
    va_start(args, format);
    int result = qvt::FormatWithArguments(stream, format, &args);
    va_end(args);
    // A stream still open failed on the format itself (or on memory, which
    // has said so).
    if (result < 0 && stream->atEnd) return qvt::RefusedByStream(stream, result);
    if (result < 0 && qvt::ws::lastError() != WSAENOBUFS)
        qvt::ws::setLastError(WSAEINVAL);
    return result;
}
