#include "qvt.h"

extern "C" int32_t QVT_Version(VersionInfo* info) {
    if (info == nullptr) return 1;
    uint32_t size = info->size;
    if (size < 16) return 0;
    info->major = 3;
    info->minor = 0;
    info->revision = 50;
    if (size >= 20) info->build = 166;
    return 1;
}
