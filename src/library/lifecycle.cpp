// Start-up and clean-up: two pairs of calls over one count. The first
// start-up and the final clean-up reach every room, so they live on the top
// floor, above everything they call.
#include "addressing/addressing.h"
#include "frame/state.h"
#include "library/protocol_probe.h"
#include "os/os.h"
#include "platform/ws.h"
#include "probes/probes.h"
#include "qvt.h"
#include "sharedport/sharedport_internal.h"

namespace {
constexpr uint16_t kWinsockVersion = 0x0202;
}

extern "C" {

int32_t _QVT_startup(void) {
    using namespace qvt;
    if (StartCount > 0) {
        ++StartCount;
        return 0;
    }
    int rc = ws::startup(kWinsockVersion);
    if (rc != 0) return rc;
    StartCount = 1;
    LockSlot lock = nullptr;
    if (LockCreate(&lock) != 0) {
        // The MAC-addressed send cannot work without the lock: stay stopped.
        (void)ws::cleanup();
        StartCount = 0;
        return WSA_NOT_ENOUGH_MEMORY;
    }
    ArpRouteLock = lock;
    return 0;
}

int32_t _QVT_cleanup(void) {
    using namespace qvt;
    if (StartCount < 1) return -1;
    if (StartCount > 1) {
        --StartCount;
        return 0;
    }
    ReleaseSharedPorts();  // contexts still bound leave before their sockets close
    ProbeEngineRelease();  // its sockets go before the socket service
    int rc = ws::cleanup();
    StartCount = 0;
    LockDelete(ArpRouteLock);
    ArpRouteLock = nullptr;
    return rc;
}

int32_t QVT_startup(void) {
    using namespace qvt;
    if (StartCount > 0) {
        ++StartCount;
        return 0;
    }
    int32_t rc = _QVT_startup();
    if (rc != 0) return rc;
    StartCount = 1;  // the probe below needs the library started
    // The probe's refused sockets are answers, not the caller's errors.
    const int callersError = ws::lastError();
    if (const int unread = frame::ReadSettings(); unread != 0) {
        // Starting on defaults would silently undo an administrator's Disable.
        (void)_QVT_cleanup();
        StartCount = 0;
        ws::setLastError(callersError);
        return unread;
    }
    ProtocolProbe();
    ws::setLastError(callersError);
    return 0;
}

int32_t QVT_cleanup(void) {
    using namespace qvt;
    if (StartCount < 1) return -1;
    if (StartCount > 1) {
        --StartCount;
        return 0;
    }
    HostCacheRelease();
    (void)_QVT_cleanup();
    StartCount = 0;
    QVT_MaskSigPipeErrors();
    ProfileStoreRelease();
    return 0;
}

// Sends never raise SIGPIPE on this platform, so there is nothing to mask.
void QVT_MaskSigPipeErrors(void) {}

}  // extern "C"
