// What the settings store tests share: the key, and reading it back.
#pragma once

#include <cstdint>
#include <string>

#include "platform/system.h"

namespace qvt::testing::settings {

using namespace std::string_literals;

inline constexpr const char* kKey = "Software\\Tessarine\\Vantorel";
inline const std::string kHeader = "["s + kKey + "]\n";

inline std::string Query(sys::SettingsKey* key, const char* name, uint32_t size = 128) {
    std::string buf(size, '@');
    if (sys::settingsQueryValue(key, name, buf.data(), size) != 0) return "<absent>";
    return buf.c_str();
}

// Opens the key, fills ArpRouteExecution if it is missing, and gives what it
// then reads, or "<open N>" when the key would not open.
inline std::string OpenFillAndRead(int* setResult = nullptr) {
    sys::SettingsKey* key = nullptr;
    int rc = sys::settingsOpenKey(kKey, &key);
    if (rc != 0) return "<open " + std::to_string(rc) + ">";
    int set = sys::settingsSetDefaultValue(key, "ArpRouteExecution", "Enable");
    if (setResult) *setResult = set;
    std::string v = Query(key, "DNSLookup") + "," + Query(key, "ArpRouteExecution");
    sys::settingsCloseKey(key);
    return v;
}

}  // namespace qvt::testing::settings
