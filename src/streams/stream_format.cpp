// Formatted output: the format is split into literal runs and directives;
// each directive is rebuilt on its own and its one argument turned into text
// by the bounded print, then written through WriteBytes.
#include <climits>
#include <cmath>
#include <cstring>

#include "os/os.h"
#include "platform/alloc.h"
#include "platform/errors.h"
#include "platform/text.h"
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

// "%d", "%hx", ...: the short form's directive as it stands in the format.
struct ShortDirective {
    char text[4] = {'%'};
    ShortDirective(char modifier, char conversion) {
        int i = 1;
        if (modifier) text[i++] = modifier;
        text[i] = conversion;
    }
};

bool IsShortConversion(char c) {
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

bool ModifierTaken(char conversion, char modifier, bool shortForm) {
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

void AppendNumber(char* directive, std::size_t& used, int32_t value) {
    used += static_cast<std::size_t>(
        BoundedFormat(directive + used, kDirectiveSize - used, "%d", value));
}

// A directive of the full form, rebuilt as it is read.
struct FullDirective {
    char text[kDirectiveSize];
    std::size_t used = 0;
    int64_t width = 0;  // magnitude
    bool hasPrecision = false;
    int64_t precision = 0;
    char modifier = 0;
    char conversion = 0;
};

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
    // Each step of a directive returns the position behind it, or null when
    // the call fails.
    const char* Directive(const char* percent);
    const char* ShortForm(char modifier, char conversion, const char* end);
    const char* FullForm(const char* at);
    void StoreCount(char modifier);
    // The parts of the full form, each copied into the rebuilt directive.
    bool TakeFlags(const char*& at, FullDirective& d);
    bool TakeWidth(const char*& at, FullDirective& d);
    bool TakePrecision(const char*& at, FullDirective& d);
    bool Estimate(const FullDirective& d, int64_t& estimate, double& value, const char*& str);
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
        // Literal runs between directives are mostly a character or two: a
        // short scan before the library call is worth 5% on bench_streams'
        // fprintf (1.27x stdio's time against 1.33x with the call alone).
        const char* percent = at;
        for (int i = 0; i < 16 && *percent != '\0' && *percent != '%'; ++i) ++percent;
        if (*percent != '\0' && *percent != '%') percent = sys::findByteOrEnd(percent, '%');
        if (percent != at && !Write(at, static_cast<std::size_t>(percent - at))) return -1;
        if (*percent == '\0') return static_cast<int>(count_);
        at = Directive(percent);
        if (!at) return -1;
        if (*at == '\0') return static_cast<int>(count_);
    }
}

const char* Formatter::Directive(const char* percent) {
    const char* at = percent + 1;
    char modifier = IsModifier(*at) ? *at : 0;
    char conversion = at[modifier ? 1 : 0];
    if (IsShortConversion(conversion))
        return ShortForm(modifier, conversion, at + (modifier ? 2 : 1));
    return FullForm(at);
}

// An optional modifier and the conversion, nothing between: the common case,
// formatted into the fixed buffer from a constant directive text.
const char* Formatter::ShortForm(char modifier, char conversion, const char* end) {
    if (modifier && !ModifierTaken(conversion, modifier, true)) return nullptr;
    bool written = true;
    switch (conversion) {
        case '%':
            written = Write("%", 1);
            break;
        case 'n':
            StoreCount(modifier);
            break;
        case 's': {
            const char* text = va_arg(*args_, const char*);
            if (!text) text = kNullText;
            std::size_t length = std::strlen(text);
            written = length == 0 || Write(text, length);
            break;
        }
        default:
            written = Produce(conversion, modifier, ShortDirective(modifier, conversion).text,
                              fixed_, kTextSize, 0.0, nullptr);
    }
    return written ? end : nullptr;
}

void Formatter::StoreCount(char modifier) {
    if (modifier == 'h') {
        auto* where = va_arg(*args_, int16_t*);
        if (where) *where = static_cast<int16_t>(count_);
    } else {
        auto* where = va_arg(*args_, int32_t*);
        if (where) *where = static_cast<int32_t>(count_);
    }
}

