// Formatted output: what reaches the peer, compared with the C library's
// own formatting of the same directive and argument.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/seams.h"
#include "stream_pair.h"
#include "streams/stream_internal.h"

namespace qvt::testing {
namespace {

// The C library's text, cut at its first zero byte as the stream's is.
std::string Reference(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf call uses up args, so the second pass needs a copy of its own, taken
    // before that call.
    va_copy(again, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // With no buffer and size 0 the call just measures. A negative result counts as length 0,
    // which still leaves one byte for the terminator.
    int n = std::vsnprintf(nullptr, 0, format, args);
    std::vector<char> buf(static_cast<std::size_t>(n > 0 ? n : 0) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, again);
#pragma GCC diagnostic pop
    va_end(again);
    va_end(args);
    // Building from the bare pointer does the cut: "%5c" with 0 formats as four spaces and a zero
    // byte, and the four spaces are returned.
    return std::string(buf.data());
}

// The kind decides which fields of a Row are used and the type they are passed as. DirectiveText
// and Written both switch on it, so a new kind needs a case in each.
enum class Arg { Int, Uint, Double, Text, Pointer, StarWidth, StarPrecision, StarBoth };

// DifferentialRows fills rows by position, so reordering the fields would put values in the wrong
// ones.
struct Row {
    const char* format;
    Arg kind;
    int64_t i = 0;  // Int/Uint value, or the star argument(s)
    double d = 0;
    const char* s = nullptr;
    int32_t star2 = 0;  // StarBoth: the precision; the value is `i`-independent
};

bool HasModifier(const std::string& directive, char m) {
    return directive.find(m) != std::string::npos;
}

// A format of the table holds at most one directive that takes arguments;
// the texts around it are literal (with %% for a percent sign).
struct Parts {
    std::string prefix, directive, suffix;
};

std::string Literal(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        // Skips the second half of a %% pair: "100%% sure" becomes "100% sure".
        if (text[i] == '%') ++i;
    }
    return out;
}

Parts Split(const std::string& format) {
    std::size_t at = 0;
    // Steps over %% pairs two characters at a time, so the second percent sign of a pair is not
    // taken for the start of a directive.
    while ((at = format.find('%', at)) != std::string::npos && format.compare(at, 2, "%%") == 0)
        at += 2;
    if (at == std::string::npos) return {format, "", ""};
    // The directive runs to the first conversion letter: "x%dy" splits into "x", "%d" and "y". The
    // modifiers h, l and L are not in the set and stay inside. A row must use one of these
    // letters: with no match, end + 1 wraps to 0 and the suffix becomes the whole format.
    std::size_t end = format.find_first_of("diouxXcpseEfgG", at);
    return {format.substr(0, at), format.substr(at, end - at + 1), format.substr(end + 1)};
}

// The text of the directive alone, by the table's rules: l is 32-bit, L
// takes a double, a negative star precision is precision 0; the text ends
// at its first zero byte (Reference cuts it there).
std::string DirectiveText(const Row& r, const char* d) {
    switch (r.kind) {
        case Arg::Int: {
            auto v = static_cast<int32_t>(r.i);
            // The C library reads a long for %ld, which may have 64 bits, so the value is widened
            // for it; the stream gets the int32_t itself.
            if (HasModifier(d, 'l')) return Reference(d, static_cast<long>(v));
            return Reference(d, v);
        }
        case Arg::Uint: {
            auto v = static_cast<uint32_t>(r.i);
            if (HasModifier(d, 'l')) return Reference(d, static_cast<unsigned long>(v));
            return Reference(d, v);
        }
        case Arg::Double:
            // The C library reads a long double for L, while Written hands the stream a plain
            // double. The widening is exact, so both format the same value.
            if (HasModifier(d, 'L')) return Reference(d, static_cast<long double>(r.d));
            return Reference(d, r.d);
        case Arg::Text:
            return Reference(d, r.s);
        case Arg::Pointer:
            return Reference(d, reinterpret_cast<void*>(static_cast<uintptr_t>(r.i)));
        case Arg::StarWidth:
            return Reference(d, static_cast<int32_t>(r.i), 42);
        case Arg::StarPrecision:
            return Reference(d, r.i < 0 ? 0 : static_cast<int32_t>(r.i), 42);
        case Arg::StarBoth:
            // The C library would take a negative star precision as absent and print six decimals,
            // so 0 is passed instead. Width -10, precision -5 and 3.14159 give "3" and nine
            // spaces.
            return Reference(d, static_cast<int32_t>(r.i), r.star2 < 0 ? 0 : r.star2, r.d);
    }
    return {};
}

std::string Expected(const Row& r) {
    Parts parts = Split(r.format);
    std::string text = parts.directive.empty() ? "" : DirectiveText(r, parts.directive.c_str());
    return Literal(parts.prefix) + text + Literal(parts.suffix);
}

// Sends the row with its whole format, not the split parts, so literal text and %% go through the
// stream too. The values must match those DirectiveText uses, including the fixed 42 printed by
// the star rows.
int Written(SocketStream* out, const Row& r) {
    switch (r.kind) {
        case Arg::Int:
            return QVTS_fprintf(out, r.format, static_cast<int32_t>(r.i));
        case Arg::Uint:
            return QVTS_fprintf(out, r.format, static_cast<uint32_t>(r.i));
        case Arg::Double:
            return QVTS_fprintf(out, r.format, r.d);
        case Arg::Text:
            return QVTS_fprintf(out, r.format, r.s);
        case Arg::Pointer:
            return QVTS_fprintf(out, r.format,
                                reinterpret_cast<void*>(static_cast<uintptr_t>(r.i)));
        case Arg::StarWidth:
        case Arg::StarPrecision:
            return QVTS_fprintf(out, r.format, static_cast<int32_t>(r.i), 42);
        case Arg::StarBoth:
            // A negative precision goes in unchanged: turning it into 0 is the stream's job here.
            return QVTS_fprintf(out, r.format, static_cast<int32_t>(r.i), r.star2, r.d);
    }
    return -2;
}

std::vector<Row> DifferentialRows() {
    std::vector<Row> rows;
    // 70000 does not fit 16 bits, so %hd must cut it: 70000 - 65536 = 4464. The 0 matters for
    // "%.0d", which gives an empty text.
    const int64_t ints[] = {0, 1, -1, 7, -42, 65535, 70000, -70000, INT32_MAX, INT32_MIN};
    const char* intFormats[] = {
        "%d",      "%i",      "%5d",      "%-5d|",     "%05d", "%+d", "% d", "%+05d",   "%.3d",
        "%8.3d",   "%-8.3d|", "%.0d",     "%hd",       "%hi",  "%ld", "%li", "%+-0 #d", "%150d",
        "%-150d|", "%.60d",   "%999999d", "%.999999d", "%6.d", "%.d", "x%dy"};
    for (const char* f : intFormats)
        for (int64_t v : ints) rows.push_back({f, Arg::Int, v});
    // 65536 becomes 0 once %hu cuts it to 16 bits, and 0 under "%#x" prints without the 0x.
    const int64_t uints[] = {0, 1, 8, 255, 65535, 65536, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    const char* uintFormats[] = {"%o",   "%u",    "%x",    "%X",  "%#o",     "%#x",   "%#X",
                                 "%08x", "%-8X|", "%.10o", "%ho", "%hu",     "%hx",   "%hX",
                                 "%lo",  "%lu",   "%lx",   "%lX", "%#10.6x", "%120u", "%.70x"};
    for (const char* f : uintFormats)
        for (int64_t v : uints) rows.push_back({f, Arg::Uint, v});
    // %c keeps the low byte: 0x141 prints as 'A' (0x41), and 255 and -1 both give the byte 0xFF.
    const int64_t chars[] = {'A', 'z', ' ', 0, 0x141, 255, -1};
    for (const char* f : {"%c", "%5c", "%-5c|", "[%c]", "%130c"})
        for (int64_t v : chars) rows.push_back({f, Arg::Int, v});
    // DBL_MAX makes the longest texts: under "%.500f" it takes 309 digits, a point and 500
    // decimals, 810 characters, and its negative one more.
    const double doubles[] = {0.0,    -0.0,          1.0,     -1.5,     3.14159,   2.5,
                              1e-300, 1e300,         DBL_MAX, -DBL_MAX, DBL_MIN,   4.9e-324,
                              0.1,    123456789.125, 1e15,    HUGE_VAL, -HUGE_VAL, NAN};
    const char* doubleFormats[] = {"%e",       "%E",     "%f",    "%g",  "%G",    "%10.3f",
                                   "%-12.4e|", "%+.0f",  "%#.0f", "%#g", "%.0e",  "%.3g",
                                   "% 014.5E", "%Le",    "%Lf",   "%LG", "%.20f", "%.60g",
                                   "%200.2f",  "%.500f", "%f%%",  "%Lg", "%.f",   "%08.2f"};
    for (const char* f : doubleFormats)
        for (double v : doubles) rows.push_back({f, Arg::Double, 0, v});
    // Static because the rows keep the pointer from c_str(); a plain local string would be gone by
    // the time they are used.
    static const std::string longText(1000, 'T');
    const char* texts[] = {"", "a", "hello", "zero\0hidden", longText.c_str()};
    for (const char* f : {"%s", "%10s", "%-10s|", "%.3s", "%.0s", "%5s", "%.2000s", "<%s>"})
        for (const char* t : texts) rows.push_back({f, Arg::Text, 0, 0, t});
    for (int64_t p : {int64_t{0}, int64_t{0x1234}, int64_t{0x7fff12345678}})
        for (const char* f : {"%p", "%20p", "%-20p|"}) rows.push_back({f, Arg::Pointer, p});
    // A negative star width means left-justified in its absolute value: -12 gives "42", ten spaces
    // and the bar. 999999 is accepted here, while FormatsThatFail expects 1000000 to be refused.
    for (int64_t w : {0, 3, -3, 12, -12, 999999, -999999, 150})
        rows.push_back({"%*d|", Arg::StarWidth, w});
    for (int64_t p : {0, 3, -1, -100, 60, 999999}) rows.push_back({"%.*d|", Arg::StarPrecision, p});
    rows.push_back({"%*.*f|", Arg::StarBoth, 10, 3.14159, nullptr, 2});
    rows.push_back({"%*.*f|", Arg::StarBoth, -10, 3.14159, nullptr, -5});
    rows.push_back({"%-*.*e|", Arg::StarBoth, 30, 1.0 / 3, nullptr, 12});
    rows.push_back({"100%% sure", Arg::Int, 0});
    rows.push_back({"plain text only", Arg::Int, 0});
    rows.push_back({"", Arg::Int, 0});
    return rows;
}

class FormatTest : public StreamTest {};

TEST_F(FormatTest, EveryAcceptedDirectiveMatchesTheCLibrary) {
    open(512, 4096);
    PeerCollector& peer = collect();
    for (const Row& r : DifferentialRows()) {
        std::string expected = Expected(r);
        int n = Written(out_, r);
        // Without the flush a short text could still sit in the output buffer while the peer waits
        // for it.
        ASSERT_EQ(QVTS_fflush(out_), 0) << r.format;
        std::string got = peer.take(expected.size());
        EXPECT_EQ(n, static_cast<int>(expected.size())) << r.format << " i=" << r.i << " d=" << r.d;
        EXPECT_EQ(got, expected) << r.format << " i=" << r.i << " d=" << r.d;
        // The rows share one connection, so a wrong length would shift the text of the rows after
        // it. The first failure therefore ends the loop.
        if (HasFailure()) break;
    }
}

TEST_F(FormatTest, ShortTextsAndNulls) {
    open();
    PeerCollector& peer = collect();
    EXPECT_EQ(QVTS_fprintf(out_, "[%s]", static_cast<const char*>(nullptr)), 8);
    EXPECT_EQ(QVTS_fprintf(out_, "[%8s]", static_cast<const char*>(nullptr)), 10);
    EXPECT_EQ(QVTS_fprintf(out_, "[%.3s]", static_cast<const char*>(nullptr)), 5);
    EXPECT_EQ(QVTS_fprintf(out_, "%c", 0), 0);
    // Four spaces and the bar are counted; the zero byte is neither sent nor counted.
    EXPECT_EQ(QVTS_fprintf(out_, "%5c|", 0), 5);
    // A negative star precision is precision 0, not an absent one.
    EXPECT_EQ(QVTS_fprintf(out_, "[%.*s]", -1, "abc"), 2);
    EXPECT_EQ(QVTS_fflush(out_), 0);
    EXPECT_EQ(peer.take(30), "[(null)][  (null)][(nu]    |[]");
}

TEST_F(FormatTest, PercentNStoresTheCountSoFar) {
    open();
    PeerCollector& peer = collect();
    // The targets start at -1, a count that cannot occur, so a store that did not happen would
    // show.
    int32_t n32 = -1;
    int16_t n16 = -1;
    int32_t nl = -1;
    // The counts are 3 after "abc", 8 after "12345" and 9 after the bar. %ln stores 32 bits like
    // %n, which is why nl is an int32_t.
    EXPECT_EQ(QVTS_fprintf(out_, "abc%n%d%hn|%ln", &n32, 12345, &n16, &nl), 9);
    EXPECT_EQ(n32, 3);
    EXPECT_EQ(n16, 8);
    EXPECT_EQ(nl, 9);
    EXPECT_EQ(QVTS_fflush(out_), 0);
    EXPECT_EQ(peer.take(9), "abc12345|");
}

TEST_F(FormatTest, LongDirectivesUseOneGrowingHeapBuffer) {
    open(512, 4096);
    PeerCollector& peer = collect();
    std::string big(1000, 'x');
    // Heap buffers grow, are reused and are freed at the end (the sanitizer
    // build sees leaks and overruns).
    int n = QVTS_fprintf(out_, "%5s|%150d|%140d|%300d|%s", big.c_str(), 1, 2, 3, big.c_str());
    std::string expected = big + "|" + Reference("%150d|%140d|%300d|", 1, 2, 3) + big;
    EXPECT_EQ(n, static_cast<int>(expected.size()));
    EXPECT_EQ(QVTS_fflush(out_), 0);
    EXPECT_EQ(peer.take(expected.size()), expected);
}

TEST_F(FormatTest, FormatsThatFail) {
    struct Case {
        const char* format;
        // A callable, because the formats need arguments of different types. Surplus arguments,
        // such as the 6 after a lone %d, are ignored.
        std::function<int(SocketStream*, const char*)> call;
        const char* before;  // what was written before the failure
    };
    auto ints = [](SocketStream* s, const char* f) { return QVTS_fprintf(s, f, 5, 6); };
    auto dbl = [](SocketStream* s, const char* f) { return QVTS_fprintf(s, f, 2.5); };
    auto star = [](int32_t v) {
        return [v](SocketStream* s, const char* f) { return QVTS_fprintf(s, f, v, 6); };
    };
    // What precedes the bad directive stays written: "ok%d%" leaves "ok5". "%------d" and "%-0+
    // #-d" carry six flag characters, while "%+-0 #d" with five is accepted in DifferentialRows.
    // INT32_MIN has no positive counterpart in int32_t, so its width cannot be found by plain
    // negation.
    const Case cases[] = {
        {"abc%", ints, "abc"},
        {"ok%d%", ints, "ok5"},
        {"x%q", ints, "x"},
        {"%z", ints, ""},
        {"%jd", ints, ""},
        {"%hhd", ints, ""},
        {"%lld", ints, ""},
        {"%1$d", ints, ""},
        {"a%5%", ints, "a"},
        {"%-%", ints, ""},
        {"%.%", ints, ""},
        {"%h%", ints, ""},
        {"%5n", ints, ""},
        {"%#n", ints, ""},
        {"%.2n", ints, ""},
        {"%Ln", ints, ""},
        {"%lc", ints, ""},
        {"%hc", ints, ""},
        {"%ls", ints, ""},
        {"%hs", ints, ""},
        {"%5ls", ints, ""},
        {"%lp", ints, ""},
        {"%Ld", ints, ""},
        {"%Lx", ints, ""},
        {"before %lf", dbl, "before "},
        {"%le", dbl, ""},
        {"%hg", dbl, ""},
        {"%hf", dbl, ""},
        {"%------d", ints, ""},
        {"%-0+ #-d", ints, ""},
        {"%1234567d", ints, ""},
        {"%.1234567d", ints, ""},
        {"%*d", star(1000000), ""},
        {"%*d", star(-1000000), ""},
        {"%*d", star(INT32_MIN), ""},
        {"%.*d", star(1000000), ""},
        {"%d then %l", ints, "5 then "},
    };
    ASSERT_EQ(lib_.startResult(), 0);
    for (const Case& c : cases) {
        // A new connection for each case keeps the text of one failed format out of the next
        // comparison.
        TcpPair pair;
        ASSERT_TRUE(pair.ok());
        StreamChannel* ch = nullptr;
        SocketStream* out = nullptr;
        ASSERT_EQ(QVTS_Open(pair.client, 512, 512, &ch, nullptr, &out, nullptr), 0);
        PeerCollector peer(pair.server);
        EXPECT_EQ(c.call(out, c.format), -1) << c.format;
        // Read straight after the failing call, before fflush or a later call can set another
        // code.
        EXPECT_EQ(QVT_getlasterror(), WSAEINVAL) << c.format;
        EXPECT_EQ(QVTS_fflush(out), 0);
        EXPECT_EQ(QVTS_feof(out), 0) << c.format;  // the stream itself is fine
        QVTS_Finish(&ch);
        pair.closeClient();
        // Asks for one byte more than expected, so that a stray byte would make the comparison
        // fail.
        EXPECT_EQ(peer.take(std::strlen(c.before) + 1, 500), c.before) << c.format;
    }
}

TEST_F(FormatTest, HeapBufferWithoutMemoryFailsTheCall) {
    open();
    PeerCollector& peer = collect();
    seams::failAllocationAfter(1);
    // The call fails at %150d, but "pre1 " is already in the stream and appears in the text at the
    // end: 5 bytes, plus 20 from the next call, make the 25 taken.
    EXPECT_EQ(QVTS_fprintf(out_, "pre%d %150d", 1, 2), -1);
    seams::failAllocationAfter(0);
    // The short form needs no memory.
    seams::failAllocationAfter(1);
    EXPECT_EQ(QVTS_fprintf(out_, "|%s=%d %x %e", "k", 3, 255u, 1.0), 20);
    seams::failAllocationAfter(0);
    EXPECT_EQ(QVTS_fflush(out_), 0);
    EXPECT_EQ(peer.take(25), "pre1 |k=3 ff 1.000000e+00");
}

TEST_F(FormatTest, EndedStreamFailsTheWrite) {
    open();
    PeerCollector& peer = collect();
    EXPECT_EQ(QVTS_fprintf(out_, ""), 0);
    RecordError(out_, WSAECONNRESET);
    // An empty format has nothing to write, so it returns 0 even on an ended stream; "abc" does
    // have something to write and fails.
    EXPECT_EQ(QVTS_fprintf(out_, ""), 0);
    EXPECT_EQ(QVTS_fprintf(out_, "abc"), -1);
    EXPECT_EQ(QVTS_fprintf(out_, "%d", 5), -1);
    EXPECT_EQ(QVTS_fprintf(out_, "%s", "t"), -1);
    // An empty directive text writes nothing and does not fail.
    EXPECT_EQ(QVTS_fprintf(out_, "%c", 0), 0);
    EXPECT_EQ(QVTS_fprintf(out_, "%s", ""), 0);
    EXPECT_EQ(QVTS_fprintf(out_, static_cast<const char*>(nullptr)), -1);
    EXPECT_EQ(peer.sentSoFar(), "");
}

TEST_F(FormatTest, FormatEndingBeyondTheBufferSendsFullBuffers) {
    open(512, 512);
    PeerCollector& peer = collect();
    std::string text(700, 'y');
    EXPECT_EQ(QVTS_fprintf(out_, "%s%s", text.c_str(), text.c_str()), 1400);
    // Of the 1400 bytes, two full buffers of 512 go out without a flush; the other 376 wait for
    // fflush.
    EXPECT_EQ(peer.waitFor(1024).size(), 1024u);
    EXPECT_EQ(QVTS_fflush(out_), 0);
    EXPECT_EQ(peer.take(1400), text + text);
}

}  // namespace
}  // namespace qvt::testing
