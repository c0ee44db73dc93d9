// Probing one device or many through the engine: every device's requests
// are in flight together (up to a bound), sent at a rate, and each answer is
// matched to its device by the engine. One thread drives the whole batch.
#include <cstring>
#include <new>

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

// Run divides this by the requests a device needs: QVT_ECHO_BOTH allows 65536 / 2 = 32768 devices
// in flight, the other modes 65536.
constexpr uint32_t kMaxInFlight = 65536;  // requests
constexpr uint64_t kProgressEveryUs = 100000;
constexpr uint64_t kBusyRetryUs = 1000;  // the host's send queue was full
// Counted in devices, not datagrams: after 256 sends in one pass Run polls for answers, so that
// they need not wait until the sending pauses.
constexpr int kSendsBetweenReceives = 256;
constexpr int kAddressSize = 16;

// kNew lasts until Prepare accepts the device. kQueued means waiting for a send, the first or a
// later one; only a device in kInFlight has a deadline running and is counted in inFlight_.
enum Phase : uint8_t { kNew, kQueued, kInFlight, kDone };

// While its echoes are registered the engine holds pointers to icmp and snmp, and their context
// points back here, so a Device must not be moved or copied during a batch. The address, MAC and
// result pointers are borrowed from the caller.
struct Device {
    const char* address = nullptr;
    const unsigned char* mac = nullptr;
    QVT_ProbeResult* result = nullptr;
    struct sockaddr to;  // IPv4, port 0; SNMP uses it with port 161
    engine::Pending icmp, snmp;
    engine::Pending* rejection = nullptr;  // an ICMP error, while the other echo runs
    uint64_t icmpSentUs = 0, snmpSentUs = 0, deadlineUs = 0;
    int32_t triesSent = 0;
    Phase phase = kNew;
    bool wantIcmp = false, wantSnmp = false;
};

// A ring of device numbers, each in it at most once.
class Ring {
public:
    bool Init(uint32_t capacity) {
        // One slot more than the numbers to be held, so that head_ == tail_ can only mean empty: a
        // ring for 3 devices has 4 slots. push makes no check for a full ring and relies on this.
        capacity_ = capacity + 1;
        items_ = static_cast<uint32_t*>(memAlloc(sizeof(uint32_t) * capacity_));
        return items_ != nullptr;
    }
    ~Ring() { memFree(items_); }
    bool empty() const { return head_ == tail_; }
    uint32_t front() const { return items_[head_]; }
    void pop() { head_ = (head_ + 1) % capacity_; }
    void push(uint32_t v) {
        items_[tail_] = v;
        tail_ = (tail_ + 1) % capacity_;
    }
    void pushFront(uint32_t v) {
        // Adding capacity_ before the subtraction keeps the unsigned value from wrapping below
        // zero: with 4 slots, head 0 becomes (0 + 4 - 1) % 4 = 3.
        head_ = (head_ + capacity_ - 1) % capacity_;
        items_[head_] = v;
    }

private:
    uint32_t* items_ = nullptr;
    uint32_t capacity_ = 1, head_ = 0, tail_ = 0;
};

// Type 3 is ICMP "destination unreachable". Code 3 (port) shows a host that is up but not
// listening, and codes 0, 6, 9 and 11 concern the whole network. The rest, such as type 11 (time
// exceeded), counts as an unreachable host.
int RejectionCode(int type, int code) {
    if (type == 3 && code == 3) return WSAECONNREFUSED;
    if (type == 3 && (code == 0 || code == 6 || code == 9 || code == 11)) return WSAENETUNREACH;
    return WSAEHOSTUNREACH;
}

// Leaves state at QVT_PROBE_ERROR with error 0. Finish relies on this pair to tell a device that
// stayed silent from one for which Fail stored a code.
void ClearResult(QVT_ProbeResult* r) {
    std::memset(r, 0, sizeof *r);
    r->ttl = -1;
    r->state = QVT_PROBE_ERROR;
}

