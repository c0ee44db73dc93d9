// Discovery: one SNMP request to the broadcast address (and to the targets
// the caller names), and every agent that answers within the time-out,
// each listed once.
#include <cstring>

#include "frame/state.h"
#include "os/os.h"
#include "platform/alloc.h"
#include "platform/errors.h"
#include "platform/probe_sockets.h"
#include "platform/ws.h"
#include "probes/echo_skeleton.h"
#include "probes/engine.h"
#include "probes/probes.h"
#include "qvt.h"

namespace qvt {

namespace {

constexpr int kAddressSize = 16;

// The agents heard so far: a set of addresses and the caller's records.
class Agents {
public:
    ~Agents() { memFree(seen_); }
    // Must succeed before the first Add, since Slot needs a table to probe. sentUs is the zero
    // point of every round-trip time.
    bool Init(QVT_ProbeResult* results, uint32_t capacity, uint64_t sentUs) {
        results_ = results;
        capacity_ = capacity;
        sentUs_ = sentUs;
        return Grow();
    }
    uint32_t count() const { return count_; }
    bool exhausted() const { return exhausted_; }

    // Under the engine lock, on whichever thread receives.
    void Add(const engine::Pending& a) {
        // Address 0 marks an empty slot, so it can never be a member. Once a growth has failed,
        // later answers are dropped.
        if (a.outcome != engine::kSnmpReply || a.source == 0 || exhausted_) return;
        std::size_t i = Slot(a.source);
        if (seen_[i] == a.source) return;
        // Keeps the table at most half full, so Slot's search always meets an empty slot. With 64
        // slots, 32 addresses fit and the 33rd doubles the table first, as 33 * 2 exceeds 64.
        if ((used_ + 1) * 2 > size_ && !Grow()) {
            exhausted_ = true;
            return;
        }
        // Looked up again because Grow may have moved every entry.
        i = Slot(a.source);
        seen_[i] = a.source;
        ++used_;
        // Agents beyond the caller's capacity get no record but are still counted, so the final
        // count can exceed capacity and tell how much room was needed.
        if (count_ < capacity_) {
            QVT_ProbeResult* r = &results_[count_];
            std::memset(r, 0, sizeof *r);
            r->state = QVT_PROBE_ALIVE;
            r->answer = QVT_ANSWER_SNMP;
            r->echo = QVT_ECHO_SNMP;
            r->ttl = a.ttl;
            r->rttUs = static_cast<uint32_t>(a.atUs - sentUs_);
            r->requests = 1;
            QVT_inet_ntoa(a.source, r->answeredBy, static_cast<int>(sizeof r->answeredBy));
            BoundedCopy(r->oid, a.oid ? a.oid : "", sizeof r->oid);
            BoundedCopy(r->value, a.value ? a.value : "", sizeof r->value);
        }
        ++count_;
    }

private:
    // Returns the slot holding the address or, if it is absent, the empty slot where it belongs.
    // The mask stands in for a modulo and needs a power-of-two size; probing steps one slot at a
    // time and wraps from the last to the first.
    std::size_t Slot(uint32_t address) const {
        std::size_t i = (address * 2654435761u) & (size_ - 1);
        while (seen_[i] != 0 && seen_[i] != address) i = (i + 1) & (size_ - 1);
        return i;
    }
    // Starts at 64 and doubles, which keeps the size a power of two. If the allocation fails, the
    // old table stays in place and usable.
    bool Grow() {
        const std::size_t size = size_ == 0 ? 64 : size_ * 2;
        auto* fresh = static_cast<uint32_t*>(memAlloc(size * sizeof(uint32_t)));
        if (!fresh) return false;
        std::memset(fresh, 0, size * sizeof(uint32_t));
        uint32_t* old = seen_;
        const std::size_t oldSize = size_;
        // The members change over before the loop because Slot works on seen_ and size_: each old
        // address must be placed by the new mask.
        seen_ = fresh;
        size_ = size;
        for (std::size_t i = 0; i < oldSize; ++i)
            if (old[i] != 0) seen_[Slot(old[i])] = old[i];
        memFree(old);
        return true;
    }

    QVT_ProbeResult* results_ = nullptr;
    uint32_t capacity_ = 0, count_ = 0;
    uint32_t* seen_ = nullptr;
    std::size_t size_ = 0, used_ = 0;
    uint64_t sentUs_ = 0;
    bool exhausted_ = false;
};

// The collector's context is the Agents object on QVT_DiscoverAgents's stack, so this may run only
// while that collector is registered.
void OnAnswer(engine::Pending* self, const engine::Pending& answer) {
    static_cast<Agents*>(self->context)->Add(answer);
}

// Where to ask for a target: the broadcast address of a range, else the
// address itself. 0 or -1.
int TargetAddress(const char* target, struct sockaddr* to) {
    char texts[32];
    // The expansion is called without a buffer, for its count alone, so WSAENOBUFS is an expected
    // outcome there and not a failure.
    uint32_t needed = 0, count = 0;
    if (std::strchr(target, '/')) {
        // The range's last address is its broadcast address.
        if (QVT_ExpandTargets(target, nullptr, 0, &needed, &count) != 0 &&
            QVT_getlasterror() != WSAENOBUFS)
            return -1;
        char head[20];
        const char* slash = std::strchr(target, '/');
        const std::size_t n = static_cast<std::size_t>(slash - target);
        if (n >= sizeof head) return -1;
        std::memcpy(head, target, n);
        head[n] = '\0';
        const uint32_t base = QVT_ntohl(QVT_inet_addr(head));
        const uint32_t last = base | (count - 1);
        if (!QVT_inet_ntoa(QVT_htonl(last), texts, static_cast<int>(sizeof texts))) return -1;
        target = texts;
    }
    return echo::FillDestination("snmpudp", target, to);
}

}  // namespace

}  // namespace qvt

