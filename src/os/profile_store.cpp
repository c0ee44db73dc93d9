#include <cstring>

#include "os/os.h"
#include "os/profile_store_testing.h"
#include "platform/alloc.h"
#include "platform/system.h"

namespace qvt::profile {

namespace {
char g_rootName[] = "(dbListHead)";
Node g_root{g_rootName, 0, nullptr, nullptr, nullptr};
LockSlot g_storeLock = nullptr;
LockSlot g_secondLock = nullptr;

constexpr uint32_t kWriteBudgetMs = 10000;

Node* Append(Node* parent, const char* name, void* value) {
    if (!parent || !name) return nullptr;
    auto* n = static_cast<Node*>(memAlloc(sizeof(Node)));
    if (!n) return nullptr;
    n->name = memStrdup(name);
    if (!n->name) {
        memFree(n);
        return nullptr;
    }
    n->unused = 0;
    n->value = value;
    n->child = nullptr;
    n->next = nullptr;
    Node** tail = &parent->child;
    while (*tail) tail = &(*tail)->next;
    *tail = n;
    return n;
}

void WriteFile(Node* file) {
    auto* state = static_cast<FileState*>(file->value);
    if (!state || !state->changed) return;
    std::FILE* f = OpenFileRetrying(file->name, "w", sys::kShareDenyReadWrite, kWriteBudgetMs);
    if (!f) return;  // stays marked changed; lost with the release below
    for (Node* s = file->child; s; s = s->next) {
        std::fprintf(f, "[%s]\n", s->name);
        for (Node* e = s->child; e; e = e->next) {
            const char* v = e->value ? static_cast<const char*>(e->value) : "";
            std::fprintf(f, "%s=%s\n", e->name, v);
        }
    }
    std::fclose(f);
    state->changed = 0;
    state->mtime = sys::fileModifiedSeconds(file->name);
}

void Remove(Node* parent, Node* n) {
    Node** link = &parent->child;
    while (*link && *link != n) link = &(*link)->next;
    if (*link) *link = n->next;
    while (n->child) Remove(n, n->child);
    memFree(n->name);
    memFree(n->value);
    memFree(n);
}
}  // namespace

Node* Root() { return &g_root; }

Node* AddFile(const char* path, bool changed) {
    auto* state = static_cast<FileState*>(memAlloc(sizeof(FileState)));
    if (!state) return nullptr;
    state->changed = changed ? 1 : 0;
    state->mtime = 0;
    Node* n = Append(&g_root, path, state);
    if (!n) memFree(state);
    return n;
}

Node* AddSection(Node* file, const char* name) { return Append(file, name, nullptr); }

Node* AddEntry(Node* section, const char* name, const char* value) {
    char* text = nullptr;
    if (value && !(text = memStrdup(value))) return nullptr;
    Node* n = Append(section, name, text);
    if (!n) memFree(text);
    return n;
}

LockSlot* StoreLockSlot() { return &g_storeLock; }
LockSlot* SecondLockSlot() { return &g_secondLock; }

}  // namespace qvt::profile

namespace qvt {

void ProfileStoreRelease() {
    using namespace profile;
    // Without memory for the lock the release goes on unlocked: it runs only
    // at the final clean-up, which the host serialises with every other call.
    if (!g_storeLock) LockCreate(&g_storeLock);
    LockSlot lock = g_storeLock;
    if (lock) LockEnter(lock);
    for (Node* f = g_root.child; f; f = f->next) WriteFile(f);
    while (g_root.child) Remove(&g_root, g_root.child);
    if (lock) {
        LockLeave(lock);
        LockDelete(lock);
        g_storeLock = nullptr;
    }
    if (g_secondLock) {
        LockDelete(g_secondLock);
        g_secondLock = nullptr;
    }
}

}  // namespace qvt
