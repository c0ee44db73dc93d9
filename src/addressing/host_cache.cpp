// Process-wide cache of name-service answers, failures included, kept for
// ten minutes. One list, newest first, behind one lock that is created at
// first use and deleted at the final clean-up.
//
// A retrieval answers with the oldest live entry whose name or canonical name
// equals the asked name (ignoring case) or whose address equals the asked
// address, after every entry of 600 seconds or more has left. Indexes beside
// the list give that answer without walking it: three hash tables (folded
// name, folded canonical name, address) whose groups hold their entries
// oldest first, and the distinct creation seconds in order, so that ageing
// takes out whole seconds from the ends.
#include <atomic>
#include <cstring>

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

enum Key { kByName, kByCanonical, kByAddress, kKeyCount };

struct HostCacheEntry;

// The entries that share one key, in the order they joined the list.
struct Group {
    Group* chain;  // next group of the same bucket
    uint32_t hash;
    HostCacheEntry* oldest;
    HostCacheEntry* newest;
};

struct Membership {
    Group* group;  // null when the entry has no such key
    HostCacheEntry* older;
    HostCacheEntry* newer;
};

struct HostCacheEntry {
    char* name;        // as asked; null for an entry made by address
    char* canonical;   // official name of the record; null when the lookup failed
    uint32_t address;  // network byte order
    int32_t created;   // wall-clock seconds
    uint32_t failed;
    HostCacheEntry* next;
    HostCacheEntry* previous;
    uint64_t order;              // place in the list: higher is newer
    HostCacheEntry* sameSecond;  // next entry created in the same second
    Membership member[kKeyCount];
};

// Circular list around a static head: never empty of the head, so linking
// and unlinking need no special cases.
HostCacheEntry g_head{nullptr, nullptr, 0, 0, 0, &g_head, &g_head, 0, nullptr, {}};
uint64_t g_nextOrder = 1;

struct Index {
    Group** buckets;  // a power of two of them, or null before the first entry
    uint32_t mask;
    uint32_t groups;
};
Index g_index[kKeyCount];

// Distinct creation seconds in ascending order (as unsigned), each with its
// entries.
struct Second {
    uint32_t created;
    HostCacheEntry* first;
};
Second* g_seconds = nullptr;
uint32_t g_secondCount = 0;
uint32_t g_secondCapacity = 0;

std::atomic<LockSlot> g_lock{nullptr};

uint32_t Mix(uint32_t h) {
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

uint32_t FoldedHash(const char* text) {
    uint32_t h = 2166136261u;
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        h ^= ascii::Fold(*p);
        h *= 16777619u;
    }
    return Mix(h);
}

const char* KeyText(const HostCacheEntry* e, Key k) {
    return k == kByName ? e->name : e->canonical;
}

bool HasKey(const HostCacheEntry* e, Key k) { return k == kByAddress || KeyText(e, k); }

uint32_t KeyHash(const HostCacheEntry* e, Key k) {
    return k == kByAddress ? Mix(e->address) : FoldedHash(KeyText(e, k));
}

bool GroupHolds(const Group* g, Key k, const char* text, uint32_t address) {
    if (k == kByAddress) return g->oldest->address == address;
    return ascii::EqualNoCase(text, KeyText(g->oldest, k));
}

Group* FindGroup(Key k, uint32_t hash, const char* text, uint32_t address) {
    const Index& ix = g_index[k];
    if (!ix.buckets) return nullptr;
    for (Group* g = ix.buckets[hash & ix.mask]; g; g = g->chain)
        if (g->hash == hash && GroupHolds(g, k, text, address)) return g;
    return nullptr;
}

bool Rehash(Index& ix, uint32_t bucketCount) {
    auto* buckets = static_cast<Group**>(memCalloc(bucketCount, sizeof(Group*)));
    if (!buckets) return false;
    const uint32_t mask = bucketCount - 1;
    if (ix.buckets) {
        for (uint32_t b = 0; b <= ix.mask; ++b) {
            for (Group* g = ix.buckets[b]; g;) {
                Group* chain = g->chain;
                g->chain = buckets[g->hash & mask];
                buckets[g->hash & mask] = g;
                g = chain;
            }
        }
        memFree(ix.buckets);
    }
    ix.buckets = buckets;
    ix.mask = mask;
    return true;
}

