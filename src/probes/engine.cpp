// The probe engine (see engine.h). Whoever waits and finds nobody receiving
// becomes the receiver until its own wait ends; the others sleep on their
// own condition, woken when their answer is in or when the receiver leaves.
#include "probes/engine.h"

#include <cstring>
#include <new>

#include "frame/state.h"
#include "platform/alloc.h"
#include "platform/errors.h"
#include "platform/probe_sockets.h"
#include "platform/ws.h"
#include "probes/probes.h"

namespace qvt::engine {

namespace {

// Must stay the power of two that BucketOf shifts for: 64 - 17 leaves exactly 17 bits of index.
constexpr std::size_t kBuckets = std::size_t{1} << 17;
// Room for the replies of a whole sweep in flight (a /16 at 10 %).
constexpr int kIcmpReceiveBuffer = 32 << 20;
constexpr int kUdpReceiveBuffer = 8 << 20;
constexpr int kBatch = 16;
// At most 64 * 16 = 1024 datagrams per socket in one Drain, so a flood on one socket cannot keep
// the receiver from the other socket or from its own deadline.
constexpr int kMaxRoundsPerSocket = 64;

constexpr unsigned char kEchoReplyType = 0;
constexpr unsigned char kEchoRequest = 8;
constexpr int kIcmpHeader = 8;
// The 8-byte header plus the 4 bytes that carry the stamp.
constexpr int kEchoMessage = 12;
constexpr int kIpProtoIcmp = 1;
constexpr int kIpProtoUdp = 17;

std::mutex g_openGuard;
std::atomic<Engine*> g_engine{nullptr};

// Multiplicative hashing: neighbouring sequences differ only in the low bits of the key, and the
// product spreads them into the top 17 bits, which become the index.
std::size_t BucketOf(uint64_t key) {
    uint64_t h = key * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> (64 - 17)) & (kBuckets - 1);
}

uint16_t Net16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The ICMP types whose body quotes the datagram that caused them: unreachable, source quench,
// redirect, time exceeded, parameter problem.
bool IsIcmpError(unsigned char type) {
    return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
}

SOCKET OpenSocket(int type, int protocol) { return QVT_socket(WS_AF_INET, type, protocol); }

}  // namespace

Engine* Engine::Acquire() {
    // Pairs with the release store below: whoever sees the pointer also sees an engine that is
    // fully open.
    if (Engine* e = g_engine.load(std::memory_order_acquire)) return e;
    std::lock_guard<std::mutex> guard(g_openGuard);
    // Another thread may have opened the engine while this one waited for the guard.
    if (Engine* e = g_engine.load(std::memory_order_acquire)) return e;
    void* memory = memAlloc(sizeof(Engine));
    if (!memory) {
        ws::setLastError(WSAENOBUFS);
        return nullptr;
    }
    auto* e = new (memory) Engine();
    if (!e->Open()) {
        // Kept aside because the destructor and the freeing may change the last error. A failed
        // opening is not remembered, so the next call tries again.
        const int code = ws::lastError();
        e->~Engine();
        memFree(memory);
        ws::setLastError(code);
        return nullptr;
    }
    g_engine.store(e, std::memory_order_release);
    return e;
}

// Takes the pointer away first, then closes. Nothing counts the users of an engine, so no thread
// may still be inside it or hold requests in it.
void Engine::Release() {
    std::lock_guard<std::mutex> guard(g_openGuard);
    Engine* e = g_engine.exchange(nullptr, std::memory_order_acq_rel);
    if (!e) return;
    e->Close();
    e->~Engine();
    memFree(e);
}

