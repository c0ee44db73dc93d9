// The profile store: a tree under the static root "(dbListHead)" of file
// nodes (path; value a FileState), their section nodes (name only) and the
// sections' entry nodes (name; value the entry's text). Nothing in the
// library fills it (profile_store_testing.h lets a test build one).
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

}  // namespace qvt::profile