void UnlinkGroup(Index& ix, Group* g) {
    Group** link = &ix.buckets[g->hash & ix.mask];
    while (*link != g) link = &(*link)->chain;
    *link = g->chain;
    --ix.groups;
    memFree(g);
}

void FreeEntry(HostCacheEntry* e) {
    memFree(e->name);
    memFree(e->canonical);
    memFree(e);
}

// Takes the entry out of the list and every index and frees it; its second
// is the caller's to drop.
void RemoveEntry(HostCacheEntry* e) {
    for (int k = 0; k < kKeyCount; ++k) {
        Membership& m = e->member[k];
        if (!m.group) continue;
        if (m.older)
            m.older->member[k].newer = m.newer;
        else
            m.group->oldest = m.newer;
        if (m.newer)
            m.newer->member[k].older = m.older;
        else
            m.group->newest = m.older;
        if (!m.group->oldest) UnlinkGroup(g_index[k], m.group);
    }
    e->previous->next = e->next;
    e->next->previous = e->previous;
    FreeEntry(e);
}

// First second at or after `created`.
uint32_t LowerSecond(uint32_t created) {
    uint32_t lo = 0, hi = g_secondCount;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (g_seconds[mid].created < created)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Removes every entry created in the seconds [from, to].
void RemoveSeconds(uint32_t from, uint32_t to) {
    if (g_secondCount == 0 || from > g_seconds[g_secondCount - 1].created ||
        to < g_seconds[0].created)
        return;
    const uint32_t first = LowerSecond(from);
    uint32_t last = first;
    for (; last < g_secondCount && g_seconds[last].created <= to; ++last) {
        for (HostCacheEntry* e = g_seconds[last].first; e;) {
            HostCacheEntry* same = e->sameSecond;
            RemoveEntry(e);
            e = same;
        }
    }
    std::memmove(g_seconds + first, g_seconds + last, (g_secondCount - last) * sizeof(Second));
    g_secondCount -= last - first;
}

// Removes every entry whose age is 600 seconds or more. The age is the signed
// 32-bit difference, so the expired creation times form one circular range
// of the unsigned clock, which splits into at most two ascending ranges.
void AgeOut(int32_t now) {
    const auto n = static_cast<uint32_t>(now);
    const uint32_t from = n - 0x7FFFFFFFu;  // the greatest age a difference holds
    const uint32_t to = n - static_cast<uint32_t>(kEntryLifeSeconds);
    if (from <= to) {
        RemoveSeconds(from, to);
    } else {
        RemoveSeconds(from, 0xFFFFFFFFu);
        RemoveSeconds(0, to);
    }
}

void AddToSecond(HostCacheEntry* e) {
    const auto created = static_cast<uint32_t>(e->created);
    uint32_t at = g_secondCount;
    if (at == 0 || g_seconds[at - 1].created < created) {
        // the usual case: a new latest second
    } else if (g_seconds[at - 1].created == created) {
        --at;
    } else {
        at = LowerSecond(created);
    }
    if (at == g_secondCount || g_seconds[at].created != created) {
        std::memmove(g_seconds + at + 1, g_seconds + at, (g_secondCount - at) * sizeof(Second));
        g_seconds[at] = Second{created, nullptr};
        ++g_secondCount;
    }
    e->sameSecond = g_seconds[at].first;
    g_seconds[at].first = e;
}

// Links a new entry at the front of the list and into every index, or
// returns false when memory is exhausted (then nothing has changed).
bool InsertEntry(HostCacheEntry* e) {
    if (g_secondCount == g_secondCapacity) {
        const uint32_t capacity = g_secondCapacity ? g_secondCapacity * 2 : 64;
        auto* grown = static_cast<Second*>(memRealloc(g_seconds, capacity * sizeof(Second)));
        if (!grown) return false;
        g_seconds = grown;
        g_secondCapacity = capacity;
    }
    Group* fresh[kKeyCount] = {};
    uint32_t hashes[kKeyCount] = {};
    bool ok = true;
    for (int k = 0; k < kKeyCount && ok; ++k) {
        const auto key = static_cast<Key>(k);
        if (!HasKey(e, key)) continue;
        if (!g_index[k].buckets && !Rehash(g_index[k], 64)) {
            ok = false;
            break;
        }
        hashes[k] = KeyHash(e, key);
        e->member[k].group = FindGroup(key, hashes[k], KeyText(e, key), e->address);
        if (!e->member[k].group) {
            fresh[k] = static_cast<Group*>(memAlloc(sizeof(Group)));
            ok = fresh[k] != nullptr;
        }
    }
    if (!ok) {
        for (Group* g : fresh) memFree(g);
        for (Membership& m : e->member) m.group = nullptr;
        return false;
    }

    for (int k = 0; k < kKeyCount; ++k) {
        Index& ix = g_index[k];
        Membership& m = e->member[k];
        if (fresh[k]) {
            Group* g = fresh[k];
            *g = Group{ix.buckets[hashes[k] & ix.mask], hashes[k], nullptr, nullptr};
            ix.buckets[hashes[k] & ix.mask] = g;
            ++ix.groups;
            m.group = g;
        }
        if (!m.group) continue;
        m.older = m.group->newest;
        m.newer = nullptr;
        if (m.older)
            m.older->member[k].newer = e;
        else
            m.group->oldest = e;
        m.group->newest = e;
        // A table that cannot grow still answers, with longer chains.
        if (ix.groups > ix.mask + 1) Rehash(ix, (ix.mask + 1) * 2);
    }
    AddToSecond(e);
    e->order = g_nextOrder++;
    e->next = g_head.next;
    e->previous = &g_head;
    g_head.next->previous = e;
    g_head.next = e;
    return true;
}

HostCacheEntry* OlderOf(HostCacheEntry* found, const Group* g) {
    if (!g) return found;
    return !found || g->oldest->order < found->order ? g->oldest : found;
}

// Ages out expired entries and returns the oldest live match, or null.
HostCacheEntry* Find(int32_t now, const uint32_t* address, const char* name) {
    AgeOut(now);
    HostCacheEntry* found = nullptr;
    if (address) found = OlderOf(found, FindGroup(kByAddress, Mix(*address), nullptr, *address));
    if (name) {
        const uint32_t hash = FoldedHash(name);
        found = OlderOf(found, FindGroup(kByName, hash, name, 0));
        found = OlderOf(found, FindGroup(kByCanonical, hash, name, 0));
    }
    return found;
}

// A new entry for a lookup's answer, or null when memory is exhausted (then
// nothing is left allocated).
HostCacheEntry* MakeEntry(int32_t created, const uint32_t* address, const char* name,
                          const hostent* record) {
    auto* e = static_cast<HostCacheEntry*>(memCalloc(1, sizeof(HostCacheEntry)));
    if (!e) return nullptr;
    e->created = created;
    if (name) {
        e->name = memStrdup(name);
        if (!e->name) {
            FreeEntry(e);
            return nullptr;
        }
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
    }
    return e;
}

// The cache's lock, made at first use. Two first retrievals at once may both
// make one; the loser deletes its own.
LockSlot CacheLock() {
    LockSlot lock = g_lock.load(std::memory_order_acquire);
    if (lock) return lock;
    LockSlot made = nullptr;
    if (LockCreate(&made) != 0) return nullptr;
    if (g_lock.compare_exchange_strong(lock, made, std::memory_order_acq_rel,
                                       std::memory_order_acquire))
        return made;
    LockDelete(made);
    return lock;
}

}  // namespace

void HostCacheRelease() {
    // Without a lock for lack of memory the cache is still emptied: clean-up
    // runs alone, and the entries must not outlive it.
    LockSlot lock = CacheLock();
    if (lock) LockEnter(lock);
    for (HostCacheEntry* e = g_head.next; e != &g_head;) {
        HostCacheEntry* next = e->next;
        FreeEntry(e);
        e = next;
    }
    g_head.next = g_head.previous = &g_head;
    for (Index& ix : g_index) {
        for (uint32_t b = 0; ix.buckets && b <= ix.mask; ++b) {
            for (Group* g = ix.buckets[b]; g;) {
                Group* chain = g->chain;
                memFree(g);
                g = chain;
            }
        }
        memFree(ix.buckets);
        ix = Index{};
    }
    memFree(g_seconds);
    g_seconds = nullptr;
    g_secondCount = g_secondCapacity = 0;
    if (lock) {
        LockLeave(lock);
        g_lock.store(nullptr, std::memory_order_release);
        LockDelete(lock);
    }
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
    HostCacheEntry* found = Find(now, address, name);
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
        if (!entry || !InsertEntry(entry)) {
            if (entry) FreeEntry(entry);
            LockLeave(lock);
            return errors::refuse(WSAENOBUFS);
        }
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