// One working socket is enough; it fails only when the table or both sockets cannot be had.
bool Engine::Open() {
    buckets_ = static_cast<Pending**>(memAlloc(kBuckets * sizeof(Pending*)));
    if (!buckets_) {
        ws::setLastError(WSAENOBUFS);
        return false;
    }
    std::memset(buckets_, 0, kBuckets * sizeof(Pending*));
    int icmpError = 0;
    icmp_ = OpenSocket(WS_SOCK_RAW, WS_IPPROTO_ICMP);
    if (icmp_ != INVALID_SOCKET) {
        if (ws::prepareProbeSocket(icmp_, kIcmpReceiveBuffer) != 0) {
            QVT_closesocket(icmp_);
            icmp_ = INVALID_SOCKET;
        } else {
            icmpDgram_ = ws::isIcmpDatagramSocket(icmp_);
        }
    }
    if (icmp_ == INVALID_SOCKET) icmpError = ws::lastError();

    udp_ = OpenSocket(WS_SOCK_DGRAM, 0);
    if (udp_ != INVALID_SOCKET) {
        struct sockaddr_in any;
        std::memset(&any, 0, sizeof any);
        any.sin_family = WS_AF_INET;
        struct sockaddr_in bound;
        int length = sizeof bound;
        const int32_t on = 1;
        // Port 0 lets the system choose a free port; getsockname then tells which one it was.
        if (QVT_bind(udp_, reinterpret_cast<struct sockaddr*>(&any), sizeof any) != 0 ||
            QVT_getsockname(udp_, reinterpret_cast<struct sockaddr*>(&bound), &length) != 0 ||
            ws::prepareProbeSocket(udp_, kUdpReceiveBuffer) != 0) {
            QVT_closesocket(udp_);
            udp_ = INVALID_SOCKET;
        } else {
            // Left in network order, since DispatchIcmp compares it byte for byte with the source
            // port in a quoted UDP header.
            udpPort_ = bound.sin_port;
            // Discovery asks the broadcast address.
            (void)QVT_setsockopt(udp_, WS_SOL_SOCKET, WS_SO_BROADCAST,
                                 reinterpret_cast<const char*>(&on), sizeof on);
        }
    }
    if (icmp_ == INVALID_SOCKET && udp_ == INVALID_SOCKET) {
        // Freed here because Acquire destroys a failed engine without calling Close.
        memFree(buckets_);
        buckets_ = nullptr;
        if (icmpError != 0) ws::setLastError(icmpError);
        return false;
    }
    return true;
}

void Engine::Close() {
    if (icmp_ != INVALID_SOCKET) QVT_closesocket(icmp_);
    if (udp_ != INVALID_SOCKET) QVT_closesocket(udp_);
    icmp_ = udp_ = INVALID_SOCKET;
    memFree(buckets_);
    buckets_ = nullptr;
}

// The newest request goes to the head of its chain, and several may share one key. Key and lenient
// must not change while linked: Unregister uses them to find the lists again.
void Engine::Register(Pending* p) {
    if (p->linked) return;
    Pending*& head = buckets_[BucketOf(p->key)];
    p->next = head;
    head = p;
    if (p->lenient) {
        p->nextLenient = lenient_;
        lenient_ = p;
    }
    p->linked = true;
}

// Walks the links rather than the nodes, so the head needs no special case. The waiter's done list
// is left as it is.
void Engine::Unregister(Pending* p) {
    if (!p->linked) return;
    for (Pending** at = &buckets_[BucketOf(p->key)]; *at; at = &(*at)->next) {
        if (*at == p) {
            *at = p->next;
            break;
        }
    }
    if (p->lenient) {
        for (Pending** at = &lenient_; *at; at = &(*at)->nextLenient) {
            if (*at == p) {
                *at = p->nextLenient;
                break;
            }
        }
    }
    p->next = p->nextLenient = nullptr;
    p->linked = false;
}

void Engine::Complete(Pending* p, const Pending& answer, const char* oid, const char* value) {
    // A collector stays open for further answers: its outcome is not set here and its waiter is
    // not woken.
    if (p->collect) {
        if (p->onAnswer) {
            // The texts lie in the dispatcher's local buffers, so the copy's pointers hold only
            // during the callback.
            Pending copy = answer;
            copy.oid = const_cast<char*>(oid);
            copy.value = const_cast<char*>(value);
            p->onAnswer(p, copy);
        }
        return;
    }
    // This also keeps a request from entering the done list twice, which would tie the list into a
    // loop.
    if (p->outcome != kNone) return;  // the first answer stands
    p->outcome = answer.outcome;
    p->icmpType = answer.icmpType;
    p->icmpCode = answer.icmpCode;
    p->ttl = answer.ttl;
    p->source = answer.source;
    p->atUs = answer.atUs;
    p->carried = answer.carried;
    p->carriedValid = answer.carriedValid;
    if (p->oid) BoundedCopy(p->oid, oid ? oid : "", kOidText);
    if (p->value) BoundedCopy(p->value, value ? value : "", kValueText);
    Waiter* w = p->waiter;
    if (!w) return;
    p->nextDone = w->done;
    w->done = p;
    // Set under the lock before the notify. A waiter that is not parked, such as the receiver
    // itself, finds it at the next test of its loop.
    w->woken = true;
    if (w->parked) w->cv.notify_one();
}

