/*
 * Checks that bounded copying, joining and formatting keep the text and its NUL within the size
 * they are given. The table tests run each case on a Buffer filled with a marker byte, then
 * compare the text and, where it matters, look for markers that were overwritten. Cases with
 * missing terminators or embedded NULs use bare arrays instead.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "os/os.h"

namespace {

// The marker must not occur in any case's text, or a stray write of that same character would go
// unnoticed.
constexpr char kUntouched = '@';

struct Buffer {
    // Larger than the biggest size at which a case writes, 8, so an overrun lands in marker bytes
    // that can be checked.
    char bytes[32];
    Buffer() { std::memset(bytes, kUntouched, sizeof bytes); }
    // The bytes from index n on were never written.
    bool untouchedFrom(std::size_t n) const {
        for (std::size_t i = n; i < sizeof bytes; ++i)
            if (bytes[i] != kUntouched) return false;
        return true;
    }
};

struct CopyCase {
    const char* src;
    std::size_t size;
    const char* expect;  // null: nothing written
};

TEST(BoundedText, CopyCases) {
    // Size counts the NUL: "abcdef" fits in 7, but at 6 it loses the f. Sizes 0 and 0x80000000,
    // one more than a 32-bit int can hold, write nothing.
    const CopyCase cases[] = {
        {"abcdef", 4, "abc"},
        {"abcdef", 1, ""},
        {"abcdef", 0, nullptr},
        {"abcdef", 7, "abcdef"},
        {"abcdef", 6, "abcde"},
        {"", 5, ""},
        {"abc", std::size_t{0x80000000}, nullptr},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(std::string(c.src) + " size " + std::to_string(c.size));
        Buffer b;
        // The destination is returned even when nothing was written.
        EXPECT_EQ(qvt::BoundedCopy(b.bytes, c.src, c.size), b.bytes);
        if (!c.expect) {
            EXPECT_TRUE(b.untouchedFrom(0));
        } else {
            EXPECT_STREQ(b.bytes, c.expect);
            // The byte after the NUL must be unchanged, so the copy may not pad the rest as
            // strncpy does.
            EXPECT_TRUE(b.untouchedFrom(std::strlen(c.expect) + 1));
        }
    }
}

TEST(BoundedText, CopyNeverReadsPastSize) {
    // A source of exactly size bytes with no NUL: only size - 1 of them are read.
    char src[4] = {'w', 'x', 'y', 'z'};
    char dst[4];
    qvt::BoundedCopy(dst, src, sizeof src);
    EXPECT_STREQ(dst, "wxy");
}

struct ConcatCase {
    const char* dst;
    const char* src;
    std::size_t size;
    const char* expect;
};

TEST(BoundedText, ConcatCases) {
    const ConcatCase cases[] = {
        {"abcd", "efghijkl", 8, "abcdefg"},  // only what fits: 7 characters and the NUL
        {"abcd", "ef", 8, "abcdef"},
        {"", "xyz", 3, "xy"},
        {"abcdefg", "h", 8, "abcdefg"},  // already full: unchanged
        {"ab", "", 8, "ab"},
    };
    for (const ConcatCase& c : cases) {
        SCOPED_TRACE(std::string(c.dst) + "+" + c.src);
        Buffer b;
        std::strcpy(b.bytes, c.dst);
        qvt::BoundedConcat(b.bytes, c.src, c.size);
        EXPECT_STREQ(b.bytes, c.expect);
        // Size is that of the whole destination, not the room left after the existing text.
        EXPECT_TRUE(b.untouchedFrom(c.size));
    }
}

// With no NUL within the 4 bytes, the last character gives way to one and nothing of "x" is added.
TEST(BoundedText, ConcatOntoUnterminatedBufferTerminatesIt) {
    char dst[4] = {'a', 'b', 'c', 'd'};
    qvt::BoundedConcat(dst, "x", sizeof dst);
    EXPECT_EQ(std::string(dst, 3), "abc");
    EXPECT_EQ(dst[3], '\0');
}

// The result counts the characters stored, not those wanted: 12345 at size 4 gives "123" and 3,
// where snprintf would return 5.
TEST(BoundedText, FormatCases) {
    struct Case {
        std::size_t size;
        const char* expect;  // null: nothing written
        int result;
    };
    const Case cases[] = {
        {4, "123", 3}, {6, "12345", 5}, {5, "1234", 4},
        {1, "", 0},    {0, nullptr, 0}, {std::size_t{0x80000000}, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        Buffer b;
        EXPECT_EQ(qvt::BoundedFormat(b.bytes, c.size, "%d", 12345), c.result);
        if (!c.expect)
            EXPECT_TRUE(b.untouchedFrom(0));
        else
            EXPECT_STREQ(b.bytes, c.expect);
    }
}

TEST(BoundedText, FormatLengthEndsAtFirstNul) {
    char buf[8];
    EXPECT_EQ(qvt::BoundedFormat(buf, sizeof buf, "%c", 0), 0);
    // The output is a, b, NUL, d, e; counting stops at the NUL and gives 2.
    EXPECT_EQ(qvt::BoundedFormat(buf, sizeof buf, "ab%cde", 0), 2);
    EXPECT_EQ(qvt::BoundedFormat(buf, sizeof buf, "x%lc", static_cast<wint_t>(0)), 1);
    EXPECT_EQ(qvt::BoundedFormat(buf, sizeof buf, "%s", "cccccccccc"), 7);
}

}  // namespace
