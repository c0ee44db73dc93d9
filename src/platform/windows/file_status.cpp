// File status for the profile store's write-back.
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/system.h"

namespace qvt::sys {

int32_t fileModifiedSeconds(const char* path) {
    struct _stat64 st {};
    if (path == nullptr || ::_stat64(path, &st) != 0) return 0;
    return static_cast<int32_t>(st.st_mtime);
}

}  // namespace qvt::sys
