/*
 * Checks the thread, lock and time calls against real threads and clocks, and their failure paths
 * through seams that refuse a thread start, fail an allocation or replace the clock. A seam has to
 * be put back before the next test: Installed does so at the end of its scope, failAllocationAfter
 * through a second call with 0. The two kinds of failure differ: a failed ThreadStart sets the
 * handle to null, while a failed LockCreate leaves the slot as it was.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "os/os.h"
#include "platform/seams.h"
#include "support/doubles.h"

namespace {

using Steady = std::chrono::steady_clock;

long ElapsedMs(Steady::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - since).count());
}

// Thread body that hands its argument back as the exit code, so a test picks the code when it
// starts the thread.
uint32_t ReturnArg(void* arg) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)); }

TEST(Threads, JoinOfEndedThreadGivesItsExitCode) {
    // 259 and all ones included: joining waits for the end, so no exit code is
    // taken for "still running".
    for (uint32_t code : {0u, 1u, 259u, 0xFFFFFFFFu}) {
        qvt::ThreadHandle h = nullptr;
        ASSERT_EQ(qvt::ThreadStart(&h, ReturnArg, reinterpret_cast<void*>(uintptr_t{code})), 0);
        ASSERT_NE(h, nullptr);
        qvt::SleepMilliseconds(20);  // let it end before the join
        // None of the codes tested, so a join that leaves the variable alone is noticed.
        uint32_t exitCode = 12345;
        EXPECT_EQ(qvt::ThreadJoin(&exitCode, h), 0);
        EXPECT_EQ(exitCode, code);
    }
}

TEST(Threads, RefusedStartLeavesNullHandle) {
    qvt::seams::SocketFaults faults;
    faults.refuseThreadStart = true;
    {
        qvt::testing::Installed<const qvt::seams::SocketFaults, qvt::seams::setSocketFaults> guard(
            &faults);
        // Not null to begin with, so the check below proves that ThreadStart itself clears the
        // handle.
        qvt::ThreadHandle h = reinterpret_cast<qvt::ThreadHandle>(0x1);
        EXPECT_EQ(qvt::ThreadStart(&h, ReturnArg, nullptr), -1);
        EXPECT_EQ(h, nullptr);
    }

    uint32_t code = 7;
    // Joining a null handle fails and does not write the code, so the 7 survives.
    EXPECT_EQ(qvt::ThreadJoin(&code, nullptr), -1);
    EXPECT_EQ(code, 7u);
}

TEST(Threads, StartFailsWithoutMemory) {
    qvt::ThreadHandle h = reinterpret_cast<qvt::ThreadHandle>(0x1);
    qvt::seams::failAllocationAfter(1);
    EXPECT_EQ(qvt::ThreadStart(&h, ReturnArg, nullptr), -1);
    qvt::seams::failAllocationAfter(0);
    EXPECT_EQ(h, nullptr);
}

// The counter is a plain long, so the lock alone keeps increments from different threads from
// being lost.
struct Shared {
    qvt::LockSlot lock = nullptr;
    long counter = 0;
};

uint32_t AddMany(void* arg) {
    auto* s = static_cast<Shared*>(arg);
    for (int i = 0; i < 20000; ++i) {
        qvt::LockEnter(s->lock);
        ++s->counter;
        qvt::LockLeave(s->lock);
    }
    return 0;
}

TEST(Locks, ExcludeEachOther) {
    Shared s;
    ASSERT_EQ(qvt::LockCreate(&s.lock), 0);
    ASSERT_NE(s.lock, nullptr);
    qvt::ThreadHandle threads[4] = {};
    for (auto& t : threads) ASSERT_EQ(qvt::ThreadStart(&t, AddMany, &s), 0);
    for (auto& t : threads) {
        // Starts at 1, so the 0 has to come from AddMany's return value.
        uint32_t code = 1;
        EXPECT_EQ(qvt::ThreadJoin(&code, t), 0);
        EXPECT_EQ(code, 0u);
    }
    EXPECT_EQ(s.counter, 4 * 20000);
    // Every thread has been joined by now, so none can still be using the lock.
    qvt::LockDelete(s.lock);
}

TEST(Locks, HolderMayEnterAgain) {
    qvt::LockSlot lock = nullptr;
    ASSERT_EQ(qvt::LockCreate(&lock), 0);
    qvt::LockEnter(lock);
    // A lock that shut out its own holder would hang here. Each enter needs its own leave.
    qvt::LockEnter(lock);
    qvt::LockLeave(lock);
    qvt::LockLeave(lock);
    qvt::LockDelete(lock);
}

TEST(Locks, CreateWithoutMemoryLeavesSlotUntouched) {
    qvt::LockSlot slot = reinterpret_cast<qvt::LockSlot>(0x5a5a);
    qvt::seams::failAllocationAfter(1);
    EXPECT_EQ(qvt::LockCreate(&slot), -1);
    qvt::seams::failAllocationAfter(0);
    EXPECT_EQ(slot, reinterpret_cast<qvt::LockSlot>(0x5a5a));
}

TEST(Time, SleepDurations) {
    auto t0 = Steady::now();
    // Negative durations are refused at once, down to the smallest value, while 0 is valid and
    // succeeds.
    EXPECT_EQ(qvt::SleepMilliseconds(-1), -1);
    EXPECT_EQ(qvt::SleepMilliseconds(INT32_MIN), -1);
    EXPECT_EQ(qvt::SleepMilliseconds(0), 0);
    EXPECT_LT(ElapsedMs(t0), 1000);  // no pause at all; generous for loaded machines

    t0 = Steady::now();
    EXPECT_EQ(qvt::SleepMilliseconds(30), 0);
    EXPECT_GE(ElapsedMs(t0), 30);
}

TEST(Time, TickFollowsMonotonicClock) {
    uint32_t t0 = qvt::TickCount();
    qvt::SleepMilliseconds(50);
    // Unsigned subtraction gives the right distance even if the count wraps between the two reads.
    uint32_t elapsed = qvt::TickCount() - t0;
    EXPECT_GE(elapsed, 50u);
    EXPECT_LT(elapsed, 5000u);

    int32_t now = static_cast<int32_t>(std::time(nullptr));
    int32_t wall = qvt::WallClockSeconds();
    // The system time was read first, so the wall clock cannot be behind it; the 2 seconds leave
    // room for a slow machine.
    EXPECT_GE(wall, now);
    EXPECT_LE(wall, now + 2);
}

TEST(Time, TestClockReplacesTickAndWallClock) {
    qvt::testing::FakeClock clock(0xFFFFFFF0u, 1234);
    {
        qvt::testing::Installed<qvt::seams::Clock, qvt::seams::setClock> guard(&clock);
        uint32_t t0 = qvt::TickCount();
        EXPECT_EQ(t0, 0xFFFFFFF0u);
        // The clock stands 0x10 below the wrap, so adding 0x20 brings it to 0x10, and 0x10 -
        // 0xFFFFFFF0 in 32 bits is 0x20 again.
        clock.advanceMs(0x20);
        EXPECT_EQ(qvt::TickCount() - t0, 0x20u);  // across the wrap
        EXPECT_EQ(qvt::WallClockSeconds(), 1234);
    }
    EXPECT_NE(qvt::WallClockSeconds(), 1234);
}

}  // namespace