void Engine::Deliver(const Pending& answer, uint64_t key, uint32_t device, const char* oid,
                     const char* value) {
    for (Pending* p = buckets_[BucketOf(key)]; p;) {
        Pending* next = p->next;  // a collector's callback leaves the chain alone
        if (p->key == key && (p->address == device || p->address == 0))
            Complete(p, answer, oid, value);
        p = next;
    }
}

void Engine::DispatchIcmp(const unsigned char* data, int length, uint32_t source, int ttl,
                          uint64_t now) {
    int at = 0;
    if (!icmpDgram_) {  // a raw socket hands over the IPv4 header too
        if (length < 20 || (data[0] >> 4) != 4) return;
        // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
        at = (data[0] & 0x0F) * 4;
        if (at < 20 || at > length) return;
        if (ttl < 0) ttl = data[8];
    }
    const unsigned char* m = data + at;
    const int ml = length - at;
    if (ml < kIcmpHeader) return;
    Pending answer;
    answer.ttl = static_cast<int16_t>(ttl);
    answer.source = source;
    answer.atUs = now;
    if (m[0] == kEchoReplyType) {
        answer.outcome = kEchoReply;
        // A sum of 0 over the message with its checksum field means it arrived intact. Any other
        // echo reply is still delivered, but without a carried stamp.
        if (ml == kEchoMessage && ComputeInternetChecksum(m, kEchoMessage) == 0) {
            answer.carried = IcmpStamp(m);
            answer.carriedValid = true;
        }
        Deliver(answer, IcmpKeyFor(Net16(m + 4), Net16(m + 6)), source, nullptr, nullptr);
        return;
    }
    if (!IsIcmpError(m[0])) return;
    // The quoted datagram: its IPv4 header, then at least 8 bytes of it.
    const unsigned char* q = m + kIcmpHeader;
    const int ql = ml - kIcmpHeader;
    if (ql < 20 || (q[0] >> 4) != 4) return;
    const int qh = (q[0] & 0x0F) * 4;
    // Eight quoted bytes hold the identifier and sequence of an echo, or a whole UDP header. The
    // check also keeps ql - qh - 8 below from going negative.
    if (qh < 20 || ql < qh + 8) return;
    uint32_t device = 0;
    // Bytes 16 to 19 are the quoted destination, the device that was probed. The error itself may
    // come from a router on the way, which is kept as the answer's source.
    std::memcpy(&device, q + 16, 4);
    const unsigned char* inner = q + qh;
    answer.outcome = kIcmpError;
    answer.icmpType = m[0];
    answer.icmpCode = m[1];
    if (q[9] == kIpProtoIcmp && inner[0] == kEchoRequest) {
        Deliver(answer, IcmpKeyFor(Net16(inner + 4), Net16(inner + 6)), device, nullptr, nullptr);
    } else if (q[9] == kIpProtoUdp && udp_ != INVALID_SOCKET &&
               std::memcmp(inner, &udpPort_, 2) == 0) {
        // Our request-id, when the device quoted enough of the request.
        uint32_t id = 0;
        char oid[kOidText], value[kValueText];
        if (ReadSnmpMessage(inner + 8, static_cast<std::size_t>(ql - qh - 8), &id, oid, sizeof oid,
                            value, sizeof value))
            Deliver(answer, SnmpKey(id), device, nullptr, nullptr);
    }
}

void Engine::DispatchUdp(const unsigned char* data, int length, uint32_t source, uint16_t port,
                         int ttl, uint64_t now) {
    static const uint16_t kAgentPort = QVT_htons(161);
    if (port != kAgentPort) return;
    Pending answer;
    answer.ttl = static_cast<int16_t>(ttl);
    answer.source = source;
    answer.atUs = now;
    uint32_t id = 0;
    char oid[kOidText], value[kValueText];
    // A readable message counts only by its request-id; it never falls through to the lenient
    // requests, even when nobody waits for that id.
    if (ReadSnmpMessage(data, static_cast<std::size_t>(length), &id, oid, sizeof oid, value,
                        sizeof value)) {
        answer.outcome = kSnmpReply;
        Deliver(answer, SnmpKey(id), source, oid, value);
        return;
    }
    // The ping's own SNMP echo takes any datagram of the agent.
    answer.outcome = kOtherReply;
    for (Pending* p = lenient_; p;) {
        Pending* next = p->nextLenient;
        if (p->address == source || p->address == 0) Complete(p, answer, "", "");
        p = next;
    }
}

