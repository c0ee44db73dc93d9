// The probe engine: one ICMP socket and one UDP socket for the whole
// process, opened at the first probe and closed at the final clean-up. Every
// caller registers what it waits for (a request key and the device's
// address); whoever waits receives for all of them, and each answer goes to
// the request it belongs to, never to another caller's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "qvt.h"

namespace qvt::engine {

// What an answer was.
enum Outcome : uint8_t {
    kNone = 0,
    kEchoReply,   // ICMP echo reply
    kIcmpError,   // an ICMP error quoting our request
    kSnmpReply,   // an SNMP message with our request-id
    kOtherReply,  // a datagram from the agent's port that no parser took
};

enum Kind : uint8_t { kIcmp = 1, kSnmp = 2 };

struct Waiter;

// One request in flight. Owned by the caller; linked into the engine
// between Register and Unregister, written by the receiver under the engine
// lock, read by the caller after Unregister.
struct Pending {
    Pending* next = nullptr;
    uint64_t key = 0;
    uint32_t address = 0;  // device, network order; 0 takes any source
    Waiter* waiter = nullptr;
    bool linked = false;
    bool collect = false;  // many answers: each goes to onAnswer
    bool lenient = false;  // SNMP: any datagram from the agent's port counts
    Pending* nextLenient = nullptr;
    Pending* nextDone = nullptr;
    // Filled at the first answer (or by onAnswer for collectors).
    Outcome outcome = kNone;
    uint8_t icmpType = 0, icmpCode = 0;
    int16_t ttl = -1;
    uint32_t source = 0;        // network order
    uint64_t atUs = 0;          // when it was received
    uint32_t carried = 0;       // bytes 8..11 of an echo reply, as sent
    bool carriedValid = false;  // a well-formed reply to the request
    char* oid = nullptr;        // SNMP: the first binding, when given room
    char* value = nullptr;
    void (*onAnswer)(Pending* self, const Pending& answer) = nullptr;
    void* context = nullptr;
};

inline constexpr std::size_t kOidText = 128;
inline constexpr std::size_t kValueText = 256;

struct Waiter {
    std::condition_variable cv;
    bool woken = false;       // an answer for one of its requests arrived
    Pending* done = nullptr;  // those requests, latest first
    bool parked = false;
    Waiter* nextParked = nullptr;
};

// Request keys: an ICMP echo by identifier and sequence, SNMP by request-id.
inline uint64_t IcmpKey(uint16_t identifier, uint16_t sequence) {
    return uint64_t{kIcmp} << 32 | uint32_t{identifier} << 16 | sequence;
}
inline uint64_t SnmpKey(uint32_t requestId) { return uint64_t{kSnmp} << 32 | requestId; }

class Engine {
public:
    // The engine, opened at the first call; null when no socket at all could
    // be made (the code is then the calling thread's last error).
    static Engine* Acquire();

    SOCKET icmpSocket() const { return icmp_; }  // INVALID_SOCKET: none
    SOCKET udpSocket() const { return udp_; }
    // The kernel numbers an ICMP datagram socket's echoes itself: such
    // answers match by sequence (and source) alone.
    bool icmpByKernel() const { return icmpDgram_; }
    uint64_t IcmpKeyFor(uint16_t identifier, uint16_t sequence) const {
        return IcmpKey(icmpDgram_ ? 0 : identifier, sequence);
    }

    std::mutex& lock() { return mutex_; }
    // Both under lock().
    void Register(Pending* p);
    void Unregister(Pending* p);

    // Under lock() (held through `held`): returns when waiter.woken is set
    // or the monotonic deadline (µs) has passed. While nobody else does, the
    // caller receives for everyone, first (without waiting) on justSent, the
    // socket of a request it has just sent.
    void Wait(std::unique_lock<std::mutex>& held, Waiter& waiter, uint64_t deadlineUs,
              SOCKET justSent = INVALID_SOCKET);

    // Receives what is queued, without waiting, if nobody else is receiving.
    void Poll(std::unique_lock<std::mutex>& held);

    // Receive calls made since the engine opened (for measurements).
    uint64_t receives() const { return receives_.load(std::memory_order_relaxed); }

    static void Release();  // final clean-up

private:
    Engine() = default;
    bool Open();
    void Close();
    // Receiver only; both unlock and lock again. first: bit mask of the
    // sockets to read before any wait (1 ICMP, 2 UDP).
    void ReceiveRound(std::unique_lock<std::mutex>& held, int64_t timeoutUs, int first);
    int Drain(std::unique_lock<std::mutex>& held, int ready);  // datagrams received
    void Deliver(const Pending& answer, uint64_t key, uint32_t device, const char* oid,
                 const char* value);
    void Complete(Pending* p, const Pending& answer, const char* oid, const char* value);
    void DispatchIcmp(const unsigned char* data, int length, uint32_t source, int ttl,
                      uint64_t now);
    void DispatchUdp(const unsigned char* data, int length, uint32_t source, uint16_t port, int ttl,
                     uint64_t now);
    void WakeNextReceiver();

    std::mutex mutex_;
    SOCKET icmp_ = INVALID_SOCKET;
    SOCKET udp_ = INVALID_SOCKET;
    bool icmpDgram_ = false;
    uint16_t udpPort_ = 0;  // network order
    Pending** buckets_ = nullptr;
    bool receiving_ = false;
    Waiter* parked_ = nullptr;
    Pending* lenient_ = nullptr;
    std::atomic<uint64_t> receives_{0};
};

}  // namespace qvt::engine