void Fail(QVT_ProbeResult* r, int code) {
    r->state = QVT_PROBE_ERROR;
    r->answer = QVT_ANSWER_NONE;
    // An error of 0 would make Finish turn the failure into silence, so a missing code becomes
    // WSAEINVAL.
    r->error = code != 0 ? code : WSAEINVAL;
}

struct Settings {
    int tries;
    uint32_t timeoutMs;
    int echoes;
    const char* community;
    int32_t rate;
    QVT_ProbeProgress progress;
    void* context;
};

// The state of one call. The engine lock guards waiter_ and the registered Pendings; it is
// released around Prepare, Send and the progress callback, which may take long. The rings and
// counters belong to the one thread that runs the batch.
class Batch {
public:
    Batch(engine::Engine* e, Device* devices, uint32_t count, const Settings& s)
        : e_(e), devices_(devices), count_(count), s_(s) {}
    ~Batch() { memFree(snmpRequest_); }

    // False when memory is exhausted.
    bool Init() {
        if (!expiry_.Init(count_) || !resend_.Init(count_)) return false;
        const std::size_t communityLength = std::strlen(s_.community);
        // NextProbeTag masks its tags to 31 bits, so the length is taken for the largest tag and
        // one buffer serves the requests of the whole batch.
        snmpLength_ = SnmpRequestLength(communityLength, 0x7FFFFFFFu);
        if (snmpLength_ == 0) return true;  // refused per device
        snmpRequest_ = static_cast<unsigned char*>(memAlloc(snmpLength_));
        return snmpRequest_ != nullptr;
    }

    int Run();

private:
    // Sets phase to kQueued only when the device is ready for sending. With any other phase on
    // return the result is already final, and Run closes the device without registering it.
    void Prepare(Device& d);
    // 1 sent, 0 the host was busy (try again later), -1 the device failed.
    int Send(Device& d);
    void Finish(Device& d, const engine::Pending* p);
    void Collect();
    void Expire(uint64_t now);
    void Report(uint64_t now, bool last);
    // Goes by the echoes asked for, not by the sockets at hand: QVT_ECHO_BOTH counts 2 even where
    // only SNMP can be sent, which merely lowers the bound on devices.
    uint32_t PerDevice() const { return s_.echoes == QVT_ECHO_BOTH ? 2 : 1; }

    engine::Engine* e_;
    Device* devices_;
    uint32_t count_;
    Settings s_;
    engine::Waiter waiter_;
    Ring expiry_, resend_;
    unsigned char* snmpRequest_ = nullptr;
    std::size_t snmpLength_ = 0;
    // next_ is the first device not yet prepared. inFlight_ counts devices, not requests, and
    // answered_ counts only those that end as QVT_PROBE_ALIVE.
    uint32_t next_ = 0, done_ = 0, answered_ = 0, inFlight_ = 0;
    uint64_t lastReportUs_ = 0;
};

