// Test-only builders of the profile store: nothing in the library fills it,
// so these let a test build one and watch the release write and free it.
// Not synchronised: callers run while nothing else uses the store.
#pragma once

#include "os/profile_store_internal.h"

namespace qvt::profile {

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
