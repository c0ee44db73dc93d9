/*
 * Opens files through sys::fileOpenShared, which gives a stdio stream under a share mode that
 * limits other openers, and checks who gets in, who is refused and with which code. A refused open
 * gives null, and fileLastError is read right after it for the reason, in Windows numbers on
 * either kind of host. Each test starts with a fresh file holding the 7 bytes of "content", so
 * size() shows whether a refused open changed it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#if defined(_WIN32)
#include <share.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/system.h"
#include "support/tempdir.h"

namespace {

namespace sys = qvt::sys;

class SharedOpen : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.ok());
        dir_ = tmp_.path();
        path_ = tmp_.file("f");
        std::FILE* f = std::fopen(path_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("content", f);
        std::fclose(f);
    }
    // Length as a plain fopen sees it, or -1 if that fails. On Windows it also fails while
    // somebody holds the file with reading denied, so it is called only when nobody does.
    long size() {
        std::FILE* f = std::fopen(path_.c_str(), "r");
        if (!f) return -1;
        std::fseek(f, 0, SEEK_END);
        long n = std::ftell(f);
        std::fclose(f);
        return n;
    }
    qvt::testing::TempDir tmp_{"qvt-files"};
    std::string dir_, path_;
};

// The first opener reads and writes, so that every share mode it denies
// others matters to the second (one that only reads leaves a deny-write
// request nothing to conflict with on Windows).
TEST_F(SharedOpen, ConflictsWithOtherOpeners) {
    struct Case {
        int held;   // share mode of the first opener (0: none)
        int asked;  // share mode of the second
        bool opens;
    };
    // A conflict can come from either side. In the third row the second opener asks to deny
    // writing while the first already writes; in the fourth the second denies nothing, but the
    // holder lets nobody in.
    const Case cases[] = {
        {0, sys::kShareDenyReadWrite, true},
        {sys::kShareDenyNone, sys::kShareDenyNone, true},
        {sys::kShareDenyNone, sys::kShareDenyWrite, false},
        {sys::kShareDenyReadWrite, sys::kShareDenyNone, false},
        {sys::kShareDenyRead, sys::kShareDenyRead, false},
        {sys::kShareDenyWrite, sys::kShareDenyReadWrite, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.held) + " then " + std::to_string(c.asked));
        std::FILE* first = c.held ? sys::fileOpenShared(path_.c_str(), "r+", c.held) : nullptr;
        if (c.held) {
            ASSERT_NE(first, nullptr);
        }
        std::FILE* second = sys::fileOpenShared(path_.c_str(), "r+", c.asked);
        EXPECT_EQ(second != nullptr, c.opens);
        if (!c.opens) {
            EXPECT_EQ(sys::fileLastError(), sys::kErrorSharingViolation);
        }
        // Both streams are closed before the next row, whose outcome a leftover hold would decide.
        if (second) std::fclose(second);
        if (first) std::fclose(first);
    }
    // Closing lets the next opener in.
    std::FILE* again = sys::fileOpenShared(path_.c_str(), "r", sys::kShareDenyReadWrite);
    EXPECT_NE(again, nullptr);
    if (again) std::fclose(again);
}

// Another program holds the file with the host's own call.
TEST_F(SharedOpen, RefusedWriteOpenKeepsTheFile) {
#if defined(_WIN32)
    // Denies writing only, so size() can still read the file while it is held.
    std::FILE* holder = ::_fsopen(path_.c_str(), "r", _SH_DENYWR);
    ASSERT_NE(holder, nullptr);
#else
    int holder = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // flock is advisory: it stands in the way of fileOpenShared, but the plain fopen in size()
    // still gets through.
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
#endif
    EXPECT_EQ(sys::fileOpenShared(path_.c_str(), "w", sys::kShareDenyReadWrite), nullptr);
    EXPECT_EQ(sys::fileLastError(), sys::kErrorSharingViolation);
    // Mode "w" empties a file as it opens it, so all 7 bytes remain only if the refusal came
    // before the truncation.
    EXPECT_EQ(size(), 7);
#if defined(_WIN32)
    std::fclose(holder);
#else
    ::close(holder);
#endif

    std::FILE* f = sys::fileOpenShared(path_.c_str(), "wb", sys::kShareDenyReadWrite);
    ASSERT_NE(f, nullptr);
    // Truncated once the file was ours (asked through the stream: the mode
    // keeps other openers out).
    ASSERT_EQ(std::fseek(f, 0, SEEK_END), 0);
    EXPECT_EQ(std::ftell(f), 0);
    std::fputs("ab", f);
    std::fclose(f);
    f = sys::fileOpenShared(path_.c_str(), "a+", sys::kShareDenyNone);
    ASSERT_NE(f, nullptr);
    std::fputs("c", f);
    std::fclose(f);
    // Two bytes from "ab" and one that "a+" put behind them.
    EXPECT_EQ(size(), 3);
}

TEST_F(SharedOpen, ErrorsCarryWindowsCodes) {
    struct Case {
        std::string path;
        const char* mode;
        int share;
        int error;
    };
    // The rows give 2 for a missing file, 3 for a path whose folder is missing or is a file, 5 for
    // a folder opened as a file, 80 for an exclusive create of a file that exists, and 87 for a
    // malformed mode or share value.
    const Case cases[] = {
        {dir_ + "/missing", "r", sys::kShareDenyNone, 2},
        {dir_ + "/missing/f", "w", sys::kShareDenyNone, 3},
        {path_ + "/below", "r", sys::kShareDenyNone, 3},
        {dir_, "w", sys::kShareDenyNone, 5},
        {dir_, "r", sys::kShareDenyNone, 5},
        {path_, "wx", sys::kShareDenyNone, 80},
        {path_, "z", sys::kShareDenyNone, 87},
        {path_, "rw", sys::kShareDenyNone, 87},
        {path_, "r", 0x99, 87},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.mode);
        EXPECT_EQ(sys::fileOpenShared(c.path.c_str(), c.mode, c.share), nullptr);
        EXPECT_EQ(sys::fileLastError(), c.error);
    }
    // Tested apart from the table because a std::string path cannot be null.
    EXPECT_EQ(sys::fileOpenShared(nullptr, "r", sys::kShareDenyNone), nullptr);
    EXPECT_EQ(sys::fileLastError(), 87);
    // The rows with "w" and "wx" were refused without touching the file.
    EXPECT_EQ(size(), 7);
}

TEST_F(SharedOpen, FifoWithoutReaderNeitherBlocksNorOpens) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no FIFOs in its file system";
#else
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A plain open for writing waits until somebody reads the FIFO, so a call that did the same
    // would hang here.
    EXPECT_EQ(sys::fileOpenShared(fifo.c_str(), "w", sys::kShareDenyNone), nullptr);
    ::unlink(fifo.c_str());
#endif
}

}  // namespace
