#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <share.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include "os/os.h"
#include "platform/system.h"
#include "support/tempdir.h"

namespace {

using Steady = std::chrono::steady_clock;

long ElapsedMs(Steady::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - since).count());
}

// A file held by another opener that lets nobody else in: under an
// exclusive flock with an inotify watch that counts every open of it (one
// open per try; close events in between keep the kernel from merging
// repeated opens into one event), or on Windows opened denying others
// both reading and writing. Windows has no watch that sees opens, so the
// tries are counted where the host can count them.
class LockedFile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.ok());
        path_ = temp_.file("held");
#if defined(_WIN32)
        holder_ = ::_fsopen(path_.c_str(), "w", _SH_DENYRW);
        ASSERT_NE(holder_, nullptr);
#else
        holder_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(holder_, 0);
        ASSERT_EQ(::flock(holder_, LOCK_EX), 0);
        watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch_, 0);
        ASSERT_GE(::inotify_add_watch(watch_, path_.c_str(), IN_OPEN | IN_CLOSE), 0);
#endif
    }
    void TearDown() override { release(); }
    void release() {
#if defined(_WIN32)
        if (holder_) std::fclose(holder_);
        holder_ = nullptr;
#else
        if (watch_ >= 0) ::close(watch_);
        if (holder_ >= 0) ::close(holder_);
        watch_ = holder_ = -1;
#endif
    }
    // The opens so far, where the host can count them.
    std::optional<int> opens() {
#if defined(_WIN32)
        return std::nullopt;
#else
        int n = 0;
        alignas(inotify_event) char buf[4096];
        for (;;) {
            ssize_t r = ::read(watch_, buf, sizeof buf);
            if (r <= 0) return n;
            for (char* p = buf; p < buf + r;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                if (ev->mask & IN_OPEN) ++n;
                p += sizeof(inotify_event) + ev->len;
            }
        }
#endif
    }
    // Lets go of the file, keeping the count of opens readable.
    void letGo() {
#if defined(_WIN32)
        release();
#else
        ::flock(holder_, LOCK_UN);
#endif
    }
    qvt::testing::TempDir temp_{"qvt-retry"};
    const std::string& dir_ = temp_.path();
    std::string path_;
#if defined(_WIN32)
    std::FILE* holder_ = nullptr;
#else
    int holder_ = -1;
    int watch_ = -1;
#endif
};

TEST_F(LockedFile, BudgetOf250TriesThreeTimes) {
    auto t0 = Steady::now();
    EXPECT_EQ(qvt::OpenFileRetrying(path_.c_str(), "r", qvt::sys::kShareDenyReadWrite, 250),
              nullptr);
    long ms = ElapsedMs(t0);
    if (auto n = opens()) {
        EXPECT_EQ(*n, 3);  // pauses of 100, 100 and 50, no try after the last
    }
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 2000);
}

TEST_F(LockedFile, BudgetOfZeroTriesOnce) {
    EXPECT_EQ(qvt::OpenFileRetrying(path_.c_str(), "r", qvt::sys::kShareDenyNone, 0), nullptr);
    EXPECT_EQ(qvt::sys::fileLastError(), qvt::sys::kErrorSharingViolation);
    if (auto n = opens()) {
        EXPECT_EQ(*n, 1);
    }
}

TEST_F(LockedFile, OpensOnceTheHolderLetsGo) {
    auto t0 = Steady::now();
    std::thread release([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        letGo();
    });
    std::FILE* f = qvt::OpenFileRetrying(path_.c_str(), "w", qvt::sys::kShareDenyReadWrite, 5000);
    release.join();
    ASSERT_NE(f, nullptr);
    EXPECT_GE(ElapsedMs(t0), 150);
    if (auto tries = opens()) {
        EXPECT_GE(*tries, 2);
        EXPECT_LE(*tries, 20);
    }
    std::fclose(f);
}

TEST_F(LockedFile, OtherErrorsAreNotRetried) {
    auto t0 = Steady::now();
    EXPECT_EQ(qvt::OpenFileRetrying((dir_ + "/missing").c_str(), "r", qvt::sys::kShareDenyReadWrite,
                                    10000),
              nullptr);
    EXPECT_EQ(qvt::OpenFileRetrying(path_.c_str(), "q", qvt::sys::kShareDenyReadWrite, 10000),
              nullptr);
    EXPECT_LT(ElapsedMs(t0), 1000);
}

}  // namespace
