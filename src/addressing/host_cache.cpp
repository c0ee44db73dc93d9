// Process-wide cache of name-service answers, failures included, kept for
// ten minutes. One list, newest first, behind one lock that is created at
// first use and deleted at the final clean-up.
#include <atomic>
#include <cstring>
#include <mutex>

#include "addressing/addressing.h"
#include "addressing/ascii_text.h"
#include "addressing/name_resolution_internal.h"
#include "os/os.h"
#include "platform/alloc.h"
#include "platform/errors.h"
#include "qvt.h"

namespace qvt {

namespace {

constexpr int32_t kEntryLifeSeconds = 600;

struct HostCacheEntry {
    char* name;        // as asked; null for an entry made by address
    char* canonical;   // official name of the record; null when the lookup failed
    uint32_t address;  // network byte order
    int32_t created;   // wall-clock seconds
    uint32_t failed;
    HostCacheEntry* next;
    HostCacheEntry* previous;
    // Case-folded hashes of the two texts, so that the walk touches a text
    // only when it is likely to match.
    uint32_t nameHash;
    uint32_t canonicalHash;
};

// Circular list around a static head: never empty of the head, so linking
// and unlinking need no special cases.
HostCacheEntry g_head{nullptr, nullptr, 0, 0, 0, &g_head, &g_head, 0, 0};

std::atomic<LockSlot> g_lock{nullptr};
// Guards only the creation and deletion of the lock in g_lock, so that two
// first retrievals at once create one lock, and a retrieval after the final
// clean-up creates a new one.
std::mutex g_lockSlotGuard;

uint32_t FoldedHash(const char* text) {
    uint32_t h = 2166136261u;
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        h ^= ascii::Fold(*p);
        h *= 16777619u;
    }
    return h;
}

LockSlot CacheLock() {
    LockSlot lock = g_lock.load(std::memory_order_acquire);
    if (lock) return lock;
    std::lock_guard<std::mutex> guard(g_lockSlotGuard);
    lock = g_lock.load(std::memory_order_relaxed);
    if (!lock) {
        if (LockCreate(&lock) != 0) return nullptr;
        g_lock.store(lock, std::memory_order_release);
    }
    return lock;
}

void Unlink(HostCacheEntry* e) {
    e->previous->next = e->next;
    e->next->previous = e->previous;
}

void PushFront(HostCacheEntry* e) {
    e->next = g_head.next;
    e->previous = &g_head;
    g_head.next->previous = e;
    g_head.next = e;
}

void FreeEntry(HostCacheEntry* e) {
    memFree(e->name);
    memFree(e->canonical);
    memFree(e);
}

// Ages out expired entries and returns the oldest live match, or null.
HostCacheEntry* Walk(int32_t now, const uint32_t* address, const char* name, uint32_t nameHash) {
    HostCacheEntry* found = nullptr;
    HostCacheEntry* e = g_head.next;
    while (e != &g_head) {
        HostCacheEntry* next = e->next;
        // Unsigned difference: no overflow whatever the clock says.
        auto age =
            static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(e->created));
        if (age >= kEntryLifeSeconds) {
            Unlink(e);
            FreeEntry(e);
        } else if (address && *address == e->address) {
            found = e;
        } else if (name &&
                   ((e->name && e->nameHash == nameHash && ascii::EqualNoCase(name, e->name)) ||
                    (e->canonical && e->canonicalHash == nameHash &&
                     ascii::EqualNoCase(name, e->canonical)))) {
            found = e;
        }
        e = next;
    }
    return found;
}

// A new entry for a lookup's answer, or null when memory is exhausted (then
// nothing is left allocated).
HostCacheEntry* MakeEntry(int32_t created, const uint32_t* address, const char* name,
                          const hostent* record) {
    auto* e = static_cast<HostCacheEntry*>(memAlloc(sizeof(HostCacheEntry)));
    if (!e) return nullptr;
    std::memset(e, 0, sizeof *e);
    e->created = created;
    if (name) {
        e->name = memStrdup(name);
        if (!e->name) {
            FreeEntry(e);
            return nullptr;
        }
        e->nameHash = FoldedHash(name);
    }
    if (address) e->address = *address;

    // A record without an IPv4 address gives nothing to answer with.
    const bool usable =
        record && record->h_length == 4 && record->h_addr_list && record->h_addr_list[0];
    if (!usable) {
        e->failed = 1;
        return e;
    }
    std::memcpy(&e->address, record->h_addr_list[0], 4);
    if (record->h_name) {
        e->canonical = memStrdup(record->h_name);
        if (!e->canonical) {
            FreeEntry(e);
            return nullptr;
        }
        e->canonicalHash = FoldedHash(record->h_name);
    }
    return e;
}

}  // namespace

void HostCacheRelease() {
    std::lock_guard<std::mutex> guard(g_lockSlotGuard);
    LockSlot lock = g_lock.load(std::memory_order_relaxed);
    if (!lock && LockCreate(&lock) != 0) lock = nullptr;
    // Without a lock for lack of memory the list is still emptied: clean-up
    // runs alone, and the entries must not outlive it.
    if (lock) LockEnter(lock);
    HostCacheEntry* e = g_head.next;
    while (e != &g_head) {
        HostCacheEntry* next = e->next;
        FreeEntry(e);
        e = next;
    }
    g_head.next = g_head.previous = &g_head;
    if (lock) {
        LockLeave(lock);
        LockDelete(lock);
    }
    g_lock.store(nullptr, std::memory_order_release);
}

}  // namespace qvt

extern "C" QVT_API int QVT_HostCacheRetrieval(const uint32_t* address, const char* name,
                                              char* nameBuf, uint32_t nameBufSize,
                                              uint32_t* addressOut) {
    using namespace qvt;
    // An empty name alone is nothing to ask about.
    if (!address && name && name[0] == '\0') return errors::refuse(WSAHOST_NOT_FOUND);
    if (!address && !name) return errors::refuse(WSAEFAULT);

    LockSlot lock = CacheLock();
    if (!lock) return errors::refuse(WSAENOBUFS);
    LockEnter(lock);
    const int32_t now = WallClockSeconds();
    const uint32_t nameHash = name ? FoldedHash(name) : 0;
    HostCacheEntry* found = Walk(now, address, name, nameHash);
    // A failure remembered: its lookup's code went with an earlier call.
    int failureCode = WSAHOST_NOT_FOUND;

    if (!found) {
        // Lookups run without the lock, so a slow one blocks no one else.
        LockLeave(lock);
        hostent local{};
        bool refused = false;
        hostent* record = address ? LookUpByAddr(reinterpret_cast<const char*>(address), 4,
                                                 WS_AF_INET, &local, &refused)
                                  : LookUpByName(name, &local, &refused);
        // Lookups switched off or suspended: nothing was learnt about the host.
        if (refused) return -1;
        HostCacheEntry* entry = MakeEntry(now, address, name, record);
        LockEnter(lock);
        if (!entry) {
            LockLeave(lock);
            return errors::refuse(WSAENOBUFS);
        }
        PushFront(entry);
        found = entry;
        // A failed lookup has set its code; a record without an IPv4 address has none.
        failureCode = record ? WSANO_DATA : 0;
    }

    int result = -1;
    if (!found->failed) {
        if (addressOut) *addressOut = found->address;
        if (nameBuf) BoundedCopy(nameBuf, found->canonical, nameBufSize);
        result = 0;
    } else if (failureCode != 0) {
        ws::setLastError(failureCode);
    }
    LockLeave(lock);
    return result;
}