// Outside the lock: classifies and fills the destination; IPX devices are
// probed right away on a socket of their own.
void Batch::Prepare(Device& d) {
    QVT_ProbeResult* r = d.result;
    ClearResult(r);
    if (!d.address) {
        Fail(r, WSAEFAULT);
        return;
    }
    if (QVT_GetTokenType(d.address) == QVT_TOKEN_IPX) {
        uint32_t ms = 0;
        // This blocks the batch's thread until the IPX device answers or its tries run out. It
        // takes no part in the rate or the in-flight bound.
        const int rc = PingIpx(d.address, d.mac, s_.tries, s_.timeoutMs, &ms);
        r->requests = s_.tries;
        if (rc == 0) {
            r->state = QVT_PROBE_ALIVE;
            r->answer = QVT_ANSWER_IPX;
            r->echo = QVT_ECHO_IPX;
            r->rttUs = ms * 1000;
            BoundedCopy(r->answeredBy, d.address, sizeof r->answeredBy);
        } else {
            const int code = QVT_getlasterror();
            // Only a timeout counts as silence. Other codes mean that the probe itself failed, for
            // instance because no IPX socket could be opened.
            if (code == WSAETIMEDOUT) {
                r->state = QVT_PROBE_SILENT;
                r->error = code;
            } else {
                Fail(r, code);
            }
        }
        return;
    }
    const bool haveIcmp = e_->icmpSocket() != INVALID_SOCKET;
    const bool haveUdp = e_->udpSocket() != INVALID_SOCKET;
    switch (s_.echoes) {
        // Without a raw ICMP socket the default falls back to SNMP, as QVT_ping does.
        case QVT_ECHO_DEFAULT:
            d.wantIcmp = haveIcmp;
            d.wantSnmp = !haveIcmp;
            break;
        case QVT_ECHO_ICMP:
            d.wantIcmp = true;
            break;
        case QVT_ECHO_SNMP:
            d.wantSnmp = true;
            break;
        // QVT_ECHO_BOTH comes here and makes do with SNMP when there is no ICMP socket, whereas an
        // explicit QVT_ECHO_ICMP is refused below with WSAEACCES.
        default:
            d.wantIcmp = haveIcmp;
            d.wantSnmp = true;
            break;
    }
    if ((d.wantIcmp && !haveIcmp) || (d.wantSnmp && !haveUdp)) {
        Fail(r, WSAEACCES);
        return;
    }
    if (d.wantSnmp && snmpLength_ == 0) {
        Fail(r, WSAEINVAL);
        return;
    }
    // Keeps an error left by an earlier device from being charged to this one, should
    // FillDestination fail without setting a code.
    ws::setLastError(0);
    if (echo::FillDestination("ping", d.address, &d.to) != 0) {
        Fail(r, QVT_getlasterror());
        return;
    }
    uint32_t address = 0;
    // In an IPv4 record sa_data starts with the two port bytes; the four address bytes follow.
    std::memcpy(&address, d.to.sa_data + 2, 4);
    // One tag serves both echoes and all tries, so a late answer to an earlier try still matches.
    // For ICMP it is split into two 16-bit halves: 0x00012345 gives 0x0001 and 0x2345.
    const uint32_t tag = NextProbeTag();
    d.icmp.key = e_->IcmpKeyFor(static_cast<uint16_t>(tag >> 16), static_cast<uint16_t>(tag));
    d.snmp.key = engine::SnmpKey(tag);
    for (engine::Pending* p : {&d.icmp, &d.snmp}) {
        p->address = address;  // 0: a device reached by broadcast answers from anywhere
        p->waiter = &waiter_;
        p->context = &d;
    }
    d.snmp.oid = r->oid;
    d.snmp.value = r->value;
    d.phase = kQueued;
}

