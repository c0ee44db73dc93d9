// Start-up count, last error and what the service remembers of its sockets.
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/seams_internal.h"
#include "platform/windows/ws_internal.h"

namespace qvt::ws {

namespace detail {

struct Slot {
    std::atomic<uint32_t> facts{0};
    std::atomic<uint32_t> waiters{0};
};

}  // namespace detail

namespace {

using detail::Slot;

std::atomic<int> g_startCount{0};
std::mutex g_startLock;  // start-up and clean-up of Winsock itself
thread_local int t_lastError = 0;

// Sockets the service made or that a caller waited on. The library's own
// allocator is not used: no allocation here may be failed on purpose.
std::mutex g_slotLock;
std::unordered_map<SOCKET, std::shared_ptr<Slot>> g_slots;

std::shared_ptr<Slot> findSlot(SOCKET s) {
    std::lock_guard<std::mutex> lock(g_slotLock);
    auto it = g_slots.find(s);
    return it == g_slots.end() ? nullptr : it->second;
}

std::shared_ptr<Slot> takeSlot(SOCKET s) {
    std::lock_guard<std::mutex> lock(g_slotLock);
    auto it = g_slots.find(s);
    if (it == g_slots.end()) return nullptr;
    std::shared_ptr<Slot> slot = std::move(it->second);
    g_slots.erase(it);
    return slot;
}

// How long closesocket waits for woken waiters to leave: 2 s at most.
constexpr int kLeaveChecks = 2000;

void awaitLeaving(const Slot& slot) {
    for (int i = 0; i < kLeaveChecks && slot.waiters.load(std::memory_order_acquire) != 0; ++i) {
        ::Sleep(1);
    }
}

}  // namespace

namespace detail {

bool isStarted() { return g_startCount.load(std::memory_order_relaxed) > 0; }

void storeError(int code) { t_lastError = code; }

int lastWinsockError() {
    int code = ::WSAGetLastError();
    return code != 0 ? code : WSASYSCALLFAILURE;
}

int failLast() { return fail(lastWinsockError()); }

uint32_t facts(SOCKET s) {
    std::shared_ptr<Slot> slot = findSlot(s);
    return slot ? slot->facts.load(std::memory_order_acquire) : 0;
}

void adopt(SOCKET s, uint32_t f) {
    auto slot = std::make_shared<Slot>();
    slot->facts.store(f | kKnown | kMade, std::memory_order_release);
    std::lock_guard<std::mutex> lock(g_slotLock);
    // A handle Winsock gives out again is a new socket: nothing old holds.
    g_slots[s] = std::move(slot);
}

void forget(SOCKET s) { (void)takeSlot(s); }

int closeSocketNow(SOCKET s) {
    std::shared_ptr<Slot> slot = takeSlot(s);
    bool waited = false;
    if (slot) {
        slot->facts.fetch_or(kClosing, std::memory_order_seq_cst);
        if (slot->waiters.load(std::memory_order_seq_cst) != 0) {
            // A connected stream's waiters wake at the shutdown; the others
            // at the close below, which cancels what is pending on it.
            (void)::shutdown(s, SD_BOTH);
            waited = true;
        }
    }
    int rc = ::closesocket(s);
    int code = rc == 0 ? 0 : lastWinsockError();
    if (waited) awaitLeaving(*slot);
    return code;
}

void closeAllMade() {
    std::vector<SOCKET> made;
    {
        std::lock_guard<std::mutex> lock(g_slotLock);
        for (const auto& [s, slot] : g_slots) {
            if (slot->facts.load(std::memory_order_acquire) & kMade) made.push_back(s);
        }
    }
    for (SOCKET s : made) (void)closeSocketNow(s);
    std::lock_guard<std::mutex> lock(g_slotLock);
    g_slots.clear();
}

Waiting::Waiting(SOCKET s) {
    std::lock_guard<std::mutex> lock(g_slotLock);
    std::shared_ptr<Slot>& slot = g_slots[s];
    if (!slot) {
        slot = std::make_shared<Slot>();
        slot->facts.store(kKnown, std::memory_order_release);
    }
    slot->waiters.fetch_add(1, std::memory_order_seq_cst);
    slot_ = slot;
}

Waiting::~Waiting() {
    if (slot_) slot_->waiters.fetch_sub(1, std::memory_order_acq_rel);
}

bool Waiting::closedMeanwhile() const {
    return slot_ && (slot_->facts.load(std::memory_order_acquire) & kClosing) != 0;
}

}  // namespace detail

int startup(uint16_t version) {
    if (const seams::SocketFaults* faults = seams::socketFaults();
        faults != nullptr && faults->startupError != 0) {
        return faults->startupError;
    }
    // Low byte major, high byte minor; every version from 1.0 on is served.
    if ((version & 0xFF) == 0) return WSAVERNOTSUPPORTED;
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
