// The process-wide state of the library frame.
#include "frame/state.h"

#include "frame/frame_internal.h"

namespace qvt {

int32_t StartCount = 0;
LockSlot ArpRouteLock = nullptr;
int32_t DnsLookupSetting = 1;
int32_t ArpRouteExecutionSetting = 1;
int32_t IpxAvailable = 0;
int32_t TcpIpAvailable = 0;
int32_t ProbeRateSetting = kDefaultProbeRate;

namespace frame {
char SnmpCommunityText[kSettingTextSize] = "";
}

// Empty until a first start-up has read the settings.
const char* SnmpCommunity() {
    return frame::SnmpCommunityText[0] ? frame::SnmpCommunityText : kDefaultSnmpCommunity;
}

}  // namespace qvt
