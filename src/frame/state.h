// Process-wide state of the library frame, read by every room.
#pragma once

#include <cstdint>

#include "os/os.h"

namespace qvt {

// Outstanding start-ups; the library counts as started while above 0. The
// host serialises start-up and clean-up, so no lock guards these.
extern int32_t StartCount;
extern LockSlot ArpRouteLock;             // exists exactly while started
extern int32_t DnsLookupSetting;          // 1: host-name lookups allowed
extern int32_t ArpRouteExecutionSetting;  // 1: arp/route commands may run
extern int32_t IpxAvailable;              // protocol probe results
extern int32_t TcpIpAvailable;

// Read community of the SNMP echo (setting "SnmpCommunity", default below).
inline constexpr const char* kDefaultSnmpCommunity = "mivtor";
const char* SnmpCommunity();

// Requests per second of a sweep unless the caller says (setting
// "ProbeRate"; 0: no limit).
inline constexpr int32_t kDefaultProbeRate = 1000;
inline constexpr const char* kProbeRateValue = "ProbeRate";
extern int32_t ProbeRateSetting;

inline bool IsStarted() { return StartCount > 0; }

// The settings key and value names in the settings store.
inline constexpr const char* kSettingsKey = "Software\\Tessarine\\Vantorel";
inline constexpr const char* kDnsLookupValue = "DNSLookup";
inline constexpr const char* kArpRouteExecutionValue = "ArpRouteExecution";
inline constexpr const char* kSnmpCommunityValue = "SnmpCommunity";

namespace frame {
// Reads the settings at a first start-up, writing missing defaults back.
// 0, or the start-up error when a settings file that is there could not be
// read for want of memory or descriptors: the defaults would then override
// what an administrator set.
int ReadSettings();
}  // namespace frame

}  // namespace qvt
