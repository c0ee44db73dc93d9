// The settings store's calls that read and fill values, the same over the
// settings file and over the registry: the arguments checked, a value cut
// to the caller's buffer, one write-back at a time within the process.
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

#include "platform/settings_backend.h"
#include "platform/system.h"
#include "platform/system_codes.h"
#include "platform/text.h"

namespace qvt::sys {

namespace {
std::mutex g_writeMutex;
}  // namespace

int settingsQueryValueSize(SettingsKey* key, const char* name, uint32_t* size) {
    if (!key || !name || !size) return kErrInvalidParameter;
    std::string_view v;
    if (!settingsFindValue(key, name, &v)) return kErrFileNotFound;
    *size = static_cast<uint32_t>(v.size() + 1);
    return 0;
}

int settingsQueryValue(SettingsKey* key, const char* name, char* buf, uint32_t bufSize) {
    if (!key || !name || !buf || bufSize == 0) return kErrInvalidParameter;
    std::string_view v;
    if (!settingsFindValue(key, name, &v)) return kErrFileNotFound;
    std::size_t n = v.size() < bufSize - 1u ? v.size() : bufSize - 1u;
    std::memcpy(buf, v.data(), n);
    buf[n] = '\0';
    return 0;
}

int settingsSetDefaultValue(SettingsKey* key, const char* name, const char* text) {
    if (!key || !name || !text) return kErrInvalidParameter;
    // A line break in either would write lines of its own into the settings
    // file; the registry refuses the same, so that both backends agree.
    if (!validSettingName(name) || !validSettingText(text)) return kErrInvalidParameter;
    try {
        std::lock_guard<std::mutex> guard(g_writeMutex);
        return settingsFillValue(key, name, text);
    } catch (const std::bad_alloc&) {
        return kErrNotEnoughMemory;
    } catch (...) {
        return kErrBadDatabase;
    }
}

}  // namespace qvt::sys
