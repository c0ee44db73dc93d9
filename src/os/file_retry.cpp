// Opening a file that another opener may hold for a moment: retried while
// the platform reports a sharing violation, with pauses of at most 100 ms,
// until the budget is spent. No try follows the last pause.
#include "os/os.h"
#include "platform/system.h"

namespace qvt {

namespace {
constexpr uint32_t kRetryPauseMs = 100;
}

std::FILE* OpenFileRetrying(const char* path, const char* mode, int shareMode, uint32_t budgetMs) {
    uint32_t remaining = budgetMs;
    for (;;) {
        if (std::FILE* f = sys::fileOpenShared(path, mode, shareMode)) return f;
        if (sys::fileLastError() != sys::kErrorSharingViolation) return nullptr;
        if (remaining == 0) return nullptr;
        uint32_t pause = remaining < kRetryPauseMs ? remaining : kRetryPauseMs;
        SleepMilliseconds(static_cast<int32_t>(pause));
        remaining -= pause;
        if (remaining == 0) return nullptr;
    }
}

}  // namespace qvt
