// Traffic of other hosts for the echo tests: datagrams sent round-robin from
// sockets that the test made (inside a namespace of its own, or on loopback),
// at a steady rate, bounded in count and in time, and stopped by the
// destructor whatever the test's outcome.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ws.h"
#include "qvt.h"
#include "support/host_net.h"

namespace qvt::testing {

// The usual network-order Internet checksum, written apart from the
// library's.
inline uint16_t NetChecksum(const unsigned char* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

class NoiseSender {
public:
    struct Datagram {
        HostSocket fd;   // the sender's socket (owned by the test)
        sockaddr_in to;  // where it goes
        std::string bytes;
    };

    // Called before each datagram leaves (a test clock may move on here).
    using BeforeEach = std::function<void()>;

    NoiseSender(std::vector<Datagram> datagrams, int perSecond, int maxCount, int maxMs,
                BeforeEach before = {})
        : datagrams_(std::move(datagrams)), before_(std::move(before)) {
        thread_ =
            std::thread([this, perSecond, maxCount, maxMs] { Run(perSecond, maxCount, maxMs); });
    }
    ~NoiseSender() {
        stop_ = true;
        thread_.join();
    }
    NoiseSender(const NoiseSender&) = delete;
    NoiseSender& operator=(const NoiseSender&) = delete;

    int sent() const { return sent_.load(); }

private:
    void Run(int perSecond, int maxCount, int maxMs) {
        using Clock = std::chrono::steady_clock;
        const auto period = std::chrono::microseconds(1000000 / perSecond);
        const auto end = Clock::now() + std::chrono::milliseconds(maxMs);
        auto next = Clock::now();
        for (int i = 0; i < maxCount && !stop_ && Clock::now() < end; ++i) {
            const Datagram& d = datagrams_[static_cast<size_t>(i) % datagrams_.size()];
            if (before_) before_();
            if (::sendto(d.fd, d.bytes.data(), d.bytes.size(), 0,
                         reinterpret_cast<const sockaddr*>(&d.to), sizeof d.to) >= 0)
                ++sent_;
            next += period;
            std::this_thread::sleep_until(next);
        }
    }

    std::vector<Datagram> datagrams_;
    BeforeEach before_;
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

// Pings a silent device with one try of 1,000 ms and with three tries of
// threeTriesMs each: every ping must take its time-outs and not much more,
// and end with WSAETIMEDOUT over the code an earlier call left.
inline void ExpectTriesEndOnTime(const std::function<int(int tries, uint32_t timeoutMs)>& ping,
                                 uint32_t threeTriesMs) {
    using Clock = std::chrono::steady_clock;
    const struct {
        int tries;
        uint32_t timeoutMs;
    } cases[] = {{1, 1000}, {3, threeTriesMs}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tries);
        ws::setLastError(WSAEAFNOSUPPORT);
        const auto start = Clock::now();
        EXPECT_EQ(ping(c.tries, c.timeoutMs), -1);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        const long all = static_cast<long>(c.tries) * static_cast<long>(c.timeoutMs);
        EXPECT_GE(took, all - 10);
        EXPECT_LT(took, all + 200);
        EXPECT_EQ(QVT_getlasterror(), WSAETIMEDOUT);
    }
}

}  // namespace qvt::testing
