// What a backend's settings store gives the part that both share
// (settings_values.cpp): the calls of system.h behind their argument checks.
#pragma once

#include <string_view>

#include "platform/system.h"

namespace qvt::sys {

// The value as the open key holds it, valid while the key is unchanged;
// false when absent.
bool settingsFindValue(const SettingsKey* key, const char* name, std::string_view* value);
// settingsSetDefaultValue once its arguments passed, one caller of the
// process at a time. May throw std::bad_alloc.
int settingsFillValue(SettingsKey* key, const char* name, const char* text);

}  // namespace qvt::sys
