// The settings-file reader: any file content opens, reads and writes back
// without a crash; a value present is never replaced, and a missing or empty
// one reads back as the default once written.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string path = [] {
        char dir[] = "/tmp/qvt-fuzz-settings-XXXXXX";
        std::string p = std::string(::mkdtemp(dir)) + "/settings.conf";
        ::setenv(qvt::sys::kSettingsPathEnv, p.c_str(), 1);
        return p;
    }();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    const char* key = "Software\\Tessarine\\Vantorel";
    qvt::sys::SettingsKey* k = nullptr;
    if (qvt::sys::settingsOpenKey(key, &k) != 0) return 0;
    char buf[128];
    char before[128];
    uint32_t sz = 0;
    for (const char* name : {"DNSLookup", "ArpRouteExecution", "SnmpCommunity"}) {
        if (qvt::sys::settingsQueryValueSize(k, name, &sz) == 0)
            qvt::sys::settingsQueryValue(k, name, buf, sizeof buf);
    }
    if (qvt::sys::settingsQueryValue(k, "DNSLookup", before, sizeof before) != 0) before[0] = 0;
    if (qvt::sys::settingsSetDefaultValue(k, "DNSLookup", "Enable") == 0) {
        std::memset(buf, 0, sizeof buf);
        if (qvt::sys::settingsQueryValue(k, "DNSLookup", buf, sizeof buf) != 0) __builtin_trap();
        if (std::strcmp(buf, before[0] ? before : "Enable") != 0) __builtin_trap();
    }
    qvt::sys::settingsCloseKey(k);
    return 0;
}