// Entered and left unlocked. The lock is taken only to dispatch a batch, so others can register or
// leave during the receive calls.
int Engine::Drain(std::unique_lock<std::mutex>& held, int ready) {
    const SOCKET sockets[2] = {icmp_, udp_};
    ws::ProbeDatagram batch[kBatch];
    int received = 0;
    for (int i = 0; i < 2 && ready > 0; ++i) {
        if (!(ready & (1 << i)) || sockets[i] == INVALID_SOCKET) continue;
        for (int round = 0; round < kMaxRoundsPerSocket; ++round) {
            int error = 0;
            const int n = ws::receiveProbes(sockets[i], batch, kBatch, &error);
            receives_.fetch_add(1, std::memory_order_relaxed);
            if (n <= 0) break;
            received += n;
            // One time for the whole batch, taken before the lock so that waiting for it does not
            // lengthen the response times.
            const uint64_t now = ws::monotonicMicros();
            held.lock();
            for (int k = 0; k < n; ++k) {
                const ws::ProbeDatagram& d = batch[k];
                if (d.length < 0) continue;
                if (i == 0)
                    DispatchIcmp(d.data, d.length, d.source, d.ttl, now);
                else
                    DispatchUdp(d.data, d.length, d.source, d.port, d.ttl, now);
            }
            held.unlock();
            // A short batch means the queue ran dry: 20 queued datagrams take a round of 16 and
            // one of 4.
            if (n < kBatch) break;
        }
    }
    return received;
}

void Engine::ReceiveRound(std::unique_lock<std::mutex>& held, int64_t timeoutUs, int first) {
    // Set before the lock is released, so no second thread can become the receiver meanwhile.
    receiving_ = true;
    held.unlock();
    // An answer on loopback is queued before the send returns: look first,
    // and wait only when nothing is there.
    if (first == 0 || Drain(held, first) == 0) {
        const SOCKET sockets[2] = {icmp_, udp_};
        const int ready = ws::waitProbeSockets(sockets, 2, timeoutUs);
        // A wait that fails returns at once; the sleep of at most 1 ms keeps the loop in Wait from
        // spinning until the deadline.
        if (ready < 0 && timeoutUs > 0)
            ws::sleepProbeMicros(timeoutUs < 1000 ? timeoutUs : 1000);
        else if (ready > 0)
            Drain(held, ready);
    }
    held.lock();
    receiving_ = false;
}

// One is enough: the woken thread takes over receiving, and wakes the next when it leaves.
void Engine::WakeNextReceiver() {
    if (!receiving_ && parked_) parked_->cv.notify_one();
}

void Engine::Wait(std::unique_lock<std::mutex>& held, Waiter& waiter, uint64_t deadlineUs,
                  SOCKET justSent) {
    int first = justSent == INVALID_SOCKET ? 0 : justSent == icmp_ ? 1 : justSent == udp_ ? 2 : 0;
    // Nothing here clears woken, so a caller that waits again with the same waiter must reset it
    // first.
    while (!waiter.woken) {
        const uint64_t now = ws::monotonicMicros();
        if (now >= deadlineUs) break;
        if (!receiving_) {
            ReceiveRound(held, static_cast<int64_t>(deadlineUs - now), first);
            first = 0;
            continue;
        }
        waiter.parked = true;
        waiter.nextParked = parked_;
        parked_ = &waiter;
        // Ends by an answer, a leaving receiver, the deadline or for no reason at all; the loop's
        // tests tell which.
        waiter.cv.wait_for(held, std::chrono::microseconds(deadlineUs - now));
        for (Waiter** at = &parked_; *at; at = &(*at)->nextParked) {
            if (*at == &waiter) {
                *at = waiter.nextParked;
                break;
            }
        }
        waiter.parked = false;
        waiter.nextParked = nullptr;
    }
    // Needed even from a thread that never received: it may have been the one woken to take over
    // and left instead, and the others would sleep on with nobody receiving.
    WakeNextReceiver();
}

void Engine::Poll(std::unique_lock<std::mutex>& held) {
    if (receiving_) return;
    ReceiveRound(held, 0, 0);
    // Threads that began to wait during the poll found the role taken and parked; one of them must
    // now take it.
    WakeNextReceiver();
}

}  // namespace qvt::engine

namespace qvt {
void ProbeEngineRelease() { engine::Engine::Release(); }
}  // namespace qvt