const char* Formatter::FullForm(const char* at) {
    FullDirective d;
    d.text[d.used++] = '%';
    if (!TakeFlags(at, d) || !TakeWidth(at, d) || !TakePrecision(at, d)) return nullptr;
    if (IsModifier(*at)) d.modifier = d.text[d.used++] = *at++;
    d.conversion = *at;
    if (d.conversion == '\0') return nullptr;
    d.text[d.used++] = *at++;
    d.text[d.used] = '\0';
    // Checked before the conversion's argument is taken: a refused directive
    // reads nothing more. Without a modifier every conversion passes here; n,
    // the percent sign and the unknown ones fail at the estimate.
    if (d.modifier && !ModifierTaken(d.conversion, d.modifier, false)) return nullptr;

    int64_t estimate = 0;
    double value = 0.0;
    const char* str = nullptr;
    if (!Estimate(d, estimate, value, str)) return nullptr;
    int64_t needed = estimate + 10 > d.width + 1 ? estimate + 10 : d.width + 1;
    std::size_t size = 0;
    char* text = TextBuffer(static_cast<std::size_t>(needed), size);
    if (!text) return nullptr;
    return Produce(d.conversion, d.modifier, d.text, text, size, value, str) ? at : nullptr;
}

bool Formatter::TakeFlags(const char*& at, FullDirective& d) {
    int flags = 0;
    while (IsFlag(*at)) {
        if (++flags > kMaxFlags) return false;
        d.text[d.used++] = *at++;
    }
    return true;
}

// Digits, or an asterisk whose argument's magnitude is the width.
bool Formatter::TakeWidth(const char*& at, FullDirective& d) {
    if (IsDigit(*at)) return TakeDigits(at, d.text, d.used, d.width);
    if (*at != '*') return true;
    int32_t given = va_arg(*args_, int32_t);
    d.width = given < 0 ? -static_cast<int64_t>(given) : given;
    if (d.width > kMaxMagnitude) return false;
    AppendNumber(d.text, d.used, given);
    ++at;
    return true;
}

// A full stop, then digits, an asterisk (a negative argument means 0) or
// nothing (precision 0).
bool Formatter::TakePrecision(const char*& at, FullDirective& d) {
    if (*at != '.') return true;
    d.hasPrecision = true;
    d.text[d.used++] = *at++;
    if (IsDigit(*at)) return TakeDigits(at, d.text, d.used, d.precision);
    if (*at != '*') return true;
    int32_t given = va_arg(*args_, int32_t);
    if (given < 0) given = 0;
    if (given > kMaxMagnitude) return false;
    d.precision = given;
    AppendNumber(d.text, d.used, given);
    ++at;
    return true;
}

// The length the directive's text may take; f and s take their argument
// here. False for a conversion the full form does not take.
bool Formatter::Estimate(const FullDirective& d, int64_t& estimate, double& value,
                         const char*& str) {
    int64_t p = d.hasPrecision ? d.precision : 6;
    switch (d.conversion) {
        case 'e':
        case 'E':
        case 'g':
        case 'G':
            estimate = p + 8;
            return true;
        case 'f': {
            value = va_arg(*args_, double);
            int exponent = 0;
            (void)std::frexp(value, &exponent);
            estimate = (exponent > 0 ? exponent / 3 : 0) + 3 + p;
            return true;
        }
        case 'c':
        case 'd':
        case 'i':
        case 'o':
        case 'p':
        case 'u':
        case 'x':
        case 'X':
            estimate = d.precision > 46 ? d.precision : 46;
            return true;
        case 's':
            str = va_arg(*args_, const char*);
            if (!str) str = kNullText;
            estimate = static_cast<int64_t>(
                d.hasPrecision ? strnlen(str, static_cast<std::size_t>(d.precision))
                               : std::strlen(str));
            return true;
        default:
            return false;
    }
}

// Formats one directive with its argument (f and s were taken while
// estimating in the full form) and writes the text.
bool Formatter::Produce(char conversion, char modifier, const char* directive, char* text,
                        std::size_t size, double value, const char* str) {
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

}  // namespace qvt

extern "C" QVT_API int QVTS_fprintf(SocketStream* stream, const char* format, ...) {
    if (!stream || !format) return qvt::errors::refuse(WSAEFAULT);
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