// Called without the engine lock; the shared snmpRequest_ is usable because one thread does all
// the sending. If the ICMP echo goes out and the SNMP send then finds the host busy, the result is
// 0 and the next attempt sends both again; requests counts each datagram that went out.
int Batch::Send(Device& d) {
    struct sockaddr to;
    if (d.wantIcmp) {
        unsigned char request[kIcmpEchoSize];
        // Prepare made the SNMP key from the tag, and its low 32 bits give the tag back.
        const uint32_t tag = static_cast<uint32_t>(d.snmp.key);
        // The stamp comes back in the reply: each try's own round trip.
        BuildIcmpEchoRequest(request, static_cast<uint16_t>(tag >> 16), static_cast<uint16_t>(tag),
                             static_cast<uint32_t>(ws::monotonicMicros()));
        std::memcpy(&to, &d.to, sizeof to);
        d.icmpSentUs = ws::monotonicMicros();
        if (QVT_sendto_addrORmac(e_->icmpSocket(), reinterpret_cast<const char*>(request),
                                 kIcmpEchoSize, 0, &to, kAddressSize, d.mac) != kIcmpEchoSize) {
            const int code = QVT_getlasterror();
            if (code == WSAEWOULDBLOCK || code == WSAENOBUFS) return 0;
            Fail(d.result, code);
            return -1;
        }
        ++d.result->requests;
    }
    if (d.wantSnmp) {
        const std::size_t length =
            BuildSnmpRequest(snmpRequest_, s_.community, std::strlen(s_.community),
                             static_cast<uint32_t>(d.snmp.key));
        std::memcpy(&to, &d.to, sizeof to);
        // d.to carries port 0 for ICMP; only this copy gets the SNMP port, in network byte order,
        // in the first two bytes of sa_data.
        const uint16_t port = QVT_htons(161);
        std::memcpy(to.sa_data, &port, sizeof port);
        const int n = static_cast<int>(length);
        d.snmpSentUs = ws::monotonicMicros();
        if (QVT_sendto_addrORmac(e_->udpSocket(), reinterpret_cast<const char*>(snmpRequest_), n, 0,
                                 &to, kAddressSize, d.mac) != n) {
            const int code = QVT_getlasterror();
            if (code == WSAEWOULDBLOCK || code == WSAENOBUFS) return 0;
            Fail(d.result, code);
            return -1;
        }
        ++d.result->requests;
    }
    return 1;
}

// Under the engine lock.
void Batch::Finish(Device& d, const engine::Pending* p) {
    // Both echoes of a device may be answered, even within one list; the first to get here decides
    // the result.
    if (d.phase == kDone) return;
    // A device whose send failed is still kQueued and was never added to inFlight_, so it must not
    // be subtracted.
    if (d.phase == kInFlight) --inFlight_;
    // Both are taken out, although an echo that was not wanted was never registered; Unregister
    // has to accept that.
    e_->Unregister(&d.icmp);
    e_->Unregister(&d.snmp);
    d.phase = kDone;
    ++done_;
    QVT_ProbeResult* r = d.result;
    if (!p) {
        // Without a Pending there are two cases: Expire ran out of tries, where error is still 0
        // and the device becomes silent, or Send failed, where the code stored by Fail must
        // survive.
        if (r->error == 0 || r->state != QVT_PROBE_ERROR) {
            r->state = QVT_PROBE_SILENT;
            r->error = WSAETIMEDOUT;
        }
        return;
    }
    const bool icmp = p == &d.icmp;
    r->echo = icmp ? QVT_ECHO_ICMP : QVT_ECHO_SNMP;
    r->ttl = p->ttl;
    uint64_t rtt = p->atUs - (icmp ? d.icmpSentUs : d.snmpSentUs);
    // icmpSentUs holds the latest try, which would give too short a time for a late reply to an
    // earlier one; the carried stamp belongs to the try that was answered. The 32-bit subtraction
    // survives a wrap of the clock: 100 - 4294967196 gives 200 microseconds.
    if (icmp && p->carriedValid) rtt = static_cast<uint32_t>(p->atUs) - p->carried;
    r->rttUs = static_cast<uint32_t>(rtt);
    // The sender of the answer may differ from the address probed: a router can send the ICMP
    // error, and a broadcast is answered from the device's real address.
    QVT_inet_ntoa(p->source, r->answeredBy, static_cast<int>(sizeof r->answeredBy));
    if (p->outcome == engine::kIcmpError) {
        r->state = QVT_PROBE_REJECTED;
        r->answer = QVT_ANSWER_ICMP_ERROR;
        r->icmpType = p->icmpType;
        r->icmpCode = p->icmpCode;
        r->error = RejectionCode(p->icmpType, p->icmpCode);
        return;
    }
    r->state = QVT_PROBE_ALIVE;
    r->answer = icmp ? QVT_ANSWER_ECHO_REPLY : QVT_ANSWER_SNMP;
    r->error = 0;
    ++answered_;
}

