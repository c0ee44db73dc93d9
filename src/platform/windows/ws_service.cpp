// Start-up count, last error and what the service remembers of its sockets.
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/windows/ws_internal.h"

namespace qvt::ws {

namespace {

using detail::Slot;

std::atomic<int> g_startCount{0};
std::mutex g_startLock;  // start-up and clean-up of Winsock itself
thread_local int t_lastError = 0;

// Sockets the service made. The library's own allocator is not used: no
// allocation here may be failed on purpose.
std::mutex g_slotLock;
std::unordered_map<SOCKET, std::shared_ptr<Slot>> g_slots;

std::shared_ptr<Slot> findSlot(SOCKET s) {
    std::lock_guard<std::mutex> lock(g_slotLock);
    auto it = g_slots.find(s);
    return it == g_slots.end() ? nullptr : it->second;
}

void dropSlot(SOCKET s, const Slot* slot) {
    std::lock_guard<std::mutex> lock(g_slotLock);
    auto it = g_slots.find(s);
    if (it != g_slots.end() && it->second.get() == slot) g_slots.erase(it);
}

// How long closesocket waits for woken waiters to leave: 2 s at most.
constexpr int kLeaveChecks = 2000;

void awaitLeaving(const Slot& slot) {
    for (int i = 0; i < kLeaveChecks && slot.waiters.load(std::memory_order_acquire) != 0; ++i) {
        ::Sleep(1);
    }
}

// Facts of a socket the service did not make, as Winsock tells them.
uint32_t probe(SOCKET s) {
    WSAPROTOCOL_INFOW info;
    int len = sizeof info;
    if (::getsockopt(s, SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&info), &len) != 0) {
        return 0;
    }
    uint32_t f = detail::kKnown | ((static_cast<uint32_t>(info.iSocketType) & 7u)
                                   << detail::kTypeShift);
    if (info.iAddressFamily == AF_INET6) f |= detail::kInet6;
    return f;
}

}  // namespace

namespace detail {

bool isStarted() { return g_startCount.load(std::memory_order_relaxed) > 0; }

void storeError(int code) { t_lastError = code; }

int lastWinsockError() {
    int code = ::WSAGetLastError();
    return code != 0 ? code : WSASYSCALLFAILURE;
}

bool lookUp(SOCKET s, Sock* out) {
    out->s = s;
    out->slot = findSlot(s);
    out->f = out->slot ? out->slot->facts.load(std::memory_order_acquire) : probe(s);
    return out->f != 0;
}

void adopt(SOCKET s, uint32_t f) {
    auto slot = std::make_shared<Slot>();
    slot->facts.store(f | kKnown | kMade, std::memory_order_release);
    std::lock_guard<std::mutex> lock(g_slotLock);
    // A handle Winsock gives out again is a new socket: nothing old holds.
    g_slots[s] = std::move(slot);
}

void addFacts(const Sock& sock, uint32_t bits) {
    if (sock.slot) sock.slot->facts.fetch_or(bits, std::memory_order_acq_rel);
}

void dropFacts(const Sock& sock, uint32_t bits) {
    if (sock.slot) sock.slot->facts.fetch_and(~bits, std::memory_order_acq_rel);
}

bool refusedByPeer(const Sock& sock) {
    if (!(sock.f & kPeer) || !sock.slot) return false;
    if (sock.slot->facts.load(std::memory_order_acquire) & kRefused) return true;
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(sock.s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0 ||
        (err != WSAECONNREFUSED && err != WSAECONNRESET)) {
        return false;
    }
    addFacts(sock, kRefused);
    return true;
}

int closeSocketNow(const Sock& sock) {
    Slot* slot = sock.slot.get();
    bool waited = false;
    if (slot != nullptr) {
        slot->facts.fetch_or(kClosing, std::memory_order_seq_cst);
        if (slot->waiters.load(std::memory_order_seq_cst) != 0) {
            // A connected stream's waiters wake at the shutdown; the others
            // at the close below, which ends what is pending on it.
            (void)::shutdown(sock.s, SD_BOTH);
            waited = true;
        }
        dropSlot(sock.s, slot);
    }
    int code = ::closesocket(sock.s) == 0 ? 0 : lastWinsockError();
    if (waited) awaitLeaving(*slot);
    return code;
}

void closeAllMade() {
    std::vector<Sock> made;
    {
        std::lock_guard<std::mutex> lock(g_slotLock);
        for (const auto& [s, slot] : g_slots) {
            made.push_back(Sock{s, slot->facts.load(std::memory_order_acquire), slot});
        }
    }
    for (const Sock& sock : made) (void)closeSocketNow(sock);
}

Waiting::Waiting(const Sock& sock) : slot_(sock.slot.get()) {
    if (slot_ != nullptr) slot_->waiters.fetch_add(1, std::memory_order_seq_cst);
}

Waiting::~Waiting() {
    if (slot_ != nullptr) slot_->waiters.fetch_sub(1, std::memory_order_acq_rel);
}

bool Waiting::closedMeanwhile() const {
    return slot_ != nullptr && (slot_->facts.load(std::memory_order_acquire) & kClosing) != 0;
}

}  // namespace detail

int startup(uint16_t version) {
    if (int code = detail::startupRefusal(version); code != 0) return code;
    std::lock_guard<std::mutex> lock(g_startLock);
    if (g_startCount.load(std::memory_order_acquire) == 0) {
        WSADATA data;
        if (int rc = ::WSAStartup(MAKEWORD(2, 2), &data); rc != 0) return rc;
    }
    g_startCount.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

int cleanup() {
    std::lock_guard<std::mutex> lock(g_startLock);
    int n = g_startCount.load(std::memory_order_acquire);
    if (n <= 0) return detail::fail(WSANOTINITIALISED);
    g_startCount.store(n - 1, std::memory_order_release);
    if (n == 1) {
        // The last one takes every socket of ours with it.
        detail::closeAllMade();
        ::WSACleanup();
    }
    return 0;
}

bool started() { return detail::isStarted(); }

int lastError() { return t_lastError; }

void setLastError(int code) { t_lastError = code; }

}  // namespace qvt::ws
