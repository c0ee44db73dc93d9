// The settings read at a first start-up from the settings store.
#include <cstdint>

#include "frame/frame_internal.h"
#include "frame/state.h"
#include "os/os.h"
#include "platform/system.h"
#include "qvt.h"

namespace qvt::frame {

namespace {

constexpr const char* kEnableText = "Enable";

unsigned char FoldAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Locale-free: the stored texts are ASCII words.
bool EqualNoCase(const char* a, const char* b) {
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    for (;; ++x, ++y) {
        if (FoldAscii(*x) != FoldAscii(*y)) return false;
        if (*x == 0) return true;
    }
}

// The value as the key holds it, or the empty text.
void QueryText(sys::SettingsKey* key, const char* name, char* buf) {
    buf[0] = '\0';
    uint32_t size = 0;
    if (sys::settingsQueryValueSize(key, name, &size) == 0) {
        if (sys::settingsQueryValue(key, name, buf, kSettingTextSize) != 0) buf[0] = '\0';
    }
}

// Reads one value into text; an absent or empty value becomes "Enable" and is
// stored back where that is allowed. The store reads the file again before
// it writes, and a value found then (an edit made meanwhile) is the one that
// counts. A value too long for the buffer arrives cut, still non-empty, so
// the stored text is kept as it is.
void ReadEnableSetting(sys::SettingsKey* key, const char* name, char* text) {
    char buf[kSettingTextSize];
    QueryText(key, name, buf);
    if (buf[0] == '\0') {
        (void)sys::settingsSetDefaultValue(key, name, kEnableText);  // failure changes nothing
        QueryText(key, name, buf);
        if (buf[0] == '\0') BoundedCopy(buf, kEnableText, sizeof buf);
    }
    BoundedCopy(text, buf, kSettingTextSize);
}

// The community is optional: read when present, never written back.
void ReadCommunity(sys::SettingsKey* key) {
    char buf[kSettingTextSize];
    QueryText(key, kSnmpCommunityValue, buf);
    if (buf[0] != '\0') BoundedCopy(SnmpCommunityText, buf, sizeof SnmpCommunityText);
}

// Optional: a whole number of requests per second, else the default.
void ReadProbeRate(sys::SettingsKey* key) {
    char buf[kSettingTextSize] = "";
    if (sys::settingsQueryValue(key, kProbeRateValue, buf, sizeof buf) != 0) return;
    long rate = 0;
    const char* p = buf;
    for (; *p >= '0' && *p <= '9' && rate <= 100000000; ++p) rate = rate * 10 + (*p - '0');
    if (*p == '\0' && p != buf && rate <= 100000000) ProbeRateSetting = static_cast<int32_t>(rate);
}

}  // namespace

int FlagFromText(const char* text) {
    static constexpr const char* kFalseTexts[] = {"Disable", "0", "Off", "False"};
    if (text == nullptr) return 1;
    for (const char* f : kFalseTexts) {
        if (EqualNoCase(text, f)) return 0;
    }
    return 1;
}

int ReadSettings() {
    char dnsText[kSettingTextSize] = "";
    char arpText[kSettingTextSize] = "";
    BoundedCopy(SnmpCommunityText, kDefaultSnmpCommunity, sizeof SnmpCommunityText);
    ProbeRateSetting = kDefaultProbeRate;

    sys::SettingsKey* key = nullptr;
    const int opened = sys::settingsOpenKey(kSettingsKey, &key);
    if (opened == sys::kErrNotEnoughMemory) return WSA_NOT_ENOUGH_MEMORY;
    if (opened == sys::kErrTooManyOpenFiles) return WSAEMFILE;
    if (opened == 0 && key != nullptr) {
        ReadEnableSetting(key, kDnsLookupValue, dnsText);
        ReadEnableSetting(key, kArpRouteExecutionValue, arpText);
        ReadCommunity(key);
        ReadProbeRate(key);
        sys::settingsCloseKey(key);
    }
    DnsLookupSetting = FlagFromText(dnsText);
    ArpRouteExecutionSetting = FlagFromText(arpText);
    return 0;
}

}  // namespace qvt::frame