// Checks and resolves everything first, then registers a collector, sends one request to each
// destination and gathers answers until the deadline. Silence is no error: the call returns 0 with
// a count of 0.
extern "C" QVT_API int QVT_DiscoverAgents(const char* community, const char* const* targets,
                                          uint32_t targetCount, uint32_t timeoutMs,
                                          QVT_ProbeResult* results, uint32_t capacity,
                                          uint32_t* count) {
    using namespace qvt;
    if (!IsStarted()) return errors::refuse(WSANOTINITIALISED);
    // results may be null when capacity is 0; the call then only counts agents.
    if (!count || (capacity > 0 && !results) || (targetCount > 0 && !targets))
        return errors::refuse(WSAEFAULT);
    *count = 0;
    if (!community) community = SnmpCommunity();
    timeoutMs = echo::EffectiveTimeout(timeoutMs);
    // Every destination first, so that a bad target sends nothing.
    const uint32_t destinations = targetCount + 1;
    auto* to = static_cast<struct sockaddr*>(memAlloc(sizeof(struct sockaddr) * destinations));
    if (!to) return errors::refuse(WSAENOBUFS);
    // Holds the first failure; each later step is skipped once it is set, so one exit below
    // handles them all.
    int failure = 0;
    if (echo::FillDestination("snmpudp", "255.255.255.255", &to[0]) != 0) failure = WSAEINVAL;
    for (uint32_t i = 0; i < targetCount && failure == 0; ++i)
        if (!targets[i] || TargetAddress(targets[i], &to[i + 1]) != 0) failure = WSAEINVAL;
    engine::Engine* e = failure == 0 ? engine::Engine::Acquire() : nullptr;
    if (failure == 0 && !e) failure = QVT_getlasterror();
    if (failure == 0 && e->udpSocket() == INVALID_SOCKET) failure = WSAEACCES;
    // The same id goes into the request and into the collector's key, which is what ties answers
    // to this call.
    const uint32_t id = NextProbeTag();
    const std::size_t length = SnmpRequestLength(std::strlen(community), id);
    if (failure == 0 && length == 0) failure = WSAEINVAL;
    unsigned char* request = failure == 0 ? static_cast<unsigned char*>(memAlloc(length)) : nullptr;
    if (failure == 0 && !request) failure = WSAENOBUFS;
    // The request is the last thing acquired, so on this path it was never allocated and only the
    // address list needs freeing.
    if (failure != 0) {
        memFree(to);
        return errors::refuse(failure);
    }
    BuildSnmpRequest(request, community, std::strlen(community), id);

    Agents agents;
    engine::Pending collector;
    collector.key = engine::SnmpKey(id);
    collector.collect = true;
    collector.onAnswer = OnAnswer;
    collector.context = &agents;
    engine::Waiter waiter;
    std::unique_lock<std::mutex> held(e->lock());
    const uint64_t start = ws::monotonicMicros();
    if (!agents.Init(results, capacity, start)) {
        held.unlock();
        memFree(request);
        memFree(to);
        return errors::refuse(WSAENOBUFS);
    }
    // Registered before the first send, so that a quick answer finds its collector; the lock is
    // then released for the duration of the sends.
    e->Register(&collector);
    held.unlock();
    uint32_t sent = 0;
    int sendError = 0;
    // One failing destination does not stop the rest. A short send counts as a failure, and only
    // the last error is kept.
    for (uint32_t i = 0; i < destinations; ++i) {
        const int n = static_cast<int>(length);
        if (_QVT_sendto(e->udpSocket(), reinterpret_cast<const char*>(request), n, 0, &to[i],
                        kAddressSize) == n)
            ++sent;
        else
            sendError = QVT_getlasterror();
    }
    held.lock();
    // The deadline runs from before the first send, so time spent sending comes out of the wait.
    // The product is 64-bit: 5,000,000 ms times 1000 would not fit in 32.
    if (sent > 0) e->Wait(held, waiter, start + uint64_t{timeoutMs} * 1000);
    // Has to happen before this function returns, as the collector and its context are locals;
    // after it the results are read without the lock.
    e->Unregister(&collector);
    held.unlock();
    memFree(request);
    memFree(to);
    *count = agents.count();
    // With nothing sent, the last send error is the reason. In the exhausted case below, the count
    // and the records gathered so far stay with the caller despite the refusal.
    if (sent == 0) return errors::refuse(sendError != 0 ? sendError : WSAENETUNREACH);
    if (agents.exhausted()) return errors::refuse(WSAENOBUFS);
    return 0;
}