// Under the engine lock: the answers the engine handed over.
void Batch::Collect() {
    engine::Pending* list = waiter_.done;
    // The list is detached and the flag cleared under the lock, so that the next answer starts a
    // new list and wakes the waiter again.
    waiter_.done = nullptr;
    waiter_.woken = false;
    for (engine::Pending* p = list; p; p = p->nextDone) {
        Device& d = *static_cast<Device*>(p->context);
        if (d.phase == kDone) continue;
        if (p->outcome != engine::kIcmpError) {
            Finish(d, p);
            continue;
        }
        // A rejection of one echo waits for the other within the try; an
        // answer of the other (perhaps in this same list) wins.
        engine::Pending& other = p == &d.icmp ? d.snmp : d.icmp;
        // With a single echo wanted this is false, and a rejection ends the device at once,
        // whatever tries remain.
        const bool otherWanted = p == &d.icmp ? d.wantSnmp : d.wantIcmp;
        if (otherWanted && other.outcome != engine::kNone && other.outcome != engine::kIcmpError)
            Finish(d, &other);
        else if (otherWanted && other.outcome == engine::kNone)
            d.rejection = p;
        else  // both rejected: the ICMP echo's error tells more
            Finish(d, otherWanted ? &d.icmp : p);
    }
}

// Under the engine lock: tries whose time is up.
void Batch::Expire(uint64_t now) {
    // All deadlines are the send time plus the same timeout, so the ring is in deadline order and
    // the first device still running ends the search. Devices answered earlier stay in the ring
    // until they reach the front and are dropped here.
    while (!expiry_.empty()) {
        const uint32_t i = expiry_.front();
        Device& d = devices_[i];
        if (d.phase == kInFlight && d.deadlineUs > now) break;
        expiry_.pop();
        if (d.phase != kInFlight) continue;
        // The other echo has had its time within this try; the stored rejection is now the result,
        // and no further try is made.
        if (d.rejection) {
            Finish(d, d.rejection);
        } else if (d.triesSent < s_.tries) {
            d.phase = kQueued;
            --inFlight_;
            resend_.push(i);
        } else {
            Finish(d, nullptr);
        }
    }
}

// Called without the engine lock, so that a slow callback does not hold up other users of the
// engine. The last report ignores the interval, so the caller also sees the final count.
void Batch::Report(uint64_t now, bool last) {
    if (!s_.progress) return;
    if (!last && now - lastReportUs_ < kProgressEveryUs) return;
    lastReportUs_ = now;
    s_.progress(s_.context, done_, count_);
}

