// The stream tests: a loopback TCP pair (the streams use its client side, the
// server side is the peer), and a receiver thread on the peer that collects
// what arrives.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qvt.h"
#include "support/fixture.h"
#include "support/loopback.h"

namespace qvt::testing {

// Collects everything that reaches the peer, on a thread of its own, so that
// large writes never stall on a full socket buffer.
class PeerCollector {
public:
    // sender: the other end, for sentSoFar.
    explicit PeerCollector(SOCKET s, SOCKET sender = INVALID_SOCKET)
        : socket_(s), sender_(sender), thread_([this] { run(); }) {}
    ~PeerCollector() { thread_.join(); }
    PeerCollector(const PeerCollector&) = delete;
    PeerCollector& operator=(const PeerCollector&) = delete;

    // Waits (bounded) until at least n bytes arrived; returns what has.
    std::string waitFor(std::size_t n, int ms = 3000) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::milliseconds(ms),
                     [&] { return data_.size() >= n || ended_; });
        return data_;
    }
    // All that the sender has put on the connection so far, without waiting
    // for "long enough": a marker sent straight on its socket arrives after
    // all of it, as TCP keeps the order. The marker is taken out again.
    std::string sentSoFar(int ms = 3000) {
        static const std::string kMarker = "\x01qvt-marker\x02";
        const int n = static_cast<int>(kMarker.size());
        if (QVT_send(sender_, kMarker.data(), n, 0) != n) return "<marker not sent>";
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::milliseconds(ms),
                     [&] { return data_.find(kMarker) != std::string::npos || ended_; });
        const std::size_t at = data_.find(kMarker);
        if (at == std::string::npos) return "<marker lost>";
        data_.erase(at, kMarker.size());
        return data_;
    }
    // Takes the collected bytes (after waiting for n of them).
    std::string take(std::size_t n, int ms = 3000) {
        waitFor(n, ms);
        std::lock_guard<std::mutex> lock(mu_);
        std::string out;
        out.swap(data_);
        return out;
    }
    int receives() {
        std::lock_guard<std::mutex> lock(mu_);
        return receives_;
    }

private:
    void run() {
        char buf[65536];
        // Ends when the connection closes; the pair closes it at the end of
        // every test, so the loop is bounded by the test's life.
        for (;;) {
            int n = QVT_recv(socket_, buf, sizeof(buf), 0);
            std::lock_guard<std::mutex> lock(mu_);
            if (n <= 0) {
                ended_ = true;
                cv_.notify_all();
                return;
            }
            data_.append(buf, static_cast<std::size_t>(n));
            ++receives_;
            cv_.notify_all();
        }
    }

    SOCKET socket_;
    SOCKET sender_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string data_;
    int receives_ = 0;
    bool ended_ = false;
    std::thread thread_;
};

// A started library, a loopback pair and a channel over its local side.
class StreamTest : public ::testing::Test {
protected:
    void open(uint32_t inSize = 512, uint32_t outSize = 512) {
        ASSERT_EQ(lib_.startResult(), 0);
        ASSERT_TRUE(pair_.ok());
        ASSERT_EQ(QVTS_Open(pair_.client, inSize, outSize, &channel_, &in_, &out_, &params_), 0);
    }
    void TearDown() override {
        QVTS_Finish(&channel_);
        // Closing the local side ends the collector, if any.
        pair_.closeClient();
        collector_.reset();
    }
    PeerCollector& collect() {
        if (!collector_) collector_ = std::make_unique<PeerCollector>(pair_.server, pair_.client);
        return *collector_;
    }

    StartedLibrary lib_;
    TcpPair pair_;
    StreamChannel* channel_ = nullptr;
    SocketStream* in_ = nullptr;
    SocketStream* out_ = nullptr;
    char** params_ = nullptr;
    std::unique_ptr<PeerCollector> collector_;
};

}  // namespace qvt::testing
