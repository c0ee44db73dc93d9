// The profile store: a tree under the static root "(dbListHead)" of file
// nodes (path; value a FileState), their section nodes (name only) and the
// sections' entry nodes (name; value the entry's text). Nothing in the
// library fills it; these calls let a test build one and watch the release
// write and free it. Not synchronised: callers run while nothing else uses
// the store.
#pragma once

#include <cstdint>

#include "os/os.h"

namespace qvt::profile {

struct FileState {
    uint32_t changed;  // non-zero: write the file back at release
    int32_t mtime;     // last modification (seconds) after the write
};

struct Node {
    char* name;
    uint32_t unused;  // a second word that nothing reads
    void* value;
    Node* child;
    Node* next;
};

Node* Root();
// Appends a node as the last child; null when memory is exhausted.
Node* AddFile(const char* path, bool changed);
Node* AddSection(Node* file, const char* name);
Node* AddEntry(Node* section, const char* name, const char* value);

// The store's own lock slot, and the second lock slot that the release
// deletes when something has set it.
LockSlot* StoreLockSlot();
LockSlot* SecondLockSlot();

}  // namespace qvt::profile