int Batch::Run() {
    const uint64_t start = ws::monotonicMicros();
    lastReportUs_ = start;
    const uint32_t perDevice = PerDevice();
    const uint32_t maxDevices = kMaxInFlight / perDevice;
    const double rate = s_.rate > 0 ? static_cast<double>(s_.rate) : 0.0;
    // A short burst at most, so that the rate holds over any 20 ms.
    const double burst = rate > 0 ? (rate / 50 > 1 ? rate / 50 : 1) : 0;
    // Starts with one token rather than a full burst. A token stands for one request, so the first
    // device can go out at once and the rate applies from then on.
    double tokens = burst > 0 ? 1 : 0;
    uint64_t lastFill = start;
    const uint64_t timeoutUs = uint64_t{s_.timeoutMs} * 1000;
    std::unique_lock<std::mutex> held(e_->lock());
    while (done_ < count_) {
        uint64_t now = ws::monotonicMicros();
        Expire(now);
        // Send what the rate and the bound allow.
        bool busy = false;
        int sinceReceive = 0;
        SOCKET justSent = INVALID_SOCKET;
        while (inFlight_ < maxDevices && (!resend_.empty() || next_ < count_)) {
            if (rate > 0) {
                tokens += static_cast<double>(now - lastFill) * rate / 1e6;
                lastFill = now;
                if (tokens > burst) tokens = burst;
                // One token is enough to send even when the device costs two; the balance then
                // goes down to -1 and the next send waits longer for it.
                if (tokens < 1) break;
            }
            uint32_t i;
            const bool again = !resend_.empty();
            if (again) {
                i = resend_.front();
                resend_.pop();
            } else {
                i = next_++;
                Device& fresh = devices_[i];
                held.unlock();
                Prepare(fresh);
                held.lock();
                // Prepare has already written the outcome, a failure or a finished IPX probe.
                // Nothing was registered or sent through the engine, so Finish is not needed.
                if (fresh.phase != kQueued) {
                    fresh.phase = kDone;
                    ++done_;
                    if (fresh.result->state == QVT_PROBE_ALIVE) ++answered_;
                    continue;
                }
            }
            Device& d = devices_[i];
            // Registered before the send: whoever receives knows the answer.
            if (d.wantIcmp) e_->Register(&d.icmp);
            if (d.wantSnmp) e_->Register(&d.snmp);
            held.unlock();
            const int sent = Send(d);
            now = ws::monotonicMicros();
            held.lock();
            if (sent == 0) {
                // Back to the front, so that the device keeps its turn. triesSent is untouched: a
                // full send queue costs the device no try.
                resend_.pushFront(i);
                busy = true;
                break;
            }
            if (sent < 0) {
                Finish(d, nullptr);
                continue;
            }
            if (rate > 0) tokens -= d.wantIcmp && d.wantSnmp ? 2 : 1;
            ++d.triesSent;
            justSent = d.wantIcmp ? e_->icmpSocket() : e_->udpSocket();
            // Counted from after the send, so the time spent in sending does not shorten the wait
            // for the answer.
            d.deadlineUs = now + timeoutUs;
            d.phase = kInFlight;
            ++inFlight_;
            expiry_.push(i);
            if (++sinceReceive >= kSendsBetweenReceives) {
                sinceReceive = 0;
                // Releases nothing by itself to the results: Poll lets the engine receive, and
                // Collect then moves what arrived into the devices.
                e_->Poll(held);
                Collect();
            }
        }
        Collect();
        if (done_ >= count_) break;
        // Sleep until the next thing to do.
        now = ws::monotonicMicros();
        // Waking at least every 100 ms keeps the progress reports coming while no answer arrives.
        uint64_t until = now + kProgressEveryUs;
        if (!expiry_.empty()) {
            const uint64_t d = devices_[expiry_.front()].deadlineUs;
            if (d < until) until = d;
        }
        const bool sendable = inFlight_ < maxDevices && (!resend_.empty() || next_ < count_);
        // Goes before the other limits: there is no use in sending sooner, and a deadline may be
        // noticed up to 1 ms late.
        if (busy) {
            until = now + kBusyRetryUs;
        } else if (sendable && rate > 0) {
            // The time until the balance is back at 1. At 1000 requests a second and a balance of
            // -1 this is (1 + 1) * 1e6 / 1000 = 2000 microseconds.
            const double wait = (1 - tokens) * 1e6 / rate;
            const uint64_t at = now + (wait > 0 ? static_cast<uint64_t>(wait) : 0);
            if (at < until) until = at;
        } else if (sendable) {
            // Room came free while answers were collected, so the wait is skipped and sending goes
            // on at once.
            until = now;
        }
        if (until > now) e_->Wait(held, waiter_, until, justSent);
        Collect();
        held.unlock();
        Report(ws::monotonicMicros(), false);
        held.lock();
    }
    held.unlock();
    Report(ws::monotonicMicros(), true);
    return static_cast<int>(answered_);
}

