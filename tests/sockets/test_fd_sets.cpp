// The descriptor-set operations over the interface's layout.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "qvt.h"

namespace {

// Checks adding, clearing, testing and zeroing on a WS_fd_set, whose members are the first
// fd_count entries of fd_array. SetOf builds a set through the library's own calls over memory
// filled with a pattern, and Members reads the counted entries back in order. The tests then cover
// duplicates, a full set, removal, a count beyond the array and null sets.
std::vector<SOCKET> Members(const WS_fd_set& set) {
    return std::vector<SOCKET>(set.fd_array, set.fd_array + set.fd_count);
}

WS_fd_set SetOf(std::initializer_list<SOCKET> members) {
    WS_fd_set set;
    std::memset(&set, 0xCD, sizeof set);
    QVT_FD_ZERO(&set);
    for (SOCKET s : members) QVT_FD_SET(s, &set);
    return set;
}

TEST(FdSets, ZeroClearsOnlyTheCount) {
    WS_fd_set set;
    std::memset(&set, 0xCD, sizeof set);
    QVT_FD_ZERO(&set);
    EXPECT_EQ(set.fd_count, 0u);
    SOCKET filler;  // SOCKET is as wide as the host's handles
    std::memset(&filler, 0xCD, sizeof filler);
    EXPECT_EQ(set.fd_array[0], filler);
    EXPECT_FALSE(QVT_FD_ISSET(filler, &set));
}

TEST(FdSets, AddKeepsOneEntryPerSocketInOrder) {
    // The second 30 and the second 10 are ignored, so five adds leave three entries in first-seen
    // order.
    WS_fd_set set = SetOf({30, 10, 30, 20, 10});
    EXPECT_EQ(Members(set), (std::vector<SOCKET>{30, 10, 20}));
    for (SOCKET s : {10u, 20u, 30u}) EXPECT_TRUE(QVT_FD_ISSET(s, &set)) << s;
    EXPECT_FALSE(QVT_FD_ISSET(40, &set));
}

TEST(FdSets, FullSetIsLeftAsItIs) {
    WS_fd_set set = SetOf({});
    for (SOCKET s = 1; s <= WS_FD_SETSIZE; ++s) QVT_FD_SET(s, &set);
    ASSERT_EQ(set.fd_count, 64u);
    WS_fd_set before;
    std::memcpy(&before, &set, sizeof set);
    // 1000 is new and finds no room; 64 is already a member. Neither may change a byte.
    QVT_FD_SET(1000, &set);
    QVT_FD_SET(64, &set);
    EXPECT_EQ(std::memcmp(&before, &set, sizeof set), 0);
    EXPECT_FALSE(QVT_FD_ISSET(1000, &set));
    EXPECT_TRUE(QVT_FD_ISSET(64, &set));
}

TEST(FdSets, ClearMovesLaterEntriesDown) {
    struct Case {
        std::initializer_list<SOCKET> start;
        SOCKET clear;
        std::vector<SOCKET> left;
    };
    // Removal from the middle, front and end, then of a value that is absent, the sole member, and
    // from an empty set.
    const Case cases[] = {
        {{1, 2, 3}, 2, {1, 3}},    {{1, 2, 3}, 1, {2, 3}}, {{1, 2, 3}, 3, {1, 2}},
        {{1, 2, 3}, 4, {1, 2, 3}}, {{7}, 7, {}},           {{}, 7, {}},
    };
    for (const Case& c : cases) {
        WS_fd_set set = SetOf(c.start);
        QVT_FD_CLR(c.clear, &set);
        EXPECT_EQ(Members(set), c.left) << c.clear;
        EXPECT_FALSE(QVT_FD_ISSET(c.clear, &set));
    }
    // From a full set, the last place frees up again.
    WS_fd_set full = SetOf({});
    for (SOCKET s = 1; s <= WS_FD_SETSIZE; ++s) QVT_FD_SET(s, &full);
    // Entries 2 to 64 each move down one place, to indexes 0 to 62, which leaves index 63 for 99.
    QVT_FD_CLR(1, &full);
    EXPECT_EQ(full.fd_count, 63u);
    EXPECT_EQ(full.fd_array[0], 2u);
    EXPECT_EQ(full.fd_array[62], 64u);
    QVT_FD_SET(99, &full);
    EXPECT_EQ(full.fd_array[63], 99u);
}

TEST(FdSets, DamagedCountStaysInsideTheArray) {
    WS_fd_set set = SetOf({});
    for (SOCKET s = 1; s <= WS_FD_SETSIZE; ++s) QVT_FD_SET(s, &set);
    // The count is treated as at most 64: 64 is still found at the last index, and clearing it
    // stores a sane 63.
    set.fd_count = 0xFFFFFFFFu;
    QVT_FD_SET(500, &set);  // no room
    EXPECT_FALSE(QVT_FD_ISSET(500, &set));
    EXPECT_TRUE(QVT_FD_ISSET(64, &set));
    QVT_FD_CLR(64, &set);
    EXPECT_EQ(set.fd_count, 63u);
    QVT_FD_SET(5, nullptr);
    QVT_FD_CLR(5, nullptr);
    QVT_FD_ZERO(nullptr);
    EXPECT_FALSE(QVT_FD_ISSET(5, nullptr));
}

}  // namespace
