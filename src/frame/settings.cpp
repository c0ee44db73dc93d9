// The settings read at a first start-up from the settings store.
#include <cstdint>

#include "frame/frame_internal.h"
#include "frame/state.h"
#include "os/os.h"
#include "platform/system.h"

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

// Reads one value into buf; an absent or empty value becomes "Enable" and is
// stored back. A value too long for buf arrives cut, still non-empty, so the
// stored text is kept as it is.
void ReadEnableSetting(sys::SettingsKey* key, const char* name, char* text) {
    char buf[kSettingTextSize];
    buf[0] = '\0';
    uint32_t size = 0;
    if (sys::settingsQueryValueSize(key, name, &size) == 0) {
        if (sys::settingsQueryValue(key, name, buf, sizeof buf) != 0) buf[0] = '\0';
    }
    if (buf[0] == '\0') {
        BoundedCopy(buf, kEnableText, sizeof buf);
        (void)sys::settingsSetValue(key, name, kEnableText);  // failure changes nothing
    }
    BoundedCopy(text, buf, kSettingTextSize);
}

// The community is optional: read when present, never written back.
void ReadCommunity(sys::SettingsKey* key) {
    char buf[kSettingTextSize];
    buf[0] = '\0';
    uint32_t size = 0;
    if (sys::settingsQueryValueSize(key, kSnmpCommunityValue, &size) == 0) {
        if (sys::settingsQueryValue(key, kSnmpCommunityValue, buf, sizeof buf) != 0) buf[0] = '\0';
    }
    if (buf[0] != '\0') BoundedCopy(SnmpCommunityText, buf, sizeof SnmpCommunityText);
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

void ReadSettings() {
    char dnsText[kSettingTextSize] = "";
    char arpText[kSettingTextSize] = "";
    BoundedCopy(SnmpCommunityText, kDefaultSnmpCommunity, sizeof SnmpCommunityText);

    sys::SettingsKey* key = nullptr;
    if (sys::settingsOpenKey(kSettingsKey, true, &key) == 0 && key != nullptr) {
        ReadEnableSetting(key, kDnsLookupValue, dnsText);
        ReadEnableSetting(key, kArpRouteExecutionValue, arpText);
        ReadCommunity(key);
        sys::settingsCloseKey(key);
    }
    DnsLookupSetting = FlagFromText(dnsText);
    ArpRouteExecutionSetting = FlagFromText(arpText);
}

}  // namespace qvt::frame