// Null options take the defaults throughout. A rate of 0 means no limit, since Run paces only
// above 0; a negative rate selects ProbeRateSetting.
Settings SettingsFrom(const QVT_ProbeOptions* o) {
    Settings s{};
    s.tries = echo::EffectiveTries(o ? o->tries : 0);
    s.timeoutMs = echo::EffectiveTimeout(o ? o->timeoutMs : 0);
    s.echoes = o ? o->echoes : QVT_ECHO_DEFAULT;
    s.community = o && o->community ? o->community : SnmpCommunity();
    s.rate = o && o->rate >= 0 ? o->rate : ProbeRateSetting;
    s.progress = o ? o->progress : nullptr;
    s.context = o ? o->context : nullptr;
    return s;
}

// Runs a batch over devices that the caller has set up.
int RunBatch(Device* devices, uint32_t count, const Settings& s) {
    // Returns the number of devices that answered, or -1 when the batch could not start; in that
    // case no device was probed.
    if (s.tries < 1 || s.echoes < QVT_ECHO_DEFAULT || s.echoes > QVT_ECHO_BOTH)
        return errors::refuse(WSAEINVAL);
    engine::Engine* e = engine::Engine::Acquire();
    if (!e) return -1;
    Batch batch(e, devices, count, s);
    if (!batch.Init()) return errors::refuse(WSAENOBUFS);
    return batch.Run();
}

}  // namespace

}  // namespace qvt

using namespace qvt;

// Returns 0 only for a device that answered. Silence, a rejection and a failure are all refused
// with the code in result->error, and the result tells them apart.
extern "C" QVT_API int QVT_ProbeDevice(const char* address, const unsigned char* mac, int tries,
                                       uint32_t timeoutMs, int echoes, const char* community,
                                       QVT_ProbeResult* result) {
    if (!result) return errors::refuse(WSAEFAULT);
    ClearResult(result);
    if (!IsStarted()) {
        Fail(result, WSANOTINITIALISED);
        return errors::refuse(WSANOTINITIALISED);
    }
    QVT_ProbeOptions o{};
    o.tries = tries;
    o.timeoutMs = timeoutMs;
    o.echoes = echoes;
    o.community = community;
    // Zero, not a negative value, so that the process-wide rate setting does not slow a single
    // probe.
    o.rate = 0;
    Device device;
    device.address = address;
    device.mac = mac;
    device.result = result;
    const int answered = RunBatch(&device, 1, SettingsFrom(&o));
    if (answered < 0) {
        Fail(result, QVT_getlasterror());
        return -1;
    }
    if (answered == 1) return 0;
    return errors::refuse(result->error);
}

// Returns how many devices answered; the others are described in their results. No MAC addresses
// are passed, so QVT_sendto_addrORmac refuses devices with the factory-default address or none.
extern "C" QVT_API int QVT_ProbeDevices(const char* const* addresses, uint32_t count,
                                        const QVT_ProbeOptions* options, QVT_ProbeResult* results) {
    if (!IsStarted()) return errors::refuse(WSANOTINITIALISED);
    if (count > 0 && (!addresses || !results)) return errors::refuse(WSAEFAULT);
    if (count == 0) return 0;
    auto* devices = static_cast<Device*>(memAlloc(sizeof(Device) * count));
    if (!devices) return errors::refuse(WSAENOBUFS);
    for (uint32_t i = 0; i < count; ++i) {
        // memAlloc gives raw memory, so each Device is constructed in place and destroyed by hand
        // before memFree.
        new (&devices[i]) Device();
        devices[i].address = addresses[i];
        devices[i].result = &results[i];
        // Done for the whole array up front, so that a batch that cannot start still leaves
        // defined results.
        ClearResult(&results[i]);
    }
    const int answered = RunBatch(devices, count, SettingsFrom(options));
    // Read before the clean-up, which could change the last error, and put back only when the
    // batch failed.
    const int code = QVT_getlasterror();
    for (uint32_t i = 0; i < count; ++i) devices[i].~Device();
    memFree(devices);
    if (answered < 0) ws::setLastError(code);
    return answered;
}
